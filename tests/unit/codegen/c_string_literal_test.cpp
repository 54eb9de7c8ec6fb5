#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "krel/codegen/c_string_literal.h"

namespace krel::codegen {
namespace {

TEST(CStringLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain/path_1.bin", "\"plain/path_1.bin\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"line\nnext", "\"line\\012next\""},
        {"tab\t\r", "\"tab\\011\\015\""},
        {std::string("nul\0x", 5), "\"nul\\000x\""},
        {"\x7f", "\"\\177\""},
        // A byte above 127 followed by a digit: three octal digits, so the 7 stays a character.
        {"\xe9"
         "7",
         "\"\\3517\""},
        {"\xff", "\"\\377\""},
        {"?' ~", "\"?' ~\""},
        // Every question mark after another is escaped: no trigraph, however many there are in a row.
        {"a?"
         "?/b",
         "\"a?\\?/b\""},
        {"?"
         "?=?"
         "?"
         "?(?",
         "\"?\\?=?\\?\\?(?\""},
        {"\"); system(\"x", "\"\\\"); system(\\\"x\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c_string_literal(c.text), c.literal) << c.literal;
        std::ostringstream out;
        write_c_string_literal(out, c.text);
        EXPECT_EQ(out.str(), c.literal);
    }
}

}  // namespace
}  // namespace krel::codegen
