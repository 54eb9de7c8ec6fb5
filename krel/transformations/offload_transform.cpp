/*
 * Decides whether a loop can run on a device and, if so, wraps it in blocks that move its pointer
 * arguments there and back. can_be_applied only tests and reports; apply repeats none of its
 * refusals, so it must run on a loop that has just passed, with the function unchanged in between.
 * Both take the argument list from ArgumentsAnalysis and the byte counts from offload_sizes. apply
 * reads everything it needs first, then has the hooks declare containers and fill blocks, renames
 * the pointers inside the loop, and drops the cached analyses last. The free helpers answer single
 * questions for the two: shared buffers, a copy in that can be skipped, and which library node has
 * an effect.
 */
#include "krel/transformations/offload_transform.h"

#include <set>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/offload_sizes.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/transformations/side_effect_finder.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Collects for each pointer argument the set of containers its value may come from inside the
// loop, then looks for two arguments whose sets meet. With q a view of p, the sets are {p} and {q,
// p}; they share p, so the answer is true. Scalars are skipped because they get no device buffer.
bool offload_has_aliased_pointers(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                  const std::map<std::string, analysis::RegionArgument>& arguments) {
    auto& users = manager.get<analysis::Users>();
    auto& references = manager.get<analysis::ReferenceAnalysis>();
    const analysis::UsersView view(users, loop);
    std::map<std::string, std::set<std::string>> origins;
    for (const auto& [name, argument] : arguments) {
        if (!argument.is_ptr) {
            continue;
        }
        std::set<std::string>& own = origins[name];
        // The argument counts as its own origin; without this, a base pointer and a view of it
        // would have no common entry.
        own.insert(name);
        std::set<const analysis::User*> seen;
        analysis::collect_reference_origins(users, references, view.uses(name), own, seen);
    }
    for (auto first = origins.begin(); first != origins.end(); ++first) {
        // Starting one past the first argument visits each pair once and keeps an argument from
        // being compared with itself, which would match every time.
        for (auto second = std::next(first); second != origins.end(); ++second) {
            for (const std::string& origin : first->second) {
                if (second->second.count(origin) > 0) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Every element of `name` that its copy spans, and no other, is written by the map nest, and none is read
// or exposed: the nest is perfect, its maps run from 0 in steps of 1 to bounds no index of the nest moves,
// its innermost body is blocks alone, and the one use of `name` is a write of the pointer's own element
// type at the nest's row-major linear index. The copy in would bring data the kernel overwrites.
bool written_whole(analysis::AnalysisManager& manager, StructuredKREL& function, scf::StructuredLoop& loop,
                   const std::string& name) {
    std::vector<const scf::StructuredLoop*> nest;
    // Walks down while a body is exactly one loop. Any other body must be the innermost one, so
    // the walk ends there and the inner for accepts it only if every child is a block; a branch,
    // for example, could skip the write for some indices.
    for (scf::StructuredLoop* level = &loop; level != nullptr;) {
        if (level->element_type() != ElementType_Map || !level->is_loop_normal_form() ||
            level->canonical_bound_upper().is_null()) {
            return false;
        }
        nest.push_back(level);
        scf::Sequence& body = level->root();
        level = body.size() == 1 ? dynamic_cast<scf::StructuredLoop*>(&body.at(0)) : nullptr;
        for (std::size_t i = 0; level == nullptr && i < body.size(); ++i) {
            if (dynamic_cast<scf::Block*>(&body.at(i)) == nullptr) {
                return false;
            }
        }
    }
    sym::Expression linear = sym::zero();
    for (const scf::StructuredLoop* level : nest) {
        const sym::Expression bound = level->canonical_bound_upper();
        for (const scf::StructuredLoop* other : nest) {
            // A bound that moves with an index, such as j < i, makes the rows differ in length,
            // and the product of bounds below would no longer number the elements without gaps.
            if (sym::uses(bound, other->indvar())) {
                return false;
            }
        }
        // Builds the row-major index from the outside in. For i < N and j < M it goes from 0 to
        // 0*N + i, then to i*M + j; the outermost bound drops out because it multiplies zero.
        linear = sym::add(sym::mul(linear, bound), level->indvar());
    }
    auto& users = manager.get<analysis::Users>();
    const std::vector<analysis::User*> uses = analysis::UsersView(users, loop).uses(name);
    // A second use could be a read of data the host supplied, so exactly one is accepted. Its
    // block must sit directly in the innermost body, which makes it run once for every combination
    // of indices.
    if (uses.size() != 1 || uses.front()->use() != analysis::Use::WRITE ||
        analysis::Users::scope(uses.front()) == nullptr ||
        analysis::Users::scope(uses.front())->get_parent() != &nest.back()->root()) {
        return false;
    }
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(uses.front()->element());
    const auto* block = dynamic_cast<const scf::Block*>(analysis::Users::scope(uses.front()));
    // One edge in and none out means the node is purely a store, and it guarantees that the first
    // in-edge taken below exists.
    if (access == nullptr || block == nullptr || block->dataflow().in_degree(*access) != 1 ||
        block->dataflow().out_degree(*access) != 0) {
        return false;
    }
    const data_flow::Memlet& memlet = *block->dataflow().in_edges(*access).begin();
    // The indices are compared by expanding their difference, so j + M*i and i*M + j count as
    // equal. A pair that does not cancel to zero gives false, which costs only a copy in. For
    // A[2*i] the difference from i is i, so the elements between the written ones keep their host
    // values through that copy.
    return memlet.subset().size() == 1 && memlet.base_type() == function.type(name) &&
           sym::eq(sym::expand(sym::sub(memlet.subset().front(), linear)), sym::zero());
}

}  // namespace

SideEffectFinder::SideEffectFinder(StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                                   scf::StructuredLoop& loop)
    : ImmutableStructuredKRELVisitor(function, analysis_manager), loop_(loop) {}

// Starts at the loop's body, so the loop node itself is not visited.
bool SideEffectFinder::visit() {
    return visit_internal(loop_.root());
}

// Describes the first library node with a side effect, or returns an empty string when there is
// none. Callers use emptiness as the test. A node with code f that reads B and writes A gives "f
// of A, B".
std::string side_effect_statement(const data_flow::DataFlowGraph& graph) {
    for (const data_flow::LibraryNode* library_node : graph.library_nodes()) {
        if (!library_node->side_effect()) {
            continue;
        }
        // A set, so a container that is both read and written is named once and the order does not
        // depend on the order of the edges.
        std::set<std::string> containers;
        for (const data_flow::Memlet& memlet : graph.in_edges(*library_node)) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src())) {
                containers.insert(access->data());
            }
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(*library_node)) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
                containers.insert(access->data());
            }
        }
        std::string named = library_node->code().value();
        for (const std::string& name : containers) {
            // Names in the set are unique, so the comparison with the first one holds exactly once
            // and puts " of " there and a comma before the others.
            named += (name == *containers.begin() ? " of " : ", ") + name;
        }
        return named;
    }
    return "";
}

