/*
 * Holds finite doubles whose identity is their bit pattern, while NaN and infinities are diverted
 * to their own nodes before construction. Hash, equality and ordering agree on this, so 0.0 and
 * -0.0 are two different numbers here.
 */
#include "symcore/real_double.h"

#include <bit>
#include <cmath>

#include "symcore/infinity.h"
#include "symcore/nan.h"
#include "symcore/visitor.h"

namespace symcore {

RealDouble::RealDouble(double d) : d_(d) {
    assert(std::isfinite(d));
    hash_ = RealDouble::__hash__();
}

RCP<const Number> real_double(double d) {
    if (std::isnan(d))
        return Nan;
    if (std::isinf(d))
        return d > 0 ? Inf : NegInf;
    return make_rcp<const RealDouble>(d);
}

hash_t RealDouble::__hash__() const {
    hash_t h = hash_seed(SYMCORE_REAL_DOUBLE);
    // Hashing the bits matches __eq__, which also tells 0.0 from -0.0.
    hash_combine(h, hash_word(std::bit_cast<uint64_t>(d_)));
    return h;
}

bool RealDouble::__eq__(const Basic& o) const {
    return is_a<RealDouble>(o) &&
           std::bit_cast<uint64_t>(static_cast<const RealDouble&>(o).d_) == std::bit_cast<uint64_t>(d_);
}

int RealDouble::compare(const Basic& o) const {
    double e = down_cast<const RealDouble&>(o).d_;
    if (d_ != e)
        return d_ < e ? -1 : 1;
    // Equal values with different bits (0.0 and -0.0): the signed bit pattern decides.
    int64_t a = std::bit_cast<int64_t>(d_), b = std::bit_cast<int64_t>(e);
    // As signed integers -0.0 is the smallest value and 0.0 is 0, so -0.0 sorts first.
    return a < b ? -1 : (a > b ? 1 : 0);
}

void RealDouble::accept(Visitor& v) const {
    v.visit(*this);
}

}  // namespace symcore
