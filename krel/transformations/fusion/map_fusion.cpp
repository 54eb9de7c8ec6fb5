// The test of map fusion: each rule that can refuse is one step, run in the order in which the plan's
// fields become known. Nothing here changes the IR; the rewrite is in map_fusion_apply.cpp.
#include "krel/transformations/fusion/map_fusion.h"

#include <algorithm>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/transformations/fusion/fusion_by_access.h"
#include "krel/transformations/fusion/fusion_consumer_visitors.h"
#include "krel/transformations/fusion/graph_order.h"
#include "krel/transformations/fusion/local_loop_variables.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace map_fusion_test {

namespace df = data_flow;
namespace scf = structured_control_flow;
using loop_fusion_worker = passes::loop_fusion::LoopFusionByAccessWorker;

// A block may hold several nodes for one container, for instance one that reads it and one that
// writes it, so callers get a list and tell them apart by degree. The list is empty when the block
// does not touch the container.
std::vector<df::AccessNode*> access_nodes_of(scf::Block& block, const std::string& container) {
    std::vector<df::AccessNode*> result;
    for (df::DataFlowNode* node : fusion_order::by_element_id(block.dataflow().nodes())) {
        auto* access = dynamic_cast<df::AccessNode*>(node);
        if (access != nullptr && access->data() == container) {
            result.push_back(access);
        }
    }
    return result;
}

std::set<std::string> loop_variables(const std::vector<scf::StructuredLoop*>& loops) {
    std::set<std::string> names;
    for (const scf::StructuredLoop* loop : loops) {
        names.insert(loop->indvar()->get_name());
    }
    return names;
}

// The walk of both location searches: `is_hit` says whether an access node is the one looked for, `hit`
// records it and answers false to stop the search.
template <class IsHit, class Hit>
bool find_location(scf::StructuredLoop& loop, const std::string& container,
                   std::vector<scf::StructuredLoop*>& path, const IsHit& is_hit, const Hit& hit) {
    // The loop is pushed before its body is searched and popped at the end if nothing was found,
    // so after a successful search the path holds the chain of loops from the root to the hit,
    // outermost first.
    path.push_back(&loop);
    bool found_below = false;
    scf::Sequence& body = loop.root();
    for (std::size_t k = 0; k < body.size(); ++k) {
        scf::ControlFlowNode& child = body.at(k);
        if (child.element_type() == ElementType_Block) {
            auto& block = static_cast<scf::Block&>(child);
            for (df::AccessNode* access : access_nodes_of(block, container)) {
                if (!is_hit(block.dataflow(), *access)) {
                    continue;
                }
                if (!hit(body, block)) {
                    // Stopping leaves the path as it was at that moment. Callers must drop it when
                    // the search answers false.
                    return false;
                }
                found_below = true;
            }
        } else if (is_structured_loop(child)) {
            const std::size_t depth = path.size();
            if (!find_location(static_cast<scf::StructuredLoop&>(child), container, path, is_hit, hit)) {
                return false;
            }
            // A nested call leaves its loop on the path only if it found something, so growth
            // signals a hit. With the path at [outer] and depth 1, a hit in the inner loop leaves
            // [outer, inner], and size 2 keeps outer on the path too.
            found_below = found_below || path.size() > depth;
        }
    }
    if (!found_below) {
        path.pop_back();
    }
    // True means the search was not stopped, not that something was found: callers must also look
    // at what `hit` recorded.
    return true;
}

// `from` reaches `to` along memlets.
bool reaches(const df::DataFlowGraph& graph, const df::DataFlowNode& from, const df::DataFlowNode& to) {
    std::vector<const df::DataFlowNode*> open{&from};
    // Nodes are marked when pushed, so a node reachable by several routes is expanded once. A node
    // counts as reaching itself, since the start is compared before its successors are followed.
    std::unordered_set<const df::DataFlowNode*> seen{&from};
    while (!open.empty()) {
        const df::DataFlowNode* node = open.back();
        open.pop_back();
        if (node == &to) {
            return true;
        }
        for (const df::DataFlowNode* next : graph.successors(*node)) {
            if (seen.insert(next).second) {
                open.push_back(next);
            }
        }
    }
    return false;
}

// The containers the block writes, private scalars (written and read by one node) left out.
std::set<std::string> written_by(const scf::Block& block, const Function& function) {
    std::set<std::string> written;
    const df::DataFlowGraph& graph = block.dataflow();
    for (const df::DataFlowNode& node : graph.nodes()) {
        const auto* access = dynamic_cast<const df::AccessNode*>(&node);
        if (access == nullptr || graph.in_degree(node) == 0) {
            continue;
        }
        // The existence test comes before type(), so a node whose data is no container of the
        // function is not looked up. Such a node counts as written, as does a node of any type
        // that has incoming but no outgoing edges.
        const bool private_scalar =
            graph.out_degree(node) > 0 && function.exists(access->data()) &&
            dynamic_cast<const types::Scalar*>(&function.type(access->data())) != nullptr;
        if (!private_scalar) {
            written.insert(access->data());
        }
    }
    return written;
}

