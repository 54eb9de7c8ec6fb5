/*
 * Decides by recursion over the expression tree whether all numbers and containers in it are
 * integers, stopping at the first that is not.
 */
#include "krel/analysis/integer_values.h"

#include <string>

#include "krel/ir/types/reference.h"
#include "krel/ir/types/type.h"

namespace krel::analysis {

bool integer_valued(const Function& function, const symcore::Basic& e) {
    if (symcore::is_a_Number(e)) {
        return symcore::is_a<symcore::Integer>(e);
    }
    if (symcore::is_a<symcore::Symbol>(e)) {
        const std::string& name = symcore::down_cast<const symcore::Symbol&>(e).get_name();
        if (!function.exists(name)) {
            return true;
        }
        const types::IType* type = &function.type(name);
        // A reference reads the value of the scalar it refers to.
        if (type->type_id() == types::TypeID::Reference) {
            type = &static_cast<const codegen::Reference&>(*type).reference_type();
        }
        const types::PrimitiveType kind = type->primitive_type();
        // The range test relies on Bool through UInt128 being consecutive in PrimitiveType, with
        // no floating-point kind between them.
        return type->type_id() == types::TypeID::Scalar && kind >= types::PrimitiveType::Bool &&
               kind <= types::PrimitiveType::UInt128;
    }
    // Only the leaves decide, not the operator: i + 1/2 fails at the number 1/2, while i + 1
    // passes.
    for (const symbolic::Expression& argument : e.get_args()) {
        if (!integer_valued(function, *argument)) {
            return false;
        }
    }
    return true;
}

}  // namespace krel::analysis
