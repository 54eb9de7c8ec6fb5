/*
 * Holds a guarded transition and checks or rewrites its condition and assignments. Validation
 * resolves symbols by name through the function, handling the assignments before the condition,
 * and reports the first violation as an exception. Replacement works on the same two members in
 * place, and moves an assignment to its new symbol before substituting in the values. A null
 * condition can be stored and survives replacement; only validation rejects it.
 */
#include "krel/ir/unstructured/interstate_edge.h"

#include <string>
#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/unstructured/state.h"

namespace krel::control_flow {

namespace {

using types::PrimitiveType;
using types::TypeID;

// Bool and the integer kinds, the values symbols of the unstructured form may carry.
bool is_integer(PrimitiveType type) {
    // A range test on the enumerators, so it relies on their order: an integer kind declared
    // outside Bool to UInt128 would be refused.
    return type >= PrimitiveType::Bool && type <= PrimitiveType::UInt128;
}

bool is_integer_scalar(const types::IType& type) {
    return type.type_id() == TypeID::Scalar && is_integer(type.primitive_type());
}

}  // namespace

InterstateEdge::InterstateEdge(std::uint64_t element_id, const DebugInfo& debug_info, const graph::Edge& edge,
                               const State& src, const State& dst, symbolic::Condition condition,
                               const Assignments& assignments)
    : Element(element_id, debug_info), edge_(edge), src_(src), dst_(dst), condition_(std::move(condition)),
      assignments_(assignments) {}

bool InterstateEdge::is_unconditional() const {
    // A null condition gives false here, and the null test keeps it away from the symbolic check.
    return !condition_.is_null() && symbolic::is_true(condition_);
}

void InterstateEdge::validate(const Function& function) const {
    for (const auto& [lhs, rhs] : assignments_) {
        const types::IType& lhs_type = function.type(lhs->get_name());
        if (lhs_type.type_id() != TypeID::Scalar) {
            throw InvalidKRELException("Assignment - LHS: must be scalar type");
        }
        if (!is_integer(lhs_type.primitive_type())) {
            throw InvalidKRELException("Assignment - LHS: must be integer type");
        }
        // A null value would otherwise be taken for an absent one when the assignment is carried out.
        if (rhs.is_null()) {
            throw InvalidKRELException("Assignment - RHS: cannot be null");
        }
        // The init-capture gives the lambda an ordinary reference, because capturing a structured
        // binding directly is not accepted by all compilers.
        validate_integer_expression(function, rhs, symbolic::IntegerPlace::value, [this, &lhs = lhs] {
            return "InterstateEdge #" + std::to_string(element_id()) + ": Value of " + lhs->get_name();
        });
        for (const symbolic::Symbol& atom : symbolic::atoms(rhs)) {
            // The null pointer is an atom like other symbols but names no container, so it is
            // skipped before the lookup by name.
            if (symbolic::is_nullptr(atom)) {
                continue;
            }
            const types::IType& type = function.type(atom->get_name());
            if (type.type_id() == TypeID::Scalar) {
                if (!is_integer(type.primitive_type())) {
                    throw InvalidKRELException("Assignment - RHS: must evaluate to integer type");
                }
            } else if (type.type_id() != TypeID::Pointer) {
                throw InvalidKRELException("Assignment - RHS: must evaluate to integer or pointer type");
            }
        }
    }

    if (condition_.is_null()) {
        throw InvalidKRELException("InterstateEdge: Condition cannot be null");
    }
    // The condition is dereferenced here, so the null test above must stay first.
    if (!symcore::is_a_Boolean(*condition_)) {
        throw InvalidKRELException("InterstateEdge: Condition must be a boolean expression");
    }
    validate_integer_expression(function, condition_, symbolic::IntegerPlace::condition, [this] {
        return "InterstateEdge #" + std::to_string(element_id()) + ": Condition";
    });
    for (const symbolic::Symbol& atom : symbolic::atoms(condition_)) {
        if (symbolic::is_nullptr(atom)) {
            continue;
        }
        const types::IType& type = function.type(atom->get_name());
        if (!is_integer_scalar(type) && type.type_id() != TypeID::Pointer) {
            throw InvalidKRELException("Condition: must be integer type or pointer type");
        }
    }
}

void InterstateEdge::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (!condition_.is_null()) {
        condition_ = symbolic::subs(condition_, old_expression, new_expression);
    }

    // Only a symbol can be a key, so the move applies to symbol-for-symbol renaming; replacing i
    // by i + 1 leaves the keys alone. Neither expression may be null, as both are dereferenced.
    if (symcore::is_a<symcore::Symbol>(*old_expression) && symcore::is_a<symcore::Symbol>(*new_expression) &&
        !symbolic::eq(old_expression, new_expression)) {
        const auto old_symbol = symcore::rcp_static_cast<const symcore::Symbol>(old_expression);
        const auto entry = assignments_.find(old_symbol);
        if (entry != assignments_.end()) {
            // Map keys cannot be changed in place, so the entry is removed and inserted again. The
            // value is copied out first because erasing invalidates the iterator.
            symbolic::Expression value = entry->second;
            assignments_.erase(entry);
            assignments_[symcore::rcp_static_cast<const symcore::Symbol>(new_expression)] = std::move(value);
        }
    }

    // Runs after the key has moved, so the moved value is covered as well: renaming i to j turns i
    // = i + 1 first into j = i + 1 and then into j = j + 1.
    for (auto& [lhs, rhs] : assignments_) {
        if (!rhs.is_null()) {
            rhs = symbolic::subs(rhs, old_expression, new_expression);
        }
    }
}

}  // namespace krel::control_flow
