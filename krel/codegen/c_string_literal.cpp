#include "krel/codegen/c_string_literal.h"

namespace krel::codegen {

std::string c_string_literal(std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    literal.push_back('"');
    char previous = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '?' && previous == '?') {
            // Two question marks in a row could begin a trigraph ("??/" a backslash in C).
            literal += "\\?";
        } else if (byte == '"' || byte == '\\') {
            literal.push_back('\\');
            literal.push_back(c);
        } else if (byte < 0x20 || byte > 0x7e) {
            literal.push_back('\\');
            literal.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
            literal.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
            literal.push_back(static_cast<char>('0' + (byte & 7)));
        } else {
            literal.push_back(c);
        }
        previous = c;
    }
    literal.push_back('"');
    return literal;
}

void write_c_string_literal(std::ostream& out, std::string_view text) {
    out << c_string_literal(text);
}

}  // namespace krel::codegen
