/*
 * Computes one more than the highest value an index expression takes inside a path of loops, as an
 * expression of the values that stay fixed while the loops run. The loops' ranges and the usable
 * branch conditions become isl text through one shared IslWriter, which also remembers which
 * symbol each invented name stands for. isl then maximises the index over that set, and the result
 * is translated back only if a single affine form, clamped at 0, describes it for all parameter
 * values. A null expression means that no such answer was found, so callers must test for it.
 */
#include "krel/transformations/offload_exact_reach.h"

#include <isl/aff.h>
#include <isl/ctx.h>
#include <isl/map.h>
#include <isl/set.h>
#include <isl/val.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "krel/analysis/integer_values.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/isl_handles.h"
#include "krel/symbolic/isl_text.h"
#include "krel/symbolic/polyhedral.h"
#include "krel/symbolic/polynomials.h"
#include "symcore/add.h"
#include "symcore/functions.h"
#include "symcore/integer.h"
#include "symcore/logic.h"
#include "symcore/mul.h"

namespace krel::transformations {

namespace exact_reach {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using symbolic::isl_handles::Map;
using symbolic::isl_handles::Set;

// These deleters let unique_ptr own isl objects. isl functions that consume an argument are given
// release() or a fresh copy, and those that only inspect it are given get(); mixing the two up
// frees an object twice or leaks it.
struct PwAffFree {
    void operator()(isl_pw_aff* object) const { isl_pw_aff_free(object); }
};
struct AffFree {
    void operator()(isl_aff* object) const { isl_aff_free(object); }
};
struct ValFree {
    void operator()(isl_val* object) const { isl_val_free(object); }
};
using PwAff = std::unique_ptr<isl_pw_aff, PwAffFree>;
using Aff = std::unique_ptr<isl_aff, AffFree>;
using Val = std::unique_ptr<isl_val, ValFree>;

// Coefficients past this are left alone: the sizes they give are products the generated code computes
// in 64 bits.
constexpr long kLargestCoefficient = long{1} << 40;

// isl texts of integer expressions and conditions over names of its own (d0, d1, ... for the
// dimensions, p0, p1, ... for the values fixed while the loop runs), so that no container name reaches
// isl's parser as a keyword. Anything isl has no exact reading of gives no text.
class IslWriter {
public:
    explicit IslWriter(const sym::SymbolSet& dimensions) : dimensions_(dimensions) {}

    // Truncating divisions and remainders by positive constants only where `divisions` is set, as floord
    // and mod, which agree with them for a dividend that is never negative: `dividends` collects those.
    std::optional<std::string> expression(const sym::Expression& e, bool divisions) {
        if (const std::optional<std::int64_t> value = sym::int64_constant(e); value.has_value()) {
            if (*value > kLargestCoefficient || *value < -kLargestCoefficient) {
                return std::nullopt;
            }
            // isl reads a negative number only bare, "-12*p0", never "(-12)*p0".
            return std::to_string(*value);
        }
        if (symcore::is_a<symcore::Symbol>(*e)) {
            return name_of(symcore::rcp_static_cast<const symcore::Symbol>(e));
        }
        if (symcore::is_a<symcore::Add>(*e)) {
            return joined(e->get_args(), " + ", divisions);
        }
        if (symcore::is_a<symcore::Mul>(*e)) {
            // The number first: isl reads a factor after another only where that one is a number.
            symcore::vec_basic factors = e->get_args();
            // The sort is stable so that only numbers move to the front and the other factors keep
            // their order, which gives the same text for the same expression.
            krel::stable_sort(
                factors.begin(), factors.end(), [](const sym::Expression& a, const sym::Expression& b) {
                    return sym::int64_constant(a).has_value() && !sym::int64_constant(b).has_value();
                });
            return joined(factors, "*", divisions);
        }
        if (symcore::is_a<symcore::Max>(*e) || symcore::is_a<symcore::Min>(*e)) {
            const char* name = symcore::is_a<symcore::Max>(*e) ? "max(" : "min(";
            const symcore::vec_basic args = e->get_args();
            std::optional<std::string> text = expression(args.back(), divisions);
            // Nests the two-argument form from the last argument outwards: a, b, c become "max(a,
            // max(b, c))". One argument without a text ends the loop and makes the whole result
            // empty.
            for (std::size_t k = args.size() - 1; k-- > 0 && text.has_value();) {
                const std::optional<std::string> left = expression(args[k], divisions);
                text = left.has_value() ? std::optional<std::string>(name + *left + ", " + *text + ")")
                                        : std::nullopt;
            }
            return text;
        }
        // idiv(x, 4) becomes "floord(x, 4)" and imod(x, 4) becomes "(x mod 4)". For x = -3
        // truncation gives 0 but floord gives -1, so the text is right only once exact_reach_end
        // has shown the recorded dividend to be non-negative.
        if (divisions && symcore::is_a<symcore::FunctionSymbol>(*e)) {
            const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*e);
            const symcore::vec_basic& args = call.get_vec();
            const bool division = call.get_name() == "idiv";
            if ((!division && call.get_name() != "imod") || args.size() != 2) {
                return std::nullopt;
            }
            const std::optional<std::int64_t> divisor = sym::int64_constant(args[1]);
            const std::optional<std::string> dividend = expression(args[0], divisions);
            if (!divisor.has_value() || *divisor < 1 || *divisor > kLargestCoefficient ||
                !dividend.has_value()) {
                return std::nullopt;
            }
            // Recorded after the recursion, so the dividend of a nested division comes before the
            // one that contains it, and each is checked after those it is built from.
            dividends_.push_back(*dividend);
            const std::string d = std::to_string(*divisor);
            return division ? "floord(" + *dividend + ", " + d + ")" : "(" + *dividend + " mod " + d + ")";
        }
        return std::nullopt;
    }

