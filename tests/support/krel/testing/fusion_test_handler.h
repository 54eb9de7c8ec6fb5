// A stand-in for the loop-fusion handler around the fusion-by-access worker: it supplies the builder,
// the loop analysis and one candidate per loop. The candidates are filled from the program itself (region
// flags from the arguments analysis, each pointer access charged to the innermost loop around its block
// and to every loop around that), or by hand where a test wants other records. `fuse_neighbours` runs the
// worker over every pair of neighbouring loops until nothing more fuses.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/transformations/fusion/fusion_by_access.h"

namespace krel::testing {

// Implements the callbacks of the fusion worker on top of a builder and an analysis manager that
// the caller owns. A fusion run walks the program tree and, for each pair of adjacent loops it
// meets, rebuilds the whole `candidates` map before it asks the worker to fuse them. The worker's
// lookups are answered from that map. A success ends the walk, the cached analyses are dropped and
// the walk restarts at the root. A test that fills `candidates` by hand must therefore call the
// worker directly, since fuse_neighbours would replace its records.
class FusionTestHandler : public passes::loop_fusion::LoopFusionByAccessWorker {
public:
    using Candidate = passes::loop_fusion::FusionLoopCandidate;

    // Keeps references only, so the builder and the manager must outlive the handler. `candidates`
    // starts empty.
    FusionTestHandler(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager)
        : builder_(builder), manager_(manager) {}

    analysis::LoopAnalysis& get_loop_analysis() override { return manager_.get<analysis::LoopAnalysis>(); }
    Candidate* get_fuse_candidate(structured_control_flow::StructuredLoop& loop) override {
        // A loop without a candidate gives null. The map keeps ownership, so the returned pointer
        // is good until the next fill_candidates.
        const auto found = candidates.find(&loop);
        return found == candidates.end() ? nullptr : found->second.get();
    }
    builder::StructuredKRELBuilder& builder() override { return builder_; }
    void update_copied_leaf_contents_from_first_to_second(const Plan&, Candidate* first,
                                                          Candidate* second) override {
        copied.emplace_back(first, second);
    }

    // One candidate per For, Map and Reduce of the program, from scratch.
    void fill_candidates() {
        // Destroys the earlier candidates, and with them whatever the pointers in `copied` refer
        // to.
        candidates.clear();
        auto& loops = get_loop_analysis();
        auto& arguments = manager_.get<analysis::ArgumentsAnalysis>();
        auto& assumptions = manager_.get<analysis::AssumptionsAnalysis>();
        for (structured_control_flow::ControlFlowNode* node : loops.loops_in_pre_order()) {
            auto* loop = dynamic_cast<structured_control_flow::StructuredLoop*>(node);
            // Nodes that are not a StructuredLoop get no candidate. record_accesses leaves While
            // loops out of `enclosing` to match.
            if (loop == nullptr) {
                continue;
            }
            auto candidate = std::make_unique<Candidate>();
            candidate->loop = loop;
            candidate->assumptions = assumptions.get(loop->root(), true);
            candidate->is_map = loop->element_type() == ElementType_Map;
            // Creates one entry per argument of the loop. record() adds accesses to these entries
            // only and never makes new ones.
            for (const auto& [name, region] : arguments.arguments(manager_, *loop)) {
                candidate->args[name].region = region;
            }
            candidates.emplace(loop, std::move(candidate));
        }
        // Runs after the loop above because record() looks candidates up with at(), which throws
        // for a loop that has none yet.
        record_accesses(builder_.subject().root(), {});
    }

    // Tries every neighbouring pair once per round and starts again after each fusion; true when any fused.
    bool fuse_neighbours(bool remove_producer) {
        bool changed = false;
        // Ends with the first full walk that fuses nothing.
        while (fuse_one(builder_.subject().root(), remove_producer)) {
            changed = true;
            // The cached analyses describe the program before the fusion; the next fill_candidates
            // must compute them again.
            manager_.invalidate_all();
        }
        return changed;
    }

    // Keyed by the loop's address, so entries hold only while the loop nodes they were made from
    // exist.
    std::unordered_map<const structured_control_flow::StructuredLoop*, std::unique_ptr<Candidate>> candidates;
    // The pairs the worker reported, in call order. The pointers do not own anything: read through
    // them before the next fill_candidates, which leaves this list as it is.
    std::vector<std::pair<Candidate*, Candidate*>> copied;

private:
    using Enclosing = std::vector<structured_control_flow::StructuredLoop*>;

