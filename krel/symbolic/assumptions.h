// What is known about one symbol within a scope: lower and upper bounds, one distinguished ("tight")
// bound each way, constraints (each e standing for e <= 0), constancy, and the symbol's update from one
// iteration to the next. Functions hold a table of them; the bound analysis reads them as its facts.
#pragma once

#include <unordered_map>

#include "krel/symbolic/symbolic.h"

namespace krel::types {
class IType;
}

namespace krel::symbolic {

class Assumption {
public:
    // A record for the symbol of the empty name.
    Assumption();
    explicit Assumption(Symbol symbol);

    const Symbol& symbol() const { return symbol_; }

    const ExpressionSet& lower_bounds() const { return lower_bounds_; }
    const ExpressionSet& upper_bounds() const { return upper_bounds_; }
    const ExpressionSet& constraints() const { return constraints_; }
    void add_lower_bound(Expression bound);
    void add_upper_bound(Expression bound);
    void add_constraint(Expression constraint);
    bool contains_lower_bound(Expression bound) const;
    bool contains_upper_bound(Expression bound) const;
    bool contains_constraint(Expression constraint) const;
    // True when something was erased.
    bool remove_lower_bound(Expression bound);
    bool remove_upper_bound(Expression bound);
    bool remove_constraint(Expression constraint);

    // Null when none is set; setting null clears.
    const Expression& tight_lower_bound() const { return tight_lower_bound_; }
    const Expression& tight_upper_bound() const { return tight_upper_bound_; }
    void tight_lower_bound(Expression bound);
    void tight_upper_bound(Expression bound);

    bool constant() const { return constant_; }
    void constant(bool constant);

    // The symbol's next value through its current one; null when none is recorded.
    const Expression& map() const { return map_; }
    void map(Expression update);

    // Substitutes into bounds, tight bounds, constraints and update, then renames the record when the
    // map sends its symbol to another symbol (true). std::runtime_error when the map sends the symbol to
    // anything else; the substitution has happened by then, the symbol is unchanged.
    bool replace(const ExpressionMap& replacements);

    // The range of a symbol of the given type: the limits of an integer kind (Bool 0..1, Int128 and the
    // top of UInt64/UInt128 infinite), 0..infinity for a pointer. std::runtime_error "Unsupported type"
    // for any other type.
    static Assumption create(Symbol symbol, const types::IType& type);

private:
    Symbol symbol_;
    ExpressionSet lower_bounds_;
    ExpressionSet upper_bounds_;
    Expression tight_lower_bound_;
    Expression tight_upper_bound_;
    ExpressionSet constraints_;
    bool constant_ = false;
    Expression map_;
};

using Assumptions = std::unordered_map<Symbol, Assumption, symcore::RCPBasicHash, symcore::RCPBasicKeyEq>;

// The symbols the record's bounds, tight bounds, constraints and update mention: those whose facts a
// reader of this record may need in turn.
SymbolSet mentioned_symbols(const Assumption& assumption);

// replace() on every record, then re-keys the records whose symbol changed (a record already under the
// new symbol is overwritten). True when some record was renamed.
bool substitute(Assumptions& assumptions, const ExpressionMap& replacements);

}  // namespace krel::symbolic
