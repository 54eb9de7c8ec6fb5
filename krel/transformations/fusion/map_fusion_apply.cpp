// The rewrite of map fusion, in both directions, from the plan its test left behind. Every copied block is
// copied node by node and memlet by memlet, in the order of their ids, so that fresh ids and names come out
// the same on every run.
#include <map>
#include <unordered_map>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/transformations/fusion/fusion_consumer_visitors.h"
#include "krel/transformations/fusion/graph_order.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace map_fusion_rewrite {

namespace df = data_flow;
namespace scf = structured_control_flow;

// The values a copy reads for the copied nest's indices: the receiving nest's index where the mapping
// names one, else a "tmp_" scalar that one assignment block at the front of `assignments_at` sets.
class IndexValues {
public:
    IndexValues(builder::StructuredKRELBuilder& builder, const symbolic::ExpressionMap& mapping,
                const std::vector<scf::StructuredLoop*>& copied,
                const std::vector<scf::StructuredLoop*>& receiving, scf::Sequence& assignments_at)
        : builder_(builder), mapping_(mapping), assignments_at_(assignments_at) {
        // Both nests are reduced to the names of their index variables here, so no loop is touched
        // after construction. The builder, mapping and target sequence are held by reference and
        // must outlive this object.
        for (const scf::StructuredLoop* loop : copied) {
            copied_.insert(loop->indvar()->get_name());
        }
        for (const scf::StructuredLoop* loop : receiving) {
            receiving_.insert(loop->indvar()->get_name());
        }
    }

    bool is_copied_index(const std::string& name) const { return copied_.count(name) > 0; }

    // The container a copy reads for the index `name`.
    std::string value_of(const std::string& name) {
        // Three outcomes. With j a receiving index, i -> j gives "j" itself, while i -> j + 1
        // gives a fresh scalar that is assigned j + 1. An index the mapping does not list keeps
        // its own name.
        const auto replacement = mapping_.find(symbolic::symbol(name));
        if (replacement == mapping_.end()) {
            return name;
        }
        const symbolic::Expression& value = replacement->second;
        if (symcore::is_a<symcore::Symbol>(*value)) {
            const std::string target = symcore::rcp_static_cast<const symcore::Symbol>(value)->get_name();
            // A plain symbol that is not a receiving index, such as a size N, also falls through
            // to a scalar.
            if (receiving_.count(target) > 0) {
                return target;
            }
        }
        // Each index gets at most one scalar, so when several nodes or several copied blocks read
        // the same index through this object, they share it and the value is assigned once.
        const auto named = names_.find(name);
        if (named != names_.end()) {
            return named->second;
        }
        const std::string fresh = builder_.find_new_name("tmp_");
        builder_.add_container(fresh, builder_.subject().type(name), false, false);
        // The block is created on first need, so a copy that needs no scalar adds nothing to the
        // sequence. Position 0 puts it ahead of a copy that already stands in the sequence, which
        // therefore reads the scalar after it is set.
        if (assignments_ == nullptr) {
            assignments_ = &builder_.add_assignments_at(assignments_at_, 0, {}, DebugInfo());
        }
        assignments_->assignments().emplace(symbolic::symbol(fresh), value);
        return names_.emplace(name, fresh).first->second;
    }

    // Tells the caller whether the sequence grew by one more element than the blocks it added
    // itself.
    bool added_assignments() const { return assignments_ != nullptr; }

private:
    builder::StructuredKRELBuilder& builder_;
    const symbolic::ExpressionMap& mapping_;
    scf::Sequence& assignments_at_;
    std::set<std::string> copied_;
    std::set<std::string> receiving_;
    std::map<std::string, std::string> names_;
    scf::AssignmentBlock* assignments_ = nullptr;
};

// Which access nodes of the copied block become the register: the producer's write (direction 1) or the
// consumer's reads (direction 2) of the candidate's container.
struct RegisterRule {
    std::string container;
    std::string register_name;
    // True selects nodes with an incoming edge, false selects nodes without one.
    bool on_write;
};

