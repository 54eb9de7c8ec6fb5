// Index vectors and the assumptions about their symbols as texts of the integer set library: one access
// becomes a map from its iteration symbols to the tuple of its indices, two accesses of one loop become
// the three maps that relate an iteration of one to a later iteration of the other. Only text is built
// here; whatever isl cannot represent is printed so that isl refuses to read it, never as something else.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"
#include "symcore/printers.h"

struct isl_map;

namespace krel::helpers {

// The elements with the separator between them; empty for no element.
template <class T, std::size_t N> std::string join(const std::vector<T>& items, const char (&separator)[N]) {
    std::string out;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) {
            out += separator;
        }
        out += items[k];
    }
    return out;
}

}  // namespace krel::helpers

namespace krel::symbolic {

// Expressions in isl syntax. The integer functions isl has no spelling for, "iabs" among them, print as
// calls isl cannot read. "idiv" truncates, isl's floord rounds down: the two agree only for a
// non-negative dividend and a positive divisor, so floord is printed only where the table this printer
// was given proves that; every other "idiv" is an unreadable call.
class ISLSymbolicPrinter : public symcore::BaseVisitor<ISLSymbolicPrinter, symcore::CodePrinter> {
public:
    // No table: no dividend is known to be non-negative.
    ISLSymbolicPrinter() = default;
    // The table must outlive the printer. `renaming` takes the printed symbols back to the table's
    // (the suffixed dimensions of the intersection texts).
    explicit ISLSymbolicPrinter(const Assumptions& assumptions, ExpressionMap renaming = {});

    // For texts whose writer constrains every dividend to be non-negative itself (the exact reach of
    // krel/analysis/offload_exact_reach.h): each "idiv" and "imod" by a positive integer prints as isl's
    // floord and mod, which then agree with them, and max and min as isl's own. The printer of every
    // other text reads them as calls isl refuses.
    static ISLSymbolicPrinter for_bounded_dividends();

    using symcore::CodePrinter::bvisit;
    void bvisit(const symcore::FunctionSymbol& x);
    void bvisit(const symcore::Max& x);
    void bvisit(const symcore::Min& x);
    // Parenthesised or called, so that isl refuses them: it reads a bare "oo" as a fresh variable and
    // "NAN" as the empty set.
    void bvisit(const symcore::Infty& x);
    void bvisit(const symcore::NaN& x);

protected:
    void _print_pow(std::ostringstream& out, const symcore::RCP<const symcore::Basic>& base,
                    const symcore::RCP<const symcore::Basic>& exponent) override;

private:
    bool floor_division_agrees(const Expression& dividend, const Expression& divisor) const;
    // name(a, name(b, c)): isl's max and min take two arguments.
    std::string nested(const char* name, const symcore::vec_basic& args);

    const Assumptions* assumptions_ = nullptr;
    ExpressionMap renaming_;
    bool bounded_dividends_ = false;
};

// The constraints of the bound sets (upper, then lower) of every symbol in `symbols` that has an entry
// and is not in `handled`, pulling in the bounds of every symbol the bounds mention; each symbol
// contributes once. Decided relations come back as truth values.
ExpressionSet generate_constraints(SymbolSet& symbols, const Assumptions& assumptions, SymbolSet& handled);

// "a <= b" and the like for a relation; "" for a truth value that holds, a relation that every integer
// satisfies because of an infinite side (i <= oo), and every other condition, which the builders then
// leave out (the set can only grow). "false" for the truth value false and for a relation no integer
// satisfies (oo <= i): leaving those out would make an empty set everything.
std::string constraint_to_isl_str(Expression condition);

// "[params] -> { [dims] -> [indices]  : constraints }". Constant symbols without an update are
// parameters, sorted by name; every other symbol of the vector is a dimension; symbols that only bounds
// mention are parameters. std::out_of_range "unordered_map::at" for a dimension without an entry;
// symcore's NotImplementedError for an expression kind the printer refuses.
std::string expression_to_map_str(const std::vector<Expression>& expressions, const Assumptions& assumptions);

// (map of a, map of b, order relation): the maps over the same dimensions, suffixed "_1" in a's text and
// "_2" in b's; the order relation takes b's iteration to a's earlier ones in the loop over `loop_variable`
// (every pair when the loop variable is no dimension). Same errors as expression_to_map_str, also for a
// symbol without an entry in the table of a, or, constant there, in the table of b;
// std::invalid_argument when a suffixed dimension would take a parameter's name (isl would read the
// parameter's constraints as the dimension's).
std::tuple<std::string, std::string, std::string>
expressions_to_intersection_map_str(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                    Symbol loop_variable, const Assumptions& assumptions_a,
                                    const Assumptions& assumptions_b);

// Names the input dimensions in_prefix + position and the output ones out_prefix + position. The handle
// is replaced by isl's result, null when isl fails (the map is then freed).
void canonicalize_map_dims(isl_map*& map, const std::string& in_prefix, const std::string& out_prefix);

// Element-wise structural equality; vectors of different lengths never match.
bool vectors_of_expressions_match(const std::vector<Expression>& a, const std::vector<Expression>& b);
// The same with `renaming` substituted into the elements of a only.
bool vectors_of_expressions_match(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                  const ExpressionMap& renaming);

}  // namespace krel::symbolic
