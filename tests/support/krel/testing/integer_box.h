// Brute-force comparison of two expressions at every integer point of a small box: the check that catches
// a rewriting rule that changes a value for some integers. Points where the original has no value
// (division by zero, an integer function of a fraction) are skipped; the rewritten form must have the
// same value everywhere else.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "krel/testing/integer_functions.h"
#include "symcore/symcore.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {

struct IntegerBox {
    std::vector<std::string> symbols;
    long low = -6;
    long high = 6;
};

// Calls visit for every point of the box, the first symbol varying slowest.
inline void for_each_point(const IntegerBox& box,
                           const std::function<void(const symcore::SymbolValues&)>& visit) {
    symcore::SymbolValues values;
    std::function<void(std::size_t)> walk = [&](std::size_t position) {
        if (position == box.symbols.size()) {
            visit(values);
            return;
        }
        for (long v = box.low; v <= box.high; ++v) {
            values[box.symbols[position]] = v;
            walk(position + 1);
        }
    };
    walk(0);
}

inline std::string describe(const symcore::SymbolValues& values) {
    std::ostringstream text;
    for (const auto& [name, value] : values) {
        text << name << "=" << value.get_str() << " ";
    }
    return text.str();
}

// Empty when `after` has the value of `before` at every point of the box where `before` has one and
// `allowed` holds (no predicate: every point); else the first point where they differ. Without a predicate
// only the symbols of the box that occur in one of the two are varied.
inline std::string first_difference(const symcore::Basic& before, const symcore::Basic& after,
                                    const IntegerBox& box,
                                    const symcore::FunctionTable& functions = integer_functions(),
                                    const std::function<bool(const symcore::SymbolValues&)>& allowed = {}) {
    // Symbols that occur in neither expression do not change the values, only what `allowed` says.
    IntegerBox used{{}, box.low, box.high};
    const auto before_symbols = symcore::free_symbols(before);
    const auto after_symbols = symcore::free_symbols(after);
    for (const auto& name : box.symbols) {
        const auto s = symcore::symbol(name);
        if (allowed || before_symbols.count(s) != 0 || after_symbols.count(s) != 0) {
            used.symbols.push_back(name);
        }
    }
    std::string difference;
    for_each_point(used, [&](const symcore::SymbolValues& values) {
        if (!difference.empty() || (allowed && !allowed(values))) {
            return;
        }
        mpq_class expected;
        try {
            expected = symcore::evaluate(before, values, functions);
        } catch (const std::exception&) {
            return;
        }
        try {
            const auto actual = symcore::evaluate(after, values, functions);
            if (actual != expected) {
                difference = describe(values) + ": " + expected.get_str() + " became " + actual.get_str();
            }
        } catch (const std::exception& error) {
            difference =
                describe(values) + ": " + expected.get_str() + " became no value (" + error.what() + ")";
        }
    });
    return difference;
}

}  // namespace krel::testing
