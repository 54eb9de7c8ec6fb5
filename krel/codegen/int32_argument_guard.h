// Sizes, strides and leading dimensions that a library takes as a 32-bit int. A wider value would be
// narrowed into a different size or stride, and the call would read and write the wrong memory; so a
// constant outside int's range is refused at generation, and every other value is checked at run time,
// before the call, by a line that aborts the program with the same words.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "krel/symbolic/symbolic.h"

namespace krel::data_flow {
class LibraryNode;
}

namespace krel::codegen {

class LanguageExtension;
class PrettyPrinter;

// A value by the name the library's parameter has.
using Int32Argument = std::pair<const char*, symbolic::Expression>;

// std::runtime_error "<code> node #<id>: <name> = <value> does not fit the 32-bit int that <library>
// takes" for the first constant outside int's range; writes nothing.
void refuse_int32_constants(const data_flow::LibraryNode& node, const std::vector<Int32Argument>& arguments,
                            std::string_view library);

// One line per distinct value that is no constant: when the value computed at run time does not fit,
// "<code> node #<id>: <name> does not fit the 32-bit int that <library> takes" on stderr and abort().
void print_int32_checks(PrettyPrinter& main, LanguageExtension& language, const data_flow::LibraryNode& node,
                        const std::vector<Int32Argument>& arguments, std::string_view library);

// Both, the refusal first.
void guard_int32_arguments(PrettyPrinter& main, LanguageExtension& language,
                           const data_flow::LibraryNode& node, const std::vector<Int32Argument>& arguments,
                           std::string_view library);

}  // namespace krel::codegen
