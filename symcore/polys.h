// Multivariate polynomials with expression coefficients: an expression read as a polynomial in chosen
// generators, for the affine and bound analyses above. The coefficients are kept as built (unexpanded),
// each free of the generators.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "symcore/basic.h"
#include "symcore/expression.h"

namespace symcore {

// Exponent vector (one entry per generator, in generator order) to non-zero coefficient.
class MExprDict {
public:
    std::map<vec_int, Expression> dict_;
};

class MExprPoly : public RCPCounted {
public:
    MExprPoly(set_basic vars, MExprDict poly) : vars_(std::move(vars)), poly_(std::move(poly)) {}

    const set_basic& get_vars() const { return vars_; }
    const MExprDict& get_poly() const { return poly_; }
    // Number of terms.
    size_t size() const { return poly_.dict_.size(); }
    // The polynomial as an expression: the sum of coefficient times generator powers, term by term.
    RCP<const Basic> as_symbolic() const;

private:
    set_basic vars_;
    MExprDict poly_;
};

// The most products of two terms that reading one polynomial may form: (1 + i)**1000000 in i, or a power
// of a sum of many generators, is refused at a bounded cost instead of being multiplied out.
inline constexpr size_t max_polynomial_term_products = 20000;

// Reads `e` as a polynomial in `gens` (every generator is a variable of the result, whether it occurs or
// not). Throws SymEngineException "Not a polynomial" when a generator occurs anywhere else than in sums,
// products and non-negative integer powers, or when multiplying out would pass
// max_polynomial_term_products.
template <class Poly> RCP<const Poly> from_basic(const RCP<const Basic>& e, const set_basic& gens);

template <> RCP<const MExprPoly> from_basic<MExprPoly>(const RCP<const Basic>& e, const set_basic& gens);

}  // namespace symcore
