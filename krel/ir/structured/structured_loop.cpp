/*
 * Checks, rewrites and analyses the headers of counted loops. Validation refuses a malformed
 * header before it descends into the body, and a replacement rewrites the header and then the
 * body. The analytics form a chain: the constant step comes from the update, its sign picks the
 * bound to look for, the bound is solved from the clauses of the condition, and the trip count is
 * the distance from the initial value to that bound divided by the step. A null at one link makes
 * the later ones null, which callers read as "unknown". For, Map and Reduce share this; Reduce
 * also renames the containers it accumulates into.
 */
#include "krel/ir/structured/structured_loop.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/simplification.h"

namespace krel::structured_control_flow {

namespace {

// Guards to_symbol(), whose static cast does not test the kind of expression; a null or compound
// expression gives false.
bool is_plain_symbol(const symbolic::Expression& expression) {
    return !expression.is_null() && symcore::is_a<symcore::Symbol>(*expression);
}

symbolic::Symbol to_symbol(const symbolic::Expression& expression) {
    return symcore::rcp_static_cast<const symcore::Symbol>(expression);
}

symbolic::Expression substitute(const symbolic::Expression& e, const symbolic::ExpressionMap& replacements) {
    return symbolic::substitute({e}, replacements).front();
}

// 1 when the remainder (an integer in (-c, c)) is positive, else 0: the step from a truncated quotient
// up to the ceiling.
symbolic::Expression positive_indicator(const symbolic::Expression& remainder) {
    // Built from min and max alone, so it stays an arithmetic expression without a conditional:
    // remainder 2 gives min(1, 2) = 1, remainder -2 gives min(1, 0) = 0.
    return symbolic::min(symbolic::one(), symbolic::max(symbolic::zero(), remainder));
}

// The exact ceiling (round_up) or floor of r / c for c >= 2 and every integer value of r. The IR's
// integer division truncates toward zero, which is the ceiling only for r <= 0 and the floor only for
// r >= 0; the truncated quotient is corrected by the sign of the remainder.
symbolic::Expression exact_quotient(const symbolic::Expression& r, const symcore::Integer& c, bool round_up) {
    // A literal dividend is folded to one integer. GMP's cdiv rounds toward plus infinity and fdiv
    // toward minus infinity, so -7 / 2 gives -3 or -4 with no correction terms.
    if (symcore::is_a<symcore::Integer>(*r)) {
        const auto dividend = symcore::down_cast<const symcore::Integer&>(*r).as_integer_class();
        symcore::integer_class quotient;
        if (round_up) {
            mpz_cdiv_q(quotient.get_mpz_t(), dividend.get_mpz_t(), c.as_integer_class().get_mpz_t());
        } else {
            mpz_fdiv_q(quotient.get_mpz_t(), dividend.get_mpz_t(), c.as_integer_class().get_mpz_t());
        }
        return symcore::integer(quotient);
    }
    // For a symbolic r the correction becomes part of the expression. With c = 2, r = 7 has
    // quotient 3 and remainder 1, so the ceiling is 3 + 1 = 4; r = -7 has quotient -3 and
    // remainder -1, so the ceiling stays -3.
    const symbolic::Expression divisor = symcore::integer(c.as_integer_class());
    const symbolic::Expression truncated = symbolic::div(r, divisor);
    const symbolic::Expression remainder = symbolic::mod(r, divisor);
    if (round_up) {
        return symbolic::add(truncated, positive_indicator(remainder));
    }
    // Negating the remainder makes the correction act on negative r only: for c = 2, r = -7
    // becomes -3 - 1 = -4, while r = 7 keeps its quotient 3.
    return symbolic::sub(truncated, positive_indicator(symbolic::mul(symbolic::integer(-1), remainder)));
}

// Solves c * indvar + offset (= e) against o for the exclusive bound on indvar: with round_up the
// least integer not below (o - offset) / c (an upper bound from e < o), otherwise the greatest integer
// not above it (a lower bound from o < e). Null when e is not affine in indvar with a coefficient >= 1.
symbolic::Expression solve_bound(const symbolic::Expression& e, const symbolic::Symbol& indvar,
                                 const symbolic::Expression& o, bool round_up) {
    const auto decomposition = symbolic::affine_decomposition(e, indvar);
    if (!decomposition.success) {
        return symbolic::Expression();
    }
    // The cast relies on a successful decomposition carrying an integer literal as its
    // coefficient.
    const auto& coefficient = symcore::down_cast<const symcore::Integer&>(*decomposition.coefficient);
    // Dividing by a negative coefficient would turn the inequality round: -i < 5 bounds i from
    // below, not from above. A zero coefficient leaves nothing to solve for and would divide by
    // zero.
    if (coefficient.sign() < 1) {
        return symbolic::Expression();
    }
    // For 2*i + 1 < 10, r is 9 and the ceiling of 9 / 2 gives i < 5: i = 4 passes with 9 and i = 5
    // fails with 11. For 10 < 2*i + 1 the floor gives i > 4, which admits 5 as the first value.
    symbolic::Expression r = symbolic::expand(symbolic::sub(o, decomposition.offset));
    if (!coefficient.is_one()) {
        r = symbolic::expand(exact_quotient(r, coefficient, round_up));
    }
    return r;
}

// The bound that the unit clauses of the condition put on indvar from above (upper) or below. Clauses
// that do not mention indvar are skipped; any other shape gives null.
symbolic::Expression canonical_bound_of(const symbolic::Condition& condition, const symbolic::Symbol& indvar,
                                        bool upper) {
    // In conjunctive normal form the clauses must all hold, so a clause with a single literal is a
    // bound in its own right and the bounds can be combined one after another.
    symbolic::ClauseList clauses;
    try {
        clauses = symbolic::conjunctive_normal_form(condition);
    } catch (const std::exception&) {
        // A condition that cannot be converted counts as one without a known bound, so the
        // analytics answer null here instead of passing the exception on.
        return symbolic::Expression();
    }
    symbolic::Expression result;
    for (const auto& clause : clauses) {
        // Several literals are alternatives: i < n or i < m is implied by neither literal alone.
        // The test precedes the one for indvar, so such a clause gives null even when it does not
        // mention the variable. It also keeps front() off an empty clause.
        if (clause.size() != 1) {
            return symbolic::Expression();
        }
        const symbolic::Condition& literal = clause.front();
        if (!symbolic::uses(literal, indvar)) {
            continue;
        }
        // Only < and <= can be solved. An equality or inequality on indvar, such as i != n, ends
        // the search with null.
        const bool strict = symcore::is_a<symcore::StrictLessThan>(*literal);
        if (!strict && !symcore::is_a<symcore::LessThan>(*literal)) {
            return symbolic::Expression();
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        const symbolic::Expression& lhs = relation.get_arg1();
        const symbolic::Expression& rhs = relation.get_arg2();
        // The side with indvar is the bounded one; a clause bounding from the other side is skipped.
        const symbolic::Expression& bounded = upper ? lhs : rhs;
        const symbolic::Expression& other = upper ? rhs : lhs;
        // With 0 < i and i < n, the search from above skips the first clause and returns n, while
        // the search from below skips the second and returns 0.
        if (!symbolic::uses(bounded, indvar)) {
            continue;
        }
        // With the variable on both sides, as in i < n - i, the other side is no fixed limit to
        // solve against.
        if (symbolic::uses(other, indvar)) {
            return symbolic::Expression();
        }
        // x <= y is x < y + 1 from above and x - 1 < y from below.
        symbolic::Expression against = other;
        // Bounds are exclusive, and the shift by one is exact because the variable takes integer
        // values: i <= 9 gives the upper bound 10, and 3 <= i gives the lower bound 2.
        if (!strict) {
            against = upper ? symbolic::add(other, symbolic::one()) : symbolic::sub(other, symbolic::one());
        }
        symbolic::Expression bound = solve_bound(bounded, indvar, against, upper);
        if (bound.is_null()) {
            return symbolic::Expression();
        }
        // The tightest bound wins, since the loop stops as soon as one clause fails: i < n and i <
        // m together give min(n, m), and lower bounds combine by max.
        if (result.is_null()) {
            result = bound;
        } else {
            result = upper ? symbolic::min(result, bound) : symbolic::max(result, bound);
        }
    }
    // Still null if no clause bounded indvar from the requested side, so callers cannot tell a
    // missing bound from an unsupported condition.
    return result;
}

// A loop header counts iterations: a pointer container in it would compare or step the variable by an
// address, which generated code computes as an integer and no front end means.
void refuse_pointer_in_header(const Function& function, std::size_t loop_id, const char* part,
                              const symbolic::Expression& expression) {
    // Symbols for which the function has no type are passed over; this check is about pointers
    // only.
    for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
        const types::IType* type = function.find_type(symbol->get_name());
        // One level of reference is removed first, so a pointer received by reference is refused
        // like a pointer held directly.
        if (type != nullptr && type->type_id() == types::TypeID::Reference) {
            type = &static_cast<const codegen::Reference&>(*type).reference_type();
        }
        if (type != nullptr && type->type_id() == types::TypeID::Pointer) {
            throw InvalidKRELException("StructuredLoop #" + std::to_string(loop_id) + ": " + part +
                                       " expression " + expression->__str__() + " reads the pointer " +
                                       symbol->get_name() + " of type " + type->print() +
                                       ", where a loop header computes integers");
        }
    }
}

}  // namespace

// ---- StructuredLoop --------------------------------------------------------------------------------------

StructuredLoop::StructuredLoop(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
                               symbolic::Symbol indvar, symbolic::Expression init,
                               symbolic::Expression update, symbolic::Condition condition,
                               const ScheduleType& schedule_type)
    : ControlFlowNode(element_id, debug_info, parent), indvar_(std::move(indvar)), init_(std::move(init)),
      update_(std::move(update)), condition_(std::move(condition)),
      root_(std::make_unique<Sequence>(element_id + 1, debug_info, this)), schedule_type_(schedule_type) {}

// Stops at the first fault. The null checks must come first because the later checks dereference
// these members, and the body comes last, so a fault in the header is reported before one inside
// the loop.
void StructuredLoop::validate(const Function& function) const {
    if (indvar_.is_null()) {
        throw InvalidKRELException("StructuredLoop: Induction variable cannot be null");
    }
    if (init_.is_null()) {
        throw InvalidKRELException("StructuredLoop: Initialization expression cannot be null");
    }
    if (update_.is_null()) {
        throw InvalidKRELException("StructuredLoop: Update expression cannot be null");
    }
    if (condition_.is_null()) {
        throw InvalidKRELException("StructuredLoop: Condition expression cannot be null");
    }
    if (!is_boolean_expression(condition_)) {
        throw InvalidKRELException("StructuredLoop: Condition expression must be a boolean expression");
    }
    // Generated code indexes with the variable and steps it by whole numbers. A cut-out receives a loop
    // variable its caller reads afterwards by reference.
    const std::string& variable = indvar_->get_name();
    // An undeclared variable passes this block, which only judges the type of an existing
    // container; it is refused after the expression checks.
    if (function.exists(variable)) {
        const types::IType& type = function.type(variable);
        const types::IType& value = type.type_id() == types::TypeID::Reference
                                        ? static_cast<const codegen::Reference&>(type).reference_type()
                                        : type;
        // The range test depends on the declaration order of PrimitiveType: whatever is declared
        // from Int8 to UInt128 counts as an integer. An enumerator added inside that range is
        // accepted here, and one added outside it is refused.
        const auto kind = static_cast<std::uint32_t>(value.primitive_type());
        const bool integer = kind >= static_cast<std::uint32_t>(types::PrimitiveType::Int8) &&
                             kind <= static_cast<std::uint32_t>(types::PrimitiveType::UInt128);
        // An integer primitive type is not enough: the type, after removing a reference, must
        // itself be a scalar.
        if (value.type_id() != types::TypeID::Scalar || !integer) {
            throw InvalidKRELException("StructuredLoop #" + std::to_string(element_id()) +
                                       ": Induction variable " + variable + " has type " + type.print() +
                                       ", not an integer scalar");
        }
    }
    // Generated code cannot spell such a value, and a reader or rewrite that made one would otherwise
    // hand code generation a loop that starts at -oo.
    for (const auto& [part, expression] :
         {std::pair<const char*, symbolic::Expression>{"Initialization", init_},
          {"Update", update_},
          {"Condition", condition_}}) {
        if (symbolic::has_non_finite_value(expression)) {
            throw InvalidKRELException(
                "StructuredLoop #" + std::to_string(element_id()) + ": " + part +
                " expression holds an infinite or NaN value: " + expression->__str__());
        }
        // The message prefix is handed over as a callable, so its text is not built unless it is
        // called for. The capture needs its own initializer because C++17 does not let a lambda
        // capture a structured binding directly.
        validate_integer_expression(function, expression, symbolic::IntegerPlace::value, [&, part = part] {
            return "StructuredLoop #" + std::to_string(element_id()) + ": " + part + " expression";
        });
        refuse_pointer_in_header(function, element_id(), part, expression);
    }
    if (symbolic::eq(update_, indvar_)) {
        throw InvalidKRELException("StructuredLoop #" + std::to_string(element_id()) +
                                   ": Update expression " + update_->__str__() +
                                   " has stride 0: the loop would never end");
    }
    // Comes after the expression checks, so a fault in the header's expressions is named before a
    // missing container. The body is validated only once the variable is known to exist.
    if (!function.exists(variable)) {
        throw InvalidKRELException("StructuredLoop #" + std::to_string(element_id()) +
                                   ": Induction variable " + variable + " is no container of the program");
    }
    root_->validate(function);
}

// Both arguments are taken by value, so a caller may pass one of this loop's own expressions, such
// as init(): reassigning the members below does not change what is being searched for.
void StructuredLoop::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // The loop variable has to remain a symbol. Replacing i by n + 1 therefore keeps indvar_ as it
    // is, although occurrences of i in the header and body are still substituted.
    if (symbolic::eq(indvar_, old_expression) && is_plain_symbol(new_expression)) {
        indvar_ = to_symbol(new_expression);
    }
    init_ = symbolic::subs(init_, old_expression, new_expression);
    update_ = symbolic::subs(update_, old_expression, new_expression);
    condition_ = symbolic::subs(condition_, old_expression, new_expression);
    root_->replace(old_expression, new_expression);
}

