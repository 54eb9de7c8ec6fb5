// The planner of fusion by access: each rule that can refuse a pair is one function, run in the order in
// which the plan's fields become known; none of them touches the IR.
#include "krel/transformations/fusion/fusion_by_access.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"
#include "krel/transformations/fusion/fusion_consumer_visitors.h"
#include "krel/transformations/fusion/graph_order.h"
#include "krel/transformations/fusion/local_loop_variables.h"

namespace krel::passes::loop_fusion {

namespace {

namespace df = data_flow;
namespace scf = structured_control_flow;
using Plan = LoopFusionByAccessWorker::Plan;

bool is_structured_loop_kind(const scf::ControlFlowNode* node) {
    if (node == nullptr) {
        return false;
    }
    const ElementType kind = node->element_type();
    return kind == ElementType_For || kind == ElementType_Map || kind == ElementType_Reduce;
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& names) {
    std::vector<std::string> result(names.begin(), names.end());
    std::sort(result.begin(), result.end());
    return result;
}

// What the producer block writes and what it reads without writing it in the same node.
struct BlockAccesses {
    std::unordered_set<std::string> written;
    std::unordered_set<std::string> read;
    // Scalars both written and read by one node: each copy renames them.
    std::unordered_set<std::string> local_scalars;
};

BlockAccesses accesses_of(const scf::Block& block, const Function& function) {
    BlockAccesses result;
    const df::DataFlowGraph& graph = block.dataflow();
    for (const df::DataFlowNode& node : graph.nodes()) {
        const auto* access = dynamic_cast<const df::AccessNode*>(&node);
        if (access == nullptr || access->is_constant()) {
            continue;
        }
        const bool in = graph.in_degree(node) > 0;
        const bool out = graph.out_degree(node) > 0;
        if (in && out && function.exists(access->data()) &&
            dynamic_cast<const types::Scalar*>(&function.type(access->data())) != nullptr) {
            result.local_scalars.insert(access->data());
        } else if (in) {
            result.written.insert(access->data());
        } else if (out) {
            result.read.insert(access->data());
        }
    }
    return result;
}

// ---- Planner steps; each returns false to refuse ----

// Steps 3 and 4: the directions the loop records allow; `sequential` tells a perfectly nested consumer
// that is not all maps.
bool nests_allow_producer_into_consumer(Plan& plan, analysis::LoopAnalysis& loops, bool& sequential) {
    const analysis::LoopInfo producer = loops.loop_info(plan.producer_loop);
    const analysis::LoopInfo consumer = loops.loop_info(plan.consumer_loop);
    if (!producer.is_perfectly_nested) {
        return false;  // neither nest, or only the consumer's (the consumer-into-producer direction)
    }
    plan.direction = FusionDirection::ProducerIntoConsumer;
    if (!producer.is_perfectly_parallel) {
        return false;
    }
    if (!consumer.is_perfectly_parallel && !consumer.is_perfectly_nested) {
        return false;
    }
    sequential = consumer.is_perfectly_nested && !consumer.is_perfectly_parallel;
    return true;
}

// Step 5: the producer chain and, when its innermost body is one block, that block.
bool producer_chain(Plan& plan, LoopFusionByAccessWorker& worker) {
    plan.producer_loops = worker.collect_structured_sub_tree(*plan.producer_loop);
    if (plan.producer_loops.empty()) {
        return false;
    }
    plan.producer_body = &plan.producer_loops.back()->root();
    if (plan.producer_body->size() == 0) {
        return false;
    }
    if (plan.producer_body->size() == 1) {
        plan.producer_block = dynamic_cast<scf::Block*>(&plan.producer_body->at(0));
        return plan.producer_block != nullptr && plan.producer_block->element_type() == ElementType_Block;
    }
    return true;
}

// Step 8: the one block in which the producer writes every fused container.
bool producer_block_from_records(Plan& plan, const FusionLoopCandidate& producer, const FusionRegs& regs) {
    scf::Block* common = nullptr;
    for (const std::string& name : regs.fused) {
        const FusionArgCommonBlock& write = producer.args.at(name).nested_accesses.write_block;
        if (write.multiple || write.block == nullptr || (common != nullptr && common != write.block)) {
            return false;
        }
        common = write.block;
    }
    auto* body = dynamic_cast<scf::Sequence*>(common->get_parent());
    if (body == nullptr) {
        return false;
    }
    plan.producer_block = common;
    plan.producer_body = body;
    plan.producer_loops = LoopFusionByAccessWorker::collect_loop_parents(body, plan.producer_loop);
    return true;
}

// Step 9: the one sequence around the blocks in which an imperfect consumer reads the fused containers.
bool consumer_body_from_records(Plan& plan, const FusionLoopCandidate& consumer, const FusionRegs& regs) {
    scf::Sequence* common = nullptr;
    for (const std::string& name : regs.fused) {
        const auto arg = consumer.args.find(name);
        if (arg == consumer.args.end()) {
            return false;
        }
        const FusionArgCommonBlock& read = arg->second.nested_accesses.read_block;
        if (read.multiple || read.block == nullptr) {
            return false;
        }
        auto* parent = dynamic_cast<scf::Sequence*>(read.block->get_parent());
        if (parent == nullptr || (common != nullptr && common != parent)) {
            return false;
        }
        common = parent;
    }
    plan.consumer_body = common;
    plan.consumer_loops = LoopFusionByAccessWorker::collect_loop_parents(common, plan.consumer_loop);
    return true;
}

// Steps 11 and 13: the producer's write subset of every fused container, from its innermost loop.
bool producer_write_subsets(const Plan& plan, const FusionRegs& regs,
                            transformations::FusionConsumerSubsetVisitor::WriteSubsets& subsets) {
    for (const std::string& name : regs.fused) {
        const auto arg = plan.producer_leaf_candidate->args.find(name);
        if (arg == plan.producer_leaf_candidate->args.end() || arg->second.region.is_explicit_input) {
            return false;
        }
        const FusionArgCommonAccesses& local = arg->second.local_accesses;
        if (local.inconsistent || !local.subset.has_value()) {
            return false;
        }
        subsets.emplace(name, &*local.subset);
    }
    return true;
}

// Steps 14 and 15: one register candidate per distinct consumer read subset that the producer's write
// derives.
bool register_candidates(Plan& plan, const FusionRegs& regs,
                         transformations::FusionConsumerSubsetVisitor::WriteSubsets& write_subsets) {
    transformations::FusionConsumerSubsetVisitor visitor(write_subsets);
    if (plan.consumer_body->accept(visitor)) {
        return false;
    }
    const auto& reads = visitor.unique_subsets_per_container();
    for (const std::string& name : sorted(regs.fused)) {
        const auto listed = reads.find(name);
        if (listed == reads.end()) {
            continue;
        }
        for (const Subset& subset : listed->second) {
            LoopFusionByAccessWorker::Replacements replacements = LoopFusionByAccessWorker::solve_subsets(
                *write_subsets.at(name), subset, plan.producer_loops, plan.consumer_loops,
                plan.producer_leaf_candidate->assumptions, plan.consumer_leaf_candidate->assumptions,
                /*first_is_consumer=*/false);
            if (replacements.empty()) {
                return false;
            }
            plan.regs.push_back(FusionRegCandidate{name, subset, std::move(replacements), false});
        }
    }
    return true;
}

// The loops around the sequence that receives the copies, outermost first.
LoopFusionByAccessWorker::Loops target_loops(const Plan& plan) {
    LoopFusionByAccessWorker::Loops loops;
    for (scf::StructuredLoop* loop : plan.consumer_loops) {
        loops.push_back(loop);
        if (plan.outer_target && &loop->root() == plan.outer_target_body) {
            break;
        }
    }
    return loops;
}

// The copy for `reg` computes a different producer iteration in each iteration of the loops around it,
// once: its replacements are those loops' induction variables, each once.
bool copy_is_one_to_one(const Plan& plan, const FusionRegCandidate& reg) {
    const LoopFusionByAccessWorker::Loops loops = target_loops(plan);
    if (reg.replacements.size() != loops.size()) {
        return false;
    }
    symbolic::SymbolSet unused;
    for (const scf::StructuredLoop* loop : loops) {
        unused.insert(loop->indvar());
    }
    for (const auto& [index, value] : reg.replacements) {
        if (!symcore::is_a<symcore::Symbol>(*value)) {
            return false;
        }
        const auto found = unused.find(symcore::rcp_static_cast<const symcore::Symbol>(value));
        if (found == unused.end()) {
            return false;
        }
        unused.erase(found);
    }
    return true;
}

// A single copy, one to one.
bool copies_are_one_to_one(const Plan& plan) {
    return plan.regs.size() == 1 && copy_is_one_to_one(plan, plan.regs[0]);
}

// Step 16: a consumer with a sequential loop takes copies that depend on that loop's variables in its
// innermost body, and copies that do not (an accumulation target it writes) in front of that loop.
bool sequential_consumer_target(Plan& plan, const FusionRegs& regs, bool allow_accumulation_target) {
    std::size_t first_sequential = 0;
    if (!LoopFusionByAccessWorker::sequential_consumer_placement(
            plan.consumer_loops, plan.regs,
            [&](const std::string& name) { return regs.consumer_writes.count(name) > 0; },
            allow_accumulation_target, first_sequential)) {
        return false;
    }
    if (first_sequential == plan.consumer_loops.size()) {
        return true;
    }
    plan.outer_target = true;
    plan.outer_target_body = &plan.consumer_loops[first_sequential - 1]->root();
    // In front of the sequential loop only the loops around it bind a variable, and the consumer
    // accumulates into the copy's element after it: a copy whose element also follows a loop inside
    // would read that loop's variable unbound, and one whose element ignores a loop around it would
    // reset the accumulation once per iteration of that loop.
    return std::all_of(plan.regs.begin(), plan.regs.end(),
                       [&](const FusionRegCandidate& reg) { return copy_is_one_to_one(plan, reg); });
}

// A copy recomputes the producer's values from the producer's inputs. That is only the same value when
// those inputs are not the producer's own results: with the producer kept, the copy would read what the
// producer already overwrote; with several copies of one element, the second would read the first's.
bool copies_read_the_producer_inputs(const Plan& plan, const BlockAccesses& accesses) {
    for (const std::string& name : accesses.read) {
        if (accesses.written.count(name) > 0) {
            const bool in_place = plan.outer_target || plan.remove_producer;
            return in_place && copies_are_one_to_one(plan);
        }
    }
    return true;
}

// A register holds the producer's value for the whole consumer iteration, so the consumer must not
// overwrite the container in between: a later read would take the register instead of the new value.
bool no_register_for_what_the_consumer_writes(const Plan& plan, const FusionRegs& regs) {
    for (const FusionRegCandidate& reg : plan.regs) {
        if (reg.use_temporary && regs.consumer_writes.count(reg.container) > 0) {
            return false;
        }
    }
    return true;
}

// Removing the producer loses nothing: every container it writes is fused, and the consumer's reads of
// it cover every element the producer writes.
bool removal_loses_no_write(const Plan& plan, const BlockAccesses& accesses,
                            const transformations::FusionConsumerSubsetVisitor::WriteSubsets& write_subsets) {
    for (const std::string& name : accesses.written) {
        std::vector<Subset> reads;
        for (const FusionRegCandidate& reg : plan.regs) {
            if (reg.container == name) {
                reads.push_back(reg.subset);
            }
        }
        const auto written = write_subsets.find(name);
        if (written == write_subsets.end() ||
            !LoopFusionByAccessWorker::consumer_reads_cover(*written->second, reads,
                                                            plan.producer_leaf_candidate->assumptions,
                                                            plan.consumer_leaf_candidate->assumptions)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- Plan ----

scf::Sequence* LoopFusionByAccessWorker::Plan::consumer_target_sequence() const {
    return outer_target ? outer_target_body : consumer_body;
}

scf::StructuredLoop* LoopFusionByAccessWorker::Plan::consumer_target_loop() const {
    if (outer_target) {
        if (consumer_loops.size() < 2) {
            fail<Traced<std::out_of_range>>("vector::at: an outer target needs two consumer loops");
        }
        return consumer_loops[consumer_loops.size() - 2];
    }
    return consumer_loops.back();
}

bool LoopFusionByAccessWorker::sequential_consumer_placement(
    const Loops& consumer_loops, const std::vector<FusionRegCandidate>& regs,
    const std::function<bool(const std::string&)>& consumer_writes, bool allow_accumulation_target,
    std::size_t& first_sequential) {
    symbolic::SymbolSet sequential_indices;
    std::size_t first = consumer_loops.size();
    for (std::size_t k = 0; k < consumer_loops.size(); ++k) {
        if (consumer_loops[k]->element_type() != ElementType_Map) {
            sequential_indices.insert(consumer_loops[k]->indvar());
            first = std::min(first, k);
        }
    }
    if (sequential_indices.empty()) {
        return false;
    }
    bool any_dependent = false;
    bool any_independent = false;
    for (const FusionRegCandidate& reg : regs) {
        bool dependent = false;
        for (const symbolic::Expression& index : reg.subset) {
            for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
                dependent = dependent || sequential_indices.count(atom) > 0;
            }
        }
        const bool written = consumer_writes(reg.container);
        if (dependent ? written : (!written || !allow_accumulation_target)) {
            return false;
        }
        (dependent ? any_dependent : any_independent) = true;
    }
    if ((any_dependent && any_independent) || (any_independent && first == 0)) {
        return false;
    }
    first_sequential = any_independent ? first : consumer_loops.size();
    return true;
}

// ---- Chains ----

FusionRegs LoopFusionByAccessWorker::find_fusion_regs(const FusionLoopCandidate& producer,
                                                      const FusionLoopCandidate& consumer,
                                                      const std::set<std::string>& local_indices) {
    std::unordered_set<std::string> producer_writes;
    std::unordered_set<std::string> producer_reads;
    for (const auto& [name, arg] : producer.args) {
        if (local_indices.count(name) > 0) {
            continue;
        }
        if (arg.region.is_output) {
            producer_writes.insert(name);
        }
        if (arg.region.is_input) {
            producer_reads.insert(name);
        }
    }
    FusionRegs result;
    for (const auto& [name, arg] : consumer.args) {
        if (local_indices.count(name) > 0) {
            continue;
        }
        if (arg.region.is_output) {
            result.consumer_writes.insert(name);
        }
        if (arg.region.is_input && producer_writes.count(name) > 0) {
            result.fused.insert(name);
        }
    }
    for (const auto& [name, arg] : consumer.args) {
        if (arg.region.is_output && result.fused.count(name) == 0 &&
            (producer_writes.count(name) > 0 || producer_reads.count(name) > 0)) {
            return FusionRegs{{}, {}, true};
        }
    }
    return result;
}

LoopFusionByAccessWorker::Loops
LoopFusionByAccessWorker::collect_structured_sub_tree(scf::StructuredLoop& loop) {
    analysis::LoopAnalysis& loops = get_loop_analysis();
    Loops result;
    for (auto it = loops.get_loop_iterator(&loop), end = loops.get_subtree_end(&loop); it != end; ++it) {
        if (!is_structured_loop_kind(*it)) {
            return {};
        }
        result.push_back(static_cast<scf::StructuredLoop*>(*it));
    }
    return result;
}

LoopFusionByAccessWorker::Loops LoopFusionByAccessWorker::collect_loop_parents(scf::Sequence* sequence,
                                                                               scf::StructuredLoop* loop) {
    Loops result;
    scf::ControlFlowNode* node = sequence->get_parent();
    while (node != loop) {
        if (node == nullptr) {
            fail("The loop #" + std::to_string(loop->element_id()) + " must be parent of #" +
                 std::to_string(sequence->element_id()));
        }
        if (is_structured_loop_kind(node)) {
            result.push_back(static_cast<scf::StructuredLoop*>(node));
        }
        node = node->get_parent();
    }
    result.push_back(loop);
    std::reverse(result.begin(), result.end());
    return result;
}

// ---- Planner ----

std::unique_ptr<Plan> LoopFusionByAccessWorker::try_create_fusion_by_access_plan(
    FusionLoopCandidate& producer, FusionLoopCandidate& consumer, bool remove_producer) {
    if (producer.loop == nullptr || producer.loop->element_type() != ElementType_Map ||
        consumer.loop == nullptr) {
        return nullptr;
    }
    auto plan = std::make_unique<Plan>(producer.loop, consumer.loop);
    bool sequential = false;
    if (!nests_allow_producer_into_consumer(*plan, get_loop_analysis(), sequential) ||
        !producer_chain(*plan, *this)) {
        return nullptr;
    }
    if (get_loop_analysis().loop_info(plan->consumer_loop).is_perfectly_nested) {
        plan->consumer_loops = collect_structured_sub_tree(*plan->consumer_loop);
        if (plan->consumer_loops.empty()) {
            return nullptr;
        }
        plan->consumer_body = &plan->consumer_loops.back()->root();
    }
    const FusionRegs regs = find_fusion_regs(
        producer, consumer,
        transformations::shared_local_loop_variables(builder().subject(), *producer.loop, *consumer.loop));
    if (regs.fused.empty() || regs.conflict) {
        return nullptr;
    }
    if (plan->producer_block == nullptr && !producer_block_from_records(*plan, producer, regs)) {
        return nullptr;
    }
    if (plan->consumer_body == nullptr && !consumer_body_from_records(*plan, consumer, regs)) {
        return nullptr;
    }
    plan->producer_leaf_candidate = get_fuse_candidate(*plan->producer_loops.back());
    plan->consumer_leaf_candidate = get_fuse_candidate(*plan->consumer_loops.back());
    if (plan->producer_leaf_candidate == nullptr || plan->consumer_leaf_candidate == nullptr) {
        return nullptr;
    }
    transformations::FusionConsumerSubsetVisitor::WriteSubsets write_subsets;
    if (!producer_write_subsets(*plan, regs, write_subsets) || plan->producer_body->size() > 1 ||
        !register_candidates(*plan, regs, write_subsets) || plan->regs.empty()) {
        return nullptr;
    }
    if (sequential && !sequential_consumer_target(*plan, regs, allow_accumulation_target)) {
        return nullptr;
    }
    plan->remove_producer = remove_producer;
    if (!plan->outer_target && !remove_producer) {
        for (FusionRegCandidate& reg : plan->regs) {
            reg.use_temporary = true;
        }
    }
    const BlockAccesses accesses = accesses_of(*plan->producer_block, builder().subject());
    if (!copies_read_the_producer_inputs(*plan, accesses) ||
        !no_register_for_what_the_consumer_writes(*plan, regs)) {
        return nullptr;
    }
    if ((plan->outer_target || plan->remove_producer) &&
        !removal_loses_no_write(*plan, accesses, write_subsets)) {
        return nullptr;
    }
    return plan;
}

FusionByAccessOutcome LoopFusionByAccessWorker::try_fuse_by_access(FusionLoopCandidate& producer,
                                                                   FusionLoopCandidate& consumer,
                                                                   bool remove_producer) {
    std::unique_ptr<Plan> plan = try_create_fusion_by_access_plan(producer, consumer, remove_producer);
    if (plan == nullptr) {
        return {};
    }
    return apply_fusion_by_access_plan(std::move(plan));
}

// ---- Application ----

namespace {

// The copy of the producer block made for one register candidate, and what the copy needs named.
class ProducerCopy {
public:
    ProducerCopy(builder::StructuredKRELBuilder& builder, const Plan& plan, const FusionRegCandidate& reg,
                 const std::string& temporary)
        : builder_(builder), plan_(plan), reg_(reg), temporary_(temporary) {
        for (const auto& [index, value] : reg.replacements) {
            replacements_[index] = value;
        }
    }

    // Puts the copy in front of the target sequence's first child; returns how many children it added.
    std::size_t insert(scf::Sequence& target) {
        scf::Block& block = builder_.add_block_before(target, target.at(0), DebugInfo());
        const df::DataFlowGraph& source = plan_.producer_block->dataflow();
        builder_.add_dataflow(source, block);
        pair_copies(source, block.dataflow());
        for (const auto& [original, copy] : nodes_) {
            if (auto* access = dynamic_cast<df::AccessNode*>(copy);
                access != nullptr && !access->is_constant()) {
                access->data(container_of(*static_cast<const df::AccessNode*>(original), source, target));
            }
        }
        for (const auto& [original, copy] : memlets_) {
            rewrite_memlet(*original, *copy, source);
        }
        return assignments_ != nullptr ? 2 : 1;
    }

private:
    // add_dataflow copies nodes, then memlets, each in the order of their ids into the empty block, so
    // both orders pair each source with its copy.
    void pair_copies(const df::DataFlowGraph& source, df::DataFlowGraph& copy) {
        const auto source_nodes = transformations::fusion_order::by_element_id(source.nodes());
        const auto copied_nodes = transformations::fusion_order::by_element_id(copy.nodes());
        const auto source_memlets = transformations::fusion_order::by_element_id(source.edges());
        const auto copied_memlets = transformations::fusion_order::by_element_id(copy.edges());
        if (source_nodes.size() != copied_nodes.size() || source_memlets.size() != copied_memlets.size()) {
            fail<Traced<std::logic_error>>("fusion by access: the copy of the producer block is incomplete");
        }
        for (std::size_t k = 0; k < source_nodes.size(); ++k) {
            nodes_.emplace_back(source_nodes[k], copied_nodes[k]);
            copy_of_[source_nodes[k]] = copied_nodes[k];
        }
        for (std::size_t k = 0; k < source_memlets.size(); ++k) {
            const df::Memlet& original = *source_memlets[k];
            df::Memlet& copied = *copied_memlets[k];
            if (&copied.src() != copy_of_.at(&original.src()) ||
                &copied.dst() != copy_of_.at(&original.dst())) {
                fail<Traced<std::logic_error>>(
                    "fusion by access: the copy of the producer block is out of order");
            }
            memlets_.emplace_back(&original, &copied);
        }
    }

    const scf::StructuredLoop* producer_loop_reading(const std::string& name) const {
        for (const scf::StructuredLoop* loop : plan_.producer_loops) {
            if (loop->indvar()->get_name() == name) {
                return loop;
            }
        }
        return nullptr;
    }

    // The container the copy of `node` accesses.
    std::string container_of(const df::AccessNode& node, const df::DataFlowGraph& source,
                             scf::Sequence& target) {
        const std::string& name = node.data();
        const Function& function = builder_.subject();
        // Only the node that is written becomes the register: a read of the container stays a read of it.
        if (name == reg_.container && reg_.use_temporary && source.in_degree(node) > 0) {
            return temporary_;
        }
        if (const scf::StructuredLoop* loop = producer_loop_reading(name)) {
            return index_value(loop->indvar(), target);
        }
        if (source.in_degree(node) > 0 && source.out_degree(node) > 0 && function.exists(name) &&
            dynamic_cast<const types::Scalar*>(&function.type(name)) != nullptr) {
            auto renamed = local_scalars_.find(name);
            if (renamed == local_scalars_.end()) {
                const std::string fresh = builder_.find_new_name(name);
                builder_.add_container(fresh, function.type(name));
                renamed = local_scalars_.emplace(name, fresh).first;
            }
            return renamed->second;
        }
        return name;
    }

    // A producer index read as a value: the consumer index it stands for, or a fresh "tmp_" scalar that an
    // assignment block at the front of the target sets to its replacement.
    std::string index_value(const symbolic::Symbol& index, scf::Sequence& target) {
        const auto replacement = replacements_.find(index);
        const std::string& consumer_index = plan_.consumer_loop->indvar()->get_name();
        if (replacement == replacements_.end()) {
            return consumer_index;
        }
        const symbolic::Expression& value = replacement->second;
        if (symcore::is_a<symcore::Symbol>(*value)) {
            for (const scf::StructuredLoop* loop : plan_.consumer_loops) {
                if (symbolic::eq(loop->indvar(), value)) {
                    return loop->indvar()->get_name();
                }
            }
        }
        auto named = index_names_.find(index);
        if (named != index_names_.end()) {
            return named->second;
        }
        const std::string fresh = builder_.find_new_name("tmp_");
        builder_.add_container(fresh, builder_.subject().type(consumer_index));
        if (assignments_ == nullptr) {
            assignments_ = &builder_.add_assignments_at(target, 0, {}, DebugInfo());
        }
        assignments_->assignments().emplace(symbolic::symbol(fresh), value);
        return index_names_.emplace(index, fresh).first->second;
    }

    void rewrite_memlet(const df::Memlet& original, df::Memlet& copy, const df::DataFlowGraph& source) {
        const auto is_register = [&](const df::DataFlowNode& end) {
            const auto* access = dynamic_cast<const df::AccessNode*>(&end);
            return reg_.use_temporary && access != nullptr && access->data() == reg_.container &&
                   source.in_degree(end) > 0;
        };
        if (is_register(original.dst()) || is_register(original.src())) {
            copy.set_subset({});
            copy.set_base_type(types::Scalar(builder_.subject().type(reg_.container).primitive_type()));
            return;
        }
        std::vector<symbolic::Expression> subset;
        for (const symbolic::Expression& index : original.subset()) {
            subset.push_back(symbolic::expand(index->subs(replacements_)));
        }
        copy.set_subset(subset);
    }

    builder::StructuredKRELBuilder& builder_;
    const Plan& plan_;
    const FusionRegCandidate& reg_;
    const std::string& temporary_;
    symbolic::ExpressionMap replacements_;
    std::vector<std::pair<const df::DataFlowNode*, df::DataFlowNode*>> nodes_;
    std::vector<std::pair<const df::Memlet*, df::Memlet*>> memlets_;
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> copy_of_;
    std::unordered_map<std::string, std::string> local_scalars_;
    std::map<symbolic::Symbol, std::string, symcore::RCPBasicKeyLess> index_names_;
    scf::AssignmentBlock* assignments_ = nullptr;
};

}  // namespace

FusionByAccessOutcome LoopFusionByAccessWorker::apply_fusion_by_access_plan(std::unique_ptr<Plan> plan) {
    if (plan->direction == FusionDirection::ProducerIntoConsumer) {
        return apply_producer_into_consumer(*plan);
    }
    return apply_consumer_into_producer(*plan);
}

FusionByAccessOutcome LoopFusionByAccessWorker::apply_consumer_into_producer(Plan&) {
    fail("ConsumerIntoProducer fusion not yet supported");
}

FusionByAccessOutcome LoopFusionByAccessWorker::apply_producer_into_consumer(Plan& plan) {
    builder::StructuredKRELBuilder& edit = builder();
    const Function& function = edit.subject();
    scf::Sequence& target = *plan.consumer_target_sequence();
    std::vector<std::string> temporaries;
    std::size_t inserted = 0;
    for (const FusionRegCandidate& reg : plan.regs) {
        std::string temporary;
        if (reg.use_temporary) {
            temporary = edit.find_new_name("_fused_tmp");
            edit.add_container(temporary, types::Scalar(function.type(reg.container).primitive_type()));
            temporaries.push_back(temporary);
        }
        inserted += ProducerCopy(edit, plan, reg, temporary).insert(target);
    }
    if (!temporaries.empty()) {
        // The copies and their index assignments stand first; only the consumer's own code is redirected.
        transformations::FusionConsumerUpdateVisitor update(edit, plan.regs, temporaries);
        const std::size_t first = &target == plan.consumer_body ? inserted : 0;
        update.dispatch_partial_sequence(*plan.consumer_body, first, plan.consumer_body->size());
    }
    analysis::LoopAnalysis& loops = get_loop_analysis();
    const analysis::LocalLoopInfo& producer_local = loops.loop_info_local(plan.producer_loops.back());
    loops.added_local_contents(plan.consumer_target_loop(), producer_local.contains_side_effects,
                               producer_local.contains_non_perfectly_nested || plan.outer_target);
    update_copied_leaf_contents_from_first_to_second(plan, get_fuse_candidate(*plan.producer_loops.back()),
                                                     get_fuse_candidate(*plan.consumer_target_loop()));
    FusionByAccessOutcome outcome;
    outcome.applied = true;
    if ((temporaries.empty() && plan.remove_producer) || plan.outer_target) {
        loops.removed_loop(plan.producer_loop);
        edit.remove_from_parent(*plan.producer_loop);
        outcome.producer_removed = true;
    }
    return outcome;
}

}  // namespace krel::passes::loop_fusion
