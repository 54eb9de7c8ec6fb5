// Symbols and the function-symbol constructors of the vocabulary.
#include <array>

#include "krel/ir/exceptions.h"
#include "krel/symbolic/function_symbols.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

namespace {

// Both the constructor and the test of the null pointer symbol read this one constant, so the two
// can't drift apart. It differs from the names that symbol() refuses.
constexpr const char* nullptr_name = "__tavio_nullptr";
constexpr const char* thread_count_name = "__tavio_threads";

// In the order is_nv tests them.
constexpr std::array<const char*, 12> gpu_index_names = {
    "threadIdx.x", "threadIdx.y", "threadIdx.z", "blockIdx.x", "blockIdx.y", "blockIdx.z",
    "blockDim.x",  "blockDim.y",  "blockDim.z",  "gridDim.x",  "gridDim.y",  "gridDim.z",
};

}  // namespace

// Zero means the name is none of these functions, not that a function takes no arguments. The
// match is on the exact spelling, which must agree with the names the constructors below pass to
// FunctionSymbol.
std::size_t integer_function_arity(const std::string& name) {
    if (name == "idiv" || name == "imod") {
        return 2;
    }
    return name == "iabs" || name == "zext_i64" || name == "trunc_i32" || name == "sizeof" ||
                   name == "dynamic_sizeof" || name == "malloc_usable_size"
               ? 1
               : 0;
}

ZExtI64Function::ZExtI64Function(Expression arg) : FunctionSymbol("zext_i64", {std::move(arg)}) {}
ZExtI64Function::~ZExtI64Function() = default;
TruncI32Function::TruncI32Function(Expression arg) : FunctionSymbol("trunc_i32", {std::move(arg)}) {}
TruncI32Function::~TruncI32Function() = default;
// has_dynamic_sizeof finds these terms by this exact name, so a renamed function would go
// unnoticed there.
DynamicSizeOfFunction::DynamicSizeOfFunction(Symbol arg)
    : FunctionSymbol("dynamic_sizeof", {std::move(arg)}) {}
DynamicSizeOfFunction::~DynamicSizeOfFunction() = default;
MallocUsableSizeFunction::MallocUsableSizeFunction(Symbol arg)
    : FunctionSymbol("malloc_usable_size", {std::move(arg)}) {}
MallocUsableSizeFunction::~MallocUsableSizeFunction() = default;

// The comparison is exact and case-sensitive: "NULL" throws, while "Null" passes. Lookups by name,
// such as uses(e, name), come through here and throw as well.
Symbol symbol(const std::string& name) {
    for (const char* reserved : {"null", "NULL", "nullptr"}) {
        if (name == reserved) {
            throw InvalidKRELException(name + " is not a valid symbol");
        }
    }
    return symcore::symbol(name);
}

Symbol __nullptr__() {
    return symcore::symbol(nullptr_name);
}
// Symbols are compared by name, not by object, so a symbol built separately with the same name
// counts too. s must not be null.
bool is_nullptr(Symbol s) {
    return s->get_name() == nullptr_name;
}
bool is_pointer(Symbol s) {
    return is_nullptr(s);
}

// The spelling here and in the eleven functions below must match gpu_index_names, or is_nv would
// answer false for the symbol.
Symbol threadIdx_x() {
    return symbol("threadIdx.x");
}
Symbol threadIdx_y() {
    return symbol("threadIdx.y");
}
Symbol threadIdx_z() {
    return symbol("threadIdx.z");
}
Symbol blockDim_x() {
    return symbol("blockDim.x");
}
Symbol blockDim_y() {
    return symbol("blockDim.y");
}
Symbol blockDim_z() {
    return symbol("blockDim.z");
}
Symbol blockIdx_x() {
    return symbol("blockIdx.x");
}
Symbol blockIdx_y() {
    return symbol("blockIdx.y");
}
Symbol blockIdx_z() {
    return symbol("blockIdx.z");
}
Symbol gridDim_x() {
    return symbol("gridDim.x");
}
Symbol gridDim_y() {
    return symbol("gridDim.y");
}
Symbol gridDim_z() {
    return symbol("gridDim.z");
}

// A whole name has to match: "gridDim.z" is found at the last entry, while "gridDim" alone matches
// nothing.
bool is_nv(Symbol s) {
    for (const char* name : gpu_index_names) {
        if (s->get_name() == name) {
            return true;
        }
    }
    return false;
}

Symbol thread_count() {
    return symbol(thread_count_name);
}
bool is_thread_count(Symbol s) {
    return s->get_name() == thread_count_name;
}

// Building the node directly leaves even a constant wrapped: zext_i64(5) stays a function term
// around 5.
Expression zext_i64(Expression a) {
    return symcore::make_rcp<const ZExtI64Function>(std::move(a));
}
Expression trunc_i32(Expression a) {
    return symcore::make_rcp<const TruncI32Function>(std::move(a));
}
Expression dynamic_sizeof(Symbol s) {
    return symcore::make_rcp<const DynamicSizeOfFunction>(std::move(s));
}
Expression malloc_usable_size(Symbol s) {
    return symcore::make_rcp<const MallocUsableSizeFunction>(std::move(s));
}

}  // namespace krel::symbolic
