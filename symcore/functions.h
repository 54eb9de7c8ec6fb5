// Uninterpreted function symbols (the hook for krel's own function classes), Max, Min and Ceiling.
#pragma once

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

// name(args...), never folded. Subclasses keep the type code and visit as a FunctionSymbol; they may
// override __hash__ (calling rehash() in their constructor), __eq__, compare and create, consistently
// with plain function symbols: comparing a plain one with a subclass object defers to the subclass.
class FunctionSymbol : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_FUNCTIONSYMBOL;

    FunctionSymbol(std::string name, vec_basic args);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return args_; }
    void accept(Visitor& v) const override;

    const std::string& get_name() const noexcept { return name_; }
    const vec_basic& get_vec() const noexcept { return args_; }
    // A plain FunctionSymbol of this name over `args`.
    virtual RCP<const Basic> create(const vec_basic& args) const;

protected:
    std::string name_;
    vec_basic args_;
};

RCP<const Basic> function_symbol(std::string name, const vec_basic& args);
RCP<const Basic> function_symbol(std::string name, const RCP<const Basic>& arg);

// max(args...): at least two arguments, sorted, distinct, none a Max, at most one number.
class Max : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_MAX;

    // `args` must be canonical; use `max` otherwise.
    explicit Max(vec_basic args);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return args_; }
    void accept(Visitor& v) const override;

    RCP<const Basic> create(const vec_basic& args) const;

private:
    vec_basic args_;
};

// min(args...), the dual of Max.
class Min : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_MIN;

    explicit Min(vec_basic args);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return args_; }
    void accept(Visitor& v) const override;

    RCP<const Basic> create(const vec_basic& args) const;

private:
    vec_basic args_;
};

// ceiling(arg) of an argument `ceiling` could not fold.
class Ceiling : public Basic {
public:
    static const TypeID type_code_id = SYMCORE_CEILING;

    explicit Ceiling(RCP<const Basic> arg);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {arg_}; }
    void accept(Visitor& v) const override;

    const RCP<const Basic>& get_arg() const noexcept { return arg_; }
    RCP<const Basic> create(const RCP<const Basic>& arg) const;

private:
    RCP<const Basic> arg_;
};

// Numbers fold to the largest (the exact one on a tie), duplicates and nested maxima merge, +oo wins,
// -oo drops out, NaN gives NaN; one argument left is the result. Empty throws SymEngineException.
RCP<const Basic> max(const vec_basic& args);
// The dual of max.
RCP<const Basic> min(const vec_basic& args);
// Folds numbers, ceilings and integer offsets (k + rest gives k + ceiling(rest)); a Boolean throws.
RCP<const Basic> ceiling(const RCP<const Basic>& arg);

}  // namespace symcore
