// The one editing interface of a structured function: it owns or borrows the function, hands out
// element ids and creates every control-flow node in place, setting its parent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::builder {

class StructuredKRELBuilder : public FunctionBuilder {
public:
    // Borrows the function.
    explicit StructuredKRELBuilder(StructuredKREL& function);
    // Takes the function out of the pointer, which is left empty.
    explicit StructuredKRELBuilder(std::unique_ptr<StructuredKREL>& function);
    // A new owned function returning Void.
    StructuredKRELBuilder(const std::string& name, StringEnum type);
    StructuredKRELBuilder(const std::string& name, StringEnum type, const types::IType& return_type);
    StructuredKRELBuilder(const StructuredKRELBuilder&) = delete;
    StructuredKRELBuilder& operator=(const StructuredKRELBuilder&) = delete;
    ~StructuredKRELBuilder() override;

    Function& function() const override;
    StructuredKREL& subject() const;
    // Hands the owned function out; a second call gives null. InvalidKRELException
    // "StructuredKRELBuilder: Cannot move a non-owned KREL" for a borrowed one.
    std::unique_ptr<StructuredKREL> move();

    // ---- Appending to a sequence ----
    structured_control_flow::Sequence& add_sequence(structured_control_flow::Sequence& parent,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::AssignmentBlock&
    add_assignments(structured_control_flow::Sequence& parent,
                    const structured_control_flow::Assignments& assignments,
                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::IfElse& add_if_else(structured_control_flow::Sequence& parent,
                                                 const DebugInfo& debug_info = DebugInfo());
    // A new empty branch guarded by the condition, after the existing ones.
    structured_control_flow::Sequence& add_case(structured_control_flow::IfElse& if_else,
                                                symbolic::Condition condition,
                                                const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::While& add_while(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    // The header in the order induction variable, condition, init, update.
    structured_control_flow::For& add_for(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
                                          symbolic::Condition condition, symbolic::Expression init,
                                          symbolic::Expression update,
                                          const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Map& add_map(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
                                          symbolic::Condition condition, symbolic::Expression init,
                                          symbolic::Expression update,
                                          const structured_control_flow::ScheduleType& schedule_type,
                                          const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Reduce&
    add_reduce(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
               symbolic::Condition condition, symbolic::Expression init, symbolic::Expression update,
               const std::vector<structured_control_flow::ReductionInfo>& reductions,
               const structured_control_flow::ScheduleType& schedule_type,
               const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Continue& add_continue(structured_control_flow::Sequence& parent,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Break& add_break(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Return& add_return(structured_control_flow::Sequence& parent,
                                                const std::string& data,
                                                const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Return& add_constant_return(structured_control_flow::Sequence& parent,
                                                         const std::string& data, const types::IType& type,
                                                         const DebugInfo& debug_info = DebugInfo());

private:
    template <class Node> Node& append(structured_control_flow::Sequence& parent, std::unique_ptr<Node> node);

    bool owned_;
    StructuredKREL* subject_;
};

}  // namespace krel::builder
