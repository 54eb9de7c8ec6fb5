/*
 * Validates, rewrites and dispatches the leaf nodes of the structured tree. A block passes
 * validation and replacement on to the data-flow graph it owns. An assignment block works on its
 * own map: a replacement first renames assigned symbols and then rewrites the right-hand sides.
 * Validation throws InvalidKRELException at the first rule it finds broken.
 */
#include "krel/ir/structured/block.h"

#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::structured_control_flow {

namespace {

// Relies on the enumerators from Bool to UInt128 being contiguous; both ends count as integers.
bool is_integer(types::PrimitiveType type) {
    return type >= types::PrimitiveType::Bool && type <= types::PrimitiveType::UInt128;
}

// False for a null expression, which is tested before the dereference.
bool is_symbol(const symbolic::Expression& expression) {
    return !expression.is_null() && symcore::is_a<symcore::Symbol>(*expression);
}

// The cast is unchecked: call it only after is_symbol has returned true.
symbolic::Symbol as_symbol(const symbolic::Expression& expression) {
    return symcore::rcp_static_cast<const symcore::Symbol>(expression);
}

// Gives `to` the assignment of `from`, which loses its own.
void move_assignment(Assignments& assignments, const symbolic::Expression& from,
                     const symbolic::Expression& to) {
    // Only symbols can be keys. Replacing i by 4 therefore leaves the assignment to i where it is
    // and changes only the expressions that read i.
    if (!is_symbol(from) || !is_symbol(to) || symbolic::eq(from, to)) {
        return;
    }
    const auto entry = assignments.find(as_symbol(from));
    if (entry == assignments.end()) {
        return;
    }
    // Copied out first, because erasing the entry destroys the expression it holds.
    symbolic::Expression expression = entry->second;
    assignments.erase(entry);
    // An assignment that the new name already had is overwritten: with {i: 1, j: 2}, renaming i to
    // j leaves {j: 1}.
    assignments[as_symbol(to)] = expression;
}

// Looks through one reference and then requires an integer scalar. A pointer is refused here,
// although check_rhs lets one be read.
void check_lhs(const types::IType& type) {
    const types::IType* scalar = &type;
    if (type.type_id() == types::TypeID::Reference) {
        scalar = &static_cast<const codegen::Reference&>(type).reference_type();
        if (scalar->type_id() != types::TypeID::Scalar) {
            throw InvalidKRELException("Assignment - LHS: must be a reference to a scalar type");
        }
    } else if (type.type_id() != types::TypeID::Scalar) {
        throw InvalidKRELException("Assignment - LHS: must be scalar type or a reference thereof");
    }
    if (!is_integer(scalar->primitive_type())) {
        throw InvalidKRELException("Assignment - LHS: must be integer type");
    }
}

void check_rhs(const types::IType& type) {
    const types::IType* scalar = &type;
    switch (type.type_id()) {
    // A pointer is accepted as it is, without the integer test that scalars must pass below.
    case types::TypeID::Pointer:
        return;
    case types::TypeID::Reference:
        scalar = &static_cast<const codegen::Reference&>(type).reference_type();
        if (scalar->type_id() != types::TypeID::Scalar) {
            throw InvalidKRELException("Assignment - RHS: must be a reference to a scalar type");
        }
        break;
    case types::TypeID::Scalar:
        break;
    default:
        throw InvalidKRELException("Assignment - RHS: must evaluate to integer or pointer type");
    }
    if (!is_integer(scalar->primitive_type())) {
        throw InvalidKRELException("Assignment - RHS: must evaluate to integer type");
    }
}

}  // namespace

// ---- Block -----------------------------------------------------------------------------------------------

Block::Block(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent),
      dataflow_(std::make_unique<data_flow::DataFlowGraph>(this)) {}

void Block::validate(const Function& function) const {
    dataflow_->validate(function);
    // The constructor sets this link. The builder is a friend and can reach dataflow_, so a graph
    // it puts here must name this block as its parent.
    if (dataflow_->get_parent() != this) {
        throw InvalidKRELException("Block::validate: Dataflow parent does not point to self");
    }
}

void Block::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    dataflow_->replace(old_expression, new_expression);
}

void Block::replace(const symbolic::ExpressionMap& replacements) {
    dataflow_->replace(replacements);
}

// Here *this has the static type Block, which selects the visitor's overload for blocks.
bool Block::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

// ---- AssignmentBlock -------------------------------------------------------------------------------------

AssignmentBlock::AssignmentBlock(std::uint64_t element_id, const DebugInfo& debug_info,
                                 ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent) {}

// The map is copied, so later insertions or removals in the caller's map do not reach this block.
AssignmentBlock::AssignmentBlock(std::uint64_t element_id, const DebugInfo& debug_info,
                                 ControlFlowNode* parent, const Assignments& assignments)
    : ControlFlowNode(element_id, debug_info, parent), assignments_(assignments) {}

void AssignmentBlock::validate(const Function& function) const {
    // A pass of its own, so that no null symbol or expression is left anywhere in the map when the
    // second loop starts to dereference them.
    for (const auto& [symbol, expression] : assignments_) {
        if (symbol.is_null() || expression.is_null()) {
            throw InvalidKRELException("Transition: Assignments cannot have null expressions");
        }
    }
    for (const auto& [symbol, expression] : assignments_) {
        check_lhs(function.type(symbol->get_name()));
        // The init-capture gives the lambda an ordinary reference to the symbol, since C++17 does
        // not allow a structured binding to be captured directly.
        validate_integer_expression(function, expression, symbolic::IntegerPlace::value,
                                    [this, &symbol = symbol] {
                                        return "AssignmentBlock #" + std::to_string(element_id()) +
                                               ": Value of " + symbol->get_name();
                                    });
        for (const auto& atom : symbolic::atoms(expression)) {
            // The null pointer is a symbol of the IR and not a container, so it is passed over
            // before the type lookup.
            if (symbolic::is_nullptr(atom)) {
                continue;
            }
            check_rhs(function.type(atom->get_name()));
        }
    }
}

void AssignmentBlock::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // Moving an assignment erases and inserts entries, so it is done before the loop, which
    // changes values only. Replacing i by j turns {i: i + 1} into {j: i + 1} here and into {j: j +
    // 1} below.
    move_assignment(assignments_, old_expression, new_expression);
    for (auto& entry : assignments_) {
        entry.second = symbolic::subs(entry.second, old_expression, new_expression);
    }
}

void AssignmentBlock::replace(const symbolic::ExpressionMap& replacements) {
    for (const auto& [from, to] : replacements) {
        move_assignment(assignments_, from, to);
    }
    for (auto& entry : assignments_) {
        // substitute takes and returns a list of expressions; each value goes in alone, and
        // front() is its result.
        entry.second = symbolic::substitute({entry.second}, replacements).front();
    }
}

bool AssignmentBlock::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

bool AssignmentBlock::add_if_not_overwritten(const symbolic::Symbol& symbol,
                                             const symbolic::Expression& expression) {
    // emplace leaves an existing entry untouched and reports whether it inserted: with {i: 0},
    // adding i with 5 returns false and i keeps 0.
    return assignments_.emplace(symbol, expression).second;
}

}  // namespace krel::structured_control_flow
