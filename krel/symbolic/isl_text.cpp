/*
 * Writes index expressions and the assumptions on their symbols as texts in isl's map notation,
 * and compares vectors of expressions. Both map builders sort the symbols into dimensions and
 * parameters, collect the bounds with generate_constraints, and then classify the symbols that
 * came in through those bounds, so that the text declares every name it uses. ISLSymbolicPrinter
 * renders the expressions, and it checks against the assumptions whether an integer division may
 * be written as a floor. The text is then joined from a parameter prefix, a head and a constraint
 * list. The intersection builder does this once per side, over dimensions suffixed _1 and _2, and
 * adds a third map that orders the two sides.
 */
#include "krel/symbolic/isl_text.h"

#include <isl/map.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "krel/ir/traced_exception.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/predicates.h"

namespace krel::symbolic {

namespace {

// The dimension's name in the text is appended, so the counters of two strides in one constraint
// list stay distinct: i_1 and j_1 get __tavio_iterator_i_1 and __tavio_iterator_j_1.
const char* const kIteratorPrefix = "__tavio_iterator_";

bool is_infinity(const Expression& e) {
    return is_a<symcore::Infty>(*e);
}

bool is_positive_infinity(const Expression& e) {
    // The type test has to come first, because down_cast may be applied to nothing but an Infty.
    // An infinity without a sign answers false here and in the negative test.
    return is_infinity(e) && symcore::down_cast<const symcore::Infty&>(*e).is_positive_infinity();
}

bool is_negative_infinity(const Expression& e) {
    return is_infinity(e) && symcore::down_cast<const symcore::Infty&>(*e).is_negative_infinity();
}

// The classification of the symbols of one text: names in order of first classification, and the sets
// that answer membership.
struct Classification {
    // Runs parallel to dimension_symbols: entry k of both is the same dimension, which
    // suffixed_map relies on when it pairs names with symbols.
    std::vector<std::string> dimensions;
    std::vector<std::string> parameters;
    SymbolSet dimension_set;
    SymbolSet parameter_set;
    // The dimensions as symbols, in the order of `dimensions`.
    std::vector<Symbol> dimension_symbols;

