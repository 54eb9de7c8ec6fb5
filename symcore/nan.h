// Not-a-number: the result of undefined operations such as oo - oo or 0/0. It absorbs all arithmetic.
#pragma once

#include "symcore/number.h"

namespace symcore {

// Carries no data, so all instances are equal to each other, structurally and not in the
// floating-point sense.
class NaN : public Number {
public:
    static const TypeID type_code_id = SYMCORE_NOT_A_NUMBER;

    NaN();

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    // Every predicate answers false, so code that tests for a sign or zero must check for NaN
    // separately.
    bool is_zero() const override { return false; }
    bool is_one() const override { return false; }
    bool is_minus_one() const override { return false; }
    bool is_positive() const override { return false; }
    bool is_negative() const override { return false; }
    bool is_exact() const override { return false; }
};

namespace detail {
const RCP<const NaN>& nan_constant();
}

// Initialised through the function, so it does not depend on the order in which files are
// initialised.
inline const RCP<const NaN> Nan = detail::nan_constant();

}  // namespace symcore
