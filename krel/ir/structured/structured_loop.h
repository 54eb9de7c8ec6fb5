// Counted loops: an induction variable with its initial value, its update and the condition under
// which the loop goes on, a body and a schedule. `For` runs sequentially, `Map` in parallel under its
// schedule, `Reduce` also names the containers it accumulates into. The loop analytics read stride,
// bounds and trip counts off the header; they answer exactly or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"

namespace krel::structured_control_flow {

class StructuredLoop : public ControlFlowNode {
public:
    // Creates the body with element id element_id + 1, the same debug information and this loop as parent.
    StructuredLoop(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
                   symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
                   symbolic::Condition condition, const ScheduleType& schedule_type);

    // The header must be complete, the condition Boolean and no part of it infinite or NaN
    // (InvalidKRELException "StructuredLoop #<id>: <part> expression holds an infinite or NaN value:
    // <expression>"); then the body. Schedules and reductions are not checked.
    void validate(const Function& function) const override;
    // Renaming the induction variable to a symbol renames it; the header and the body are substituted.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;

    const symbolic::Symbol& indvar() const { return indvar_; }
    const symbolic::Expression& init() const { return init_; }
    const symbolic::Expression& update() const { return update_; }
    const symbolic::Condition& condition() const { return condition_; }
    Sequence& root() { return *root_; }
    const Sequence& root() const { return *root_; }
    const ScheduleType& schedule_type() const { return schedule_type_; }

    // ---- Analytics: null (or false) for every header they cannot answer exactly ----

    // The constant step when the update is indvar + k with an integer k != 0.
    symcore::RCP<const symcore::Integer> stride() const;
    bool is_contiguous() const;
    bool is_monotonic() const;
    // The lower bound for a negative stride, otherwise the upper one.
    symbolic::Expression canonical_bound() const;
    // The loop runs while indvar < canonical_bound_upper() and while indvar > canonical_bound_lower():
    // both bounds are exclusive and exact for every integer value of the other symbols.
    symbolic::Expression canonical_bound_upper() const;
    symbolic::Expression canonical_bound_lower() const;
    // max(0, the iterations up to the canonical bound).
    symbolic::Expression num_iterations() const;
    // The same with the distance over-approximated first (minima and maxima reduced to one term).
    symbolic::Expression num_iterations_approx() const;
    // Starts at 0, steps by 1 and has a canonical bound.
    bool is_loop_normal_form() const;

protected:
    friend class builder::StructuredKRELBuilder;

    symbolic::Expression iteration_count(bool approximate) const;

    symbolic::Symbol indvar_;
    symbolic::Expression init_;
    symbolic::Expression update_;
    symbolic::Condition condition_;
    std::unique_ptr<Sequence> root_;
    ScheduleType schedule_type_;
};

class For : public StructuredLoop {
public:
    // Always the sequential schedule.
    For(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
        symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
        symbolic::Condition condition);

    ElementType element_type() const override { return ElementType_For; }
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;
};

class Map : public StructuredLoop {
public:
    Map(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
        symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
        symbolic::Condition condition, const ScheduleType& schedule_type);

    ElementType element_type() const override { return ElementType_Map; }
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;
};

enum ReductionOperation : std::int32_t {
    ReductionOperation_Add = 0,
    ReductionOperation_Mul = 1,
    ReductionOperation_Min = 2,
    ReductionOperation_Max = 3,
};

// "add", "mul", "min", "max"; InvalidKRELException "Reduce: unknown reduction operation" otherwise.
std::string reduction_operation_to_string(ReductionOperation op);
// The exact text (case matters); InvalidKRELException "Reduce: unknown reduction operation '<text>'".
ReductionOperation reduction_operation_from_string(const std::string& text);

struct ReductionInfo {
    ReductionOperation op;
    // The container that accumulates.
    std::string container;
};

class Reduce : public StructuredLoop {
public:
    Reduce(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
           symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
           symbolic::Condition condition, std::vector<ReductionInfo> reductions,
           const ScheduleType& schedule_type);

    ElementType element_type() const override { return ElementType_Reduce; }
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;
    // As every loop, then renaming a symbol to a symbol also renames the reductions over it.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;

    const std::vector<ReductionInfo>& reductions() const { return reductions_; }
    void replace_reduction_container(const std::string& old_name, const std::string& new_name);

protected:
    friend class builder::StructuredKRELBuilder;

    std::vector<ReductionInfo> reductions_;
};

}  // namespace krel::structured_control_flow
