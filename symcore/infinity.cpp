/*
 * Builds, hashes and orders the signed and complex infinities, with one shared instance per
 * direction held in a static table.
 */
#include "symcore/infinity.h"

#include "symcore/visitor.h"

namespace symcore {

// Keeps just the sign, so 5 is stored as 1; the hash reads dir_ and must come after it.
Infty::Infty(int direction) : dir_(direction > 0 ? 1 : (direction < 0 ? -1 : 0)) {
    hash_ = Infty::__hash__();
}

RCP<const Infty> Infty::from_int(int direction) {
    return detail::infinity_constant(direction);
}

const RCP<const Infty>& detail::infinity_constant(int direction) {
    static const RCP<const Infty> constants[3] = {make_rcp<const Infty>(-1), make_rcp<const Infty>(0),
                                                  make_rcp<const Infty>(1)};
    return constants[(direction > 0 ? 1 : (direction < 0 ? -1 : 0)) + 1];
}

hash_t Infty::__hash__() const {
    hash_t h = hash_seed(SYMCORE_INFTY);
    // Adding 1 maps -1, 0, 1 to 0, 1, 2, so the unsigned cast cannot wrap.
    hash_combine(h, hash_word(static_cast<uint64_t>(dir_ + 1)));
    return h;
}

bool Infty::__eq__(const Basic& o) const {
    return is_a<Infty>(o) && static_cast<const Infty&>(o).dir_ == dir_;
}

// A structural order, -oo before zoo before oo; o must be an Infty.
int Infty::compare(const Basic& o) const {
    int d = down_cast<const Infty&>(o).dir_;
    return dir_ < d ? -1 : (dir_ > d ? 1 : 0);
}

void Infty::accept(Visitor& v) const {
    v.visit(*this);
}

}  // namespace symcore
