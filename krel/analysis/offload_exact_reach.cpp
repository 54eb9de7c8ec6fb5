#include "krel/analysis/offload_exact_reach.h"

#include <isl/aff.h>
#include <isl/constraint.h>
#include <isl/ctx.h>
#include <isl/map.h>
#include <isl/set.h>
#include <isl/val.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "krel/analysis/integer_values.h"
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
#include "symcore/pow.h"
#include "symcore/real_double.h"

namespace krel::analysis {

namespace exact_reach {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using symbolic::isl_handles::Aff;
using symbolic::isl_handles::BasicSet;
using symbolic::isl_handles::Constraint;
using symbolic::isl_handles::Map;
using symbolic::isl_handles::MultiAff;
using symbolic::isl_handles::PwAff;
using symbolic::isl_handles::PwMultiAff;
using symbolic::isl_handles::Set;
using symbolic::isl_handles::Val;

// Coefficients past this are left alone: the sizes they give are products the generated code computes
// in 64 bits.
constexpr long kLargestCoefficient = long{1} << 40;

// A summand isl reads as it stands: a number, a symbol, or a number times a symbol.
bool plain(const sym::Expression& term) {
    if (sym::int64_constant(term).has_value() || symcore::is_a<symcore::Symbol>(*term)) {
        return true;
    }
    if (!symcore::is_a<symcore::Mul>(*term)) {
        return false;
    }
    std::size_t symbols = 0;
    for (const sym::Expression& factor : term->get_args()) {
        if (symcore::is_a<symcore::Symbol>(*factor)) {
            ++symbols;
        } else if (!sym::int64_constant(factor).has_value()) {
            return false;
        }
    }
    return symbols <= 1;
}

// isl texts of integer expressions and conditions over names of its own (d0, d1, ... for the
// dimensions, p0, p1, ... for the values fixed while the loop runs), so that no container name reaches
// isl's parser as a keyword. Anything isl has no exact reading of gives no text.
class IslWriter {
public:
    explicit IslWriter(const sym::SymbolSet& dimensions) : dimensions_(dimensions) {}

    // Truncating divisions and remainders by positive constants only where `divisions` is set, as floord
    // and mod, which agree with them for a dividend that is never negative: `dividends` collects those.
    std::optional<std::string> expression(const sym::Expression& e, bool divisions) {
        const std::optional<sym::Expression> named = renamed(e, divisions);
        if (!named.has_value()) {
            return std::nullopt;
        }
        // A sum or a product in parentheses, so that the text stands as one term wherever it is put
        // (after a minus, before a mod).
        const std::string text = printer_.apply(*named);
        const bool compound = symcore::is_a<symcore::Add>(**named) || symcore::is_a<symcore::Mul>(**named);
        return compound ? "(" + text + ")" : text;
    }

