/*
 * Works out, per region, which containers cross its border, which stay inside, and how many bytes
 * each argument spans. One walk over the region's users answers the questions about use together;
 * a second step starts from the arguments found there and fills both size maps and the flag that
 * tells whether they are complete. Results are stored under the node's address, so an answer
 * describes the region as it was when first asked. An unknown size is either recorded quietly in
 * the flag or raised with a message.
 */
#include "krel/analysis/arguments_analysis.h"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"

namespace krel::analysis {

namespace sym = krel::symbolic;

namespace {

// ---- Heap allocations ----
// The byte size of the allocation when `node` is a heap allocation (the expression inside is null when
// the allocation does not know it), nothing for any other node.
std::optional<sym::Expression> malloc_size(const data_flow::DataFlowNode& node) {
    // An empty optional means the node is no allocation, and allocation_size goes on to the next
    // edge; a null expression inside a filled one means an allocation of unknown size, and it
    // leaves this access node.
    if (const auto* malloc = dynamic_cast<const stdlib::MallocNode*>(&node)) {
        return malloc->size();
    }
    return std::nullopt;
}

}  // namespace

ArgumentsAnalysis::ArgumentsAnalysis(StructuredKREL& krel) : Analysis(krel) {}

void ArgumentsAnalysis::run(AnalysisManager&) {}

const std::map<std::string, RegionArgument>&
ArgumentsAnalysis::arguments(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node) {
    // find_arguments_and_locals fills arguments_, locals_ and inferred_types_ in one go, so
    // whichever of the three getters is called first pays for all of them, and the lookup with at
    // cannot miss.
    if (arguments_.count(&node) == 0) {
        find_arguments_and_locals(manager, node);
    }
    return arguments_.at(&node);
}

const std::unordered_set<std::string>&
ArgumentsAnalysis::locals(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node) {
    if (locals_.count(&node) == 0) {
        find_arguments_and_locals(manager, node);
    }
    return locals_.at(&node);
}

bool ArgumentsAnalysis::inferred_types(AnalysisManager& manager,
                                       structured_control_flow::ControlFlowNode& node) {
    if (inferred_types_.count(&node) == 0) {
        find_arguments_and_locals(manager, node);
    }
    return inferred_types_.at(&node);
}

const ArgumentsAnalysis::Sizes&
ArgumentsAnalysis::complete_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                                  bool allow_dynamic_sizes, const std::unordered_map<Node, Sizes>& cache) {
    // An incomplete computation is repeated in raising mode, so that the caller learns why.
    const auto known = argument_size_known_.find(&node);
    // A quiet run that failed leaves a map holding just the arguments before the unknown one, so
    // the presence of an entry does not prove it complete; the flag must be true as well.
    if (cache.count(&node) == 0 || known == argument_size_known_.end() || !known->second) {
        collect_arg_sizes(manager, node, allow_dynamic_sizes, false);
    }
    return cache.at(&node);
}

const std::unordered_map<std::string, sym::Expression>&
ArgumentsAnalysis::argument_sizes(AnalysisManager& manager, structured_control_flow::ControlFlowNode& node,
                                  bool allow_dynamic_sizes) {
    return complete_sizes(manager, node, allow_dynamic_sizes, argument_sizes_);
}

const std::unordered_map<std::string, sym::Expression>& ArgumentsAnalysis::argument_element_sizes(
    AnalysisManager& manager, structured_control_flow::ControlFlowNode& node, bool allow_dynamic_sizes) {
    return complete_sizes(manager, node, allow_dynamic_sizes, argument_element_sizes_);
}

bool ArgumentsAnalysis::argument_size_known(AnalysisManager& manager,
                                            structured_control_flow::ControlFlowNode& node,
                                            bool allow_dynamic_sizes) {
    if (argument_size_known_.count(&node) == 0) {
        collect_arg_sizes(manager, node, allow_dynamic_sizes, true);
    }
    return argument_size_known_.at(&node);
}

void ArgumentsAnalysis::find_arguments_and_locals(AnalysisManager& manager,
                                                  structured_control_flow::ControlFlowNode& node) {
    Users& users = manager.get<Users>();
    // The view is limited to the region while `users` covers the whole function; comparing the two
    // counts below decides what is local.
    const UsersView view(users, node);
    const TypeAnalysis types(krel_, &node, manager);

    struct Record {
        bool read = false;
        bool write = false;
        std::size_t uses_inside = 0;
    };
    // Ordered by name, so that the classification below meets the containers in one fixed order.
    std::map<std::string, Record> records;
    const std::string nullptr_name = sym::__nullptr__()->get_name();
    for (const User* user : view.uses()) {
        if (user->container() == nullptr_name) {
            continue;
        }
        Record& record = records[user->container()];
        // A use that is neither READ nor WRITE, such as a move, counts as both, so a container
        // that is merely moved inside the region is reported as explicit input and as output.
        record.read = record.read || user->use() != Use::WRITE;
        record.write = record.write || user->use() != Use::READ;
        ++record.uses_inside;
    }

    bool inferred = true;
    std::map<std::string, RegionArgument> arguments;
    std::unordered_set<std::string> locals;
    for (const auto& [name, record] : records) {
        bool is_scalar = false;
        bool is_ptr = true;
        if (const types::IType* type = types.get_outer_type(name)) {
            if (type->type_id() == types::TypeID::Reference) {
                type = &static_cast<const codegen::Reference&>(*type).reference_type();
            }
            is_scalar = type->type_id() == types::TypeID::Scalar;
            is_ptr = type->type_id() == types::TypeID::Pointer || type->type_id() == types::TypeID::Array;
        } else {
            inferred = false;
        }
        // A transient with five uses in the function and three in the region is shared and becomes
        // an argument; with three and three it is a local. Declared arguments and externals are
        // arguments even when all their uses lie inside.
        if (krel_.is_argument(name) || krel_.is_external(name) || users.num_uses(name) > record.uses_inside) {
            arguments.emplace(name, RegionArgument{record.read, true, record.write, is_scalar, is_ptr});
        } else {
            locals.insert(name);
        }
    }
    arguments_.emplace(&node, std::move(arguments));
    locals_.emplace(&node, std::move(locals));
    inferred_types_.emplace(&node, inferred);
}

