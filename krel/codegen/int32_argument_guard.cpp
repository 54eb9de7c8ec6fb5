#include "krel/codegen/int32_argument_guard.h"

#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/traced_exception.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

namespace {

std::string int32_refusal(const data_flow::LibraryNode& node, const std::string& what,
                          std::string_view library) {
    return node.code().value() + " node #" + std::to_string(node.element_id()) + ": " + what +
           " does not fit the 32-bit int that " + std::string(library) + " takes";
}

bool fits_int32(const symcore::Integer& value) {
    return value.is_small() && value.small() >= std::numeric_limits<std::int32_t>::min() &&
           value.small() <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void refuse_int32_constants(const data_flow::LibraryNode& node, const std::vector<Int32Argument>& arguments,
                            std::string_view library) {
    for (const auto& [name, value] : arguments) {
        if (symcore::is_a<symcore::Integer>(*value) &&
            !fits_int32(symcore::down_cast<const symcore::Integer&>(*value))) {
            throw Traced<std::runtime_error>(
                int32_refusal(node, std::string(name) + " = " + value->__str__(), library));
        }
    }
}

void print_int32_checks(PrettyPrinter& main, LanguageExtension& language, const data_flow::LibraryNode& node,
                        const std::vector<Int32Argument>& arguments, std::string_view library) {
    // One check per value: a size that is also a leading dimension is checked under its first name.
    std::set<std::string> checked;
    for (const auto& [name, value] : arguments) {
        if (symcore::is_a<symcore::Integer>(*value)) {
            continue;
        }
        const std::string text = "(long long)(" + language.expression(value) + ")";
        if (!checked.insert(text).second) {
            continue;
        }
        main << "if (" << text << " < -2147483647LL - 1 || " << text << " > 2147483647LL) { fputs("
             << c_string_literal(int32_refusal(node, name, library) + "\n") << ", stderr); abort(); }"
             << std::endl;
    }
}

void guard_int32_arguments(PrettyPrinter& main, LanguageExtension& language,
                           const data_flow::LibraryNode& node, const std::vector<Int32Argument>& arguments,
                           std::string_view library) {
    refuse_int32_constants(node, arguments, library);
    print_int32_checks(main, language, node, arguments, library);
}

}  // namespace krel::codegen
