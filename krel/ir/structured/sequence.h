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
    // Asks for the child at `index` to be brought into the cache, if there is one. On a function larger
    // than the cache the first touch of every child is a miss; a walk that handles one child at a time
    // and asks for the one a few places on waits for several misses at once instead of each in turn.
    void prefetch(std::size_t index) const {
        if (index < children_.size()) {
            __builtin_prefetch(children_[index].get());
        }
    }
    // How far ahead the walks ask for children.
    static constexpr std::size_t kPrefetchDistance = 8;

protected:
    friend class builder::StructuredKRELBuilder;

    std::vector<std::unique_ptr<ControlFlowNode>> children_;
};

}  // namespace krel::structured_control_flow
