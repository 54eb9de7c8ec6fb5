// The value of StructuredKRELBuilder.add_assignment, read as written and computed by the tasklets of the
// assignment's block. A value holds numbers, containers (a pointer's or an array's element as A(i), whose
// subscript is an integer text), + - * / with their usual precedence, a leading minus, parentheses, and
// idiv(a, b) and imod(a, b). Nothing is reordered or folded: (B(i) + 1)/2 adds before it divides, also for
// integers, where folding into B(i)/2 + 1/2 would compute something else.
//
// Types: an operation computes in floating point when the target or one of its operands is a
// floating-point value, in the widest type among the target (when floating) and those operands; else in
// integers, in the widest of its integer operands (at equal width the unsigned one), or the target's type
// when only numbers take part. "/" is fp_div there, or the integer division (int_sdiv, int_udiv for an
// unsigned type), which truncates as idiv does; idiv and imod compute in integers and refuse a
// floating-point operand. A number takes the type of the operation it feeds, an intermediate result is a
// new scalar container of that type, and an integer container feeding a floating-point operation is
// converted by an assign tasklet first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::python {

struct ValueTerm;

// What an assignment writes one element of: the pointee of a pointer, the element of an array, else the
// container's own type. "Target container <name> is a pointer without pointee type" for an opaque pointer.
const types::IType& element_type_of(const std::string& container, const types::IType& type);

// A pointer used without index moves the address itself, a 64-bit unsigned value.
std::unique_ptr<types::IType> address_or_declared_type(const types::IType& declared, bool has_index);

class AssignmentValue {
public:
    // Reads the text. RuntimeError "Unsupported assignment expression: <value> (<why>)" for a text outside
    // the grammar or a name that is no container; a subscript's refusal as parse_symbolic_expression's.
    AssignmentValue(const Function& function, const std::string& value);
    ~AssignmentValue();
    AssignmentValue(const AssignmentValue&) = delete;
    AssignmentValue& operator=(const AssignmentValue&) = delete;

    // Chooses the codes and types for a target whose element has type `element`; the same RuntimeError
    // for what no tasklet computes (a floating-point operand of idiv, an integer division by zero, a
    // subscript on a scalar, an operand that is no number).
    void plan(const types::IType& element);

    // Adds the tasklets, operand nodes, intermediate containers and memlets to the block, ending in the
    // memlet into `target`. Nothing here refuses: plan has checked everything.
    void add_to(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                data_flow::AccessNode& target, const std::vector<symbolic::Expression>& target_subset,
                const types::IType& target_declared, bool target_indexed, const DebugInfo& debug_info) const;

private:
    const Function& function_;
    std::string text_;
    std::unique_ptr<ValueTerm> term_;
    const types::IType* element_ = nullptr;
};

}  // namespace krel::python
