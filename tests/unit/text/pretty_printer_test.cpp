/*
 * Checks a stream-like writer that puts the current indentation in front of a line's first write.
 * The tests write with `<<`, change the indentation in between and compare the whole text, taken
 * from the printer's own buffer or from an external stream. A new line begins with std::endl, not
 * with a line break inside a text. A frozen printer throws on a write and leaves the text
 * untouched.
 */
#include "krel/text/pretty_printer.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using krel::codegen::PrettyPrinter;

TEST(PrettyPrinter, IndentationIsWrittenAtTheFirstWriteOfEveryLine) {
    PrettyPrinter printer(4, false);
    printer << "a" << std::endl
            << "b"
            << "c";
    EXPECT_EQ(printer.str(), "    a\n    bc");
}

TEST(PrettyPrinter, LineBreaksInsideATextDoNotStartALine) {
    PrettyPrinter printer(4, false);
    printer << "a\nb"
            << "c";
    EXPECT_EQ(printer.str(), "    a\nbc");
}

TEST(PrettyPrinter, IndentationChangedBeforeALinesFirstWriteAppliesToThatLine) {
    PrettyPrinter printer(0, false);
    printer << "{" << std::endl;
    printer.changeIndent(4);
    printer << "x;" << std::endl;
    printer.changeIndent(-4);
    printer << "}" << std::endl;
    EXPECT_EQ(printer.str(), "{\n    x;\n}\n");
    EXPECT_EQ(printer.indent(), 0);
}

TEST(PrettyPrinter, ALineStartedAtIndentationZeroTakesTheSpacesOfALaterRaise) {
    PrettyPrinter printer(0, false);
    printer << "a";
    printer.setIndent(4);
    // At indentation 0 the first write put down no spaces, so the line still counts as unindented
    // and "b" receives the four spaces. After that the line is done, and "c" follows directly.
    printer << "b";
    printer << "c";
    EXPECT_EQ(printer.str(), "a    bc");
}

TEST(PrettyPrinter, NegativeIndentationWritesNoSpaces) {
    PrettyPrinter printer(-4, false);
    printer << "a" << std::endl << "b";
    EXPECT_EQ(printer.str(), "a\nb");
}

TEST(PrettyPrinter, NumbersAreDecimalAndOtherManipulatorsKeepTheLine) {
    PrettyPrinter printer(2, false);
    // The flush in the middle must not count as a line end, or "x" would get two more spaces.
    printer << 42 << " " << 7ul << " " << -3 << std::flush << "x" << std::endl << true;
    EXPECT_EQ(printer.str(), "  42 7 -3x\n  1");
}

TEST(PrettyPrinter, ClearEmptiesTheTextButKeepsTheState) {
    PrettyPrinter printer(4, false);
    printer << "a" << std::endl;
    printer.clear();
    EXPECT_EQ(printer.str(), "");
    // The std::endl before the clear is still remembered, so this write starts a line and is
    // indented.
    printer << "b";
    EXPECT_EQ(printer.str(), "    b");
    EXPECT_EQ(printer.indent(), 4);
}

TEST(PrettyPrinter, WritesIntoAnExternalStream) {
    std::ostringstream out;
    PrettyPrinter printer(out, 0, false);
    printer.changeIndent(2);
    printer << "a" << std::endl << "b";
    EXPECT_EQ(out.str(), "  a\n  b");
    // Only a printer with its own buffer has a text to read or clear.
    EXPECT_THROW(printer.str(), std::logic_error);
    EXPECT_THROW(printer.clear(), std::logic_error);
}

TEST(PrettyPrinter, AFrozenPrinterRefusesEveryWriteAndWritesNothing) {
    PrettyPrinter printer(4, true);
    // Takes any callable, since the writes differ in type. An exception of an unrelated type is
    // not caught here and fails the test by itself.
    auto expect_frozen = [](auto write) {
        try {
            write();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "PrettyPrinter is frozen");
        }
    };
    expect_frozen([&] { printer << "a"; });
    expect_frozen([&] { printer << std::string("a"); });
    expect_frozen([&] { printer << 1ul; });
    expect_frozen([&] { printer << std::endl; });
    EXPECT_EQ(printer.str(), "");

    std::ostringstream out;
    PrettyPrinter external(out, 4, true);
    expect_frozen([&] { external << "a"; });
    EXPECT_EQ(out.str(), "");
}

}  // namespace