// Every symbol of the expressions is allowed or not written by the receiving nest.
bool symbols_defined(const std::vector<symbolic::Expression>& expressions,
                     const std::set<std::string>& allowed, const std::set<std::string>& written) {
    for (const symbolic::Expression& expression : expressions) {
        for (const symbolic::Symbol& atom : symbolic::atoms(expression)) {
            // With allowed {i} and written {i, n}, an expression over i passes, one over m passes
            // because the nest leaves m alone, and one over n is refused: its value at the place
            // of the copy might not be the one the expression was derived for.
            if (allowed.count(atom->get_name()) == 0 && written.count(atom->get_name()) > 0) {
                return false;
            }
        }
    }
    return true;
}

// The subsets of every memlet of the block, once rewritten through the mapping.
std::vector<symbolic::Expression> mapped_subsets(const scf::Block& block,
                                                 const symbolic::ExpressionMap& mapping) {
    std::vector<symbolic::Expression> result;
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        for (const symbolic::Expression& index : memlet.subset()) {
            // Indices of all memlets are flattened into one list because the caller looks at their
            // symbols alone. Symbols the mapping does not cover stay in place and are checked
            // under their own names.
            result.push_back(index->subs(mapping));
        }
    }
    return result;
}

symbolic::ExpressionMap as_map(const loop_fusion_worker::Replacements& replacements) {
    symbolic::ExpressionMap mapping;
    for (const auto& [index, value] : replacements) {
        mapping[index] = value;
    }
    return mapping;
}

// Each loop's variable has a replacement.
bool maps_every_loop(const loop_fusion_worker::Replacements& replacements,
                     const std::vector<scf::StructuredLoop*>& loops) {
    for (const scf::StructuredLoop* loop : loops) {
        // Compared as symbolic expressions, not by position, so the order of the replacements does
        // not matter. An unmapped index would stay in the copied code with no loop left around it
        // to bind it.
        const bool mapped = std::any_of(replacements.begin(), replacements.end(), [&](const auto& pair) {
            return symbolic::eq(pair.first, loop->indvar());
        });
        if (!mapped) {
            return false;
        }
    }
    return true;
}

}  // namespace map_fusion_test

namespace scf = structured_control_flow;
namespace df = data_flow;

MapFusion::MapFusion(scf::Map& producer, scf::StructuredLoop& consumer, bool adjacent_only,
                     bool allow_hoisting, bool allow_producer_into_consumer)
    : producer_(producer), consumer_(consumer), adjacent_only_(adjacent_only),
      allow_hoisting_(allow_hoisting), allow_producer_into_consumer_(allow_producer_into_consumer) {}

std::string MapFusion::name() const {
    return "MapFusion";
}

bool MapFusion::is_allocation_block(const scf::ControlFlowNode& node) {
    if (node.element_type() != ElementType_Block) {
        return false;
    }
    const df::DataFlowGraph& graph = static_cast<const scf::Block&>(node).dataflow();
    const auto libraries = graph.library_nodes();
    // The size test must come first, since it keeps an empty set from being dereferenced. A block
    // that computes anything in a tasklet beside the malloc does not qualify, because
    // placed_in_order() relaxes its conflict test for the blocks accepted here.
    return libraries.size() == 1 && dynamic_cast<const stdlib::MallocNode*>(*libraries.begin()) != nullptr &&
           graph.tasklets().empty();
}

// ---- Location searches ----

bool MapFusion::find_write_location(scf::StructuredLoop& loop, const std::string& container,
                                    std::vector<scf::StructuredLoop*>& path, scf::Sequence*& body,
                                    scf::Block*& block) {
    // A hit is a pure sink: written in its block and not read there. Any second hit, even in the
    // same block, ends the search with false, so a successful search means at most one such node.
    // `block` must be null on entry, and it is still null when there was no hit.
    return map_fusion_test::find_location(
        loop, container, path,
        [](const df::DataFlowGraph& graph, const df::AccessNode& node) {
            return graph.in_degree(node) > 0 && graph.out_degree(node) == 0;
        },
        [&](scf::Sequence& holder, scf::Block& found) {
            if (block != nullptr) {
                return false;
            }
            body = &holder;
            block = &found;
            return true;
        });
}

bool MapFusion::find_read_location(scf::StructuredLoop& loop, const std::string& container,
                                   std::vector<scf::StructuredLoop*>& path, scf::Sequence*& body) {
    // Hits are pure sources. Unlike the write search, this one accepts several reading blocks as
    // long as they stand in the same sequence, because the whole consumer body is handled
    // together. Reads in two different sequences end the search with false.
    return map_fusion_test::find_location(
        loop, container, path,
        [](const df::DataFlowGraph& graph, const df::AccessNode& node) {
            return graph.in_degree(node) == 0 && graph.out_degree(node) > 0;
        },
        [&](scf::Sequence& holder, scf::Block&) {
            if (body != nullptr && body != &holder) {
                return false;
            }
            body = &holder;
            return true;
        });
}

// ---- The test ----

