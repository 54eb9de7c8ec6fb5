// Checks a table of symbol facts against the values the symbols have at one moment of a run: every
// lower and upper bound, both tight bounds and every constraint (c <= 0) must hold. Symbols without a
// value are skipped, and so are infinite bounds; a finite fact that cannot be evaluated is reported.
#pragma once

#include <gmpxx.h>

#include <string>

#include "krel/symbolic/assumptions.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/integer_functions.h"
#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {

namespace fact_check_detail {

inline bool has_infinity(const symcore::Basic& e) {
    if (symcore::is_a<symcore::Infty>(e)) {
        return true;
    }
    for (const auto& argument : e.get_args()) {
        if (has_infinity(*argument)) {
            return true;
        }
    }
    return false;
}

// Empty when `relation` holds for the value of e (or e is infinite), else a description.
template <class Relation>
std::string check(const std::string& what, const symcore::Basic& e, const symcore::SymbolValues& values,
                  Relation relation) {
    if (has_infinity(e)) {
        return "";
    }
    mpq_class v;
    try {
        v = symcore::evaluate(e, values, integer_functions());
    } catch (const std::exception& error) {
        return what + " " + e.__str__() + " cannot be evaluated (" + error.what() + ")";
    }
    return relation(v) ? "" : what + " " + e.__str__() + " = " + v.get_str() + " does not hold";
}

}  // namespace fact_check_detail

// Empty when every fact of the table holds at these values; else the first fact that does not.
inline std::string first_violated_fact(const symbolic::Assumptions& table,
                                       const symcore::SymbolValues& values) {
    using fact_check_detail::check;
    for (const auto& [s, facts] : table) {
        const auto value = values.find(s->get_name());
        if (value == values.end()) {
            continue;
        }
        const mpq_class v(value->second);
        const std::string prefix = s->get_name() + " = " + value->second.get_str() + ": ";
        std::string failure;
        const auto report = [&](const std::string& result) {
            if (failure.empty() && !result.empty()) {
                failure = prefix + result + " [" + describe(values) + "]";
            }
        };
        for (const auto& bound : facts.lower_bounds()) {
            report(check("lower bound", *bound, values, [&](const mpq_class& b) { return b <= v; }));
        }
        for (const auto& bound : facts.upper_bounds()) {
            report(check("upper bound", *bound, values, [&](const mpq_class& b) { return v <= b; }));
        }
        if (!facts.tight_lower_bound().is_null()) {
            report(check("tight lower bound", *facts.tight_lower_bound(), values,
                         [&](const mpq_class& b) { return b <= v; }));
        }
        if (!facts.tight_upper_bound().is_null()) {
            report(check("tight upper bound", *facts.tight_upper_bound(), values,
                         [&](const mpq_class& b) { return v <= b; }));
        }
        for (const auto& constraint : facts.constraints()) {
            report(check("constraint", *constraint, values, [](const mpq_class& c) { return c <= 0; }));
        }
        if (!failure.empty()) {
            return failure;
        }
    }
    return "";
}

}  // namespace krel::testing