void StructuredLoop::replace(const symbolic::ExpressionMap& replacements) {
    // The map is searched with the variable itself as key. An entry that maps it to something
    // other than a symbol leaves indvar_ unchanged, as in the overload for one pair.
    const auto entry = replacements.find(indvar_);
    if (entry != replacements.end() && is_plain_symbol(entry->second)) {
        indvar_ = to_symbol(entry->second);
    }
    init_ = substitute(init_, replacements);
    update_ = substitute(update_, replacements);
    // Uses subs because the local helper returns a plain Expression, whereas this member holds a
    // Condition.
    condition_ = symbolic::subs(condition_, replacements);
    root_->replace(replacements);
}

// Reads the update as a polynomial in indvar and accepts only 1 * indvar + k. So i + 3 gives 3 and
// i - 1 gives -1, while 2*i + 1 fails on its coefficient and i + n on its constant, which is no
// integer literal.
symcore::RCP<const symcore::Integer> StructuredLoop::stride() const {
    const auto polynomial = symbolic::polynomial(update_, {indvar_});
    if (polynomial.is_null()) {
        return {};
    }
    const auto coefficients = symbolic::affine_coefficients(polynomial);
    // An empty map means the update has no affine form; more than two entries mean a term besides
    // the variable and the constant.
    if (coefficients.empty() || coefficients.size() > 2) {
        return {};
    }
    const auto coefficient = coefficients.find(indvar_);
    const auto constant = coefficients.find(symbolic::affine_constant_key());
    if (coefficient == coefficients.end() || constant == coefficients.end()) {
        return {};
    }
    if (!symcore::is_a<symcore::Integer>(*coefficient->second) ||
        !symcore::down_cast<const symcore::Integer&>(*coefficient->second).is_one()) {
        return {};
    }
    if (!symcore::is_a<symcore::Integer>(*constant->second)) {
        return {};
    }
    const auto& step = symcore::down_cast<const symcore::Integer&>(*constant->second);
    // A non-null stride is therefore nonzero, which iteration_count() relies on when it takes the
    // sign and divides by the step.
    if (step.is_zero()) {
        return {};
    }
    return symcore::integer(step.as_integer_class());
}

