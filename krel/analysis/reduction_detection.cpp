// Reduction detection of the loop-carried dependency analysis: a container with a read-after-write
// dependency is a reduction of the loop when every write of it in the loop's own blocks reads the element
// it writes and combines it by one associative operation, and nothing else in the loop uses it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/analysis/reduction_update.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/symbolic/polyhedral.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using scf::ReductionOperation;

// The operation is judged from the node's code alone; whether a running value really enters the
// node is left to reduction_read. An fma node gives Add together with the name of its third input,
// and a plain addition gives Add with no connector, because there the running value may stand on
// either side.
std::optional<ReductionUpdate> reduction_update_of(const data_flow::DataFlowNode& node) {
    const auto accumulate = [](ReductionOperation op, const data_flow::CodeNode& code,
                               bool fused) -> std::optional<ReductionUpdate> {
        if (!fused) {
            return ReductionUpdate{op, std::nullopt};
        }
        // Reading the third entry of a shorter input list would run past its end, so such a node
        // counts as unable to accumulate.
        if (code.inputs().size() < 3) {
            return std::nullopt;
        }
        return ReductionUpdate{op, code.inputs()[2]};
    };
    if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&node)) {
        using data_flow::TaskletCode;
        switch (tasklet->code()) {
        case TaskletCode::fp_add:
        case TaskletCode::int_add:
            return accumulate(scf::ReductionOperation_Add, *tasklet, false);
        // fma(a, b, y) is a * b + y, so a running value is only added when it enters third. In
        // fma(y, b, c) it would be multiplied, which is no step of a sum.
        case TaskletCode::fp_fma:
            return accumulate(scf::ReductionOperation_Add, *tasklet, true);
        case TaskletCode::fp_mul:
        case TaskletCode::int_mul:
            return accumulate(scf::ReductionOperation_Mul, *tasklet, false);
        case TaskletCode::int_smin:
        case TaskletCode::int_umin:
            return accumulate(scf::ReductionOperation_Min, *tasklet, false);
        case TaskletCode::int_smax:
        case TaskletCode::int_umax:
            return accumulate(scf::ReductionOperation_Max, *tasklet, false);
        default:
            return std::nullopt;
        }
    }
    if (const auto* cmath = dynamic_cast<const math::cmath::CMathNode*>(&node)) {
        using math::cmath::CMathFunction;
        switch (cmath->function()) {
        case CMathFunction::fma:
            return accumulate(scf::ReductionOperation_Add, *cmath, true);
        case CMathFunction::fmin:
            return accumulate(scf::ReductionOperation_Min, *cmath, false);
        case CMathFunction::fmax:
            return accumulate(scf::ReductionOperation_Max, *cmath, false);
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// The loop's own blocks: through sequences and branches, never into nested loops or past jumps.
void reduction_blocks(scf::ControlFlowNode& node, std::vector<scf::Block*>& blocks) {
    // A nested loop or a jump matches none of the three cases and adds nothing. Updates in there
    // are thus never accounted for, and only_accumulated later drops a container that is also used
    // in them.
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        blocks.push_back(block);
    } else if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            reduction_blocks(sequence->at(k), blocks);
        }
    } else if (auto* if_else = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < if_else->size(); ++k) {
            reduction_blocks(if_else->at(k).first, blocks);
        }
    }
}