bool MapFusion::can_be_applied(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    // Nothing of an earlier test survives, the hoisting state least of all.
    direction_ = 0;
    // This turns true in the last step of the test, so an early return leaves the object without a
    // plan even though some of the fields below may already be filled.
    planned_ = false;
    candidates_.clear();
    producer_nest_.clear();
    producer_body_ = nullptr;
    producer_block_ = nullptr;
    consumer_nest_.clear();
    consumer_body_ = nullptr;
    hoisted_ = false;
    hoist_target_ = nullptr;
    write_subset_.clear();
    guard_ = symbolic::Condition();
    fused_.clear();
    consumer_outputs_.clear();

    // The nest walk looks at the first child of each root, which needs both bodies to be
    // non-empty.
    if (producer_.root().size() == 0 || consumer_.root().size() == 0) {
        return false;
    }
    if (!placed_in_order(builder, analysis_manager)) {
        return false;
    }
    // What follows compares containers by name: a view of one of them is another name for it.
    if (analysis::views_may_meet(builder.subject(), analysis_manager, producer_, consumer_)) {
        return false;
    }
    bool sequential_consumer = false;
    // The walk chooses the direction and, for perfect nests, the bodies. The shared containers
    // must follow before the two location searches, which run once per name in fused_ and would
    // find nothing to look for if it were empty.
    if (!walk_nests(analysis_manager, sequential_consumer) || !shared_containers(builder, analysis_manager)) {
        return false;
    }
    // A null block means the walk was not made for the producer, or that its innermost body holds
    // more than one child. Either way the written containers have to point to the block.
    if (producer_block_ == nullptr && !locate_producer_block()) {
        return false;
    }
    if (consumer_body_ == nullptr && !locate_consumer_body()) {
        return false;
    }
    if (direction_ == 1) {
        // The producer reads back what it writes: a copy would recompute from its own results.
        for (const std::string& name : fused_) {
            for (df::AccessNode* access : map_fusion_test::access_nodes_of(*producer_block_, name)) {
                if (producer_block_->dataflow().out_degree(*access) > 0) {
                    direction_ = 2;
                }
            }
        }
        // Turning the fusion around copies consumer code into the producer, and the walk may have
        // chosen direction 1 for a consumer that is not perfectly parallel. Its iterations would
        // then run in the producer's order, so that case is refused here.
        if (direction_ == 2 &&
            !analysis_manager.get<analysis::LoopAnalysis>().loop_info(&consumer_).is_perfectly_parallel) {
            return false;
        }
        // Copying the producer into the consumer is an option the caller can switch off, and it
        // copies a single block. A body with more children would leave part of the computation
        // behind. A fusion just turned to direction 2 passes this test by.
        if (direction_ == 1 && (!allow_producer_into_consumer_ || producer_body_->size() > 1)) {
            return false;
        }
    }
    std::map<std::string, passes::loop_fusion::Subset> write_subsets;
    if (!producer_write_subsets(write_subsets)) {
        return false;
    }
    // The visitor keeps a reference to this map, and the map keeps pointers into write_subsets.
    // Neither may change or go out of scope while the visitor is in use.
    FusionConsumerSubsetVisitor::WriteSubsets pointers;
    for (const auto& [name, subset] : write_subsets) {
        pointers.emplace(name, &subset);
    }
    FusionConsumerSubsetVisitor visitor(pointers);
    // The visitor answers true for an access that cannot be redirected, so true here means
    // refusal. Its collected subsets are used only after a complete walk.
    if (consumer_body_->accept(visitor)) {
        return false;
    }
    auto& assumptions = analysis_manager.get<analysis::AssumptionsAnalysis>();
    const symbolic::Assumptions& producer_assumptions = assumptions.get(*producer_block_, true);
    const symbolic::Assumptions& consumer_assumptions = assumptions.get(consumer_body_->at(0), true);
    // By name, so that registers and inserted blocks come out alike on every run.
    const auto& reads = visitor.unique_subsets_per_container();
    // The visitor's table is unordered. Sorting the names fixes the order of the candidates, while
    // the subsets of one container keep the order in which they were met.
    std::set<std::string> read_containers;
    for (const auto& [name, subsets] : reads) {
        read_containers.insert(name);
    }
    for (const std::string& name : read_containers) {
        for (const passes::loop_fusion::Subset& subset : reads.at(name)) {
            const passes::loop_fusion::Subset& written = write_subsets.at(name);
            // The copied nest's indices are solved in terms of the receiving nest's. If the
            // producer writes A[i] and the consumer reads A[j + 1], direction 1 yields i = j + 1
            // for a copy in the consumer, and direction 2 yields j = i - 1 for a copy in the
            // producer.
            map_fusion_test::loop_fusion_worker::Replacements replacements =
                direction_ == 1
                    ? map_fusion_test::loop_fusion_worker::solve_subsets(written, subset, producer_nest_,
                                                                         consumer_nest_, producer_assumptions,
                                                                         consumer_assumptions, false)
                    : map_fusion_test::loop_fusion_worker::solve_subsets(subset, written, consumer_nest_,
                                                                         producer_nest_, consumer_assumptions,
                                                                         producer_assumptions, true);
            // One unsolvable read refuses the whole fusion; no partial plan with the remaining
            // candidates is made.
            if (replacements.empty()) {
                return false;
            }
            candidates_.push_back(
                passes::loop_fusion::FusionRegCandidate{name, subset, std::move(replacements), true});
        }
    }
    // A fused container is known from the loops' arguments, which may include uses the visitor did
    // not list as reads in the consumer body. Without a candidate there is nothing to redirect.
    if (candidates_.empty()) {
        return false;
    }
    // Must run before the soundness test: it decides hoisted_, which selects the rules that apply
    // in direction 1, and it clears the candidates' use_temporary.
    if (sequential_consumer && !hoisting_target()) {
        return false;
    }
    if (direction_ == 1) {
        if (!direction_one_is_sound(builder, analysis_manager)) {
            return false;
        }
    } else {
        // Filled in direction 2 alone, and needed before the call, which solves the producer's
        // indices from it.
        write_subset_ = write_subsets.at(candidates_.front().container);
        if (!direction_two_is_sound(builder, analysis_manager)) {
            return false;
        }
    }
    // Runs after the soundness tests because it relies on them: in direction 2 it casts the
    // consumer's children to blocks, which was checked there, and it examines the guard built
    // there.
    if (!mapped_indices_are_defined(builder)) {
        return false;
    }
    // Last, since it asks for the dependence analysis: the loops that go must leave no value behind.
    const Loops& removed = direction_ == 2 ? consumer_nest_ : (hoisted_ ? producer_nest_ : Loops{});
    // Direction 2 removes the consumer's loops and hoisting removes the producer's. In plain
    // direction 1 both nests stay, so the list is empty and the loop does nothing.
    for (scf::StructuredLoop* loop : removed) {
        if (analysis::exit_value_may_be_read(analysis_manager, *loop)) {
            return false;
        }
    }
    planned_ = true;
    return true;
}