// Only a step of +1 qualifies; a loop counting down by 1 answers false.
bool StructuredLoop::is_contiguous() const {
    const auto step = stride();
    return !step.is_null() && step->is_one();
}

// False covers both a negative step and an unknown one, so it does not show that the loop counts
// down.
bool StructuredLoop::is_monotonic() const {
    const auto step = stride();
    return !step.is_null() && step->is_positive();
}

// A loop counting up is stopped by its upper bound and one counting down by its lower bound.
// Without a known stride the side cannot be chosen and the result is null, even if
// canonical_bound_upper() or canonical_bound_lower() would find a bound.
symbolic::Expression StructuredLoop::canonical_bound() const {
    const auto step = stride();
    if (step.is_null()) {
        return symbolic::Expression();
    }
    return step->is_negative() ? canonical_bound_lower() : canonical_bound_upper();
}

symbolic::Expression StructuredLoop::canonical_bound_upper() const {
    return canonical_bound_of(condition_, indvar_, true);
}

symbolic::Expression StructuredLoop::canonical_bound_lower() const {
    return canonical_bound_of(condition_, indvar_, false);
}

// From 0 with bound 10 and step 3 the distance is 10, and its ceiling division by 3 gives 4
// iterations: 0, 3, 6, 9. From 10 down to the exclusive bound 0 with step -3 the distance is again
// 10, for 10, 7, 4, 1.
symbolic::Expression StructuredLoop::iteration_count(bool approximate) const {
    const auto step = stride();
    if (step.is_null()) {
        return symbolic::Expression();
    }
    const symbolic::Expression bound = canonical_bound();
    if (bound.is_null()) {
        return symbolic::Expression();
    }
    const bool increasing = step->is_positive();
    // The operands are ordered by direction so that a loop that runs has a positive distance. A
    // start beyond the bound, such as 12 against 10, gives -2, which ends as 0 iterations.
    symbolic::Expression distance = increasing ? symbolic::sub(bound, init_) : symbolic::sub(init_, bound);
    // A distance too large to multiply out ((n + 1)**1000000 - n) leaves the count unknown.
    distance = symbolic::expand_within_budget(approximate ? symbolic::overapproximate(distance) : distance);
    if (distance.is_null()) {
        return symbolic::Expression();
    }
    if (approximate) {
        distance = symbolic::simplify(distance);
    }
    // The distance was already turned round for a loop counting down, so the step loses its sign
    // too and the divisor is positive.
    const symbolic::Expression positive_step =
        increasing ? symbolic::Expression(step)
                   : symbolic::Expression(symcore::integer(-step->as_integer_class()));
    // The symbolic ceiling division is exact wherever the distance is at least 1 - step and at most 0
    // elsewhere, which the maximum with 0 turns into the exact count.
    return symbolic::simplify(
        symbolic::max(symbolic::zero(), symbolic::divide_ceil(distance, positive_step)));
}