    // A comparison of integers as isl reads it.
    std::optional<std::string> literal(const sym::Condition& c, bool divisions) {
        // Constant conditions become a comparison that is true or false by itself, which keeps the
        // text uniform for joining with "and" and "or".
        if (symcore::is_a<symcore::BooleanAtom>(*c)) {
            return symcore::down_cast<const symcore::BooleanAtom&>(*c).get_val() ? "0 = 0" : "1 = 0";
        }
        sym::RelOp op = sym::RelOp::EQ;
        sym::Expression difference;
        if (!sym::extract_relational(c, op, difference)) {
            return std::nullopt;
        }
        const std::optional<std::string> d = expression(difference, divisions);
        if (!d.has_value()) {
            return std::nullopt;
        }
        switch (op) {
        case sym::RelOp::EQ:
            return *d + " = 0";
        case sym::RelOp::NE:
            // Inequality is written as its two open half lines. The parentheses matter, because
            // the caller may join this text with others by "and", which binds tighter than "or".
            return "(" + *d + " < 0 or " + *d + " > 0)";
        case sym::RelOp::LT:
            return *d + " < 0";
        case sym::RelOp::LE:
            return *d + " <= 0";
        case sym::RelOp::GT:
            return *d + " > 0";
        case sym::RelOp::GE:
            return *d + " >= 0";
        }
        return std::nullopt;
    }

    const std::vector<std::string>& dividends() const { return dividends_; }
    // The symbol a parameter's name stands for.
    const std::map<std::string, sym::Symbol>& parameters() const { return parameters_; }

    // "[p0, p1] -> { [d0, d1] ", the head of every text over the names given so far.
    std::string head() const {
        // The brace stays open for the caller to append constraints and " }". Only names already
        // handed out appear, so everything that goes into the same text must have been written
        // before this call.
        std::string text;
        if (!parameter_names_.empty()) {
            text = "[" + list(parameter_names_) + "] -> ";
        }
        return text + "{ [" + list(dimension_names_) + "]";
    }
    // Opens a text without input dimensions, for a function of the parameters alone.
    std::string parameter_head() const {
        return parameter_names_.empty() ? std::string("{ ") : "[" + list(parameter_names_) + "] -> { ";
    }

private:
    static std::string list(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    }