bool MapFusion::placed_in_order(builder::StructuredKRELBuilder&,
                                analysis::AnalysisManager& analysis_manager) {
    // Both loops must be children of the same sequence. The position tests below, and the scan of
    // what lies between the loops, compare indices within that one sequence.
    scf::ControlFlowNode* parent = producer_.get_parent();
    if (parent == nullptr || parent != consumer_.get_parent() ||
        parent->element_type() != ElementType_Sequence) {
        return false;
    }
    auto& sequence = static_cast<scf::Sequence&>(*parent);
    const int producer_index = sequence.index(producer_);
    const int consumer_index = sequence.index(consumer_);
    if (producer_index < 0 || consumer_index <= producer_index) {
        return false;
    }
    if (adjacent_only_ && consumer_index != producer_index + 1) {
        return false;
    }
    // Neighbours have nothing between them to commute with, so the argument analysis is skipped.
    if (consumer_index == producer_index + 1) {
        return true;
    }
    // The fused code runs where one of the loops stood: whatever stands between them must commute with
    // both (neither writes what the other uses). An allocation that the caller moves in front of the
    // producer only needs to commute with the producer.
    auto& arguments = analysis_manager.get<analysis::ArgumentsAnalysis>();
    using Arguments = std::map<std::string, analysis::RegionArgument>;
    const Arguments producer_uses = arguments.arguments(analysis_manager, producer_);
    const Arguments consumer_uses = arguments.arguments(analysis_manager, consumer_);
    // Two reads of one container do not conflict; a write on either side does. If the block
    // between reads B and the loop writes B, the result is true, and likewise the other way round.
    // Containers that one side alone uses are ignored.
    const auto conflict = [](const Arguments& between, const Arguments& loop) {
        for (const auto& [name, use] : between) {
            const auto other = loop.find(name);
            if (other != loop.end() && (use.is_output || other->second.is_output)) {
                return true;
            }
        }
        return false;
    };
    bool allocation_seen = false;
    for (int k = producer_index + 1; k < consumer_index; ++k) {
        scf::ControlFlowNode& between = sequence.at(static_cast<std::size_t>(k));
        // Anything but a plain block, such as another loop or a branch, ends the test without a
        // look at its arguments.
        if (between.element_type() != ElementType_Block) {
            return false;
        }
        const bool allocation = is_allocation_block(between);
        const Arguments uses = arguments.arguments(analysis_manager, between);
        // An allocation may touch what the consumer uses, since the consumer typically needs the
        // memory it provides, but it must still not conflict with the producer it would be moved
        // across.
        if (conflict(uses, producer_uses) || (!allocation && conflict(uses, consumer_uses))) {
            return false;
        }
        if (allocation) {
            // At most one allocation may stand between the loops; a second refuses the fusion even
            // if it conflicts with neither loop.
            if (allocation_seen) {
                return false;
            }
            allocation_seen = true;
        }
    }
    return true;
}

