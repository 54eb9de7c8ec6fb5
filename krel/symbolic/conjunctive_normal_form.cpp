/*
 * Rewrites a boolean expression tree into a list of clauses by recursion on the node type, and
 * decides by sign cases whether a clause always holds. Negations are pushed one level down and the
 * rewritten expression goes back through the conversion, so the two functions call each other
 * until only literals remain. The tautology test works on a single clause: it reduces relations to
 * a difference compared with zero, groups those with equal or opposite differences, and asks
 * whether a group leaves no sign uncovered. Nothing is shared between calls.
 */
#include "krel/symbolic/conjunctive_normal_form.h"

#include <utility>

namespace krel::symbolic {

CNFException::CNFException(const std::string& message) : message_(message) {}

CNFException::~CNFException() = default;

const char* CNFException::what() const noexcept {
    // The pointer refers to the exception's own string, so it is valid only while the exception
    // object lives.
    return message_.c_str();
}

namespace {

using symcore::is_a;

bool is_relation(const Expression& e) {
    return is_a<symcore::Equality>(*e) || is_a<symcore::Unequality>(*e) || is_a<symcore::LessThan>(*e) ||
           is_a<symcore::StrictLessThan>(*e);
}

Condition as_condition(const Expression& e) {
    return symcore::rcp_dynamic_cast<const symcore::Boolean>(e);
}

// The two arguments of a negated connective, which must have exactly two.
std::pair<Condition, Condition> binary_arguments(const symcore::Basic& connective, const char* message) {
    const auto args = connective.get_args();
    if (args.size() != 2) {
        throw CNFException(message);
    }
    return {as_condition(args[0]), as_condition(args[1])};
}

// An equation with a truth value on one side, l == r or l != r: the relation on the other side, or its
// negation. `equal` tells == from !=. Null when neither side is such a constant.
Condition relation_against_constant(const symcore::Relational& relation, bool equal) {
    const auto& l = relation.get_arg1();
    const auto& r = relation.get_arg2();
    // The caller gets here only when at least one side is a relation, so with a constant on one
    // side the other is that relation and the cast succeeds. The relation is kept for == true and
    // != false, and negated for == false and != true.
    const auto kept = [equal](const Expression& side, bool compared_with_true) {
        const auto condition = as_condition(side);
        return compared_with_true == equal ? condition : symbolic::Not(condition);
    };
    if (is_true(l)) {
        return kept(r, true);
    }
    if (is_true(r)) {
        return kept(l, true);
    }
    if (is_false(l)) {
        return kept(r, false);
    }
    if (is_false(r)) {
        return kept(l, false);
    }
    return Condition();
}

// Applies De Morgan's laws or the opposite relation, then converts the result again. For example,
// not (i < n and j < m) becomes i >= n or j >= m, which ends as one clause of two literals.
ClauseList negation_normal_form(const symcore::Not& negation) {
    const auto& a = negation.get_arg();
    switch (a->get_type_code()) {
    case symcore::SYMCORE_NOT:
        return conjunctive_normal_form(symcore::down_cast<const symcore::Not&>(*a).get_arg());
    case symcore::SYMCORE_AND: {
        const auto [x, y] = binary_arguments(*a, "Non-binary And encountered");
        return conjunctive_normal_form(symbolic::Or(symbolic::Not(x), symbolic::Not(y)));
    }
    case symcore::SYMCORE_OR: {
        const auto [x, y] = binary_arguments(*a, "Non-binary Or encountered");
        return conjunctive_normal_form(symbolic::And(symbolic::Not(x), symbolic::Not(y)));
    }
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN: {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*a);
        const auto& l = relation.get_arg1();
        const auto& r = relation.get_arg2();
        switch (a->get_type_code()) {
        case symcore::SYMCORE_EQUALITY:
            // The opposite relation is converted again instead of being returned as a literal,
            // because a side may be a truth value: not ((i < n) == true) turns into (i < n) !=
            // true, and from there into i >= n.
            return conjunctive_normal_form(symbolic::Ne(l, r));
        case symcore::SYMCORE_UNEQUALITY:
            return conjunctive_normal_form(symbolic::Eq(l, r));
        case symcore::SYMCORE_LESSTHAN:
            return conjunctive_normal_form(symbolic::Gt(l, r));
        default:
            return conjunctive_normal_form(symbolic::Ge(l, r));
        }
    }
    default:
        throw CNFException("Unknown Not encountered");
    }
}

}  // namespace

