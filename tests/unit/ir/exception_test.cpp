/*
 * Checks that the exceptions carry a stack trace besides their message and can still be caught as
 * the standard types. The traces are read through a plain std::exception reference, as a general
 * handler would do it, and a foreign exception must yield no trace.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"

namespace {

// Kept out of line so that it has a frame of its own, which the last test looks up by name.
[[noreturn]] BOOST_NOINLINE void throw_invalid(const std::string& name) {
    throw krel::InvalidKRELException("Type: Container " + name + " not found");
}

TEST(InvalidKRELException, CarriesMessageAndTrace) {
    try {
        throw_invalid("A");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Type: Container A not found");
        const auto* trace = krel::recorded_stack_trace(e);
        ASSERT_NE(trace, nullptr);
        EXPECT_FALSE(trace->empty());
    }
}

TEST(InvalidKRELException, CopiesShareMessage) {
    const krel::InvalidKRELException original("broken");
    const krel::InvalidKRELException copy = original;  // NOLINT: the copy is the point
    EXPECT_STREQ(copy.what(), "broken");
    EXPECT_EQ(copy.stack_trace().size(), original.stack_trace().size());
    // Throwing may copy the exception, and a copy that throws at the wrong moment would end the
    // program.
    EXPECT_TRUE(std::is_nothrow_copy_constructible_v<krel::InvalidKRELException>);
}

TEST(TracedException, StandardTypesKeepTheirCatchType) {
    try {
        throw krel::Traced<std::invalid_argument>("Invalid primitive type");
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid primitive type");
        ASSERT_NE(krel::recorded_stack_trace(e), nullptr);
        EXPECT_FALSE(krel::recorded_stack_trace(e)->empty());
    }
    try {
        // Caught here by a base of out_of_range, so the wrapper must keep the whole standard
        // hierarchy and not just the exact type.
        throw krel::Traced<std::out_of_range>("index");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "index");
    }
}

TEST(TracedException, ForeignExceptionsHaveNoTrace) {
    const std::runtime_error plain("plain");
    EXPECT_EQ(krel::recorded_stack_trace(plain), nullptr);
    EXPECT_EQ(krel::stack_trace_text(plain), "");
}

TEST(TracedException, TextNumbersFrames) {
    try {
        throw_invalid("B");
    } catch (const std::exception& e) {
        const std::string text = krel::stack_trace_text(e);
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(text.rfind(" 0# ", 0), 0u) << text;
        // Symbolised, innermost first: the function that threw comes before the test that called it.
        const auto thrower = text.find("throw_invalid");
        ASSERT_NE(thrower, std::string::npos) << text;
        EXPECT_LT(thrower, text.find("TestBody")) << text;
    }
}

}  // namespace