// Perfect nesting picks the direction. If both nests are perfect, the producer must be perfectly
// parallel and the consumer may be sequential. If just the producer is, both must be perfectly
// parallel. If just the consumer is, it must be perfectly parallel and its code goes into the
// producer. With neither, fusion is refused. The side not walked here is located later through the
// containers it accesses.
bool MapFusion::walk_nests(analysis::AnalysisManager& analysis_manager, bool& sequential_consumer) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    const analysis::LoopInfo producer = loops.loop_info(&producer_);
    const analysis::LoopInfo consumer = loops.loop_info(&consumer_);
    bool walk_producer = false;
    bool walk_consumer = false;
    if (producer.is_perfectly_nested && consumer.is_perfectly_nested) {
        if (!producer.is_perfectly_parallel) {
            return false;
        }
        direction_ = 1;
        walk_producer = walk_consumer = true;
        // A sequential loop in the consumer does not refuse yet: it makes the caller ask
        // hoisting_target() where the producer's copy may stand.
        sequential_consumer = !consumer.is_perfectly_parallel;
    } else if (producer.is_perfectly_nested) {
        if (!producer.is_perfectly_parallel || !consumer.is_perfectly_parallel) {
            return false;
        }
        direction_ = 1;
        walk_producer = true;
    } else if (consumer.is_perfectly_nested) {
        if (!consumer.is_perfectly_parallel) {
            return false;
        }
        direction_ = 2;
        walk_consumer = true;
    } else {
        return false;
    }
    if (walk_producer) {
        producer_nest_.push_back(&producer_);
        scf::Sequence* body = &producer_.root();
        while (true) {
            // Safe to index because the caller has checked the outer root and each inner body is
            // checked when the walk enters it.
            scf::ControlFlowNode& child = body->at(0);
            if (is_structured_loop(child)) {
                auto& loop = static_cast<scf::StructuredLoop&>(child);
                producer_nest_.push_back(&loop);
                body = &loop.root();
                if (body->size() == 0) {
                    return false;
                }
                continue;
            }
            if (child.element_type() != ElementType_Block) {
                return false;
            }
            // The nest, body and block are set together. When the body has several children the
            // first two are reset, so that locate_producer_block() starts from an empty state and
            // fills all three from one search.
            producer_body_ = body;
            if (body->size() == 1) {
                producer_block_ = &static_cast<scf::Block&>(child);
            } else {
                // Searched by the write location.
                producer_nest_.clear();
                producer_body_ = nullptr;
            }
            break;
        }
    }
    if (walk_consumer) {
        consumer_nest_.push_back(&consumer_);
        scf::Sequence* body = &consumer_.root();
        // The walk descends while the first child is a loop and stops at the first body that
        // starts with something else. That body may hold several children; direction 2 checks each
        // of them later.
        while (body->size() > 0 && is_structured_loop(body->at(0))) {
            auto& loop = static_cast<scf::StructuredLoop&>(body->at(0));
            consumer_nest_.push_back(&loop);
            body = &loop.root();
            if (body->size() == 0) {
                return false;
            }
        }
        consumer_body_ = body;
    }
    return true;
}

bool MapFusion::shared_containers(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    auto& arguments = analysis_manager.get<analysis::ArgumentsAnalysis>();
    const std::map<std::string, analysis::RegionArgument> producer =
        arguments.arguments(analysis_manager, producer_);
    const std::map<std::string, analysis::RegionArgument> consumer =
        arguments.arguments(analysis_manager, consumer_);
    // A variable that each nest binds as its own loop's, and uses as nothing else, carries nothing from
    // one loop to the other; a loop variable of one nest that the other uses as a scalar stays a container.
    const std::set<std::string> local_indices =
        shared_local_loop_variables(builder.subject(), producer_, consumer_);
    // Only the consumer's arguments need a pass, since a container matters here when the consumer
    // reads or writes it. Local loop variables are skipped before either set is filled, otherwise
    // two nests that both count with i would seem to exchange i.
    for (const auto& [name, argument] : consumer) {
        if (local_indices.count(name) > 0) {
            continue;
        }
        if (argument.is_output) {
            consumer_outputs_.insert(name);
        }
        const auto written = producer.find(name);
        // Fused means written by the producer and read by the consumer. If the producer writes A
        // and B, and the consumer reads A and writes C, then fused_ is {A} and consumer_outputs_
        // is {C}. A container the consumer both reads and writes can be in both sets.
        if (written != producer.end() && written->second.is_output && argument.is_input) {
            fused_.insert(name);
        }
    }
    if (fused_.empty()) {
        return false;
    }
    // The consumer may not change anything else the producer uses.
    for (const std::string& name : consumer_outputs_) {
        // Interleaving the loops could let a consumer write reach a producer iteration that used
        // to run before it. Writes to fused containers pass here and are judged by the soundness
        // test of the chosen direction.
        if (fused_.count(name) == 0 && producer.count(name) > 0) {
            return false;
        }
    }
    return true;
}

// Each fused container must have exactly one pure write in the loops searched, and all of these
// must lie in one block, because a single block is what gets copied or receives the consumer. The
// first name sets the nest and the others must agree with it.
bool MapFusion::locate_producer_block() {
    for (const std::string& name : fused_) {
        Loops path;
        scf::Sequence* body = nullptr;
        scf::Block* block = nullptr;
        // A true answer with a null block means that no matching write was found, so both results
        // are needed.
        if (!find_write_location(producer_, name, path, body, block) || block == nullptr) {
            return false;
        }
        if (producer_block_ == nullptr) {
            producer_nest_ = path;
            producer_body_ = body;
            producer_block_ = block;
        } else if (block != producer_block_) {
            return false;
        }
    }
    return true;
}

