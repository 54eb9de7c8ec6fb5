/*
 * Keeps what is assumed about a symbol, namely bounds, constraints and an optional map, and
 * rewrites it when symbols are substituted. Assumption::create seeds a record with the value range
 * of a type. Assumption::replace rewrites the expressions of one record and then its own symbol,
 * and reports whether that symbol was replaced. The table-wide substitute relies on this answer to
 * move such records to their new keys, so that a moved record's key and symbol agree.
 */
#include "krel/symbolic/assumptions.h"

#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace krel::symbolic {

namespace {

// Both ends are inclusive; an infinity stands for an end without a finite bound.
struct Range {
    Expression lower;
    Expression upper;
};

// The value range of an integer or Bool kind; nothing for a kind that carries no integer range.
std::optional<Range> integer_range(types::PrimitiveType kind) {
    using types::PrimitiveType;
    switch (kind) {
    case PrimitiveType::Bool:
        return Range{integer(0), integer(1)};
    case PrimitiveType::Int8:
        return Range{integer(-128), integer(127)};
    case PrimitiveType::Int16:
        return Range{integer(-32768), integer(32767)};
    case PrimitiveType::Int32:
        return Range{integer(-2147483648L), integer(2147483647L)};
    case PrimitiveType::Int64:
        return Range{integer(std::numeric_limits<long>::min()), integer(std::numeric_limits<long>::max())};
    case PrimitiveType::Int128:
        // Wider than the type itself, so the bounds hold but say nothing about where the type
        // ends.
        return Range{symcore::NegInf, symcore::Inf};
    case PrimitiveType::UInt8:
        return Range{integer(0), integer(255)};
    case PrimitiveType::UInt16:
        return Range{integer(0), integer(65535)};
    case PrimitiveType::UInt32:
        return Range{integer(0), integer(4294967295L)};
    case PrimitiveType::UInt64:
    case PrimitiveType::UInt128:
        // The true maximum of these kinds does not fit a signed 64-bit integer, so the upper end
        // is left at infinity. Only the lower bound 0 is informative.
        return Range{integer(0), symcore::Inf};
    default:
        return std::nullopt;
    }
}

// Tests membership, not implication: with 10 as the only upper bound, asking for 20 gives false
// although 20 would also hold.
bool contains(const ExpressionSet& set, const Expression& e) {
    return set.find(e) != set.end();
}

}  // namespace

Assumption::Assumption() : Assumption(krel::symbolic::symbol("")) {}

Assumption::Assumption(Symbol symbol) : symbol_(std::move(symbol)) {}

void Assumption::add_lower_bound(Expression bound) {
    // Bounds accumulate: a stronger one does not displace a weaker one, and adding the same bound
    // again changes nothing.
    lower_bounds_.insert(std::move(bound));
}

void Assumption::add_upper_bound(Expression bound) {
    upper_bounds_.insert(std::move(bound));
}

void Assumption::add_constraint(Expression constraint) {
    constraints_.insert(std::move(constraint));
}

bool Assumption::contains_lower_bound(Expression bound) const {
    return contains(lower_bounds_, bound);
}

bool Assumption::contains_upper_bound(Expression bound) const {
    return contains(upper_bounds_, bound);
}

bool Assumption::contains_constraint(Expression constraint) const {
    return contains(constraints_, constraint);
}

bool Assumption::remove_lower_bound(Expression bound) {
    return lower_bounds_.erase(bound) > 0;
}

bool Assumption::remove_upper_bound(Expression bound) {
    return upper_bounds_.erase(bound) > 0;
}

bool Assumption::remove_constraint(Expression constraint) {
    return constraints_.erase(constraint) > 0;
}

// Holds a single value, so a second call overwrites the first. The bound is not added to
// lower_bounds_ as well.
void Assumption::tight_lower_bound(Expression bound) {
    tight_lower_bound_ = std::move(bound);
}

void Assumption::tight_upper_bound(Expression bound) {
    tight_upper_bound_ = std::move(bound);
}

void Assumption::constant(bool constant) {
    constant_ = constant;
}

void Assumption::map(Expression update) {
    map_ = std::move(update);
}