// Copies `source` into the empty block `target`: indices through `indices`, scalars that one node both
// writes and reads made private to the copy, the register's nodes renamed and their memlets given an
// empty subset and the register's type, every other subset rewritten through the mapping.
void copy_block(builder::StructuredKRELBuilder& builder, const scf::Block& source, scf::Block& target,
                const symbolic::ExpressionMap& mapping, IndexValues& indices, const RegisterRule* rule) {
    const Function& function = builder.subject();
    const df::DataFlowGraph& graph = source.dataflow();
    // Maps each source node to its copy. All nodes are copied before the first memlet, because a
    // memlet looks up both of its ends here with at().
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> copies;
    std::unordered_map<const df::DataFlowNode*, bool> is_register;
    // Lives for one call, so all qualifying nodes of one scalar in this block share one fresh
    // name, and the next copied block gets another.
    std::map<std::string, std::string> private_scalars;
    for (const df::DataFlowNode* node : fusion_order::by_element_id(graph.nodes())) {
        df::DataFlowNode& copy = builder.copy_node(target, *node);
        copies.emplace(node, &copy);
        const auto* access = dynamic_cast<const df::AccessNode*>(node);
        if (access == nullptr || dynamic_cast<df::AccessNode*>(&copy) == nullptr) {
            continue;
        }
        auto& copied = static_cast<df::AccessNode&>(copy);
        const std::string& name = access->data();
        const bool in = graph.in_degree(*node) > 0;
        const bool out = graph.out_degree(*node) > 0;
        // The order of the three cases matters: the register takes precedence over an index, and
        // an index over a private scalar. A node that matches none of them keeps the container
        // name it was copied with.
        if (rule != nullptr && name == rule->container && (rule->on_write ? in : !in)) {
            copied.data(rule->register_name);
            is_register[node] = true;
        } else if (!in && indices.is_copied_index(name)) {
            copied.data(indices.value_of(name));
        } else if (in && out && function.exists(name) &&
                   dynamic_cast<const types::Scalar*>(&function.type(name)) != nullptr) {
            auto renamed = private_scalars.find(name);
            if (renamed == private_scalars.end()) {
                const std::string fresh = builder.find_new_name(name);
                builder.add_container(fresh, function.type(name), false, false);
                renamed = private_scalars.emplace(name, fresh).first;
            }
            copied.data(renamed->second);
        }
    }
    for (const df::Memlet* memlet : fusion_order::by_element_id(graph.edges())) {
        df::DataFlowNode& src = *copies.at(&memlet->src());
        df::DataFlowNode& dst = *copies.at(&memlet->dst());
        // Only a non-null rule fills is_register, so rule can be dereferenced in this branch. One
        // renamed end is enough, since the memlet describes the access to the register, which has
        // no dimensions.
        if (is_register.count(&memlet->src()) > 0 || is_register.count(&memlet->dst()) > 0) {
            const types::Scalar scalar(function.type(rule->container).primitive_type());
            builder.add_memlet(target, src, memlet->src_conn(), dst, memlet->dst_conn(), {}, scalar,
                               memlet->debug_info());
            continue;
        }
        std::vector<symbolic::Expression> subset;
        for (const symbolic::Expression& index : memlet->subset()) {
            // With i -> j + 1, a subset of 2*i becomes 2*(j + 1) and is expanded to 2*j + 2. Only
            // the subset changes; the connectors, base type and debug info are carried over.
            subset.push_back(symbolic::expand(index->subs(mapping)));
        }
        builder.add_memlet(target, src, memlet->src_conn(), dst, memlet->dst_conn(), subset,
                           memlet->base_type(), memlet->debug_info());
    }
}

// Turns the candidate's list of pairs into a lookup table. Should an index occur twice in the
// list, the later pair wins.
symbolic::ExpressionMap as_mapping(const passes::loop_fusion::FusionRegCandidate& candidate) {
    symbolic::ExpressionMap mapping;
    for (const auto& [index, value] : candidate.replacements) {
        mapping[index] = value;
    }
    return mapping;
}

}  // namespace map_fusion_rewrite

namespace scf = structured_control_flow;
namespace df = data_flow;

void MapFusion::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) {
    if (!planned_) {
        throw InvalidTransformationException("MapFusion: apply must follow a successful can_be_applied");
    }
    // A plan serves one rewrite. The flag falls before the tree is changed, so a second call
    // throws even if the rewrite itself was cut short by an exception, and stale loop pointers are
    // not used again.
    planned_ = false;
    if (direction_ == 1) {
        apply_producer_into_consumer(builder);
    } else {
        apply_consumer_into_producer(builder);
    }
    analysis_manager.invalidate_all();
}

// Puts one copy of the producer block per candidate at the front of the target. Without hoisting,
// the target is the consumer body, each copy writes a fresh register, and the producer nest stays
// in place. With hoisting, the copies write the container itself at an outer level and replace the
// producer.
void MapFusion::apply_producer_into_consumer(builder::StructuredKRELBuilder& builder) {
    scf::Sequence& target = hoisted_ ? *hoist_target_ : *consumer_body_;
    Loops receiving = consumer_nest_;
    if (hoisted_) {
        // Drops the loops inside the hoist target, whose indices have no value there. For a
        // consumer nest j0, j1, j2 and a target that is the body of j0, j2 and j1 are popped and
        // only j0 may be named directly. If no loop has the target as its body, the list ends up
        // empty.
        while (!receiving.empty() && &receiving.back()->root() != hoist_target_) {
            receiving.pop_back();
        }
    }
    std::vector<std::string> registers;
    std::size_t inserted = 0;
    for (const passes::loop_fusion::FusionRegCandidate& candidate : candidates_) {
        std::string register_name;
        if (!hoisted_) {
            const types::Scalar scalar(builder.subject().type(candidate.container).primitive_type());
            register_name = builder.find_new_name("_fused_tmp");
            builder.add_container(register_name, scalar, false, false);
        }
        // Pushed in every round, hoisted or not, so that entry k belongs to candidate k.
        registers.push_back(register_name);
        // Needs a non-empty target. Each copy goes before the current first element, so two
        // candidates end up as copy 2, copy 1, then the old content.
        scf::Block& block = builder.add_block_before(target, target.at(0), DebugInfo());
        const symbolic::ExpressionMap mapping = map_fusion_rewrite::as_mapping(candidate);
        map_fusion_rewrite::IndexValues indices(builder, mapping, producer_nest_, receiving, target);
        const map_fusion_rewrite::RegisterRule rule{candidate.container, register_name, true};
        map_fusion_rewrite::copy_block(builder, *producer_block_, block, mapping, indices,
                                       hoisted_ ? nullptr : &rule);
        // Counts the elements placed in front of the consumer's own code. If the first of two
        // candidates needs an assignment block and the second does not, the count is 2 + 1 = 3,
        // and the consumer's code starts at position 3.
        inserted += indices.added_assignments() ? 2 : 1;
    }
    if (hoisted_) {
        // Must come after the loop, as every copy is read from the producer block inside this
        // nest.
        builder.remove_from_parent(producer_);
        return;
    }
    // Only the consumer's own code, behind the copies, reads the registers.
    FusionConsumerUpdateVisitor update(builder, candidates_, registers);
    update.dispatch_partial_sequence(*consumer_body_, inserted, consumer_body_->size());
}