// The counterpart for the consumer compares sequences, not blocks: different fused containers may
// be read in different blocks as long as these are siblings in one body.
bool MapFusion::locate_consumer_body() {
    for (const std::string& name : fused_) {
        Loops path;
        scf::Sequence* body = nullptr;
        if (!find_read_location(consumer_, name, path, body) || body == nullptr) {
            return false;
        }
        if (consumer_body_ == nullptr) {
            consumer_nest_ = path;
            consumer_body_ = body;
        } else if (body != consumer_body_) {
            return false;
        }
    }
    return true;
}

// Collects the one element that each fused container receives per run of the block. Both the main
// test and the hoisted check call it; it reads producer_block_ and fused_, which must be set by
// then.
bool MapFusion::producer_write_subsets(std::map<std::string, passes::loop_fusion::Subset>& subsets) const {
    const df::DataFlowGraph& graph = producer_block_->dataflow();
    for (const std::string& name : fused_) {
        const df::AccessNode* written = nullptr;
        for (df::AccessNode* access : map_fusion_test::access_nodes_of(*producer_block_, name)) {
            if (graph.in_degree(*access) == 0) {
                continue;
            }
            if (written != nullptr) {
                // Two nodes that write the same container in one block leave no single subset to
                // solve against.
                return false;
            }
            written = access;
        }
        // One incoming memlet gives one subset. An outgoing edge would mean that the block reads
        // its own result from the same node.
        if (written == nullptr || graph.in_degree(*written) != 1 || graph.out_degree(*written) != 0) {
            return false;
        }
        const df::Memlet& memlet = *graph.in_edges(*written).begin();
        // An empty subset has no index from which a loop variable could be solved, and a memlet of
        // another kind does not move a plain element.
        if (memlet.type() != df::MemletType::Computational || memlet.subset().empty()) {
            return false;
        }
        subsets.emplace(name, memlet.subset());
    }
    return true;
}

// Called only for a consumer with a sequential loop. The placement rule sees which containers the
// consumer writes and whether hoisting is allowed, and it reports the depth of the first
// sequential loop that matters through first_sequential.
bool MapFusion::hoisting_target() {
    std::size_t first_sequential = 0;
    if (!map_fusion_test::loop_fusion_worker::sequential_consumer_placement(
            consumer_nest_, candidates_,
            [&](const std::string& name) { return consumer_outputs_.count(name) > 0; }, allow_hoisting_,
            first_sequential)) {
        return false;
    }
    // A depth inside the nest means the copy goes just above that loop. For loops i, j, k with
    // first_sequential 2, the target is the body of j. The subtraction needs a depth of at least
    // 1. A depth equal to the nest's size means no hoisting, and the copy stays in the innermost
    // body.
    if (first_sequential < consumer_nest_.size()) {
        hoisted_ = true;
        hoist_target_ = &consumer_nest_[first_sequential - 1]->root();
        for (passes::loop_fusion::FusionRegCandidate& candidate : candidates_) {
            // A hoisted copy writes the container itself, so the reads in the consumer keep their
            // memlets and no register is used.
            candidate.use_temporary = false;
        }
    }
    return true;
}

bool MapFusion::direction_one_is_sound(builder::StructuredKRELBuilder& builder,
                                       analysis::AnalysisManager& analysis_manager) {
    // Only the innermost block is copied: nothing else of the producer nest may compute what it reads.
    for (scf::StructuredLoop* loop : producer_nest_) {
        // A second child at any level, such as a block that prepares a value for the innermost
        // one, would not be copied along.
        if (loop->root().size() != 1) {
            return false;
        }
    }
    // Each copy writes its register, or in the hoisted form the container, and every other write of the
    // block to memory again: one written container keeps that to the register alone.
    const std::set<std::string> written = map_fusion_test::written_by(*producer_block_, builder.subject());
    if (written.size() != 1) {
        return false;
    }
    if (!hoisted_) {
        // A register stands for the producer's value for the whole consumer iteration.
        for (const std::string& name : fused_) {
            // If the consumer wrote the container, a later read in the same iteration could expect
            // the new value while the register still held the producer's. The hoisted form below
            // skips this test because its reads go to the container.
            if (consumer_outputs_.count(name) > 0) {
                return false;
            }
        }
        return true;
    }
    // The producer goes: the one copy must rebuild every element it wrote.
    if (candidates_.size() != 1) {
        // Several candidates would mean several different read subsets, or several containers,
        // each asking for its own copy.
        return false;
    }
    auto& assumptions = analysis_manager.get<analysis::AssumptionsAnalysis>();
    std::map<std::string, passes::loop_fusion::Subset> write_subsets;
    if (!producer_write_subsets(write_subsets)) {
        return false;
    }
    // Since the producer disappears, an element it wrote that the consumer does not read would be
    // lost to later code. If the producer fills A[0] to A[9] and the consumer reads A[0] to A[7],
    // the last two elements would no longer be written.
    return map_fusion_test::loop_fusion_worker::consumer_reads_cover(
        write_subsets.at(candidates_.front().container), {candidates_.front().subset},
        assumptions.get(*producer_block_, true), assumptions.get(consumer_body_->at(0), true));
}

