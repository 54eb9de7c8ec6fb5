/*
 * Hands its input handle back unchanged, whatever assumptions are given.
 */
#include "symcore/simplify.h"

namespace symcore {

RCP<const Basic> simplify(const RCP<const Basic>& e, const Assumptions* /*assumptions*/) {
    return e;
}

}  // namespace symcore
