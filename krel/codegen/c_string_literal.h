// Every C or C++ string literal that generated code contains is written here, so that no text taken from
// an IR, its metadata or the environment can end a literal early or smuggle code into a generated file.
// The quote and the backslash get their backslash escapes; control characters and every byte outside
// printable ASCII become three-digit octal escapes, which never swallow a following digit (a hexadecimal
// escape would); a question mark that follows another is escaped, so that no trigraph ("??/", "??=")
// reaches the compiler, which would read one in C or warn about it in C++.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace krel::codegen {

// The literal, with its enclosing double quotes.
std::string c_string_literal(std::string_view text);
void write_c_string_literal(std::ostream& out, std::string_view text);

}  // namespace krel::codegen
