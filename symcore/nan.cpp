/*
 * Implements NaN as a single shared constant whose comparisons depend on its type alone, since it
 * carries no value.
 */
#include "symcore/nan.h"

#include "symcore/visitor.h"

namespace symcore {

NaN::NaN() {
    hash_ = NaN::__hash__();
}

const RCP<const NaN>& detail::nan_constant() {
    // Created on first call, so other static initialisers can already use it.
    static const RCP<const NaN> constant = make_rcp<const NaN>();
    return constant;
}

hash_t NaN::__hash__() const {
    return hash_seed(SYMCORE_NOT_A_NUMBER);
}
bool NaN::__eq__(const Basic& o) const {
    return is_a<NaN>(o);
}
int NaN::compare(const Basic&) const {
    return 0;
}
void NaN::accept(Visitor& v) const {
    v.visit(*this);
}

}  // namespace symcore