bool MapFusion::direction_two_is_sound(builder::StructuredKRELBuilder&,
                                       analysis::AnalysisManager& analysis_manager) {
    // One copy of each consumer block, reading one register: the consumer shares nothing else with what
    // the producer writes, and changes none of it.
    if (candidates_.size() != 1) {
        // Two distinct read subsets, such as A[j] and A[j + 1], would need values from two
        // producer iterations, while one register holds the value of the current one.
        return false;
    }
    const passes::loop_fusion::FusionRegCandidate& candidate = candidates_.front();
    // The set must hold exactly this container. A second fused container, even one without a
    // candidate, would still be read from memory by code that now runs before the producer loop
    // has finished.
    if (fused_ != std::set<std::string>{candidate.container} ||
        consumer_outputs_.count(candidate.container) > 0) {
        return false;
    }
    // The consumer's blocks must sit directly in the innermost loop found, so that the list of
    // loops describes everything that surrounds them.
    if (consumer_nest_.empty() || &consumer_nest_.back()->root() != consumer_body_) {
        return false;
    }
    for (std::size_t k = 0; k + 1 < consumer_nest_.size(); ++k) {
        // The innermost loop is left out of this check because its body may hold several blocks.
        // Code beside an inner loop further out would run at another rate than the copies, and is
        // refused.
        if (consumer_nest_[k]->root().size() != 1) {
            return false;
        }
    }
    for (std::size_t k = 0; k < consumer_body_->size(); ++k) {
        scf::ControlFlowNode& child = consumer_body_->at(k);
        if (child.element_type() != ElementType_Block) {
            return false;
        }
        auto& block = static_cast<scf::Block&>(child);
        bool reads = false;
        for (df::AccessNode* access : map_fusion_test::access_nodes_of(block, candidate.container)) {
            reads = reads || block.dataflow().out_degree(*access) > 0;
        }
        // A block without a read of the container has no link to the producer's value, so the plan
        // does not cover it.
        if (!reads) {
            return false;
        }
    }
    // The producer block's own reads of the container must come before its write, which becomes the
    // register's: the write-back follows the block.
    const df::DataFlowGraph& graph = producer_block_->dataflow();
    const df::AccessNode* written = nullptr;
    for (df::AccessNode* access : map_fusion_test::access_nodes_of(*producer_block_, candidate.container)) {
        if (graph.in_degree(*access) > 0) {
            written = access;
        }
    }
    for (df::AccessNode* access : map_fusion_test::access_nodes_of(*producer_block_, candidate.container)) {
        // A read with a path to the write is ordered before it by the graph. A read without one
        // could be meant to see either the old or the new element, and after the change the new
        // one is in memory only once the block has ended.
        if (access != written && graph.out_degree(*access) > 0 &&
            !map_fusion_test::reaches(graph, *access, *written)) {
            return false;
        }
    }
    // Each producer iteration runs at most one consumer iteration: the producer's indices follow from the
    // consumer's too.
    auto& assumptions = analysis_manager.get<analysis::AssumptionsAnalysis>();
    // The caller solved the consumer's indices from the producer's; this solves the opposite way.
    // If the producer's loops i and k both enclosed a write to A[i], a consumer iteration that
    // reads A[i] would otherwise run again for every k.
    if (map_fusion_test::loop_fusion_worker::solve_subsets(
            write_subset_, candidate.subset, producer_nest_, consumer_nest_,
            assumptions.get(*producer_block_, true), assumptions.get(consumer_body_->at(0), true), false)
            .empty()) {
        return false;
    }
    // The copies run in every producer iteration: where the consumer had none, a guard with the consumer
    // loops' bounds over the mapped indices keeps them out.
    const symbolic::ExpressionMap mapping = map_fusion_test::as_map(candidate.replacements);
    // If the mapped consumer loops agree with the producer's level by level in index, init, update
    // and condition, both nests run the same iterations and no guard is needed. A different depth
    // makes this false at once and leads to the guard.
    bool equal = consumer_nest_.size() == producer_nest_.size();
    for (std::size_t k = 0; equal && k < consumer_nest_.size(); ++k) {
        const scf::StructuredLoop& consumer = *consumer_nest_[k];
        const scf::StructuredLoop& producer = *producer_nest_[k];
        const auto mapped = mapping.find(consumer.indvar());
        equal = mapped != mapping.end() && symbolic::eq(mapped->second, producer.indvar()) &&
                symbolic::eq(consumer.init()->subs(mapping), producer.init()) &&
                symbolic::eq(consumer.update()->subs(mapping), producer.update()) &&
                symbolic::eq(symbolic::subs(consumer.condition(), mapping), producer.condition());
    }
    if (equal) {
        return true;
    }
    symbolic::Condition guard;
    for (scf::StructuredLoop* consumer : consumer_nest_) {
        const auto mapped = mapping.find(consumer->indvar());
        // The guard expresses bounds and no step. For a consumer that runs j = 0, 2, 4, bounds
        // alone would admit j = 1 and 3 as well, so the stride must be a known 1.
        const std::optional<std::int64_t> stride = stride_value(*consumer);
        if (mapped == mapping.end() || !stride.has_value() || *stride != 1 ||
            !condition_only_bounds_indvar_above(*consumer)) {
            return false;
        }
        // With producer loop i from 0 while i < N writing A[i], and consumer loop j from 1 while j
        // < N - 1 reading A[j], j maps to i and the guard is 1 <= i and i < N - 1. Iterations 0
        // and N - 1 then skip the consumer's copy.
        const symbolic::Condition bounds =
            symbolic::And(symbolic::Le(consumer->init()->subs(mapping), mapped->second),
                          symbolic::subs(consumer->condition(), mapping));
        // The first loop's bounds start the conjunction, because guard is null until then. A
        // guard_ that stays null tells later steps that no condition is needed.
        guard = guard.is_null() ? bounds : symbolic::And(guard, bounds);
    }
    guard_ = guard;
    return true;
}