symbolic::Expression StructuredLoop::num_iterations() const {
    return iteration_count(false);
}

symbolic::Expression StructuredLoop::num_iterations_approx() const {
    return iteration_count(true);
}

// With a step of 1 the canonical bound is the upper one, so in this form the variable runs from 0
// to bound - 1 and the bound is itself the trip count wherever it is not negative.
bool StructuredLoop::is_loop_normal_form() const {
    if (!symbolic::eq(init_, symbolic::zero())) {
        return false;
    }
    if (!is_contiguous()) {
        return false;
    }
    return !canonical_bound().is_null();
}

// ---- For, Map, Reduce ------------------------------------------------------------------------------------

For::For(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
         symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
         symbolic::Condition condition)
    : StructuredLoop(element_id, debug_info, parent, std::move(indvar), std::move(init), std::move(update),
                     std::move(condition), ScheduleType_Sequential::create()) {}

// Repeated in each concrete loop class because the static type of *this selects the visit()
// overload; inherited from the base, it could not tell the loop kinds apart.
bool For::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

// The base stores the schedule by value, so the caller's object need not outlive the loop.
Map::Map(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
         symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
         symbolic::Condition condition, const ScheduleType& schedule_type)
    : StructuredLoop(element_id, debug_info, parent, std::move(indvar), std::move(init), std::move(update),
                     std::move(condition), schedule_type) {}