    // The surrounding parentheses keep a sum intact when it becomes a factor: 4 * (i + 1) is
    // written "(4*(d0 + 1))" or with the sum's terms in the other order.
    std::optional<std::string> joined(const symcore::vec_basic& args, const char* separator, bool divisions) {
        std::string text = "(";
        for (std::size_t k = 0; k < args.size(); ++k) {
            const std::optional<std::string> part = expression(args[k], divisions);
            if (!part.has_value()) {
                return std::nullopt;
            }
            text += (k == 0 ? "" : separator) + *part;
        }
        return text + ")";
    }

    // The first use of a symbol fixes its name, and later uses find it in names_. The two kinds
    // are numbered separately, each by the current length of its list, and a dimension that is
    // never mentioned does not enter the tuple.
    std::string name_of(const sym::Symbol& s) {
        const auto known = names_.find(s->get_name());
        if (known != names_.end()) {
            return known->second;
        }
        std::string name;
        if (dimensions_.count(s) != 0) {
            name = "d" + std::to_string(dimension_names_.size());
            dimension_names_.push_back(name);
        } else {
            name = "p" + std::to_string(parameter_names_.size());
            parameter_names_.push_back(name);
            parameters_.emplace(name, s);
        }
        names_.emplace(s->get_name(), name);
        return name;
    }