// Depth-first search in statement order that returns the text of the first block with an effect.
// Node kinds not listed here leave the text empty and are passed over.
std::string side_effect_statement(const scf::Sequence& body) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        const scf::ControlFlowNode& node = body.at(k);
        std::string named;
        if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
            named = side_effect_statement(block->dataflow());
        } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
            named = side_effect_statement(*sequence);
        } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
            named = side_effect_statement(loop->root());
        } else if (const auto* loop = dynamic_cast<const scf::While*>(&node)) {
            named = side_effect_statement(loop->root());
        } else if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
            for (std::size_t c = 0; c < branch->size() && named.empty(); ++c) {
                named = side_effect_statement(branch->at(c).first);
            }
        }
        if (!named.empty()) {
            return named;
        }
    }
    return "";
}

// The text is set anew for each block visited, and the result says whether this block has such a
// node; can_be_applied puts the text into its refusal.
bool SideEffectFinder::accept(scf::Block& node) {
    found_ = side_effect_statement(node.dataflow());
    return !found_.empty();
}

OffloadTransform::OffloadTransform(scf::StructuredLoop& loop, bool allow_dynamic_sizes)
    : loop(loop), allow_dynamic_sizes(allow_dynamic_sizes) {}

bool OffloadTransform::can_be_applied(builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& analysis_manager) {
    // Returns false so that each test can report and leave in one statement; without a report
    // attached the reason is dropped.
    const auto refuse = [this](const std::string& reason) {
        if (report != nullptr) {
            report->transform_impossible(this, reason);
        }
        return false;
    };
    const bool reduce = loop.element_type() == ElementType_Reduce;
    if (reduce && !reductions_) {
        return refuse("reduce");
    }
    if (!reduce && loop.element_type() != ElementType_Map) {
        return false;
    }
    if (loop.schedule_type().category() != scf::ScheduleTypeCategory_None) {
        return refuse("already scheduled");
    }
    StructuredKREL& function = builder.subject();
    auto& arguments_analysis = analysis_manager.get<analysis::ArgumentsAnalysis>();
    if (!arguments_analysis.inferred_types(analysis_manager, loop)) {
        return refuse("unranged args");
    }
    const std::map<std::string, analysis::RegionArgument>& arguments =
        arguments_analysis.arguments(analysis_manager, loop);
    {
        const analysis::TypeAnalysis types(function, &loop, analysis_manager);
        for (const auto& [name, argument] : arguments) {
            const types::IType* type = types.get_outer_type(name);
            if (type == nullptr) {
                return refuse("cannot infer type: " + name);
            }
            if (!types::is_contiguous_type(*type, function)) {
                return refuse("type is not contiguous: " + name);
            }
            // apply moves pointer arguments only, so a scalar written on the device would never
            // reach the host.
            if (argument.is_scalar && argument.is_output) {
                return refuse("scalar output: " + name + " is written inside and used outside");
            }
        }
    }
    if (loop.num_iterations().is_null()) {
        return refuse("cannot determine num iterations");
    }
    // apply copies every pointer argument by the bytes offload_sizes gives: from its accesses, each on
    // its own, so that one the memory layout cannot split into dimensions (i*m before an inner map over
    // m, a row shifted under a branch) still has its extent; one without a size refuses below.
    if (const analysis::OffloadSizes sizes = analysis::offload_sizes(analysis_manager, loop, arguments);
        !sizes.unbounded.empty()) {
        return refuse(sizes.reason.empty() ? std::string(kUnboundedArgs)
                                           : std::string(kUnboundedArgs) + ": " + sizes.reason);
    }
    if (SideEffectFinder finder(function, analysis_manager, loop); finder.visit()) {
        return refuse("side effects: " + finder.found());
    }
    if (offload_has_aliased_pointers(analysis_manager, loop, arguments)) {
        return refuse("aliased args");
    }
    if (report != nullptr) {
        report->transform_possible(this);
    }
    return true;
}

