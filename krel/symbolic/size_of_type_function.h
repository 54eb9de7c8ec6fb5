// The byte size of a value type as an expression: an integer for a scalar, otherwise a "sizeof" term that
// the code printers render as C's sizeof of the type. The term owns a copy of its type and carries the
// type's canonical key as its one argument, so that terms of different types differ, hash apart, and
// print as text ("sizeof(Pointer(Scalar(4)))", "sizeof(Array(Scalar(14), N))") that parse reads back to
// an equal term of the same type. Symbols in array counts and tensor layouts are arguments like any other,
// so substitution reaches them and rebuilds the term around the changed type.
#pragma once

#include <memory>

#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

class SizeOfTypeFunction : public symcore::FunctionSymbol {
public:
    // Every type class of the IR has a key; std::runtime_error "Unsupported type" for one that has none.
    explicit SizeOfTypeFunction(const types::IType& type);
    ~SizeOfTypeFunction() override;

    const types::IType& get_type() const { return *type_; }

    // A substitution that rewrites the key rebuilds the term with the type the new key describes; an
    // argument list that describes no type gives a plain "sizeof" function symbol.
    Expression create(const symcore::vec_basic& args) const override;

private:
    explicit SizeOfTypeFunction(std::shared_ptr<const types::IType> type);

    std::shared_ptr<const types::IType> type_;
};

// The integer byte size of a scalar (std::invalid_argument "Invalid primitive type" for a kind outside
// the table); a SizeOfTypeFunction for every other type.
Expression size_of_type(const types::IType& type);

// e with every plain "sizeof" function symbol whose argument is a type key replaced by the
// SizeOfTypeFunction of that type (parse uses it; terms read from text carry no type object yet).
Expression restore_size_of_types(Expression e);

}  // namespace krel::symbolic