    // A comparison of integers as isl reads it.
    std::optional<std::string> literal(const sym::Condition& c, bool divisions) {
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
    // The value a parameter's name stands for.
    const std::map<std::string, sym::Expression>& parameters() const { return parameters_; }

    // "[p0, p1] -> { [d0, d1] ", the head of every text over the names given so far.
    std::string head() const {
        std::string text;
        if (!parameter_names_.empty()) {
            text = "[" + list(parameter_names_) + "] -> ";
        }
        return text + "{ [" + list(dimension_names_) + "]";
    }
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

    // The expression over the writer's names, for the one isl printer; none where isl has no exact reading.
    std::optional<sym::Expression> renamed(const sym::Expression& e, bool divisions) {
        if (const std::optional<std::int64_t> value = sym::int64_constant(e); value.has_value()) {
            if (*value > kLargestCoefficient || *value < -kLargestCoefficient) {
                return std::nullopt;
            }
            return e;
        }
        if (symcore::is_a<symcore::Symbol>(*e)) {
            return sym::symbol(name_of(symcore::rcp_static_cast<const symcore::Symbol>(e)));
        }
        const bool product = symcore::is_a<symcore::Mul>(*e);
        // A product of values fixed while the loop runs (i*n inside a loop over j) is one such value: isl
        // reads no product of two names.
        if ((product || symcore::is_a<symcore::Pow>(*e)) && !reads_dimension(e) && !plain(e)) {
            return fixed_product(e);
        }
        const bool sum = symcore::is_a<symcore::Add>(*e);
        const bool maximum = symcore::is_a<symcore::Max>(*e);
        if (sum || product || maximum || symcore::is_a<symcore::Min>(*e)) {
            std::vector<sym::Expression> parts;
            for (const sym::Expression& arg : e->get_args()) {
                std::optional<sym::Expression> part = renamed(arg, divisions);
                if (!part.has_value()) {
                    return std::nullopt;
                }
                parts.push_back(std::move(*part));
            }
            sym::Expression combined = parts.front();
            for (std::size_t k = 1; k < parts.size(); ++k) {
                combined = sum       ? sym::add(combined, parts[k])
                           : product ? sym::mul(combined, parts[k])
                           : maximum ? sym::max(combined, parts[k])
                                     : sym::min(combined, parts[k]);
            }
            return combined;
        }
        if (divisions && symcore::is_a<symcore::FunctionSymbol>(*e)) {
            return renamed_division(symcore::down_cast<const symcore::FunctionSymbol&>(*e));
        }
        return std::nullopt;
    }

    std::optional<sym::Expression> renamed_division(const symcore::FunctionSymbol& call) {
        const symcore::vec_basic& args = call.get_vec();
        if ((call.get_name() != "idiv" && call.get_name() != "imod") || args.size() != 2) {
            return std::nullopt;
        }
        const std::optional<std::int64_t> divisor = sym::int64_constant(args[1]);
        const std::optional<sym::Expression> dividend = renamed(args[0], true);
        if (!divisor.has_value() || *divisor < 1 || *divisor > kLargestCoefficient || !dividend.has_value()) {
            return std::nullopt;
        }
        dividends_.push_back(printer_.apply(*dividend));
        // Unfolded, so that the printer writes isl's floord or mod over the recorded dividend.
        return symcore::function_symbol(call.get_name(), {*dividend, args[1]});
    }

    bool reads_dimension(const sym::Expression& e) const {
        for (const sym::Symbol& s : sym::atoms(e)) {
            if (dimensions_.count(s) != 0) {
                return true;
            }
        }
        return false;
    }

    // A fixed product keeps its number outside the parameter: a collapsed map runs to 72*max(0, n), and
    // only a bound isl sees as a multiple of 72 tells it that the merged index's digits reach their last
    // values together, where an opaque bound leaves the highest element a piece for every remainder.
    std::optional<sym::Expression> fixed_product(const sym::Expression& e) {
        if (!symcore::is_a<symcore::Mul>(*e)) {
            return sym::symbol(fixed_value(e));
        }
        std::int64_t coefficient = 1;
        sym::Expression rest = sym::one();
        for (const sym::Expression& factor : e->get_args()) {
            const std::optional<std::int64_t> number = sym::int64_constant(factor);
            std::int64_t scaled = 0;
            if (number.has_value() && !__builtin_mul_overflow(coefficient, *number, &scaled) &&
                scaled >= -kLargestCoefficient && scaled <= kLargestCoefficient) {
                coefficient = scaled;
            } else {
                rest = sym::mul(rest, factor);
            }
        }
        const sym::Expression named = sym::symbol(fixed_value(rest));
        return coefficient == 1 ? named : sym::mul(sym::integer(coefficient), named);
    }

    // A parameter of its own for a value fixed while the loop runs, one per distinct value.
    std::string fixed_value(const sym::Expression& e) {
        const std::string key = "(" + e->__str__() + ")";
        const auto known = names_.find(key);
        if (known != names_.end()) {
            return known->second;
        }
        const std::string name = "p" + std::to_string(parameter_names_.size());
        parameter_names_.push_back(name);
        parameters_.emplace(name, e);
        names_.emplace(key, name);
        return name;
    }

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

    const sym::SymbolSet& dimensions_;
    sym::ISLSymbolicPrinter printer_ = sym::ISLSymbolicPrinter::for_bounded_dividends();
    std::map<std::string, std::string> names_;
    std::vector<std::string> dimension_names_;
    std::vector<std::string> parameter_names_;
    std::map<std::string, sym::Expression> parameters_;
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
// the condition restrict what the loop runs for; one isl cannot read is left out (the set only grows), and
// so is one that reads a value in `moving` (what the loop writes, but its own index and those of the loops
// around it): the condition saw that value before the body changed it, the access after.
bool add_range(const StructuredKREL& function, const scf::StructuredLoop& loop, const sym::SymbolSet& moving,
               IslWriter& writer, std::vector<std::string>& constraints) {
    const symcore::RCP<const symcore::Integer> stride = loop.stride();
    const sym::Symbol& index = loop.indvar();
    if (stride.is_null() || stride->is_zero() || sym::atoms(loop.init()).count(index) != 0 ||
        reads_any(sym::atoms(loop.init()), moving)) {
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
    bool bounded = false;
    for (const sym::Clause& clause : clauses) {
        bool reads_index = false;
        bool reads_moving = false;
        for (const sym::Condition& literal : clause) {
            const sym::SymbolSet atoms = sym::atoms(literal);
            reads_index = reads_index || reads_any(atoms, own);
            reads_moving = reads_moving || reads_any(atoms, moving);
        }
        if (reads_moving) {
            continue;
        }
        if (!reads_index) {
            std::string text;
            bool readable = true;
            for (const sym::Condition& literal : clause) {
                const std::optional<std::string> part =
                    integer_valued(function, *literal) ? writer.literal(literal, false) : std::nullopt;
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
        if (clause.size() != 1 || !integer_valued(function, *clause.front()) ||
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
        if (upwards ? !bounds_from_above : !bounds_from_below) {
            return false;
        }
        const std::optional<std::string> text = writer.literal(clause.front(), false);
        if (!text.has_value()) {
            return false;
        }
        constraints.push_back(*text);
        bounded = true;
    }
    return bounded;
}

// The clauses of a branch condition that bound loop indices by fixed integers, as the copy sizes follow
// them; false where such a clause has no isl text.
bool add_guard(const StructuredKREL& function, const sym::Condition& guard, const sym::SymbolSet& indices,
               const sym::SymbolSet& varying, IslWriter& writer, std::vector<std::string>& constraints) {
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
            if (!reads_any(atoms, indices) || reads_written_value) {
                free = true;
                break;
            }
        }
        if (free) {
            continue;
        }
        std::string text;
        for (const sym::Condition& literal : clause) {
            const std::optional<sym::Condition> integral = integer_comparison(function, literal);
            const std::optional<std::string> part =
                integral.has_value() ? writer.literal(*integral, true) : std::nullopt;
            if (!part.has_value()) {
                return false;
            }
            text += (text.empty() ? "(" : " or ") + *part;
        }
        constraints.push_back(text + ")");
    }
    return true;
}

std::string conjunction(const std::vector<std::string>& constraints) {
    std::string text;
    for (const std::string& constraint : constraints) {
        text += (text.empty() ? " : " : " and ") + constraint;
    }
    return text;
}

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

// One piece of a piecewise result: where it holds and the value of each output there.
struct Piece {
    Set domain;
    std::vector<Aff> values;
};

isl_stat collect_piece(isl_set* domain, isl_aff* aff, void* user) {
    Piece piece{Set(domain), {}};
    piece.values.emplace_back(aff);
    static_cast<std::vector<Piece>*>(user)->push_back(std::move(piece));
    return isl_stat_ok;
}

isl_stat collect_multi_piece(isl_set* domain, isl_multi_aff* values, void* user) {
    Piece piece{Set(domain), {}};
    const MultiAff owned(values);
    const isl_size size = isl_multi_aff_size(owned.get());
    for (isl_size k = 0; k < size; ++k) {
        piece.values.emplace_back(isl_multi_aff_get_at(owned.get(), static_cast<int>(k)));
    }
    static_cast<std::vector<Piece>*>(user)->push_back(std::move(piece));
    return size < 0 ? isl_stat_error : isl_stat_ok;
}

isl_stat collect_basic_set(isl_basic_set* set, void* user) {
    static_cast<std::vector<BasicSet>*>(user)->emplace_back(set);
    return isl_stat_ok;
}

isl_stat collect_constraint(isl_constraint* constraint, void* user) {
    static_cast<std::vector<Constraint>*>(user)->emplace_back(constraint);
    return isl_stat_ok;
}

// min(1, max(0, a + 1)): 1 where the integer a >= 0, else 0.
sym::Expression holds(const sym::Expression& a) {
    return sym::min(sym::one(), sym::max(sym::zero(), sym::add(a, sym::one())));
}

// 1 where the values fixed while the loop runs lie in the set of them, 0 elsewhere: the largest over its
// convex parts of the product of one factor per constraint. Null where a part has a constraint of no
// affine reading (an existential division).
sym::Expression indicator(isl_set* set, const IslWriter& writer) {
    if (isl_set_plain_is_universe(set) == isl_bool_true) {
        return sym::one();
    }
    std::vector<BasicSet> parts;
    if (isl_set_foreach_basic_set(set, collect_basic_set, &parts) != isl_stat_ok) {
        return sym::Expression();
    }
    sym::Expression result = sym::zero();
    for (const BasicSet& part : parts) {
        std::vector<Constraint> constraints;
        if (isl_basic_set_dim(part.get(), isl_dim_div) != 0 ||
            isl_basic_set_foreach_constraint(part.get(), collect_constraint, &constraints) != isl_stat_ok) {
            return sym::Expression();
        }
        sym::Expression product = sym::one();
        for (const Constraint& constraint : constraints) {
            const Aff aff(isl_constraint_get_aff(constraint.get()));
            const sym::Expression a = aff == nullptr ? sym::Expression() : from_aff(aff.get(), writer);
            if (a.is_null()) {
                return sym::Expression();
            }
            product = sym::mul(product, holds(a));
            if (isl_constraint_is_equality(constraint.get()) == isl_bool_true) {
                product = sym::mul(product, holds(sym::mul(sym::integer(-1), a)));
            }
        }
        result = sym::max(result, product);
    }
    return result;
}

// max(0, the largest over the pieces of the piece's factor times `value` of its outputs); null where a
// piece has no reading. No piece: 0, the access never runs.
sym::Expression
over_pieces(const std::vector<Piece>& pieces, const IslWriter& writer,
            const std::function<sym::Expression(const std::vector<sym::Expression>&)>& value) {
    sym::Expression result = sym::zero();
    for (const Piece& piece : pieces) {
        std::vector<sym::Expression> outputs;
        for (const Aff& aff : piece.values) {
            outputs.push_back(aff == nullptr ? sym::Expression() : from_aff(aff.get(), writer));
            if (outputs.back().is_null()) {
                return sym::Expression();
            }
        }
        const sym::Expression reached = value(outputs);
        if (sym::eq(reached, sym::zero())) {
            continue;
        }
        const sym::Expression factor = indicator(piece.domain.get(), writer);
        if (factor.is_null()) {
            return sym::Expression();
        }
        result = sym::max(result, sym::eq(factor, sym::one()) ? reached : sym::mul(factor, reached));
    }
    return result;
}

bool is_empty(isl_ctx* ctx, const std::string& text) {
    const Set set(isl_set_read_from_str(ctx, text.c_str()));
    return set != nullptr && isl_set_is_empty(set.get()) == isl_bool_true;
}

// The iterations where an access runs, as isl constraints over the writer's names.
struct Iterations {
    // The loops' ranges alone, and those with the branches' conditions.
    std::vector<std::string> ranges;
    std::vector<std::string> all;
};

std::optional<Iterations> iterations(const StructuredKREL& function,
                                     const std::vector<scf::StructuredLoop*>& path,
                                     const std::vector<sym::Condition>& guards, const sym::SymbolSet& varying,
                                     const sym::SymbolSet& indices, IslWriter& writer) {
    Iterations result;
    // What a loop's condition may read: its own index, those of the loops around it, and what the loop
    // never writes.
    sym::SymbolSet moving = varying;
    for (const scf::StructuredLoop* loop : path) {
        moving.erase(loop->indvar());
        if (!add_range(function, *loop, moving, writer, result.ranges)) {
            return std::nullopt;
        }
    }
    result.all = result.ranges;
    for (const sym::Condition& guard : guards) {
        if (!add_guard(function, guard, indices, varying, writer, result.all)) {
            return std::nullopt;
        }
    }
    return result;
}

// A division is read as floord only where its dividend is never negative, over the loops' ranges alone
// (which hold wherever the branches do).
bool dividends_never_negative(isl_ctx* ctx, const IslWriter& writer, const Iterations& domain) {
    for (const std::string& dividend : writer.dividends()) {
        if (!is_empty(ctx, writer.head() + conjunction(domain.ranges) +
                               (domain.ranges.empty() ? " : " : " and ") + dividend + " < 0 }")) {
            return false;
        }
    }
    return true;
}

// The symbol of every loop index of the path and every value the loop writes: the dimensions.
sym::SymbolSet path_indices(const std::vector<scf::StructuredLoop*>& path) {
    sym::SymbolSet indices;
    for (const scf::StructuredLoop* loop : path) {
        indices.insert(loop->indvar());
    }
    return indices;
}

// The largest of the one affine expressions that equals `end` everywhere once clamped at 0, or its
// pieces' (see over_pieces).
sym::Expression from_end(isl_pw_aff* end, isl_pw_aff* zero, const IslWriter& writer) {
    std::vector<Piece> pieces;
    if (isl_pw_aff_foreach_piece(end, collect_piece, &pieces) != isl_stat_ok) {
        return sym::Expression();
    }
    for (const Piece& piece : pieces) {
        const sym::Expression candidate = from_aff(piece.values.front().get(), writer);
        if (candidate.is_null()) {
            continue;
        }
        const PwAff clamped(isl_pw_aff_max(isl_pw_aff_from_aff(isl_aff_copy(piece.values.front().get())),
                                           isl_pw_aff_copy(zero)));
        if (clamped != nullptr && isl_pw_aff_is_equal(clamped.get(), end) == isl_bool_true) {
            return sym::max(sym::zero(), candidate);
        }
    }
    return over_pieces(pieces, writer, [](const std::vector<sym::Expression>& v) { return v.front(); });
}

// term / p where p is one of its factors; null where it is not.
sym::Expression without_factor(const sym::Expression& term, const sym::Symbol& p) {
    if (sym::eq(term, p)) {
        return sym::one();
    }
    if (!symcore::is_a<symcore::Mul>(*term)) {
        return sym::Expression();
    }
    const symcore::vec_basic factors = term->get_args();
    for (std::size_t k = 0; k < factors.size(); ++k) {
        sym::Expression reduced;
        if (sym::eq(factors[k], p)) {
            reduced = sym::one();
        } else if (symcore::is_a<symcore::Pow>(*factors[k]) && sym::eq(factors[k]->get_args()[0], p)) {
            const std::optional<std::int64_t> exponent = sym::int64_constant(factors[k]->get_args()[1]);
            if (!exponent.has_value() || *exponent < 2) {
                continue;
            }
            reduced = sym::pow(p, sym::integer(*exponent - 1));
        } else {
            continue;
        }
        sym::Expression product = reduced;
        for (std::size_t other = 0; other < factors.size(); ++other) {
            if (other != k) {
                product = sym::mul(product, factors[other]);
            }
        }
        return product;
    }
    return sym::Expression();
}

// Splits a linear index whose terms multiply loop indices by values fixed while the loop runs into
// row-major rows, outermost first: index = q*s + r with every term of r one isl reads, q split the same
// way (i*n*n + j*n + l into [i, j, l] of extents n). `shape` gets each row's extent (0 for the outermost).
// False where no fixed symbol divides every term that needs it.
bool split_rows(const sym::Expression& index, const sym::SymbolSet& dimensions, std::size_t depth,
                std::vector<sym::Expression>& subset, std::vector<sym::Expression>& shape) {
    const sym::Expression expanded = sym::expand(index);
    const symcore::vec_basic terms =
        symcore::is_a<symcore::Add>(*expanded) ? expanded->get_args() : symcore::vec_basic{expanded};
    std::vector<sym::Expression> tangled;
    std::set<std::string> candidates;
    std::map<std::string, sym::Symbol> by_name;
    // A term that reads no dimension is one value fixed while the loop runs, which isl reads.
    const auto readable = [&](const sym::Expression& term) {
        return plain(term) || !reads_any(sym::atoms(term), dimensions);
    };
    for (const sym::Expression& term : terms) {
        if (readable(term)) {
            continue;
        }
        tangled.push_back(term);
        for (const sym::Symbol& s : sym::atoms(term)) {
            if (dimensions.count(s) == 0) {
                candidates.insert(s->get_name());
                by_name.emplace(s->get_name(), s);
            }
        }
    }
    if (tangled.empty()) {
        subset.assign(1, index);
        shape.assign(1, sym::zero());
        return true;
    }
    if (depth == 0) {
        return false;
    }
    for (const std::string& name : candidates) {
        const sym::Symbol& p = by_name.at(name);
        sym::Expression quotient = sym::zero();
        sym::Expression rest = sym::zero();
        bool divides = true;
        for (const sym::Expression& term : terms) {
            const sym::Expression part = without_factor(term, p);
            if (!part.is_null()) {
                quotient = sym::add(quotient, part);
            } else if (readable(term)) {
                rest = sym::add(rest, term);
            } else {
                divides = false;
                break;
            }
        }
        std::vector<sym::Expression> rows;
        std::vector<sym::Expression> extents;
        if (divides && split_rows(quotient, dimensions, depth - 1, rows, extents)) {
            rows.push_back(rest);
            extents.push_back(p);
            subset = std::move(rows);
            shape = std::move(extents);
            return true;
        }
    }
    return false;
}

}  // namespace exact_reach

symbolic::Expression exact_reach_end(const StructuredKREL& function,
                                     const std::vector<structured_control_flow::StructuredLoop*>& path,
                                     const std::vector<symbolic::Condition>& guards,
                                     const symbolic::SymbolSet& varying, const symbolic::Expression& index) {
    namespace er = exact_reach;
    namespace sym = symbolic;
    if (path.empty() || index.is_null()) {
        return sym::Expression();
    }
    const sym::SymbolSet indices = er::path_indices(path);
    // Every value the loop writes is a dimension: the maximum is taken over all it may hold.
    sym::SymbolSet dimensions = varying;
    dimensions.insert(indices.begin(), indices.end());
    er::IslWriter writer(dimensions);
    const std::optional<er::Iterations> domain =
        er::iterations(function, path, guards, varying, indices, writer);
    const std::optional<std::string> reached =
        domain.has_value() ? writer.expression(index, true) : std::nullopt;
    if (!reached.has_value()) {
        return sym::Expression();
    }
    const symbolic::polyhedral::IslCtx context;
    if (context.ctx == nullptr || !er::dividends_never_negative(context.ctx, writer, *domain)) {
        return sym::Expression();
    }
    const std::string text =
        writer.head() + " -> [" + *reached + " + 1]" + er::conjunction(domain->all) + " }";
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
    er::PwAff zero(isl_pw_aff_read_from_str(context.ctx, zero_text.c_str()));
    if (highest == nullptr || zero == nullptr || isl_pw_aff_involves_nan(highest.get()) != isl_bool_false) {
        return sym::Expression();
    }
    // 0 where the access never runs.
    er::PwAff end(isl_pw_aff_union_max(highest.release(), isl_pw_aff_copy(zero.get())));
    return end == nullptr ? sym::Expression() : er::from_end(end.get(), zero.get(), writer);
}

symbolic::Expression exact_rows_end(
    const StructuredKREL& function, const std::vector<structured_control_flow::StructuredLoop*>& path,
    const std::vector<symbolic::Condition>& guards, const symbolic::SymbolSet& varying,
    const std::vector<symbolic::Expression>& subset, const std::vector<symbolic::Expression>& shape,
    const std::vector<symbolic::Expression>& strides, const symbolic::Expression& offset) {
    namespace er = exact_reach;
    namespace sym = symbolic;
    const std::size_t rank = subset.size();
    if (path.empty() || rank == 0 || shape.size() != rank || strides.size() != rank || offset.is_null()) {
        return sym::Expression();
    }
    // Row-major: each stride is the next one times the next extent, the innermost a positive number.
    const std::optional<std::int64_t> innermost = sym::int64_constant(strides.back());
    if (!innermost.has_value() || *innermost < 1) {
        return sym::Expression();
    }
    for (std::size_t d = 0; d + 1 < rank; ++d) {
        if (strides[d].is_null() || shape[d + 1].is_null() ||
            !sym::eq(sym::expand(strides[d]), sym::expand(sym::mul(strides[d + 1], shape[d + 1])))) {
            return sym::Expression();
        }
    }
    const sym::SymbolSet indices = er::path_indices(path);
    sym::SymbolSet dimensions = varying;
    dimensions.insert(indices.begin(), indices.end());
    for (const sym::Expression& fixed : {offset, strides.front()}) {
        if (er::reads_any(sym::atoms(fixed), dimensions)) {
            return sym::Expression();
        }
    }
    er::IslWriter writer(dimensions);
    const std::optional<er::Iterations> domain =
        er::iterations(function, path, guards, varying, indices, writer);
    if (!domain.has_value()) {
        return sym::Expression();
    }
    std::vector<std::string> at;
    std::vector<std::string> rows;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::optional<std::string> index = writer.expression(subset[d], true);
        const std::optional<std::string> extent =
            d == 0 ? std::optional<std::string>("0") : writer.expression(shape[d], false);
        if (!index.has_value() || !extent.has_value() ||
            (d > 0 && er::reads_any(sym::atoms(shape[d]), dimensions))) {
            return sym::Expression();
        }
        at.push_back(*index);
        rows.push_back(*extent);
    }
    const symbolic::polyhedral::IslCtx context;
    if (context.ctx == nullptr || !er::dividends_never_negative(context.ctx, writer, *domain)) {
        return sym::Expression();
    }
    // Every inner index inside its row wherever the access runs.
    for (std::size_t d = 1; d < rank; ++d) {
        std::vector<std::string> outside = domain->all;
        outside.push_back("(" + at[d] + " < 0 or " + at[d] + " >= " + rows[d] + ")");
        if (!er::is_empty(context.ctx, writer.head() + er::conjunction(outside) + " }")) {
            return sym::Expression();
        }
    }
    std::string tuple;
    for (const std::string& index : at) {
        tuple += (tuple.empty() ? "" : ", ") + index;
    }
    const std::string text = writer.head() + " -> [" + tuple + "]" + er::conjunction(domain->all) + " }";
    std::vector<er::Piece> pieces;
    {
        er::Map map(isl_map_read_from_str(context.ctx, text.c_str()));
        er::Set reach(map == nullptr ? nullptr : isl_map_range(map.release()));
        if (reach == nullptr) {
            return sym::Expression();
        }
        // The outermost index bounded above (the inner ones are, by their rows): the highest tuple exists.
        const er::PwAff outermost(isl_set_dim_max(isl_set_copy(reach.get()), 0));
        if (outermost == nullptr || isl_pw_aff_involves_nan(outermost.get()) != isl_bool_false) {
            return sym::Expression();
        }
        const er::PwMultiAff highest(isl_set_lexmax_pw_multi_aff(reach.release()));
        if (highest == nullptr ||
            isl_pw_multi_aff_foreach_piece(highest.get(), er::collect_multi_piece, &pieces) != isl_stat_ok) {
            return sym::Expression();
        }
    }
    return er::over_pieces(pieces, writer, [&](const std::vector<sym::Expression>& tuple_values) {
        sym::Expression end = sym::add(offset, sym::one());
        for (std::size_t d = 0; d < rank; ++d) {
            end = sym::add(end, sym::mul(strides[d], tuple_values[d]));
        }
        return end;
    });
}

symbolic::Expression exact_linear_end(const StructuredKREL& function,
                                      const std::vector<structured_control_flow::StructuredLoop*>& path,
                                      const std::vector<symbolic::Condition>& guards,
                                      const symbolic::SymbolSet& varying, const symbolic::Expression& index) {
    namespace er = exact_reach;
    namespace sym = symbolic;
    const sym::Expression affine = exact_reach_end(function, path, guards, varying, index);
    if (!affine.is_null() || path.empty() || index.is_null()) {
        return affine;
    }
    sym::SymbolSet dimensions = varying;
    const sym::SymbolSet indices = er::path_indices(path);
    dimensions.insert(indices.begin(), indices.end());
    std::vector<sym::Expression> subset;
    std::vector<sym::Expression> shape;
    // Four rows are more than a tensor of this system has.
    if (!er::split_rows(index, dimensions, 4, subset, shape) || subset.size() < 2) {
        return sym::Expression();
    }
    std::vector<sym::Expression> strides(subset.size(), sym::one());
    for (std::size_t d = subset.size() - 1; d-- > 0;) {
        strides[d] = sym::mul(strides[d + 1], shape[d + 1]);
    }
    return exact_rows_end(function, path, guards, varying, subset, shape, strides, sym::zero());
}

std::optional<symbolic::Condition> integer_comparison(const Function& function,
                                                      const symbolic::Condition& literal) {
    namespace sym = symbolic;
    if (integer_valued(function, *literal)) {
        return literal;
    }
    sym::RelOp op = sym::RelOp::EQ;
    sym::Expression difference;
    if (!sym::extract_relational(literal, op, difference)) {
        return std::nullopt;
    }
    // difference = rest + c, c the one number that is no integer: rest op -c.
    const symcore::vec_basic terms =
        symcore::is_a<symcore::Add>(*difference) ? difference->get_args() : symcore::vec_basic{difference};
    sym::Expression rest = sym::zero();
    std::optional<double> constant;
    for (const sym::Expression& term : terms) {
        if (symcore::is_a<symcore::RealDouble>(*term) && !constant.has_value()) {
            constant = symcore::down_cast<const symcore::RealDouble&>(*term).as_double();
        } else {
            rest = sym::add(rest, term);
        }
    }
    // Past 2^53 a double no longer holds every integer: C's comparison is then no rounding of the bound.
    constexpr double kExact = 9007199254740992.0;
    if (!constant.has_value() || !integer_valued(function, *rest) || !(*constant < kExact) ||
        !(*constant > -kExact)) {
        return std::nullopt;
    }
    const double bound = -*constant;
    const auto number = [](double value) {
        return sym::integer(static_cast<std::int64_t>(value));
    };
    const bool integral = std::floor(bound) == bound;
    switch (op) {
    case sym::RelOp::LT:
        return sym::Le(rest, number(std::ceil(bound) - 1));
    case sym::RelOp::LE:
        return sym::Le(rest, number(std::floor(bound)));
    case sym::RelOp::GT:
        return sym::Ge(rest, number(std::floor(bound) + 1));
    case sym::RelOp::GE:
        return sym::Ge(rest, number(std::ceil(bound)));
    case sym::RelOp::EQ:
        return integral ? sym::Eq(rest, number(bound)) : sym::__false__();
    case sym::RelOp::NE:
        return integral ? sym::Ne(rest, number(bound)) : sym::__true__();
    }
    return std::nullopt;
}

}  // namespace krel::analysis
