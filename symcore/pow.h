// Powers base**exp that `pow` could not fold (symbolic exponents, inexact roots, sums to a power).
#pragma once

#include "symcore/basic.h"

namespace symcore {

class Pow : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_POW;

    // Builds the node as given; `pow` is the canonical constructor.
    Pow(RCP<const Basic> base, RCP<const Basic> exp);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {base_, exp_}; }
    void accept(Visitor& v) const override;

    const RCP<const Basic>& get_base() const noexcept { return base_; }
    const RCP<const Basic>& get_exp() const noexcept { return exp_; }

private:
    RCP<const Basic> base_;
    RCP<const Basic> exp_;
};

}  // namespace symcore