// The result tells only whether the record's own symbol had an entry in the replacements. For a
// record of i with upper bound n, replacing n by m changes the bound to m and still returns false.
bool Assumption::replace(const ExpressionMap& replacements) {
    substitute(lower_bounds_, replacements);
    substitute(upper_bounds_, replacements);
    // Null means that no tight bound is set, and it stays that way.
    if (!tight_lower_bound_.is_null()) {
        tight_lower_bound_ = symcore::subs(tight_lower_bound_, replacements);
    }
    if (!tight_upper_bound_.is_null()) {
        tight_upper_bound_ = symcore::subs(tight_upper_bound_, replacements);
    }
    substitute(constraints_, replacements);
    if (!map_.is_null()) {
        map_ = symcore::subs(map_, replacements);
    }

    const auto entry = replacements.find(symbol_);
    if (entry == replacements.end()) {
        return false;
    }
    // A record must describe a symbol, so replacing i by j is accepted while replacing i by j + 1
    // throws. The check also justifies the unchecked cast below.
    if (!symcore::is_a<symcore::Symbol>(*entry->second)) {
        throw Traced<std::runtime_error>("Trying to replace Assumption symbol '" + symbol_->get_name() +
                                         "' with not a symbol: " + entry->second->__str__());
    }
    symbol_ = symcore::rcp_static_cast<const symcore::Symbol>(entry->second);
    return true;
}

Assumption Assumption::create(Symbol symbol, const types::IType& type) {
    std::optional<Range> range;
    if (const auto* scalar = dynamic_cast<const types::Scalar*>(&type)) {
        range = integer_range(scalar->primitive_type());
    } else if (dynamic_cast<const types::Pointer*>(&type) != nullptr) {
        // A pointer counts as a non-negative number with no upper limit.
        range = Range{integer(0), symcore::Inf};
    }
    // Reached without a range by types that are neither scalar nor pointer, and by scalar kinds
    // that integer_range does not list.
    if (!range) {
        throw Traced<std::runtime_error>("Unsupported type");
    }
    Assumption assumption(std::move(symbol));
    assumption.add_lower_bound(range->lower);
    assumption.add_upper_bound(range->upper);
    return assumption;
}

// The record's own symbol is included only if one of its expressions mentions it.
SymbolSet mentioned_symbols(const Assumption& assumption) {
    SymbolSet mentioned;
    const auto mention = [&](const Expression& expression) {
        // Tight bounds and the map may be unset, and a null expression has no atoms to visit.
        if (expression != nullptr) {
            for (const Symbol& atom : atoms(expression)) {
                mentioned.insert(atom);
            }
        }
    };
    for (const ExpressionSet* bounds :
         {&assumption.lower_bounds(), &assumption.upper_bounds(), &assumption.constraints()}) {
        for (const Expression& bound : *bounds) {
            mention(bound);
        }
    }
    mention(assumption.tight_lower_bound());
    mention(assumption.tight_upper_bound());
    mention(assumption.map());
    return mentioned;
}

// Rewrites all records in place, then re-keys those whose symbol was replaced. False means that no
// key was affected, not that nothing changed: expressions may have been rewritten.
bool substitute(Assumptions& assumptions, const ExpressionMap& replacements) {
    if (assumptions.empty()) {
        return false;
    }
    std::vector<Symbol> renamed;
    for (auto& [key, assumption] : assumptions) {
        if (assumption.replace(replacements)) {
            // Only noted here, because taking entries out would disturb the running loop.
            renamed.push_back(key);
        }
    }
    if (renamed.empty()) {
        return false;
    }
    // Every renamed record leaves the table before any is put back under its new symbol: re-keying one
    // at a time would let a swap (n to m, m to n) overwrite a record that has yet to move.
    std::vector<Assumptions::node_type> moved;
    moved.reserve(renamed.size());
    for (const auto& key : renamed) {
        // Extraction hands over the entry itself, whose key may then be changed; a key inside the
        // map is const.
        moved.push_back(assumptions.extract(key));
    }
    for (auto& node : moved) {
        node.key() = node.mapped().symbol();
        auto existing = assumptions.find(node.key());
        if (existing != assumptions.end()) {
            // The moved record replaces the one already there and is not merged with it. With
            // records for n and m, replacing n by m leaves one record under m, the one that
            // belonged to n.
            existing->second = node.mapped();
        } else {
            assumptions.insert(std::move(node));
        }
    }
    return true;
}

}  // namespace krel::symbolic