bool MapFusion::mapped_indices_are_defined(builder::StructuredKRELBuilder&) {
    // The copied side's indices are all replaced; what replaces them, and the copied subsets, may read the
    // receiving nest's indices and anything that nest leaves unchanged.
    const Loops& copied = direction_ == 1 ? producer_nest_ : consumer_nest_;
    Loops receiving = direction_ == 1 ? consumer_nest_ : producer_nest_;
    if (hoisted_) {
        // A hoisted copy stands above the inner loops, so their indices have no value there yet.
        // The loops below the target are dropped, which leaves the target's own loop as the last
        // allowed one.
        while (!receiving.empty() && &receiving.back()->root() != hoist_target_) {
            receiving.pop_back();
        }
    }
    const std::set<std::string> allowed = map_fusion_test::loop_variables(receiving);
    scf::StructuredLoop& receiver =
        direction_ == 1 ? consumer_ : static_cast<scf::StructuredLoop&>(producer_);
    // Taken over the entire receiving loop, not just its innermost body, so that a symbol changed
    // anywhere in the nest is refused unless it is one of the allowed indices.
    const std::set<std::string> written = written_containers(receiver);
    for (const passes::loop_fusion::FusionRegCandidate& candidate : candidates_) {
        // Checked first because the expressions below are rewritten with this mapping, and an
        // index it missed would keep its old name and could pass as a symbol the receiver does not
        // write.
        if (!map_fusion_test::maps_every_loop(candidate.replacements, copied)) {
            return false;
        }
        std::vector<symbolic::Expression> used;
        for (const auto& [index, value] : candidate.replacements) {
            used.push_back(value);
        }
        const symbolic::ExpressionMap mapping = map_fusion_test::as_map(candidate.replacements);
        // The copied code differs by direction: one producer block, or each block of the consumer
        // body. The replacement values are checked in addition to the subsets because an index may
        // be used in the copy outside its memlets.
        if (direction_ == 1) {
            const auto subsets = map_fusion_test::mapped_subsets(*producer_block_, mapping);
            used.insert(used.end(), subsets.begin(), subsets.end());
        } else {
            for (std::size_t k = 0; k < consumer_body_->size(); ++k) {
                const auto subsets =
                    map_fusion_test::mapped_subsets(static_cast<scf::Block&>(consumer_body_->at(k)), mapping);
                used.insert(used.end(), subsets.begin(), subsets.end());
            }
            // The guard is evaluated inside the receiving nest as well, so symbols from the
            // consumer's bounds, such as an upper limit N, must not be written there.
            if (!guard_.is_null()) {
                used.push_back(guard_);
            }
        }
        if (!map_fusion_test::symbols_defined(used, allowed, written)) {
            return false;
        }
    }
    return true;
}

// ---- Description ----

void MapFusion::to_json(nlohmann::json& j) const {
    // Only the two loops are described, producer first; the parameters are an empty object, so the
    // three options are not part of the description. from_json() relies on that order when it
    // reads "0" as the producer and "1" as the consumer.
    write_description(j, name(), nlohmann::json::object(), {&producer_, &consumer_});
}

MapFusion MapFusion::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t producer_id = read_element_id(j, "0", "MapFusion");
    const std::uint64_t consumer_id = read_element_id(j, "1", "MapFusion");
    // Both elements are looked up before either kind is checked, so an ID that cannot be found is
    // dealt with ahead of a wrong element type.
    Element& producer = find_described_element(builder, producer_id, kDescriptionErrorMap);
    Element& consumer = find_described_element(builder, consumer_id, kDescriptionErrorStructuredLoop);
    // The producer must be a map, and the static_cast below depends on this check. The consumer
    // may be any structured loop, which as_described_loop() converts.
    if (producer.element_type() != ElementType_Map) {
        throw_description_error(DescriptionErrorType::description, "Element with ID " +
                                                                       std::to_string(producer_id) +
                                                                       kDescriptionErrorMap.wrong_kind);
    }
    // The options are fixed to true here: the loops must be adjacent, while hoisting and copying
    // the producer into the consumer are both allowed. An object built with other options does not
    // get them back through its description.
    return MapFusion(static_cast<scf::Map&>(producer),
                     as_described_loop(consumer, consumer_id, kDescriptionErrorStructuredLoop), true, true,
                     true);
}

}  // namespace krel::transformations
