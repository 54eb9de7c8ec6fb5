// Conditions as clauses (a conjunction of disjunctions of literals), and the sign reasoning that tells
// whether one clause always holds. Callers check that the cases of a branch cover every possibility, read
// loop bounds out of unit clauses, and collect per-symbol facts from guards.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// A condition that cannot be brought into clauses.
class CNFException : public std::exception {
public:
    explicit CNFException(const std::string& message);
    ~CNFException() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

// The relation of a difference d to zero.
enum class RelOp : std::int32_t {
    EQ = 0,  // d = 0
    NE = 1,  // d != 0
    LT = 2,  // d < 0
    LE = 3,  // d <= 0
    GT = 4,  // d > 0
    GE = 5,  // d >= 0
};

// A disjunction of literals; a clause list is the conjunction of its clauses.
using Clause = std::vector<Condition>;
using ClauseList = std::vector<Clause>;

// The clauses of c, in construction order, without deduplication. Throws CNFException for a negated And
// or Or that does not have exactly two arguments and for a negation it cannot resolve, and
// std::runtime_error for a connective argument that is no condition.
ClauseList conjunctive_normal_form(Condition c);

// The clauses of (conjunction a) or (conjunction b): every clause of a joined with every clause of b.
ClauseList distribute_or(const ClauseList& a, const ClauseList& b);

// True when the clause holds whatever its symbols are, as far as its disjunction folds to true or some
// difference appears under relations that cover negative, zero and positive values; false means only
// that this was not shown.
bool is_tautology(const Clause& clause);

// For a relation l ~ r: its kind and the expanded difference l - r, so that the literal reads diff op 0.
// Anything else gives false and leaves both outputs unchanged.
bool extract_relational(const Condition& literal, RelOp& op, Expression& diff);

// The relation that holds for -d when op holds for d.
RelOp flip_sign(RelOp op);

// Whether at least one of the relations holds whatever the value of the difference.
bool comparisions_cover_domain(const std::vector<RelOp>& ops);

}  // namespace krel::symbolic
