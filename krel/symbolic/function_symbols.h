// The width-changing and run-time size functions of the IR's vocabulary. They behave exactly like plain
// function symbols of the same name: equal, hashed and ordered alike, and rebuilt as plain ones when an
// argument changes, so consumers recognise them by name. Made by zext_i64, trunc_i32, dynamic_sizeof and
// malloc_usable_size of symbolic.h.
#pragma once

#include <cstddef>
#include <string>

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// How many arguments the function `name` of the IR's integer expressions takes: idiv and imod two; iabs,
// the widths and sizes below and sizeof one; 0 for any other name.
std::size_t integer_function_arity(const std::string& name);

// "zext_i64"(a): a zero-extended to a signed 64-bit integer.
class ZExtI64Function : public symcore::FunctionSymbol {
public:
    explicit ZExtI64Function(Expression arg);
    ~ZExtI64Function() override;
};

// "trunc_i32"(a): the low 32 bits of a, read as a signed 32-bit integer.
class TruncI32Function : public symcore::FunctionSymbol {
public:
    explicit TruncI32Function(Expression arg);
    ~TruncI32Function() override;
};

// "dynamic_sizeof"(s): the run-time byte size of the object s points to.
class DynamicSizeOfFunction : public symcore::FunctionSymbol {
public:
    explicit DynamicSizeOfFunction(Symbol arg);
    ~DynamicSizeOfFunction() override;
};

// "malloc_usable_size"(s): the usable byte size of the heap block s points to.
class MallocUsableSizeFunction : public symcore::FunctionSymbol {
public:
    explicit MallocUsableSizeFunction(Symbol arg);
    ~MallocUsableSizeFunction() override;
};

}  // namespace krel::symbolic
