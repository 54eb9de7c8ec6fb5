// Shared pieces of the bound tests: a small builder for assumption tables, the integer functions with the
// width changes added, and the points of a box that satisfy a table, against which computed bounds and
// proven predicates are checked by brute force.
#pragma once

#include <gmpxx.h>

#include <map>
#include <string>
#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/integer_functions.h"
#include "symcore/testing/evaluate.h"

namespace bounds_test {

namespace sym = krel::symbolic;
using sym::Expression;

inline Expression S(const std::string& name) {
    return sym::symbol(name);
}

inline Expression I(long v) {
    return sym::integer(v);
}

inline Expression P(const std::string& text) {
    return sym::parse(text);
}

// Facts about symbols, written as text: lower and upper bounds, tight bounds, constraints (c <= 0).
class Facts {
public:
    Facts& lower(const std::string& s, const std::string& bound) {
        at(s).add_lower_bound(P(bound));
        return *this;
    }
    Facts& upper(const std::string& s, const std::string& bound) {
        at(s).add_upper_bound(P(bound));
        return *this;
    }
    Facts& range(const std::string& s, const std::string& low, const std::string& high) {
        return lower(s, low).upper(s, high);
    }
    Facts& tight(const std::string& s, const std::string& low, const std::string& high) {
        if (!low.empty()) {
            at(s).tight_lower_bound(P(low));
        }
        if (!high.empty()) {
            at(s).tight_upper_bound(P(high));
        }
        return *this;
    }
    Facts& constraint(const std::string& s, const std::string& c) {
        at(s).add_constraint(P(c));
        return *this;
    }
    Facts& constant(const std::string& s) {
        at(s).constant(true);
        return *this;
    }
    Facts& map(const std::string& s, const std::string& update) {
        at(s).map(P(update));
        return *this;
    }
    Facts& entry(const std::string& s) {
        at(s);
        return *this;
    }
    const sym::Assumptions& table() const { return table_; }

private:
    sym::Assumption& at(const std::string& name) {
        const auto s = sym::symbol(name);
        return table_.try_emplace(s, sym::Assumption(s)).first->second;
    }

    sym::Assumptions table_;
};

inline sym::SymbolSet params(const std::vector<std::string>& names) {
    sym::SymbolSet set;
    for (const auto& n : names) {
        set.insert(sym::symbol(n));
    }
    return set;
}

// "idiv", "imod", "iabs" truncating; "zext_i64" of a 32-bit value and "trunc_i32" to the low 32 bits.
inline const symcore::FunctionTable& functions() {
    static const symcore::FunctionTable table = [] {
        auto t = krel::testing::integer_functions();
        t["zext_i64"] = [](const std::vector<mpq_class>& args) {
            const mpz_class x = krel::testing::integer_argument(args.at(0));
            return mpq_class(x < 0 ? mpz_class(x + (mpz_class(1) << 32)) : x);
        };
        t["trunc_i32"] = [](const std::vector<mpq_class>& args) {
            const mpz_class x = krel::testing::integer_argument(args.at(0));
            const mpz_class m = mpz_class(1) << 32;
            mpz_class low = x % m;
            if (low < 0) {
                low += m;
            }
            if (low >= (mpz_class(1) << 31)) {
                low -= m;
            }
            return mpq_class(low);
        };
        return t;
    }();
    return table;
}

// The value of e at the point, or false when e has none there (division by zero, infinity).
inline bool value_at(const Expression& e, const symcore::SymbolValues& point, mpq_class& value) {
    try {
        value = symcore::evaluate(*e, point, functions());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline bool holds_at(const sym::Assumptions& table, const symcore::SymbolValues& point) {
    for (const auto& [s, a] : table) {
        mpq_class v;
        if (!value_at(s, point, v)) {
            return false;
        }
        const auto check = [&](const Expression& bound, bool lower) {
            if (bound.is_null() || is_a<symcore::Infty>(*bound)) {
                return true;
            }
            mpq_class b;
            return value_at(bound, point, b) && (lower ? b <= v : v <= b);
        };
        for (const auto& b : a.lower_bounds()) {
            if (!check(b, true)) {
                return false;
            }
        }
        for (const auto& b : a.upper_bounds()) {
            if (!check(b, false)) {
                return false;
            }
        }
        if (!check(a.tight_lower_bound(), true) || !check(a.tight_upper_bound(), false)) {
            return false;
        }
        for (const auto& c : a.constraints()) {
            mpq_class x;
            if (!value_at(c, point, x) || x > 0) {
                return false;
            }
        }
    }
    return true;
}

// Every point of [low, high]^n over the names that satisfies the table.
inline std::vector<symcore::SymbolValues> points(const sym::Assumptions& table,
                                                 const std::vector<std::string>& names, long low, long high) {
    std::vector<symcore::SymbolValues> result;
    krel::testing::for_each_point({names, low, high}, [&](const symcore::SymbolValues& point) {
        if (holds_at(table, point)) {
            result.push_back(point);
        }
    });
    return result;
}

using krel::testing::describe;

}  // namespace bounds_test
