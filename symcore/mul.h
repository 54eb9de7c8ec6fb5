// Products: a non-zero numeric coefficient times base -> exponent pairs, sorted by base. Equal bases add
// their exponents, numbers with integer exponents fold into the coefficient, products flatten; a number
// times a sum is kept as it is (2*(1 + x)).
#pragma once

#include <utility>

#include "symcore/number.h"

namespace symcore {

class Mul : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_MUL;
    // Sorted by base (RCPBasicKeyLess), bases distinct, exponents non-zero.
    using dict_type = std::vector<std::pair<RCP<const Basic>, RCP<const Basic>>>;

    // `dict` must be canonical, with two entries or a coefficient other than 1; use Mul::from_dict
    // otherwise.
    Mul(RCP<const Number> coef, dict_type dict);

    // coef times the product of base**exp, canonicalised: c = 0 gives 0, an empty dictionary gives c,
    // c = 1 with one entry gives the base or the power.
    static RCP<const Basic> from_dict(const RCP<const Number>& coef, dict_type dict);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    // The coefficient first (when not 1), then each base or Pow(base, exp).
    vec_basic get_args() const override;
    void accept(Visitor& v) const override;

    const RCP<const Number>& get_coef() const noexcept { return coef_; }
    const dict_type& get_dict() const noexcept { return dict_; }

private:
    RCP<const Number> coef_;
    dict_type dict_;
};

}  // namespace symcore