    // Held by reference, so the set given to the constructor must outlive the writer.
    const sym::SymbolSet& dimensions_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> dimension_names_;
    std::vector<std::string> parameter_names_;
    std::map<std::string, sym::Symbol> parameters_;
    std::vector<std::string> dividends_;
};

bool reads_any(const sym::SymbolSet& atoms, const sym::SymbolSet& of) {
    for (const sym::Symbol& s : atoms) {
        if (of.count(s) != 0) {
            return true;
        }
    }
    return false;
}

// The values a loop's index takes: from its start by its constant step while its condition holds, which
// must bound the index in the direction it steps (past the bound it never holds again). Other clauses of
// the condition restrict what the loop runs for; one isl cannot read is left out (the set only grows).
bool add_range(const StructuredKREL& function, const scf::StructuredLoop& loop, IslWriter& writer,
               std::vector<std::string>& constraints) {
    // A step of zero never leaves its start, and a start that reads the loop's own index does not
    // describe a fixed first value, so neither gives a range.
    const symcore::RCP<const symcore::Integer> stride = loop.stride();
    const sym::Symbol& index = loop.indvar();
    if (stride.is_null() || stride->is_zero() || sym::atoms(loop.init()).count(index) != 0) {
        return false;
    }
    const std::optional<std::string> start = writer.expression(loop.init(), false);
    const std::optional<std::string> at = writer.expression(index, false);
    const std::optional<std::int64_t> step = sym::int64_constant(stride);
    if (!start.has_value() || !at.has_value() || !step.has_value() || *step > kLargestCoefficient ||
        *step < -kLargestCoefficient) {
        return false;
    }
    const bool upwards = *step > 0;
    constraints.push_back(*at + (upwards ? " >= " : " <= ") + *start);
    // A start of 3 and a step of 4 give "d0 >= 3" and "(d0 - 3) mod 4 = 0", that is 3, 7, 11 and
    // so on. For a downward loop the same remainder test is used with the step's magnitude; steps
    // of 1 and -1 reach every integer and need none.
    if (*step != 1 && *step != -1) {
        constraints.push_back("(" + *at + " - " + *start + ") mod " +
                              std::to_string(upwards ? *step : -*step) + " = 0");
    }
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(loop.condition());
    } catch (const sym::CNFException&) {
        return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    const sym::SymbolSet own{index};
    for (const sym::Clause& clause : clauses) {
        bool reads_index = false;
        for (const sym::Condition& literal : clause) {
            reads_index = reads_index || reads_any(sym::atoms(literal), own);
        }
        // A clause without the index can only narrow when the loop runs. It is used whole or not
        // at all: leaving out just one unreadable alternative of an "or" would make the constraint
        // too strict and might exclude values that are reached.
        if (!reads_index) {
            std::string text;
            bool readable = true;
            for (const sym::Condition& literal : clause) {
                const std::optional<std::string> part = analysis::integer_valued(function, *literal)
                                                            ? writer.literal(literal, false)
                                                            : std::nullopt;
                readable = readable && part.has_value();
                if (readable) {
                    text += (text.empty() ? "(" : " or ") + *part;
                }
            }
            if (readable) {
                constraints.push_back(text + ")");
            }
            continue;
        }
        sym::RelOp op = sym::RelOp::EQ;
        sym::Expression difference;
        // A clause that reads the index must be one integer comparison. In "i < n or flag" the
        // index has no sure limit, because the loop may go on past n while the flag holds.
        if (clause.size() != 1 || !analysis::integer_valued(function, *clause.front()) ||
            !sym::extract_relational(clause.front(), op, difference)) {
            return false;
        }
        const sym::AffineDecomposition affine = sym::affine_decomposition(difference, index);
        const std::optional<std::int64_t> coefficient =
            affine.success ? sym::int64_constant(affine.coefficient) : std::nullopt;
        if (!coefficient.has_value()) {
            return false;
        }
        // difference op 0 with difference = coefficient * index + offset: an upper bound on the index for
        // < and <= with a positive coefficient or > and >= with a negative one.
        const bool below = op == sym::RelOp::LT || op == sym::RelOp::LE;
        const bool above = op == sym::RelOp::GT || op == sym::RelOp::GE;
        const bool bounds_from_above = (below && *coefficient > 0) || (above && *coefficient < 0);
        const bool bounds_from_below = (below && *coefficient < 0) || (above && *coefficient > 0);
        // For i < n the difference is i - n with coefficient 1, a bound from above, which suits an
        // upward loop. Written as n - i > 0 the coefficient is -1 and the answer is the same.
        // Equality, inequality and a coefficient of 0 bound neither side and are refused in both
        // directions.
        if (upwards ? !bounds_from_above : !bounds_from_below) {
            return false;
        }
        const std::optional<std::string> text = writer.literal(clause.front(), false);
        if (!text.has_value()) {
            return false;
        }
        constraints.push_back(*text);
    }
    return true;
}

// The clauses of a branch condition that bound loop indices by fixed integers, as the copy sizes follow
// them; false where such a clause has no isl text.
bool add_guard(const StructuredKREL& function, const sym::Condition& guard, const sym::SymbolSet& indices,
               const sym::SymbolSet& varying, IslWriter& writer, std::vector<std::string>& constraints) {
    // Leaving out a condition that mentions no loop index only enlarges the set, so the computed
    // end can grow but not fall short.
    if (!reads_any(sym::atoms(guard), indices)) {
        return true;
    }
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(guard);
    } catch (const sym::CNFException&) {
        return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    for (const sym::Clause& clause : clauses) {
        bool free = false;
        for (const sym::Condition& literal : clause) {
            const sym::SymbolSet atoms = sym::atoms(literal);
            bool reads_written_value = false;
            for (const sym::Symbol& s : atoms) {
                reads_written_value = reads_written_value || (indices.count(s) == 0 && varying.count(s) != 0);
            }
            // One such alternative frees the whole clause: its truth cannot be followed from the
            // indices, so the clause may hold for any of their values. Values the loop writes are
            // excluded for that reason even though they are dimensions of the set.
            if (!reads_any(atoms, indices) || reads_written_value ||
                !analysis::integer_valued(function, *literal)) {
                free = true;
                break;
            }
        }
        if (free) {
            continue;
        }
        std::string text;
        for (const sym::Condition& literal : clause) {
            // Divisions are allowed here, unlike in add_range, so a guard may add dividends that
            // still have to be shown non-negative.
            const std::optional<std::string> part = writer.literal(literal, true);
            if (!part.has_value()) {
                return false;
            }
            text += (text.empty() ? "(" : " or ") + *part;
        }
        constraints.push_back(text + ")");
    }
    return true;
}

// An empty list gives an empty text, so the separator " : " appears only where a constraint
// follows it.
std::string conjunction(const std::vector<std::string>& constraints) {
    std::string text;
    for (const std::string& constraint : constraints) {
        text += (text.empty() ? " : " : " and ") + constraint;
    }
    return text;
}

// Takes ownership of the value. The range test comes before the conversion to long, so a large isl
// number is turned down and not truncated; fractions, infinities and NaN fail the integer test.
std::optional<long> small_integer(Val value) {
    if (value == nullptr || isl_val_is_int(value.get()) != isl_bool_true ||
        isl_val_cmp_si(value.get(), kLargestCoefficient) > 0 ||
        isl_val_cmp_si(value.get(), -kLargestCoefficient) < 0) {
        return std::nullopt;
    }
    return isl_val_get_num_si(value.get());
}

// An affine expression of the parameters with integer coefficients, as an expression of their symbols.
sym::Expression from_aff(isl_aff* aff, const IslWriter& writer) {
    // Accepts only plain integer combinations of parameters. Integer divisions inside the form,
    // input dimensions and a denominator other than 1 are refused, so a result such as floor(p0 /
    // 4) or p0 / 2 has no translation. The form itself is only borrowed.
    if (isl_aff_dim(aff, isl_dim_div) != 0 || isl_aff_dim(aff, isl_dim_in) != 0) {
        return sym::Expression();
    }
    const Val denominator(isl_aff_get_denominator_val(aff));
    if (denominator == nullptr || isl_val_is_one(denominator.get()) != isl_bool_true) {
        return sym::Expression();
    }
    const std::optional<long> constant = small_integer(Val(isl_aff_get_constant_val(aff)));
    if (!constant.has_value()) {
        return sym::Expression();
    }
    sym::Expression result = sym::integer(*constant);
    const isl_size parameters = isl_aff_dim(aff, isl_dim_param);
    if (parameters < 0) {
        return sym::Expression();
    }
    // Parameters are matched by name and not by position, and one that the writer did not name
    // makes the result null. A constant of 3 with a coefficient of 4 on p0 becomes 3 + 4 * s, s
    // being the symbol behind p0.
    for (isl_size k = 0; k < parameters; ++k) {
        const std::optional<long> coefficient =
            small_integer(Val(isl_aff_get_coefficient_val(aff, isl_dim_param, static_cast<int>(k))));
        const char* name = isl_aff_get_dim_name(aff, isl_dim_param, static_cast<unsigned>(k));
        const auto symbol = name == nullptr ? writer.parameters().end() : writer.parameters().find(name);
        if (!coefficient.has_value() || symbol == writer.parameters().end()) {
            return sym::Expression();
        }
        if (*coefficient != 0) {
            result = sym::add(result, sym::mul(sym::integer(*coefficient), symbol->second));
        }
    }
    return result;
}

struct Pieces {
    std::vector<Aff> affs;
};

// isl hands over ownership of both arguments. The domain is dropped, because the caller later
// compares a candidate with the whole function and does not need to know where the piece applied;
// the form is kept by Pieces.
isl_stat collect_piece(isl_set* domain, isl_aff* aff, void* user) {
    isl_set_free(domain);
    static_cast<Pieces*>(user)->affs.emplace_back(aff);
    return isl_stat_ok;
}

// A text that isl cannot parse and a failed test both count as "not empty". The caller then gives
// up, which is the cautious outcome for the dividend check.
bool is_empty(isl_ctx* ctx, const std::string& text) {
    const Set set(isl_set_read_from_str(ctx, text.c_str()));
    return set != nullptr && isl_set_is_empty(set.get()) == isl_bool_true;
}

}  // namespace exact_reach