    // `enclosing` lists the structured loops around the node, outermost first. It is passed by
    // value, so a loop pushed here is not seen by the caller's other children.
    void record_accesses(structured_control_flow::ControlFlowNode& node, Enclosing enclosing) {
        namespace scf = structured_control_flow;
        if (auto* block = dynamic_cast<scf::Block*>(&node)) {
            record_block(*block, enclosing);
        } else if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                record_accesses(sequence->at(k), enclosing);
            }
        } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
            for (std::size_t k = 0; k < branch->size(); ++k) {
                record_accesses(branch->at(k).first, enclosing);
            }
        } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
            enclosing.push_back(loop);
            record_accesses(loop->root(), enclosing);
        } else if (auto* while_loop = dynamic_cast<scf::While*>(&node)) {
            // A While is walked but not pushed, so accesses in its body are charged to the
            // structured loops around it.
            record_accesses(while_loop->root(), enclosing);
        }
    }

    void record_block(structured_control_flow::Block& block, const Enclosing& enclosing) {
        const auto& graph = block.dataflow();
        for (const data_flow::Memlet& memlet : graph.edges()) {
            const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
            const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            // The two ends are tested independently, so one edge between two access nodes can
            // count as a read of one container and a write of the other. An end that is no access
            // node gives a null cast and is skipped.
            if (source != nullptr && memlet.is_src_pointed_to_read()) {
                record(source->data(), memlet, block, enclosing, false);
            }
            if (destination != nullptr && memlet.is_dst_pointed_to_write()) {
                record(destination->data(), memlet, block, enclosing, true);
            }
        }
    }

    void record(const std::string& container, const data_flow::Memlet& memlet,
                structured_control_flow::Block& block, const Enclosing& enclosing, bool is_write) {
        // For a block in loop j inside loop i, `enclosing` is {i, j}: k = 0 adds the access to the
        // nested accesses of i, k = 1 to both the local and the nested accesses of j. A block
        // outside every loop records nothing.
        for (std::size_t k = 0; k < enclosing.size(); ++k) {
            Candidate& candidate = *candidates.at(enclosing[k]);
            const auto arg = candidate.args.find(container);
            // The container is not an argument of this loop, yet it may be one of another loop in
            // the list, so the search goes on.
            if (arg == candidate.args.end()) {
                continue;
            }
            if (k + 1 == enclosing.size()) {
                arg->second.local_accesses.merge_into(&block, memlet.subset(), false, is_write, nullptr);
            }
            arg->second.nested_accesses.merge_into(&block, memlet.subset(), false, is_write, nullptr);
        }
    }

    // Returns at the first fusion, because the sequences being walked may have changed under the
    // indices and references held here.
    bool fuse_one(structured_control_flow::ControlFlowNode& node, bool remove_producer) {
        namespace scf = structured_control_flow;
        if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
            for (std::size_t k = 0; k < sequence->size(); ++k) {
                // Written as k + 1 < size() so that an empty sequence does not wrap around. With
                // three loops the order is pair (0, 1), inside 0, pair (1, 2), inside 1, inside 2:
                // a pair is tried before the bodies of its loops.
                if (k + 1 < sequence->size() &&
                    try_pair(sequence->at(k), sequence->at(k + 1), remove_producer)) {
                    return true;
                }
                if (fuse_one(sequence->at(k), remove_producer)) {
                    return true;
                }
            }
        } else if (auto* branch = dynamic_cast<scf::IfElse*>(&node)) {
            for (std::size_t k = 0; k < branch->size(); ++k) {
                if (fuse_one(branch->at(k).first, remove_producer)) {
                    return true;
                }
            }
        } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
            return fuse_one(loop->root(), remove_producer);
        } else if (auto* while_loop = dynamic_cast<scf::While*>(&node)) {
            return fuse_one(while_loop->root(), remove_producer);
        }
        return false;
    }

    bool try_pair(structured_control_flow::ControlFlowNode& first,
                  structured_control_flow::ControlFlowNode& second, bool remove_producer) {
        auto* producer = dynamic_cast<structured_control_flow::StructuredLoop*>(&first);
        auto* consumer = dynamic_cast<structured_control_flow::StructuredLoop*>(&second);
        // Checked before fill_candidates, so pairs that are not two loops cost no analysis.
        if (producer == nullptr || consumer == nullptr) {
            return false;
        }
        // Refilled for every attempt, since an earlier fusion may have changed or removed loops.
        // at() below throws if the loop analysis did not list one of the two.
        fill_candidates();
        return try_fuse_by_access(*candidates.at(producer), *candidates.at(consumer), remove_producer)
            .applied;
    }

    builder::StructuredKRELBuilder& builder_;
    analysis::AnalysisManager& manager_;
};

}  // namespace krel::testing
