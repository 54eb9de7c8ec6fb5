// Truth values, relations and Boolean connectives, with the deciding constructors (Eq, Lt, ...) that fold
// what the operands decide and the logical constructors that keep connectives flat and free of constants.
#pragma once

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

class Boolean : public Basic {
public:
    // The structural negation (Not exists only around an Xor).
    virtual RCP<const Boolean> logical_not() const = 0;
};

class BooleanAtom : public Boolean {
public:
    static const TypeID type_code_id = SYMCORE_BOOLEAN_ATOM;

    explicit BooleanAtom(bool b);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;

    bool get_val() const noexcept { return b_; }

private:
    bool b_;
};

namespace detail {
const RCP<const BooleanAtom>& boolean_constant(bool b);
}

inline const RCP<const BooleanAtom> boolTrue = detail::boolean_constant(true);
inline const RCP<const BooleanAtom> boolFalse = detail::boolean_constant(false);

RCP<const BooleanAtom> boolean(bool b);

// A relation between two expressions.
class Relational : public Boolean {
public:
    Relational(RCP<const Basic> lhs, RCP<const Basic> rhs) : arg1_(std::move(lhs)), arg2_(std::move(rhs)) {}

    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {arg1_, arg2_}; }

    const RCP<const Basic>& get_arg1() const noexcept { return arg1_; }
    const RCP<const Basic>& get_arg2() const noexcept { return arg2_; }

protected:
    RCP<const Basic> arg1_;
    RCP<const Basic> arg2_;
};

// lhs == rhs, the operands stored in descending order: Eq(x, y) and Eq(y, x) are one node.
class Equality : public Relational {
public:
    static const TypeID type_code_id = SYMCORE_EQUALITY;

    Equality(RCP<const Basic> lhs, RCP<const Basic> rhs);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

// lhs != rhs, operands ordered as in Equality.
class Unequality : public Relational {
public:
    static const TypeID type_code_id = SYMCORE_UNEQUALITY;

    Unequality(RCP<const Basic> lhs, RCP<const Basic> rhs);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

// lhs <= rhs, operands as given.
class LessThan : public Relational {
public:
    static const TypeID type_code_id = SYMCORE_LESSTHAN;

    LessThan(RCP<const Basic> lhs, RCP<const Basic> rhs);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

// lhs < rhs, operands as given.
class StrictLessThan : public Relational {
public:
    static const TypeID type_code_id = SYMCORE_STRICTLESSTHAN;

    StrictLessThan(RCP<const Basic> lhs, RCP<const Basic> rhs);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

// Common shape of And, Or and Xor: a set of at least two Booleans.
class BooleanSet : public Boolean {
public:
    explicit BooleanSet(set_boolean container) : container_(std::move(container)) {}

    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    // The operands in set order.
    vec_basic get_args() const override;

    const set_boolean& get_container() const noexcept { return container_; }

protected:
    set_boolean container_;
};

class And : public BooleanSet {
public:
    static const TypeID type_code_id = SYMCORE_AND;

    // `s` must hold at least two operands; use logical_and otherwise.
    explicit And(set_boolean s);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

class Or : public BooleanSet {
public:
    static const TypeID type_code_id = SYMCORE_OR;

    explicit Or(set_boolean s);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

class Xor : public BooleanSet {
public:
    static const TypeID type_code_id = SYMCORE_XOR;

    explicit Xor(set_boolean s);

    TypeID get_type_code() const override { return type_code_id; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;
};

// Not(x): around an Xor, or around a relation by unordered_not (a relation's structural negation is false
// where its operands are unordered, as a floating-point NaN is with everything).
class Not : public Boolean {
public:
    static const TypeID type_code_id = SYMCORE_NOT;

    explicit Not(RCP<const Boolean> arg);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {arg_}; }
    void accept(Visitor& v) const override;
    RCP<const Boolean> logical_not() const override;

    const RCP<const Boolean>& get_arg() const noexcept { return arg_; }

private:
    RCP<const Boolean> arg_;
};

// Deciding relation constructors: a relation the operands decide comes back as True or False.
RCP<const Boolean> Eq(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);
RCP<const Boolean> Ne(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);
// Lt, Le (and so Gt, Ge) throw SymEngineException on Boolean, NaN or zoo operands.
RCP<const Boolean> Lt(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);
RCP<const Boolean> Le(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);
// Gt(a, b) = Lt(b, a); Ge(a, b) = Le(b, a).
RCP<const Boolean> Gt(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);
RCP<const Boolean> Ge(const RCP<const Basic>& lhs, const RCP<const Basic>& rhs);

// Flattens nested conjunctions, absorbs the constants, x with its negation gives False; an empty set gives
// True, one operand gives itself.
RCP<const Boolean> logical_and(const set_boolean& s);
// The dual of logical_and.
RCP<const Boolean> logical_or(const set_boolean& s);
RCP<const Boolean> logical_not(const RCP<const Boolean>& b);
// The negation that also holds where a relation's operands are unordered: each relation goes inside Not,
// And and Or turn by De Morgan, every other Boolean negates as logical_not.
RCP<const Boolean> unordered_not(const RCP<const Boolean>& b);
// True operands invert the result, False ones drop, nested Xors flatten, equal operands cancel in pairs.
RCP<const Boolean> logical_xor(const vec_boolean& v);

}  // namespace symcore