// Example for one loop starting at 0, stepping by 4 while i < 10, with the index 2 * i: i takes 0,
// 4 and 8, the index reaches 16, and the result is max(0, 17).
symbolic::Expression exact_reach_end(const StructuredKREL& function,
                                     const std::vector<structured_control_flow::StructuredLoop*>& path,
                                     const std::vector<symbolic::Condition>& guards,
                                     const symbolic::SymbolSet& varying, const symbolic::Expression& index) {
    namespace er = exact_reach;
    namespace sym = symbolic;
    if (path.empty() || index.is_null()) {
        return sym::Expression();
    }
    sym::SymbolSet indices;
    for (const structured_control_flow::StructuredLoop* loop : path) {
        indices.insert(loop->indvar());
    }
    // Every value the loop writes is a dimension: the maximum is taken over all it may hold.
    sym::SymbolSet dimensions = varying;
    // The loop indices are added explicitly, so they are maximised over even if varying does not
    // list them.
    dimensions.insert(indices.begin(), indices.end());
    er::IslWriter writer(dimensions);
    std::vector<std::string> ranges;
    for (const structured_control_flow::StructuredLoop* loop : path) {
        if (!er::add_range(function, *loop, writer, ranges)) {
            return sym::Expression();
        }
    }
    std::vector<std::string> conditions;
    for (const sym::Condition& guard : guards) {
        if (!er::add_guard(function, guard, indices, varying, writer, conditions)) {
            return sym::Expression();
        }
    }
    // Written before any call of head(), because the index may mention symbols that no range or
    // guard has named yet.
    const std::optional<std::string> reached = writer.expression(index, true);
    if (!reached.has_value()) {
        return sym::Expression();
    }
    // Declared ahead of every isl object in this function, so those are destroyed first; isl
    // objects must not outlive their context.
    const symbolic::polyhedral::IslCtx context;
    if (context.ctx == nullptr) {
        return sym::Expression();
    }
    // A division is read as floord only where its dividend is never negative, over the loops' ranges
    // alone (which hold wherever the branches do).
    for (const std::string& dividend : writer.dividends()) {
        // Asks isl whether the ranges admit a negative dividend. The texts of ranges, guards and
        // index share one numbering, so the full head serves even though only the ranges are
        // constrained.
        if (!er::is_empty(context.ctx, writer.head() + er::conjunction(ranges) +
                                           (ranges.empty() ? " : " : " and ") + dividend + " < 0 }")) {
            return sym::Expression();
        }
    }
    std::vector<std::string> all = ranges;
    all.insert(all.end(), conditions.begin(), conditions.end());
    // The relation maps each point of the iteration space to the index plus 1. Its range is
    // therefore the set of candidate ends, and the maximum of that set is the end itself, as a
    // piecewise function of the parameters.
    const std::string text = writer.head() + " -> [" + *reached + " + 1]" + er::conjunction(all) + " }";
    er::PwAff highest;
    {
        er::Map map(isl_map_read_from_str(context.ctx, text.c_str()));
        if (map == nullptr) {
            return sym::Expression();
        }
        er::Set reach(isl_map_range(map.release()));
        if (reach == nullptr) {
            return sym::Expression();
        }
        highest.reset(isl_set_dim_max(reach.release(), 0));
    }
    const std::string zero_text = writer.parameter_head() + "[(0)] }";
    // Defined for all parameter values, whereas the maximum has no value where the set is empty.
    // Their combination below is thus defined everywhere and never negative.
    er::PwAff zero(isl_pw_aff_read_from_str(context.ctx, zero_text.c_str()));
    if (highest == nullptr || zero == nullptr) {
        return sym::Expression();
    }
    // 0 where the access never runs.
    er::PwAff end(isl_pw_aff_union_max(highest.release(), isl_pw_aff_copy(zero.get())));
    er::Pieces pieces;
    if (end == nullptr || isl_pw_aff_foreach_piece(end.get(), er::collect_piece, &pieces) != isl_stat_ok) {
        return sym::Expression();
    }
    // Looks for one piece that explains the whole function. For i from 0 while i < n and the index
    // i, the pieces are n where n >= 1 and 0 elsewhere; max(n, 0) equals the function, so max(0,
    // n) is returned. With i < n and i < m the pieces are n and m, neither fits alone, and the
    // result is null.
    for (const er::Aff& aff : pieces.affs) {
        const sym::Expression candidate = er::from_aff(aff.get(), writer);
        // A piece without a translation is skipped and not fatal, since another piece may still
        // describe the function.
        if (candidate.is_null()) {
            continue;
        }
        // Both operands are copied because isl consumes them, while aff stays owned by pieces and
        // zero is needed again for the next candidate.
        const er::PwAff clamped(
            isl_pw_aff_max(isl_pw_aff_from_aff(isl_aff_copy(aff.get())), isl_pw_aff_copy(zero.get())));
        if (clamped != nullptr && isl_pw_aff_is_equal(clamped.get(), end.get()) == isl_bool_true) {
            return sym::max(sym::zero(), candidate);
        }
    }
    return sym::Expression();
}

}  // namespace krel::transformations