// The element id keeps the device copies of one host container apart when several loops use it:
// with copy prefix "d_", loop 12 and container A, the copy is d_12_A.
std::string OffloadTransform::device_prefix() {
    return copy_prefix() + std::to_string(loop.element_id()) + "_";
}

// Only declares the device containers; memory is allocated by the blocks apply adds around the
// loop. A container that already exists under the name is kept as it is.
void OffloadTransform::handle_device_setup_and_teardown(
    builder::StructuredKRELBuilder& builder, const std::map<std::string, analysis::RegionArgument>& arguments,
    const std::unordered_map<std::string, sym::Expression>& argument_sizes, std::string prefix) {
    for (const auto& [name, argument] : arguments) {
        if (argument.is_ptr && !builder.subject().exists(prefix + name)) {
            add_device_buffer(builder, name, prefix + name, argument_sizes.at(name));
        }
    }
}

// Touches the loop alone, so the copy blocks outside it still refer to the host containers. The
// device containers must be declared before this runs.
void OffloadTransform::update_loop_containers(
    const std::map<std::string, analysis::RegionArgument>& arguments, std::string prefix) {
    for (const auto& [name, argument] : arguments) {
        if (argument.is_ptr) {
            loop.replace(sym::symbol(name), sym::symbol(prefix + name));
        }
    }
}

void OffloadTransform::apply(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager) {
    // Blocks can only be inserted beside the loop in a sequence. The check comes before the first
    // change, so the exception leaves the function untouched.
    auto* parent = dynamic_cast<scf::Sequence*>(loop.get_parent());
    if (parent == nullptr) {
        throw InvalidKRELException("OffloadTransform: the loop #" + std::to_string(loop.element_id()) +
                                   " is not in a sequence");
    }
    builder.update_schedule_type(loop, transformed_schedule_type());
    auto& arguments_analysis = analysis_manager.get<analysis::ArgumentsAnalysis>();
    // Copies: the hooks add containers and blocks, and a target may drop the analyses in between.
    const std::map<std::string, analysis::RegionArgument> arguments =
        arguments_analysis.arguments(analysis_manager, loop);
    const std::unordered_map<std::string, sym::Expression> sizes =
        analysis::offload_sizes(analysis_manager, loop, arguments).bytes;
    // Read before the hooks change the function.
    std::set<std::string> overwritten;
    for (const auto& [name, argument] : arguments) {
        // Skipping the copy in requires that the loop needs no host data and fills the whole span.
        // The copy back brings every byte of the span, so an element the loop left unwritten would
        // overwrite its host value with unset device memory.
        if (argument.is_ptr && argument.is_output && !argument.is_explicit_input &&
            written_whole(analysis_manager, builder.subject(), loop, name)) {
            overwritten.insert(name);
        }
    }
    const std::string prefix = device_prefix();
    handle_device_setup_and_teardown(builder, arguments, sizes, prefix);
    for (const auto& [name, argument] : arguments) {
        if (argument.is_ptr) {
            // Each block goes directly before the loop, behind those already added: A then B gives
            // A, B, loop.
            scf::Block& block = builder.add_block_before(*parent, loop, loop.debug_info());
            if (overwritten.count(name) > 0) {
                allocate_device_arg(builder, block, name, prefix + name, sizes.at(name), sym::Expression());
            } else {
                copy_to_device_with_allocation(builder, name, prefix + name, sizes.at(name),
                                               sym::Expression(), block);
            }
        }
    }
    update_loop_containers(arguments, prefix);
    for (const auto& [name, argument] : arguments) {
        if (!argument.is_ptr) {
            continue;
        }
        // Each block goes directly after the loop, ahead of those already added, so A then B gives
        // loop, B, A.
        scf::Block& block = builder.add_block_after(*parent, loop, loop.debug_info());
        if (argument.is_output) {
            copy_from_device_with_free(builder, block, name, prefix + name, sizes.at(name),
                                       sym::Expression());
        } else {
            // The loop did not change this buffer, so the host data is still current and the
            // device memory is just freed.
            deallocate_device_arg(builder, block, prefix + name, sizes.at(name), sym::Expression());
        }
    }
    if (report != nullptr) {
        report->transform_applied(this);
    }
    // The cached analyses describe the function before the new blocks, containers and names, so
    // they must not be used after this point.
    analysis_manager.invalidate_all();
}

}  // namespace krel::transformations
