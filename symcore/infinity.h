// The three infinities: oo (direction +1), -oo (-1) and the complex infinity zoo (0).
#pragma once

#include "symcore/number.h"

namespace symcore {

// An immutable number whose whole state is its direction. The sign predicates read dir_ directly,
// so zoo is neither positive nor negative, and two instances are equal exactly when their
// directions match.
class Infty : public Number {
public:
    static const TypeID type_code_id = SYMCORE_INFTY;

    explicit Infty(int direction);
    static RCP<const Infty> from_int(int direction);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    bool is_zero() const override { return false; }
    bool is_one() const override { return false; }
    bool is_minus_one() const override { return false; }
    bool is_positive() const override { return dir_ > 0; }
    bool is_negative() const override { return dir_ < 0; }
    bool is_exact() const override { return false; }

    // -1, 0 (complex) or +1.
    int get_direction() const noexcept { return dir_; }
    bool is_positive_infinity() const noexcept { return dir_ > 0; }
    bool is_negative_infinity() const noexcept { return dir_ < 0; }
    bool is_complex_infinity() const noexcept { return dir_ == 0; }

private:
    int dir_;
};

namespace detail {
// Returns a reference into a function-local static table; any int is accepted and reduced to its
// sign.
const RCP<const Infty>& infinity_constant(int direction);
}

// These are initialised per program from the table above, which is built on first call, so the
// order in which translation units initialise does not matter.
inline const RCP<const Infty> Inf = detail::infinity_constant(1);
inline const RCP<const Infty> NegInf = detail::infinity_constant(-1);
inline const RCP<const Infty> ComplexInf = detail::infinity_constant(0);

}  // namespace symcore
