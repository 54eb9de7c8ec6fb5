// An ordered list of control-flow nodes, run one after the other: the root of a function, every loop
// and while body and every case of a branch is one. The sequence owns its children.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "krel/ir/structured/control_flow_node.h"

namespace krel::structured_control_flow {

class Sequence : public ControlFlowNode {
public:
    Sequence(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);
    // Children go first to last.
    ~Sequence() override;

    ElementType element_type() const override { return ElementType_Sequence; }
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    std::size_t size() const { return children_.size(); }
    // std::out_of_range from size() on.
    ControlFlowNode& at(std::size_t index) { return *children_.at(index); }
    const ControlFlowNode& at(std::size_t index) const { return *children_.at(index); }
    // The position of that very object among the children, -1 when it is none of them. Constant time
    // while the children stay where the last search found them.
    int index(const ControlFlowNode& node) const;
    // For a walk that handles the children one at a time, in order, and calls this with each index: on a
    // function larger than the cache the first touch of every child is a miss, and a walk that asks for
    // the children ahead of it waits for several misses at once instead of each in turn. At index 0 it
    // asks for the children up to the distance, at each later index for the one that distance on.
    // Inlined always: the compiler takes a function that only prefetches for one without effect and drops
    // calls to it before it would inline them.
    [[gnu::always_inline]] void prefetch_ahead(std::size_t index) const {
        if (index == 0) {
            for (std::size_t i = 0; i < children_.size() && i <= kPrefetchDistance; ++i) {
                __builtin_prefetch(children_[i].get());
            }
        } else if (index + kPrefetchDistance < children_.size()) {
            __builtin_prefetch(children_[index + kPrefetchDistance].get());
        }
    }
    // Asks for the list of children, which prefetch_ahead reads first.
    [[gnu::always_inline]] void prefetch_children() const { __builtin_prefetch(children_.data()); }
    // How far ahead the walks ask for children.
    static constexpr std::size_t kPrefetchDistance = 8;

protected:
    friend class builder::StructuredKRELBuilder;

    std::vector<std::unique_ptr<ControlFlowNode>> children_;
};

}  // namespace krel::structured_control_flow
