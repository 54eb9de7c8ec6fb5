#include "krel/ir/integer_expression_rule.h"

#include "krel/ir/exceptions.h"

namespace krel {

namespace {

// A document may hold an expression of megabytes: the message shows its start.
constexpr std::size_t shown_expression_limit = 200;

}  // namespace

void refuse_integer_expression(const std::string& what, const symbolic::Expression& expression,
                               const std::string& problem) {
    std::string text = expression->__str__();
    if (text.size() > shown_expression_limit) {
        text = text.substr(0, shown_expression_limit) + "...";
    }
    throw InvalidKRELException(what + " " + text + " " + problem);
}

}  // namespace krel