    bool known(const Symbol& s) const { return dimension_set.count(s) != 0 || parameter_set.count(s) != 0; }
    // A repeated symbol is ignored, so the order is that of first insertion. The parameter set is
    // not consulted: a caller that may meet a symbol twice asks known() first, or the symbol could
    // end up in both lists.
    void add_dimension(const Symbol& s) {
        if (dimension_set.insert(s).second) {
            dimensions.push_back(s->get_name());
            dimension_symbols.push_back(s);
        }
    }
    void add_parameter(const Symbol& s) {
        if (parameter_set.insert(s).second) {
            parameters.push_back(s->get_name());
        }
    }
};

SymbolSet atoms_of(const std::vector<Expression>& expressions) {
    SymbolSet symbols;
    for (const auto& e : expressions) {
        const auto found = atoms(e);
        symbols.insert(found.begin(), found.end());
    }
    return symbols;
}

// The existential that keeps a dimension on the values b, b + k, b + 2k, ... of a loop that starts at b
// and steps by k; empty when the table does not describe such a loop. `name` is the dimension's name in
// the text. The lookup throws std::out_of_range for a dimension without an entry.
std::string stride_constraint(const Symbol& dimension, const std::string& name, const Assumptions& table,
                              ISLSymbolicPrinter& printer) {
    const Assumption& assumption = table.at(dimension);
    const Expression& update = assumption.map();
    // The update must be a sum. A missing update, or one such as 2*i, describes no constant step
    // and gives no constraint.
    if (update.is_null() || !is_a<symcore::Add>(*update)) {
        return {};
    }
    const auto terms = update->get_args();
    if (terms.size() != 2) {
        return {};
    }
    Expression step;
    // Both orders of the two terms are tried, so nothing depends on how the sum i + 4 stores its
    // arguments.
    if (eq(terms[0], dimension) && is_a<symcore::Integer>(*terms[1])) {
        step = terms[1];
    } else if (eq(terms[1], dimension) && is_a<symcore::Integer>(*terms[0])) {
        step = terms[0];
    } else {
        return {};
    }
    // A step of 1 reaches every integer from the start on, so the bounds already say everything.
    if (eq(step, one())) {
        return {};
    }
    // Without a constant start the residue of the dimension is unknown. Leaving the stride out
    // makes the map larger than the loop, never smaller.
    const Expression& start = assumption.tight_lower_bound();
    if (start.is_null() || !is_a<symcore::Integer>(*start)) {
        return {};
    }
    const std::string iterator = kIteratorPrefix + name;
    // A start of 3 and a step of 4 for i_1 give "exists __tavio_iterator_i_1 : i_1 = 3 +
    // __tavio_iterator_i_1 * 4", that is 3, 7, 11 and so on. The counter itself has no bound, so
    // -1 fits too; it is the bound constraints that cut the range.
    return "exists " + iterator + " : " + name + " = " + printer.apply(start) + " + " + iterator + " * " +
           printer.apply(step);
}

std::string constraint_text(const Expression& condition, ISLSymbolicPrinter& printer) {
    // An empty text means that there is nothing to add, and callers drop it; "false" must be kept,
    // since it empties the whole map.
    if (is_a<symcore::BooleanAtom>(*condition)) {
        return symcore::down_cast<const symcore::BooleanAtom&>(*condition).get_val() ? "" : "false";
    }
    const bool equality = is_a<symcore::Equality>(*condition);
    const bool unequality = is_a<symcore::Unequality>(*condition);
    const bool less = is_a<symcore::LessThan>(*condition) || is_a<symcore::StrictLessThan>(*condition);
    // A condition that is no single relation, a conjunction for instance, is left out, which
    // loosens the map instead of failing.
    if (!equality && !unequality && !less) {
        return {};
    }
    const auto& relation = symcore::down_cast<const symcore::Relational&>(*condition);
    const Expression lhs = relation.get_arg1();
    const Expression rhs = relation.get_arg2();
    if (is_infinity(lhs) || is_infinity(rhs)) {
        // No integer equals an infinity; an order with an infinite side holds for every integer or none.
        if (equality) {
            return "false";
        }
        // oo <= n and n <= -oo hold for no integer. The opposite cases, n <= oo and -oo <= n, hold
        // for every integer and fall through to the empty text, as does an unequality with an
        // infinity.
        if (less && (is_positive_infinity(lhs) || is_negative_infinity(rhs))) {
            return "false";
        }
        return {};
    }
    return printer.apply(condition);
}

void add_constraint_texts(const ExpressionSet& constraints, ISLSymbolicPrinter& printer,
                          const ExpressionMap& suffixes, std::vector<std::string>& texts) {
    for (const auto& c : constraints) {
        // The bounds are stated over the original symbols, so they are renamed here to match the
        // suffixed head: i <= N becomes i_1 <= N, while the parameter N keeps its name.
        const Expression suffixed = suffixes.empty() ? c : c->subs(suffixes);
        std::string text = constraint_text(suffixed, printer);
        if (!text.empty()) {
            texts.push_back(std::move(text));
        }
    }
}

// "{ [dims] -> [indices] ": the head shared by both builders.
std::string map_head(const std::vector<std::string>& dimensions, const std::vector<Expression>& expressions,
                     ISLSymbolicPrinter& printer) {
    // Dimensions i, j and the one expression i + 1 give a head like "{ [i, j] -> [1 + i] ". The
    // brace stays open for finish_map to close.
    std::vector<std::string> indices;
    indices.reserve(expressions.size());
    for (const auto& e : expressions) {
        indices.push_back(printer.apply(e));
    }
    return "{ [" + helpers::join(dimensions, ", ") + "] -> [" + helpers::join(indices, ", ") + "] ";
}

std::string finish_map(std::string text, const std::vector<std::string>& constraints) {
    if (!constraints.empty()) {
        text += " : " + helpers::join(constraints, " and ");
    }
    return text + " }";
}

// Without parameters the prefix disappears entirely; N and M give "[N, M] -> ".
std::string parameter_prefix(const std::vector<std::string>& parameters) {
    return parameters.empty() ? std::string() : "[" + helpers::join(parameters, ", ") + "] -> ";
}

// One side of the intersection texts: a's or b's map over the suffixed dimensions.
std::string suffixed_map(const std::vector<Expression>& expressions, const Classification& classes,
                         const ExpressionSet& constraints, const Assumptions& table,
                         const std::string& suffix) {
    ExpressionMap suffixes;
    // The inverse of `suffixes`. The assumptions have entries for i and not for i_1, so the
    // printer needs the way back to look up the sign of a dividend.
    ExpressionMap back;
    std::vector<std::string> names;
    for (const auto& d : classes.dimension_symbols) {
        const Expression renamed = symbol(d->get_name() + suffix);
        suffixes[d] = renamed;
        back[renamed] = d;
        names.push_back(d->get_name() + suffix);
    }
    // Built after the loop because the printer takes the renaming by value and would miss names
    // added later.
    ISLSymbolicPrinter printer(table, back);
    std::vector<Expression> suffixed;
    suffixed.reserve(expressions.size());
    for (const auto& e : expressions) {
        suffixed.push_back(suffixes.empty() ? e : e->subs(suffixes));
    }
    std::string text = parameter_prefix(classes.parameters) + map_head(names, suffixed, printer);
    std::vector<std::string> list;
    add_constraint_texts(constraints, printer, suffixes, list);
    for (std::size_t k = 0; k < classes.dimension_symbols.size(); ++k) {
        // The table is asked with the original symbol, while the text uses the suffixed name.
        std::string stride = stride_constraint(classes.dimension_symbols[k], names[k], table, printer);
        if (!stride.empty()) {
            list.push_back(std::move(stride));
        }
    }
    return finish_map(std::move(text), list);
}

}  // namespace

// ---- Printer ------------------------------------------------------------------------------------------

ISLSymbolicPrinter::ISLSymbolicPrinter(const Assumptions& assumptions, ExpressionMap renaming)
    : assumptions_(&assumptions), renaming_(std::move(renaming)) {}

// The printer for a caller that itself answers for the dividends: idiv and imod by a positive
// constant are written as floor operations without a proof, and Max and Min as nested calls of two
// arguments.
ISLSymbolicPrinter ISLSymbolicPrinter::for_bounded_dividends() {
    ISLSymbolicPrinter printer;
    printer.bounded_dividends_ = true;
    return printer;
}

// idiv truncates towards zero while floord rounds down. They agree on 3 and 2 (both 1) but not on
// -3 and 2 (-1 against -2), so the divisor must be a positive constant and the dividend must not
// be negative.
bool ISLSymbolicPrinter::floor_division_agrees(const Expression& dividend, const Expression& divisor) const {
    if (!is_a<symcore::Integer>(*divisor) ||
        !symcore::down_cast<const symcore::Integer&>(*divisor).is_positive()) {
        return false;
    }
    if (bounded_dividends_) {
        return true;
    }
    if (assumptions_ == nullptr) {
        return false;
    }
    try {
        // A dividend over i_1 is turned back into one over i, the name under which its bounds are
        // recorded.
        const Expression original = renaming_.empty() ? dividend : dividend->subs(renaming_);
        return is_nonneg(original, AssumptionsBounds::empty_params(), *assumptions_, false);
    } catch (const std::exception&) {
        // A proof that fails with an exception counts as no proof. The idiv is then printed as a
        // plain call, which costs the text but never changes its meaning.
        return false;
    }
}

void ISLSymbolicPrinter::bvisit(const symcore::FunctionSymbol& x) {
    const auto& args = x.get_vec();
    if (x.get_name() == "idiv" && args.size() == 2 && floor_division_agrees(args[0], args[1])) {
        str_ = "floord(" + apply(args[0]) + ", " + apply(args[1]) + ")";
        return;
    }
    // Outside the bounded mode an imod goes on to the plain call below, whatever its dividend is
    // known to be.
    if (bounded_dividends_ && x.get_name() == "imod" && args.size() == 2 &&
        floor_division_agrees(args[0], args[1])) {
        // mod binds tighter than a sum or a sign: a dividend other than a name or a call keeps its
        // parentheses.
        const bool bare = is_a<symcore::Symbol>(*args[0]) || is_a<symcore::FunctionSymbol>(*args[0]);
        const std::string dividend = apply(args[0]);
        // imod(i, 4) gives "(i mod 4)" and imod(i + 1, 4) gives "((1 + i) mod 4)". The outer
        // parentheses let the result stand inside a larger product or sum.
        str_ = "(" + (bare ? dividend : "(" + dividend + ")") + " mod " + apply(args[1]) + ")";
        return;
    }
    // Every other function, "iabs" and the "idiv" isl would read differently included, as a call that
    // isl refuses.
    std::vector<std::string> texts;
    texts.reserve(args.size());
    for (const auto& a : args) {
        texts.push_back(apply(a));
    }
    str_ = x.get_name() + "(" + helpers::join(texts, ", ") + ")";
}

void ISLSymbolicPrinter::bvisit(const symcore::Max& x) {
    if (!bounded_dividends_) {
        symcore::CodePrinter::bvisit(x);
        return;
    }
    str_ = nested("max", x.get_args());
}

void ISLSymbolicPrinter::bvisit(const symcore::Min& x) {
    if (!bounded_dividends_) {
        symcore::CodePrinter::bvisit(x);
        return;
    }
    str_ = nested("min", x.get_args());
}

// Folds from the right: a, b, c become "max(a, max(b, c))", and a single argument stands for
// itself. The list must not be empty, as both back() and size() - 1 need an element.
std::string ISLSymbolicPrinter::nested(const char* name, const symcore::vec_basic& args) {
    std::string text = apply(args.back());
    for (std::size_t k = args.size() - 1; k-- > 0;) {
        text = std::string(name) + "(" + apply(args[k]) + ", " + text + ")";
    }
    return text;
}

void ISLSymbolicPrinter::bvisit(const symcore::Infty& x) {
    // A bare "oo" would read as a fresh, unconstrained output variable.
    str_ = x.is_positive_infinity() ? "(oo)" : (x.is_negative_infinity() ? "(-oo)" : "(zoo)");
}

void ISLSymbolicPrinter::bvisit(const symcore::NaN&) {
    // isl reads "NAN" and "nan" as the empty set.
    str_ = "nan()";
}

void ISLSymbolicPrinter::_print_pow(std::ostringstream& out, const symcore::RCP<const symcore::Basic>& base,
                                    const symcore::RCP<const symcore::Basic>& exponent) {
    if (is_a<symcore::Integer>(*exponent)) {
        // An exponent too large for as_int() keeps the value -1 and so takes the same way out as a
        // negative one.
        long value = -1;
        try {
            value = symcore::down_cast<const symcore::Integer&>(*exponent).as_int();
        } catch (const symcore::SymEngineException&) {
            value = -1;
        }
        // The cast makes one test of two: a negative value wraps to a huge unsigned number and
        // fails the limit. Exponents 0 to 10 are written out, i**3 as "i*i*i" and (i + 1)**2 as
        // "(1 + i)*(1 + i)".
        if (static_cast<unsigned long>(value) <= 10) {
            if (value == 0) {
                out << "1";
                return;
            }
            const bool bare = is_a<symcore::Integer>(*base) || is_a<symcore::Symbol>(*base);
            const std::string text = bare ? apply(base) : "(" + apply(base) + ")";
            for (long k = 0; k < value; ++k) {
                out << (k > 0 ? "*" : "") << text;
            }
            return;
        }
    }
    out << "(" << apply(base) << ")**(" << apply(exponent) << ")";
}

// ---- Constraints --------------------------------------------------------------------------------------

ExpressionSet generate_constraints(SymbolSet& symbols, const Assumptions& assumptions, SymbolSet& handled) {
    ExpressionSet result;
    for (const auto& s : symbols) {
        const auto found = assumptions.find(s);
        if (found == assumptions.end() || handled.count(s) != 0) {
            continue;
        }
        // Marked before its bounds are followed, so that symbols bounding each other, i by N and N
        // by i, end the recursion. The condition's own atoms include s again, which is skipped for
        // the same reason.
        handled.insert(s);
        const auto pull_in = [&](const Expression& condition) {
            result.insert(condition);
            SymbolSet mentioned = atoms(condition);
            // Bounds are followed transitively: i <= N brings in N, and with it the bounds of N.
            // `handled` is shared by the whole recursion, so each symbol contributes once.
            // Infinite bounds are collected too and sorted out later by constraint_text.
            const ExpressionSet more = generate_constraints(mentioned, assumptions, handled);
            result.insert(more.begin(), more.end());
        };
        for (const auto& u : found->second.upper_bounds()) {
            pull_in(symbolic::Le(s, u));
        }
        for (const auto& l : found->second.lower_bounds()) {
            pull_in(symbolic::Ge(s, l));
        }
    }
    return result;
}

// The result is empty for a condition that is true and also for one that is no relation, so a
// caller cannot tell the two apart.
std::string constraint_to_isl_str(Expression condition) {
    ISLSymbolicPrinter printer;
    return constraint_text(condition, printer);
}

// ---- Map texts ----------------------------------------------------------------------------------------

std::string expression_to_map_str(const std::vector<Expression>& expressions,
                                  const Assumptions& assumptions) {
    SymbolSet symbols = atoms_of(expressions);
    Classification classes;
    for (const auto& s : symbols) {
        const auto found = assumptions.find(s);
        // A parameter must be constant and have no update. A symbol the assumptions do not know
        // counts as a dimension.
        if (found != assumptions.end() && found->second.constant() && found->second.map().is_null()) {
            classes.add_parameter(s);
        } else {
            classes.add_dimension(s);
        }
    }
    SymbolSet handled;
    const ExpressionSet constraints = generate_constraints(symbols, assumptions, handled);
    for (const auto& c : constraints) {
        for (const auto& s : atoms(c)) {
            if (!classes.known(s)) {
                // With the expression i and the bound i <= N, N is first met here. It does not
                // index the map, so it is declared as a parameter whatever its assumption says.
                classes.add_parameter(s);
            }
        }
    }

    ISLSymbolicPrinter printer(assumptions);
    std::vector<std::string> sorted = classes.parameters;
    // Sorting makes the prefix independent of the order in which the symbols were met. The
    // dimensions keep their order, since it is the order of the input tuple.
    std::sort(sorted.begin(), sorted.end());
    std::string text = parameter_prefix(sorted) + map_head(classes.dimensions, expressions, printer);
    std::vector<std::string> list;
    add_constraint_texts(constraints, printer, {}, list);
    for (const auto& d : classes.dimension_symbols) {
        std::string stride = stride_constraint(d, d->get_name(), assumptions, printer);
        if (!stride.empty()) {
            list.push_back(std::move(stride));
        }
    }
    return finish_map(std::move(text), list);
}

std::tuple<std::string, std::string, std::string>
expressions_to_intersection_map_str(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                    Symbol loop_variable, const Assumptions& assumptions_a,
                                    const Assumptions& assumptions_b) {
    SymbolSet symbols = atoms_of(a);
    {
        const SymbolSet of_b = atoms_of(b);
        symbols.insert(of_b.begin(), of_b.end());
    }
    const std::string& loop_name = loop_variable->get_name();
    Classification classes;
    for (const auto& s : symbols) {
        // The loop variable is tested first: it stays a dimension even if a table calls it
        // constant, and needs no entry here. For every other symbol at() throws std::out_of_range
        // when the entry is missing.
        if (s->get_name() == loop_name) {
            classes.add_dimension(s);
        } else if (!assumptions_a.at(s).constant()) {
            // A parameter has one value shared by both maps, so the symbol must be constant on
            // both sides. One that is constant in a alone becomes a dimension and may differ
            // between its _1 and _2 copies.
            classes.add_dimension(s);
        } else if (assumptions_b.at(s).constant()) {
            classes.add_parameter(s);
        } else {
            classes.add_dimension(s);
        }
    }
    SymbolSet handled_a;
    const ExpressionSet constraints_a = generate_constraints(symbols, assumptions_a, handled_a);
    // A separate set, because a symbol handled for a still has to yield its bounds from b's table.
    SymbolSet handled_b;
    const ExpressionSet constraints_b = generate_constraints(symbols, assumptions_b, handled_b);
    // Both constraint sets are classified before either text is written, so the two maps declare
    // the same dimensions and parameters.
    for (const ExpressionSet* constraints : {&constraints_a, &constraints_b}) {
        for (const auto& c : *constraints) {
            for (const auto& s : atoms(c)) {
                if (classes.known(s)) {
                    continue;
                }
                if (s->get_name() == loop_name) {
                    classes.add_dimension(s);
                } else {
                    classes.add_parameter(s);
                }
            }
        }
    }

    // A dimension i next to a parameter i_1 would give two different things the same name once the
    // suffix is added, so the clash is refused before any text is built.
    for (const auto& d : classes.dimensions) {
        for (const char* suffix : {"_1", "_2"}) {
            if (std::find(classes.parameters.begin(), classes.parameters.end(), d + suffix) !=
                classes.parameters.end()) {
                throw Traced<std::invalid_argument>("isl text: the dimension " + d + suffix +
                                                    " is also a parameter");
            }
        }
    }
    std::string text_a = suffixed_map(a, classes, constraints_a, assumptions_a, "_1");
    std::string text_b = suffixed_map(b, classes, constraints_b, assumptions_b, "_2");

    std::vector<std::string> later;
    std::vector<std::string> earlier;
    bool loop_is_dimension = false;
    for (const auto& d : classes.dimensions) {
        later.push_back(d + "_2");
        earlier.push_back(d + "_1");
        loop_is_dimension = loop_is_dimension || d == loop_name;
    }
    // The map leads from the later instance to the earlier one. For the loop i with another
    // dimension j it reads "{ [i_2, j_2] -> [i_1, j_1] : i_1 < i_2 }", and j is left unordered.
    std::string order = "{ [" + helpers::join(later, ", ") + "] -> [" + helpers::join(earlier, ", ") + "]";
    // When neither the expressions nor the bounds mention the loop variable, its suffixed names
    // are not declared, and the map relates all pairs.
    if (loop_is_dimension) {
        order += " : " + loop_name + "_1 < " + loop_name + "_2";
    }
    order += " }";
    return {std::move(text_a), std::move(text_b), std::move(order)};
}

// The pointer is taken by reference because isl_map_set_dim_name consumes the map and returns its
// replacement. After a failure the caller's pointer is null, with nothing left to free.
void canonicalize_map_dims(isl_map*& map, const std::string& in_prefix, const std::string& out_prefix) {
    for (const auto& [kind, prefix] :
         {std::pair{isl_dim_in, &in_prefix}, std::pair{isl_dim_out, &out_prefix}}) {
        if (map == nullptr) {
            return;
        }
        // isl reports an error as a negative count, for which the loop does not run. A prefix "i"
        // names the dimensions i0, i1 and so on.
        const isl_size count = isl_map_dim(map, kind);
        for (isl_size k = 0; k < count && map != nullptr; ++k) {
            map = isl_map_set_dim_name(map, kind, static_cast<unsigned>(k),
                                       (*prefix + std::to_string(k)).c_str());
        }
    }
}

// ---- Comparison ---------------------------------------------------------------------------------------

bool vectors_of_expressions_match(const std::vector<Expression>& a, const std::vector<Expression>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        // eq compares structure, not value: i*(i + 1) and i**2 + i do not match, so false does not
        // prove a difference. Two empty vectors match.
        if (!eq(a[k], b[k])) {
            return false;
        }
    }
    return true;
}

bool vectors_of_expressions_match(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                  const ExpressionMap& renaming) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        // The renaming is applied to a alone; b must already use the target names.
        if (!eq(a[k]->subs(renaming), b[k])) {
            return false;
        }
    }
    return true;
}

}  // namespace krel::symbolic