ClauseList conjunctive_normal_form(Condition c) {
    switch (c->get_type_code()) {
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY: {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*c);
        // Ordinary equations such as i == n stay literals; only one that has a relation as a side
        // can be unwrapped.
        if (!is_relation(relation.get_arg1()) && !is_relation(relation.get_arg2())) {
            return {{c}};
        }
        const auto inner = relation_against_constant(relation, is_a<symcore::Equality>(*c));
        // Two relations compared with each other, as in (i < n) == (j < m), have no constant side
        // and stay one literal. The test must come before the recursion, which dereferences its
        // argument.
        if (inner.is_null()) {
            return {{c}};
        }
        return conjunctive_normal_form(inner);
    }
    case symcore::SYMCORE_NOT:
        return negation_normal_form(symcore::down_cast<const symcore::Not&>(*c));
    case symcore::SYMCORE_AND: {
        ClauseList result;
        for (const auto& arg : c->get_args()) {
            for (auto& clause : conjunctive_normal_form(as_condition(arg))) {
                result.push_back(std::move(clause));
            }
        }
        return result;
    }
    case symcore::SYMCORE_OR: {
        const auto args = c->get_args();
        if (args.empty()) {
            return {};
        }
        // Folds from the left, so clause counts multiply: arguments with 2, 3 and 2 clauses give
        // 12.
        auto result = conjunctive_normal_form(as_condition(args.front()));
        for (std::size_t i = 1; i < args.size(); ++i) {
            result = distribute_or(result, conjunctive_normal_form(as_condition(args[i])));
        }
        return result;
    }
    default:
        return {{c}};
    }
}

ClauseList distribute_or(const ClauseList& a, const ClauseList& b) {
    ClauseList result;
    // If either list is empty the result is empty too, which fits: an empty conjunction is true,
    // and true or anything is true.
    result.reserve(a.size() * b.size());
    for (const auto& p : a) {
        for (const auto& q : b) {
            Clause joined = p;
            joined.insert(joined.end(), q.begin(), q.end());
            result.push_back(std::move(joined));
        }
    }
    return result;
}

bool extract_relational(const Condition& literal, RelOp& op, Expression& diff) {
    RelOp kind;
    switch (literal->get_type_code()) {
    case symcore::SYMCORE_EQUALITY:
        kind = RelOp::EQ;
        break;
    case symcore::SYMCORE_UNEQUALITY:
        kind = RelOp::NE;
        break;
    case symcore::SYMCORE_STRICTLESSTHAN:
        kind = RelOp::LT;
        break;
    case symcore::SYMCORE_LESSTHAN:
        kind = RelOp::LE;
        break;
    default:
        return false;
    }
    const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
    op = kind;
    // Expanding gives like terms a chance to cancel, which lets differences be compared by
    // structure. i <= n gives i - n with LE, and n < i gives n - i with LT.
    diff = symbolic::expand(symbolic::sub(relation.get_arg1(), relation.get_arg2()));
    return true;
}

RelOp flip_sign(RelOp op) {
    switch (op) {
    case RelOp::LT:
        return RelOp::GT;
    case RelOp::LE:
        return RelOp::GE;
    case RelOp::GT:
        return RelOp::LT;
    case RelOp::GE:
        return RelOp::LE;
    // EQ and NE say the same of d and -d.
    default:
        return op;
    }
}

// Splits the values of the difference into negative, zero and positive and marks what each
// relation admits. LT with GE covers all three, LT with GT misses zero, and an empty list covers
// nothing.
bool comparisions_cover_domain(const std::vector<RelOp>& ops) {
    bool negative = false;
    bool zero_value = false;
    bool positive = false;
    for (const auto op : ops) {
        negative = negative || op == RelOp::NE || op == RelOp::LT || op == RelOp::LE;
        zero_value = zero_value || op == RelOp::EQ || op == RelOp::LE || op == RelOp::GE;
        positive = positive || op == RelOp::NE || op == RelOp::GT || op == RelOp::GE;
        if (negative && zero_value && positive) {
            return true;
        }
    }
    return false;
}

bool is_tautology(const Clause& clause) {
    // A disjunction without literals is false.
    if (clause.empty()) {
        return false;
    }
    // Lets the symbolic layer fold the whole disjunction first, which can also settle clauses
    // whose literals are not relations.
    Condition disjunction = __false__();
    for (const auto& literal : clause) {
        disjunction = symbolic::Or(disjunction, literal);
    }
    if (is_true(disjunction)) {
        return true;
    }
    struct Group {
        Expression difference;
        std::vector<RelOp> ops;
    };
    std::vector<Group> groups;
    for (const auto& literal : clause) {
        RelOp op;
        Expression difference;
        if (!extract_relational(literal, op, difference)) {
            // Skipping a literal is sound: if the remaining ones already cover every case, another
            // alternative cannot change that.
            continue;
        }
        bool placed = false;
        for (auto& group : groups) {
            if (eq(difference, group.difference)) {
                group.ops.push_back(op);
            } else if (eq(symbolic::expand(symbolic::add(difference, group.difference)), zero())) {
                // The group keeps the sign of its first literal, so an opposite difference must
                // have its relation mirrored. For i <= n or n < i, the group holds i - n with LE,
                // and n - i with LT joins as GT, which covers every sign.
                group.ops.push_back(flip_sign(op));
            } else {
                continue;
            }
            placed = true;
            break;
        }
        if (!placed) {
            groups.push_back({difference, {op}});
        }
    }
    for (const auto& group : groups) {
        // One covered group is enough, since the clause is a disjunction. Relations from different
        // groups are not combined, as their differences may have unrelated signs.
        if (comparisions_cover_domain(group.ops)) {
            return true;
        }
    }
    return false;
}

}  // namespace krel::symbolic