// Moves the consumer's blocks into the producer body, behind the producer's write. Only the first
// candidate is used, and its replacements map consumer indices to values in the producer nest. The
// resulting order is producer block, write-back, then the consumer copies, so the register is set
// before a copy reads it.
void MapFusion::apply_consumer_into_producer(builder::StructuredKRELBuilder& builder) {
    const passes::loop_fusion::FusionRegCandidate& candidate = candidates_.front();
    const types::Scalar scalar(builder.subject().type(candidate.container).primitive_type());
    const std::string register_name = builder.find_new_name("_fused_tmp");
    builder.add_container(register_name, scalar, false, false);

    // The producer block writes the register; a block behind it stores the register where the block wrote.
    df::DataFlowGraph& graph = producer_block_->dataflow();
    df::AccessNode* written = nullptr;
    // Takes the first node in id order that writes the container. The plan must guarantee such a
    // node, because it is dereferenced right after the loop.
    for (df::DataFlowNode* node : fusion_order::by_element_id(graph.nodes())) {
        auto* access = dynamic_cast<df::AccessNode*>(node);
        if (written == nullptr && access != nullptr && access->data() == candidate.container &&
            graph.in_degree(*access) > 0) {
            written = access;
        }
    }
    df::Memlet& write = *graph.in_edges(*written).begin();
    scf::Block& write_back = builder.add_block_after(*producer_body_, *producer_block_, DebugInfo());
    df::AccessNode& value = builder.add_access(write_back, register_name);
    df::AccessNode& stored = builder.add_access(write_back, candidate.container);
    df::Tasklet& assign = builder.add_tasklet(write_back, df::TaskletCode::assign, "_out", {"_in"});
    builder.add_computational_memlet(write_back, value, assign, "_in", {}, scalar);
    // Has to precede the changes to the write memlet below: here write still carries the
    // container's base type, which the store needs, and afterwards it carries the scalar type.
    builder.add_computational_memlet(write_back, assign, "_out", stored, write_subset_, write.base_type(),
                                     write.debug_info());
    write.set_subset({});
    write.set_base_type(scalar);
    written->data(register_name);

    // The consumer's blocks behind it, under the consumer's bounds where the two spaces differ.
    scf::Sequence* copies_at = producer_body_;
    // Null means that the next copy is appended to an empty sequence. Without a guard the chain
    // starts at the write-back; with one it starts inside the new case.
    const scf::ControlFlowNode* previous = &write_back;
    if (!guard_.is_null()) {
        scf::IfElse& branch = builder.add_if_else_after(*producer_body_, write_back, DebugInfo());
        copies_at = &builder.add_case(branch, guard_, DebugInfo());
        previous = nullptr;
    }
    const symbolic::ExpressionMap mapping = map_fusion_rewrite::as_mapping(candidate);
    // The scalars are set at the front of the producer body, even when the copies sit under the
    // guard. One object serves all copies, so they share one assignment block. Inserting at the
    // front does no harm to the chain below, which follows elements and not positions.
    map_fusion_rewrite::IndexValues indices(builder, mapping, consumer_nest_, producer_nest_,
                                            *producer_body_);
    const map_fusion_rewrite::RegisterRule rule{candidate.container, register_name, false};
    for (std::size_t k = 0; k < consumer_body_->size(); ++k) {
        // Relies on every element of the consumer body being a Block, since the cast is unchecked.
        const auto& source = static_cast<const scf::Block&>(consumer_body_->at(k));
        scf::Block& block = previous == nullptr ? builder.add_block(*copies_at, DebugInfo())
                                                : builder.add_block_after(*copies_at, *previous, DebugInfo());
        map_fusion_rewrite::copy_block(builder, source, block, mapping, indices, &rule);
        // Chaining each copy to the one before keeps the consumer's order; adding them all behind
        // the write-back would reverse it.
        previous = &block;
    }
    // Last, because the loop above still reads its source blocks from this nest.
    builder.remove_from_parent(consumer_);
}

}  // namespace krel::transformations