// True when an index expression contains the variable, compared by name. With variable i, y[i + j]
// mentions it and y[j] does not; an empty subset, as of a scalar, mentions nothing.
bool reduction_mentions(const std::vector<sym::Expression>& subset, const sym::Symbol& variable) {
    for (const sym::Expression& index : subset) {
        for (const sym::Symbol& atom : sym::atoms(index)) {
            if (atom->get_name() == variable->get_name()) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

const data_flow::Memlet* reduction_read(const data_flow::DataFlowGraph& graph,
                                        const data_flow::DataFlowNode& update, const std::string& container,
                                        const ReductionUpdate& operation) {
    const data_flow::Memlet* read = nullptr;
    for (const data_flow::Memlet& memlet : graph.in_edges(update)) {
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        if (source == nullptr || source->data() != container) {
            continue;
        }
        // One edge from the container into another connector is enough to refuse: fma(y, b, y)
        // scales the running value as well as adding to it.
        if (operation.accumulator.has_value() && memlet.dst_conn() != *operation.accumulator) {
            return nullptr;
        }
        // A second edge means both operands are the running value, as in s + s, which doubles it
        // instead of accumulating into it.
        if (read != nullptr && !operation.accumulator.has_value()) {
            return nullptr;
        }
        read = &memlet;
    }
    return read;
}

// The candidates with their operation, the containers rejected, and the uses the qualifying updates
// account for.
struct LoopCarriedDependencyAnalysis::ReductionScan {
    // The operation of the first qualifying update of each container; later updates must use the
    // same one.
    std::map<std::string, ReductionOperation> candidates;
    // Kept apart from the candidates so that a rejection holds whichever order the blocks come in:
    // a container may be in both, and is then no reduction.
    std::set<std::string> rejected;
    // Compared by address with the entries of users_, so it means something only while that user
    // list lives.
    std::unordered_set<const User*> accounted;

    void reject(const std::string& container) { rejected.insert(container); }
};

// Rebuilds the loop's list from dependencies_, so the dependencies must be computed first. A loop
// without dependency information ends up with an empty list. The scan has two phases: it judges
// every write in the loop's own blocks, then checks the surviving containers for uses that no
// qualifying update explains.
void LoopCarriedDependencyAnalysis::detect_reductions(Loop& loop) {
    std::vector<scf::ReductionInfo>& found = reductions_[&loop];
    found.clear();
    const auto infos = dependencies_.find(&loop);
    if (infos == dependencies_.end()) {
        return;
    }
    std::vector<scf::Block*> blocks;
    reduction_blocks(loop.root(), blocks);
    // The table is a local copy, so the change below stays here. The loop's own variable must not
    // pass for a constant, since the subsets are compared over all iterations.
    sym::Assumptions table = assumptions_analysis_->get(loop.root(), true);
    if (const auto entry = table.find(loop.indvar()); entry != table.end()) {
        entry->second.constant(false);
    }

    ReductionScan scan;
    for (scf::Block* block : blocks) {
        const data_flow::DataFlowGraph& graph = block->dataflow();
        for (const data_flow::DataFlowNode& node : graph.nodes()) {
            const auto* target = dynamic_cast<const data_flow::AccessNode*>(&node);
            // An access node without incoming edges is only read here; stray reads are caught by
            // only_accumulated.
            if (target == nullptr || graph.in_edges(*target).size() == 0) {
                continue;
            }
            const std::string& c = target->data();
            const auto info = infos->second.find(c);
            // Without a read-after-write dependency no value is carried from one iteration to the
            // next, so there is nothing to accumulate.
            if (info == infos->second.end() || info->second.type != LoopCarriedDependency::read_after_write) {
                continue;
            }
            // One write that does not qualify rules the container out, even if its other writes
            // do.
            if (!qualifying_update(graph, *target, loop, table, scan)) {
                scan.reject(c);
            }
        }
    }
    // This has to wait until all blocks are scanned: with two updates of s, the uses of the second
    // would otherwise look like foreign uses while the first is judged.
    for (const auto& [container, op] : scan.candidates) {
        if (scan.rejected.count(container) == 0 && only_accumulated(container, loop, scan.accounted)) {
            found.push_back({op, container});
        }
    }
}

// One write of `target` in the loop's blocks: it reads the element it writes, in every iteration, and
// combines it by the operation already recorded for the container, if any. Records the write and the read
// as accounted for.
bool LoopCarriedDependencyAnalysis::qualifying_update(const data_flow::DataFlowGraph& graph,
                                                      const data_flow::AccessNode& target, Loop& loop,
                                                      const sym::Assumptions& table, ReductionScan& scan) {
    const std::string& c = target.data();
    // With several edges into the node there is no single update that produces the written value.
    if (graph.in_edges(target).size() != 1) {
        return false;
    }
    const data_flow::Memlet& write = *graph.in_edges(target).begin();
    const std::optional<ReductionUpdate> operation = reduction_update_of(write.src());
    if (!operation.has_value()) {
        return false;
    }
    const data_flow::Memlet* read = reduction_read(graph, write.src(), c, *operation);
    // The element must stay put while the loop runs. In a loop over i, y[j] = y[j] + A[i][j]
    // passes, whereas y[i] would be another element in each iteration.
    if (read == nullptr || reduction_mentions(write.subset(), loop.indvar())) {
        return false;
    }
    // The running value feeds nothing but this update.
    const auto& source = static_cast<const data_flow::AccessNode&>(read->src());
    if (graph.out_edges(source).size() != 1) {
        return false;
    }
    try {
        // The subsets are compared by value over the loop's domain, not by their text. Reading
        // y[j] and writing y[j + 1] is a recurrence, not a reduction. A comparison that throws
        // counts as unequal, which only costs a reduction.
        if (!sym::polyhedral::equal_on_domain(write.subset(), read->subset(), loop.indvar(), table)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    // s = s + a followed by s = s * b cannot be regrouped, so a second operation disqualifies the
    // container.
    const auto known = scan.candidates.find(c);
    if (known != scan.candidates.end() && known->second != operation->op) {
        return false;
    }
    // The casts serve only the user lookups below; the nodes are not changed.
    auto* written = const_cast<data_flow::AccessNode*>(&target);
    auto* running = const_cast<data_flow::AccessNode*>(&source);
    if (!users_->has_user(c, written, Use::WRITE) || !users_->has_user(c, running, Use::READ)) {
        return false;
    }
    // Reached only after every check has passed, so a refused update leaves nothing in the scan.
    // For a repeated container emplace keeps the first entry, which holds the same operation.
    scan.candidates.emplace(c, operation->op);
    scan.accounted.insert(users_->get_user(c, written, Use::WRITE));
    scan.accounted.insert(users_->get_user(c, running, Use::READ));
    return true;
}

// Every use of the container in the loop, its header and nested loops included, is the write or the
// running-value read of a qualifying update: a read elsewhere (a prefix sum's b[i] = s, a test of s) would
// see a partial value that a reduction never materialises.
bool LoopCarriedDependencyAnalysis::only_accumulated(const std::string& container, Loop& loop,
                                                     const std::unordered_set<const User*>& accounted) const {
    // Uses outside the loop do not count: reading the final value after the loop is what a
    // reduction is for.
    for (const User* use : users_->uses(container)) {
        if (use->element() != nullptr && Users::lies_inside(*use, loop) && accounted.count(use) == 0) {
            return false;
        }
    }
    return true;
}

// A loop that was never scanned gets the shared empty list. Otherwise the reference is to the
// stored list, which detect_reductions clears and refills.
const std::vector<scf::ReductionInfo>& LoopCarriedDependencyAnalysis::reductions(Loop& loop) const {
    static const std::vector<scf::ReductionInfo> none;
    const auto found = reductions_.find(&loop);
    return found != reductions_.end() ? found->second : none;
}

bool LoopCarriedDependencyAnalysis::has_reductions(Loop& loop) const {
    return !reductions(loop).empty();
}

// True when the reductions explain every hazard between iterations. A loop without any reduction,
// or without recorded pairs, answers false, so false does not mean that a hazard exists.
bool LoopCarriedDependencyAnalysis::is_reduction_only(Loop& loop) const {
    const auto found = reductions_.find(&loop);
    if (found == reductions_.end() || found->second.empty() || pairs_.count(&loop) == 0) {
        return false;
    }
    std::set<std::string> containers;
    for (const scf::ReductionInfo& reduction : found->second) {
        containers.insert(reduction.container);
    }
    for (const LoopCarriedDependencyPair& pair : pairs_.at(&loop)) {
        // Pairs that are no hazard are passed over. If a loop sums into s and also sets b[i] from
        // b[i - 1], the pair on b is a hazard outside the reductions and the answer is false.
        if (is_hazard(pair.type) && containers.count(pair.source->container()) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace krel::analysis