bool Map::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

std::string reduction_operation_to_string(ReductionOperation op) {
    switch (op) {
    case ReductionOperation_Add:
        return "add";
    case ReductionOperation_Mul:
        return "mul";
    case ReductionOperation_Min:
        return "min";
    case ReductionOperation_Max:
        return "max";
    }
    // Reached only by a value that matches no enumerator, for instance one cast from an integer.
    throw InvalidKRELException("Reduce: unknown reduction operation");
}

// Compares the text with the printed name of each operation, so the spellings exist in one place.
// A new operation needs an entry in this list as well as a case in the switch, or its text is
// refused.
ReductionOperation reduction_operation_from_string(const std::string& text) {
    for (ReductionOperation op :
         {ReductionOperation_Add, ReductionOperation_Mul, ReductionOperation_Min, ReductionOperation_Max}) {
        if (reduction_operation_to_string(op) == text) {
            return op;
        }
    }
    throw InvalidKRELException("Reduce: unknown reduction operation '" + text + "'");
}

Reduce::Reduce(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
               symbolic::Symbol indvar, symbolic::Expression init, symbolic::Expression update,
               symbolic::Condition condition, std::vector<ReductionInfo> reductions,
               const ScheduleType& schedule_type)
    : StructuredLoop(element_id, debug_info, parent, std::move(indvar), std::move(init), std::move(update),
                     std::move(condition), schedule_type),
      reductions_(std::move(reductions)) {}