ArgumentsAnalysis::Allocation ArgumentsAnalysis::allocation_size(AnalysisManager& manager,
                                                                 const std::string& container,
                                                                 sym::Expression& size) {
    // Every allocation that writes the container must agree: which one a walk of the writes met first
    // would otherwise decide the size.
    Allocation found = Allocation::none;
    for (const User* user : manager.get<Users>().writes(container)) {
        if (user->element() == nullptr || user->element()->element_type() != ElementType_AccessNode) {
            continue;
        }
        const auto& access = static_cast<const data_flow::AccessNode&>(*user->element());
        for (const data_flow::Memlet& memlet : access.get_parent().in_edges(access)) {
            const std::optional<sym::Expression> allocated = malloc_size(memlet.src());
            if (!allocated.has_value()) {
                continue;
            }
            if (!allocated->is_null()) {
                // Sizes are compared as symbolic expressions: two allocations of 8*N agree, while
                // 8*N and 8*M end the walk at once. `size` then still holds the first one, so the
                // caller must go by the result and not by `size`.
                if (found == Allocation::sized && !sym::eq(size, *allocated)) {
                    return Allocation::disagreeing;
                }
                size = *allocated;
                found = Allocation::sized;
            }
            break;
        }
    }
    return found;
}

void ArgumentsAnalysis::collect_arg_sizes(AnalysisManager& manager,
                                          structured_control_flow::ControlFlowNode& node,
                                          bool allow_dynamic_sizes, bool no_throw) {
    // The sizes do not depend on it (see the header).
    static_cast<void>(allow_dynamic_sizes);
    // These references stay valid while entries for other regions are added, since an
    // unordered_map does not move its elements when it grows. Creating the entries up front also
    // makes them exist for a region without arguments.
    Sizes& sizes = argument_sizes_[&node];
    Sizes& element_sizes = argument_element_sizes_[&node];
    const std::map<std::string, RegionArgument>& region_arguments = arguments(manager, node);
    const TypeAnalysis types(krel_, &node, manager);
    const MemoryLayoutAnalysis* layout = nullptr;

    // The size and element size of one argument, or the message that says why it has none.
    const auto size_of = [&](const std::string& name, const RegionArgument& argument, sym::Expression& size,
                             sym::Expression& element) -> std::string {
        const types::IType* type = types.get_outer_type(name);
        const auto element_size = [&]() -> std::string {
            if (type == nullptr) {
                return "Could not infer type for argument: " + name;
            }
            element = types::get_contiguous_element_size(*type, true);
            return element.is_null() ? "Could not determine element size for " + name : "";
        };
        if (argument.is_scalar) {
            std::string failure = element_size();
            size = element;
            return failure;
        }
        // An agreed allocation takes precedence over the accessed extent. A disagreement is a
        // failure and does not fall back to the tile; only the absence of a sized allocation does.
        switch (allocation_size(manager, name, size)) {
        case Allocation::sized:
            return element_size();
        case Allocation::disagreeing:
            return "Allocation sizes disagree for " + name;
        case Allocation::none:
            break;
        }
        // The memory layout is fetched at the first argument that needs a tile, so a region whose
        // arguments are all scalars or sized allocations does not ask for it.
        if (layout == nullptr) {
            layout = &manager.get<MemoryLayoutAnalysis>();
        }
        const MemoryTile* tile = layout->tile(node, name);
        if (tile == nullptr) {
            return "Tile not found for " + name;
        }
        const auto [lowest, highest] = tile->contiguous_range();
        if (lowest.is_null() || highest.is_null()) {
            return "Tile size unknown (unbounded dimension) for " + name;
        }
        std::string failure = element_size();
        if (failure.empty()) {
            // `highest` is the last index touched, so one is added to get a count: a highest index
            // of 99 with 8-byte elements gives 800 bytes. The extent counts from index 0, not from
            // `lowest`, so a tile covering 10 to 99 gives the same 800.
            size = sym::mul(sym::add(highest, sym::one()), element);
        }
        return failure;
    };

    for (const auto& [name, argument] : region_arguments) {
        sym::Expression size;
        sym::Expression element;
        const std::string failure = size_of(name, argument, size, element);
        if (!failure.empty()) {
            // The quiet mode stores false and keeps the sizes found so far; the raising mode
            // stores no flag, so a later call computes again and fails again.
            if (no_throw) {
                argument_size_known_.emplace(&node, false);
                return;
            }
            throw Traced<std::runtime_error>(failure);
        }
        sizes.emplace(name, size);
        element_sizes.emplace(name, element);
    }
    // Reached only when every argument has a size, which includes a region without arguments.
    argument_size_known_.emplace(&node, true);
}

}  // namespace krel::analysis
