// Questions about the index vectors of two accesses to one container, answered through the integer set
// library: does one footprint lie inside the other, can they never meet, at which distances of a loop can
// one iteration touch what a later one touches, are two vectors equal wherever they are defined. Every
// answer is conservative: anything isl cannot read or decide, or a symbol a table does not describe, is
// "not proven". Each call owns its isl context and frees every isl object before it returns.
#pragma once

#include <string>
#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/symbolic.h"

struct isl_ctx;

namespace krel::symbolic {

namespace polyhedral {

// Owner of one isl context whose errors make isl return null or its error value instead of printing or
// aborting. `ctx` is null when isl could not create one.
class IslCtx {
public:
    IslCtx();
    IslCtx(const IslCtx&) = delete;
    IslCtx& operator=(const IslCtx&) = delete;
    IslCtx(IslCtx&& other) noexcept;
    IslCtx& operator=(IslCtx&& other) noexcept;
    ~IslCtx();

    isl_ctx* ctx = nullptr;
};

// a and b have the same value at every point of their domain under the table, for every value of the
// parameters; the loop variable is not consulted.
bool equal_on_domain(const std::vector<Expression>& a, const std::vector<Expression>& b, Symbol loop_variable,
                     const Assumptions& assumptions);

}  // namespace polyhedral

// Every element a can address is addressed by b, for every value of the parameters. The bound caches
// grow (delinearisation); the tables they were built from are read back.
bool is_subset(const std::vector<Expression>& a, const std::vector<Expression>& b,
               AssumptionsBounds& bounds_a, AssumptionsBounds& bounds_b);
bool is_subset(const std::vector<Expression>& a, const std::vector<Expression>& b,
               const Assumptions& assumptions_a, const Assumptions& assumptions_b);

// No element is addressed by both, whatever values the parameters take in either.
bool is_disjoint(const std::vector<Expression>& a, const std::vector<Expression>& b,
                 AssumptionsBounds& bounds_a, AssumptionsBounds& bounds_b);
bool is_disjoint(const std::vector<Expression>& a, const std::vector<Expression>& b,
                 const Assumptions& assumptions_a, const Assumptions& assumptions_b);

namespace maps {

// No dependence: `empty`. Known distances: the isl text of the set of (iteration of b) - (iteration of a)
// over the pairs that address one element with b in a later iteration of the loop, and the names of its
// dimensions (a's iteration symbols). Undetermined: neither.
struct DependenceDeltas {
    bool empty = false;
    std::string deltas;
    std::vector<std::string> dimensions;
};

// Through isl: first position by position (footprints that never meet in one position mean no
// dependence), then the whole relation.
DependenceDeltas compute_deltas_isl(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                    Symbol loop_variable, AssumptionsBounds& bounds_a,
                                    AssumptionsBounds& bounds_b);

// The monotonicity proof first, isl only when it fails.
DependenceDeltas dependence_deltas(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                   Symbol loop_variable, AssumptionsBounds& bounds_a,
                                   AssumptionsBounds& bounds_b);
DependenceDeltas dependence_deltas(const std::vector<Expression>& a, const std::vector<Expression>& b,
                                   Symbol loop_variable, const Assumptions& assumptions_a,
                                   const Assumptions& assumptions_b);

// Not proven that no dependence exists (an undetermined distance counts as one).
bool intersects(const std::vector<Expression>& a, const std::vector<Expression>& b, Symbol loop_variable,
                const Assumptions& assumptions_a, const Assumptions& assumptions_b);

}  // namespace maps

}  // namespace krel::symbolic