bool Reduce::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

// Reductions name their containers by string, which symbolic substitution does not reach, so they
// are renamed separately. Replacing a symbol by a compound expression leaves them alone, as there
// is no single new container to name.
void Reduce::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    StructuredLoop::replace(old_expression, new_expression);
    if (is_plain_symbol(old_expression) && is_plain_symbol(new_expression)) {
        replace_reduction_container(to_symbol(old_expression)->get_name(),
                                    to_symbol(new_expression)->get_name());
    }
}

void Reduce::replace(const symbolic::ExpressionMap& replacements) {
    StructuredLoop::replace(replacements);
    for (auto& reduction : reductions_) {
        for (const auto& [from, to] : replacements) {
            if (is_plain_symbol(from) && is_plain_symbol(to) &&
                to_symbol(from)->get_name() == reduction.container) {
                reduction.container = to_symbol(to)->get_name();
                // Stops after one rename, so that a later entry is not applied to the new name:
                // with a mapped to b and b to a, a reduction over a ends as b instead of returning
                // to a.
                break;
            }
        }
    }
}

// Renames all reductions over the old name, since several may share a container. Unlike replace(),
// it leaves the header and the body untouched.
void Reduce::replace_reduction_container(const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) {
        return;
    }
    for (auto& reduction : reductions_) {
        if (reduction.container == old_name) {
            reduction.container = new_name;
        }
    }
}

}  // namespace krel::structured_control_flow
