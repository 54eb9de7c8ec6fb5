// Sums: a numeric coefficient plus key -> non-zero coefficient pairs, sorted by key. Keys are never
// numbers nor products with a coefficient; a sum key only stands for c*(sum) with c != 1, so every sum
// prints and reads back as itself.
#pragma once

#include <utility>

#include "symcore/number.h"

namespace symcore {

class Add : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_ADD;
    // Sorted by key (RCPBasicKeyLess), keys distinct.
    using dict_type = std::vector<std::pair<RCP<const Basic>, RCP<const Number>>>;

    // `dict` must be canonical and hold at least one term, with at least two items counting a non-zero
    // coefficient; use Add::from_dict otherwise.
    Add(RCP<const Number> coef, dict_type dict);

    // coef + sum of c*k over the dictionary, canonicalised: an empty dictionary gives coef, a zero
    // coefficient with one term gives that term (or c*k); other input is put in canonical form first.
    static RCP<const Basic> from_dict(const RCP<const Number>& coef, dict_type dict);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    // The coefficient first (when non-zero), then c*k for every term: a - b gives [a, -b].
    vec_basic get_args() const override;
    void accept(Visitor& v) const override;

    const RCP<const Number>& get_coef() const noexcept { return coef_; }
    const dict_type& get_dict() const noexcept { return dict_; }

private:
    RCP<const Number> coef_;
    dict_type dict_;
};

}  // namespace symcore
