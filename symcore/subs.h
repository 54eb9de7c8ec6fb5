// Substitution of expressions for expressions. Keys may be any expressions and are replaced at once
// ({x -> y, y -> x} swaps). SubsVisitor adds the power rule (x**4 with {x**2 -> y} gives y**2) to
// XReplaceVisitor's structural replacement. One visitor serves one call; nothing persists across calls.
#pragma once

#include <unordered_map>

#include "symcore/visitor.h"

namespace symcore {

class XReplaceVisitor : public BaseVisitor<XReplaceVisitor> {
public:
    // With `cache`, the memo starts as a copy of the map and records every rewritten node.
    explicit XReplaceVisitor(const map_basic_basic& subs_dict, bool cache = true);

    RCP<const Basic> apply(const RCP<const Basic>& x);

    void bvisit(const Basic& x);
    void bvisit(const Add& x);
    void bvisit(const Mul& x);
    void bvisit(const Pow& x);
    void bvisit(const FunctionSymbol& x);
    void bvisit(const Max& x);
    void bvisit(const Min& x);
    void bvisit(const Ceiling& x);
    void bvisit(const Equality& x);
    void bvisit(const Unequality& x);
    void bvisit(const LessThan& x);
    void bvisit(const StrictLessThan& x);
    void bvisit(const And& x);
    void bvisit(const Or& x);
    void bvisit(const Xor& x);
    void bvisit(const Not& x);

protected:
    RCP<const Basic> lookup_key(const RCP<const Basic>& k) const;
    // Applies the visitor to each operand of a connective, checking that each stays a Boolean.
    set_boolean apply_booleans(const set_boolean& s);

    const map_basic_basic& subs_dict_;
    umap_basic_basic visited_;
    bool cache_;
    bool has_mul_key_ = false;
    bool has_number_key_ = false;
    // The entries whose key is a power with a non-sum exponent, in map order (for SubsVisitor).
    std::vector<std::pair<const Pow*, RCP<const Basic>>> pow_keys_;
    RCP<const Basic> result_;
};

class SubsVisitor : public BaseVisitor<SubsVisitor, XReplaceVisitor> {
public:
    using BaseVisitor<SubsVisitor, XReplaceVisitor>::BaseVisitor;
    using XReplaceVisitor::bvisit;
    void bvisit(const Pow& x);
};

RCP<const Basic> xreplace(const RCP<const Basic>& x, const map_basic_basic& subs_dict, bool cache = true);
RCP<const Basic> subs(const RCP<const Basic>& x, const map_basic_basic& subs_dict, bool cache = true);

}  // namespace symcore
