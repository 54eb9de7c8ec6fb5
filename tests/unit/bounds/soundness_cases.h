// The tables of the brute-force soundness checks: assumption sets on two to four symbols (with their
// parameters and the symbols of the box) and expressions of every kind the bound analysis handles.
#pragma once

#include <string>
#include <vector>

#include "facts.h"

namespace bounds_test {

// Supplies plain data for checks that compare computed bounds with enumerated values; nothing is
// evaluated here. A case joins a Facts object, assembled by chained calls, with the names that act
// as parameters and the names to enumerate, and the second function lists expression strings apart
// from the cases. The two lists are not matched to each other: t*i + c fits the box of t, c and i
// but no other, so an expression has to be paired with a case whose box holds its symbols.
struct SoundnessCase {
    const char* name;
    Facts facts;
    std::vector<std::string> parameters;
    std::vector<std::string> box;
};

// Every parameter of a case is repeated in its box, so parameters get enumerated too. In the
// cyclic case the bounds of i and j name each other, so neither symbol can be settled first.
inline std::vector<SoundnessCase> soundness_cases() {
    return {
        {"ranges under parameters",
         Facts().range("i", "0", "N - 1").range("j", "0", "M - 1"),
         {"N", "M"},
         {"i", "j", "N", "M"}},
        {"coupled",
         Facts().range("i", "0", "N").range("j", "0", "N").constraint("i", "i + j - N"),
         {"N"},
         {"i", "j", "N"}},
        {"chained and negative",
         Facts()
             .range("i", "-3", "4")
             .lower("j", "i")
             .upper("j", "5")
             .constraint("k", "2*k - i")
             .lower("k", "-2"),
         {},
         {"i", "j", "k"}},
        {"cyclic",
         Facts().lower("i", "0").upper("i", "j").upper("j", "i + 1").lower("j", "i"),
         {},
         {"i", "j"}},
        {"mapped and constant",
         Facts().range("t", "-2", "3").map("t", "t + 1").constant("c").range("i", "-1", "2"),
         {},
         {"t", "c", "i"}},
        {"mapped coefficient of one sign",
         Facts().range("t", "1", "3").map("t", "t + 1").range("i", "-3", "2").range("j", "-2", "-1"),
         {},
         {"t", "i", "j"}},
        {"tight bounds",
         Facts().tight("i", "-2", "N").tight("j", "i", "3").range("j", "0", "1"),
         {"N"},
         {"i", "j", "N"}},
        {"parameters free", Facts().range("i", "N", "N + 3").range("j", "-N", "2"), {"N"}, {"i", "j", "N"}},
    };
}

// The constants sit near edges: 2147483645 is two below the largest signed 32-bit value, so i = 2
// reaches it and i = 3 passes it, while i - 2 under zext_i64 is negative for i below 2.
inline std::vector<std::string> soundness_expressions() {
    return {
        "i + 2*j - 3",
        "N*i + 1",
        "i - j",
        "i*j",
        "(i - 2)*(j + 1)",
        "-3*i*j + i",
        "i**2",
        "i**2 - 3*j",
        "i**3 - j",
        "(i - j)**2",
        "max(i, j) - min(i, 2)",
        "max(i - j, 3) + min(j, -i)",
        "2 - max(i, j)",
        "i - 2*max(j, 1)",
        "idiv(i + j, 3)",
        "idiv(i - 5, 2)",
        "idiv(i, -2)",
        "imod(i, 4)",
        "imod(i - j, 3)",
        "imod(i + 5, 3)",
        "imod(i, -3)",
        "imod(i + N, 5)",
        "imod(i*j, 7)",
        "zext_i64(i - 2)",
        "zext_i64(j)",
        "zext_i64(i + 4)",
        "trunc_i32(i + 2147483645)",
        "trunc_i32(j - i)",
        "t*i + c",
        "t*i + j",
        "t*j - t*i",
        "t*i - 2*t",
        "c*i + t**2",
        "k - i + j",
        "2*k + j",
        "i + j + k",
        "i*t + j*k",
    };
}

}  // namespace bounds_test
