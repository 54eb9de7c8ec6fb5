// Reads the text form of expressions back into expression trees: the inverse of StrPrinter and of the
// JSON printer, so stored documents and library-node descriptions survive a round trip unchanged.
// Recursive descent with a bounded nesting depth; every malformed text ends in ParseError.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

// How deeply any text, document or program of this system may nest: parentheses, signs and calls of an
// expression text or an assignment value, sequences and types of a document, loops and branches the
// builder opens. Readers and builders refuse what goes deeper before they recurse into it, so that no
// input exhausts the stack; what they accept, every writer writes and every pass walks.
inline constexpr int nesting_limit = 500;

// Parses `text` into an expression. "^" is power (convert_xor = false is not supported); a bare name is
// looked up in `constants` first, then among True, False, oo, zoo and nan, else it is a Symbol.
// Throws ParseError on malformed text, NotImplementedError for convert_xor = false.
RCP<const Basic> parse(const std::string& text, bool convert_xor = true,
                       const std::map<std::string, RCP<const Basic>>& constants = {});

// Called with what the text computes at each division and each power, in the order written: at every "/"
// the product of the factors up to that divisor, grouped from the left as C groups a / b * c, and the value
// of every "**". The canonical product hides a quotient that a later factor cancels ((n/2)*2 is n), so a
// caller that must refuse inexact division looks at the steps, not at the result. May throw.
using ParseStepCheck = std::function<void(const RCP<const Basic>& value)>;

// parse() that hands each division and power step to `check` as it is read; an exception of `check` that
// is not a SymEngineException leaves the parse unchanged.
RCP<const Basic> parse(const std::string& text, const ParseStepCheck& check,
                       const std::map<std::string, RCP<const Basic>>& constants = {});

// The names with a fixed meaning to the parser (constants and built-in calls): a symbol of one of these
// names would not read back as itself.
const std::set<std::string>& reserved_names();

}  // namespace symcore
