/*
 * Classifies names for the check of integer expressions and words the exception thrown when that
 * check refuses one. A name is looked up among the function's containers first; the IR's own
 * symbols and the fallback kind count only when no container has it.
 */
#include "krel/ir/integer_expression_rule.h"

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"

namespace krel {

namespace {

// A document may hold an expression of megabytes: the message shows its start.
constexpr std::size_t shown_expression_limit = 200;

}  // namespace

symbolic::IntegerNames::Kind ContainerNames::kind(const symcore::Symbol& name) const {
    const types::IType* type = function_.find_type(name.get_name());
    if (type == nullptr) {
        const auto symbol = symcore::rcp_static_cast<const symcore::Symbol>(name.rcp_from_this());
        return symbolic::is_nullptr(symbol) || symbolic::is_nv(symbol) || symbolic::is_thread_count(symbol)
                   ? Kind::integer
                   : other_;
    }
    // One level of reference is looked through, so a reference to a floating-point scalar is
    // floating too.
    if (type->type_id() == types::TypeID::Reference) {
        type = &static_cast<const codegen::Reference&>(*type).reference_type();
    }
    // The range test needs the enumerators from Half to PPC_FP128 to stay contiguous.
    const types::PrimitiveType primitive = type->primitive_type();
    return type->type_id() == types::TypeID::Scalar && primitive >= types::PrimitiveType::Half &&
                   primitive <= types::PrimitiveType::PPC_FP128
               ? Kind::floating
               : Kind::integer;
}

void refuse_integer_expression(const std::string& what, const symbolic::Expression& expression,
                               const std::string& problem) {
    std::string text = expression->__str__();
    // A text of exactly 200 characters is shown whole; at 201 the last one gives way to the dots.
    if (text.size() > shown_expression_limit) {
        text = text.substr(0, shown_expression_limit) + "...";
    }
    throw InvalidKRELException(what + " " + text + " " + problem);
}

}  // namespace krel
