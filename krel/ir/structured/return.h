// Leaving the function. A data return names the container whose value is returned (or nothing, for a
// return without a value); a constant return carries a literal and the literal's type.
#pragma once

#include <memory>
#include <string>

#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/types/type.h"

namespace krel::structured_control_flow {

class Return : public ControlFlowNode {
public:
    // A data return.
    Return(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
           const std::string& data);
    // A constant return; keeps a clone of the type.
    Return(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
           const std::string& data, const types::IType& type);

    ElementType element_type() const override { return ElementType_Return; }
    // A data return must name a container (or be empty); a constant must not look like one.
    void validate(const Function& function) const override;
    // Renames the container of a data return; a constant return never changes. The map form stays the
    // inherited pair-by-pair one, so renamings chain.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    const std::string& data() const { return data_; }
    // Null for a data return.
    const types::IType* type() const { return type_.get(); }
    bool is_data() const { return type_ == nullptr; }
    bool is_constant() const { return type_ != nullptr; }

protected:
    friend class builder::StructuredKRELBuilder;

    std::string data_;
    std::unique_ptr<types::IType> type_;
};

}  // namespace krel::structured_control_flow
