// The indenting text sink through which generated source text and DOT drawings are written. It puts the
// current indentation in front of the first write of every line, lazily, so a caller may end a line,
// change the indentation and then write the next one; a frozen printer refuses every write.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace krel::codegen {

class PrettyPrinter {
public:
    // Writes into `stream`, which must outlive the printer.
    PrettyPrinter(std::ostream& stream, int indent, bool frozen);
    // Writes into a string buffer of its own, read with str().
    PrettyPrinter(int indent, bool frozen);
    PrettyPrinter(const PrettyPrinter&) = delete;
    PrettyPrinter& operator=(const PrettyPrinter&) = delete;

    // Texts, string literals and numbers, with the stream's ordinary formatting (integers in decimal,
    // booleans as 1 and 0). std::runtime_error "PrettyPrinter is frozen" on a frozen printer, which then
    // writes nothing.
    template <class T> PrettyPrinter& operator<<(const T& value) {
        check_not_frozen();
        applyIndent();
        *stream_ << value;
        return *this;
    }
    // Applied without indentation first; only std::endl makes the next write start a line.
    PrettyPrinter& operator<<(std::ostream& (*manipulator)(std::ostream&));

    // At the start of a line and with an indentation above 0: writes that many spaces, and the line has
    // begun. With an indentation of 0 or less nothing is written and the line still counts as unstarted.
    void applyIndent();

    // In spaces, not in levels; the system's step is 4.
    int indent() const { return indent_; }
    void setIndent(int indent) { indent_ = indent; }
    void changeIndent(int delta) { indent_ += delta; }

    // The text written so far, and emptying it (indentation, line start and frozen flag stay). Only a
    // printer with its own buffer has them: std::logic_error for one over an external stream.
    std::string str() const;
    void clear();

private:
    void check_not_frozen() const;
    std::stringstream& own_stream() const;

    std::unique_ptr<std::stringstream> own_stream_;
    std::ostream* stream_;
    int indent_;
    bool at_line_start_ = true;
    bool frozen_;
};

}  // namespace krel::codegen
