/*
 * Implements the out-of-line half of the printer. Both constructors end with stream_ pointing at
 * the target, so writing code does not care who owns it; own_stream_ is set only for the buffered
 * form, and str() and clear() depend on it.
 */
#include "krel/text/pretty_printer.h"

#include <stdexcept>

#include "krel/ir/traced_exception.h"

namespace krel::codegen {

PrettyPrinter::PrettyPrinter(std::ostream& stream, int indent, bool frozen)
    : stream_(&stream), indent_(indent), frozen_(frozen) {}

// stream_ can take its pointer from own_stream_ because the buffer is declared first and so is
// initialised first; swapping the two fields would break this.
PrettyPrinter::PrettyPrinter(int indent, bool frozen)
    : own_stream_(std::make_unique<std::stringstream>()), stream_(own_stream_.get()), indent_(indent),
      frozen_(frozen) {}

PrettyPrinter& PrettyPrinter::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    check_not_frozen();
    manipulator(*stream_);
    // The cast picks the char version of the std::endl template so that the addresses compare. A
    // "\n" inside a text does not set the flag.
    if (manipulator == static_cast<std::ostream& (*)(std::ostream&)>(std::endl)) {
        at_line_start_ = true;
    }
    return *this;
}

void PrettyPrinter::applyIndent() {
    if (at_line_start_ && indent_ > 0) {
        *stream_ << std::string(static_cast<std::size_t>(indent_), ' ');
        at_line_start_ = false;
    }
}

std::string PrettyPrinter::str() const {
    return own_stream().str();
}

void PrettyPrinter::clear() {
    std::stringstream& stream = own_stream();
    // str() replaces the text and clear() resets the error flags; neither does the other's work.
    stream.str(std::string());
    stream.clear();
}

void PrettyPrinter::check_not_frozen() const {
    if (frozen_) {
        throw Traced<std::runtime_error>("PrettyPrinter is frozen");
    }
}

std::stringstream& PrettyPrinter::own_stream() const {
    if (!own_stream_) {
        throw Traced<std::logic_error>(
            "PrettyPrinter: a printer over an external stream has no text of its own");
    }
    return *own_stream_;
}

}  // namespace krel::codegen
