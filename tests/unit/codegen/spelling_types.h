// Types for the spelling tests, built in one expression each, and the message of a call that must fail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"

namespace krel::codegen::testing {

using TypePtr = std::shared_ptr<const types::IType>;

inline TypePtr scalar(types::PrimitiveType p) {
    return std::make_shared<types::Scalar>(p);
}
inline TypePtr array(const TypePtr& element, symbolic::Expression count) {
    return std::make_shared<types::Array>(*element, count);
}
inline TypePtr pointer(const TypePtr& pointee) {
    return std::make_shared<types::Pointer>(*pointee);
}
inline TypePtr opaque_pointer() {
    return std::make_shared<types::Pointer>();
}
inline TypePtr structure(const std::string& name) {
    return std::make_shared<types::Structure>(name);
}
inline TypePtr reference(const TypePtr& referenced) {
    return std::make_shared<Reference>(*referenced);
}
inline TypePtr function_type(const TypePtr& result, const std::vector<TypePtr>& params, bool var_arg) {
    auto f = std::make_shared<types::Function>(*result, var_arg);
    for (const auto& param : params) {
        f->add_param(*param);
    }
    return f;
}

// Every scalar type's name and zero literal in each language; nullptr where zero() refuses.
struct PrimitiveSpelling {
    types::PrimitiveType type;
    const char* cpp;
    const char* c;
    const char* device;
    const char* host_zero;
    const char* device_zero;
};

inline const std::vector<PrimitiveSpelling>& primitive_spellings() {
    using P = types::PrimitiveType;
    static const std::vector<PrimitiveSpelling> table = {
        {P::Void, "void", "void", "void", nullptr, nullptr},
        {P::Bool, "bool", "bool", "bool", "false", "false"},
        {P::Int8, "int8_t", "signed char", "signed char", "0", "0"},
        {P::Int16, "int16_t", "short", "short", "0", "0"},
        {P::Int32, "int32_t", "int", "int", "0", "0"},
        {P::Int64, "int64_t", "long long", "long long", "0ll", "0ll"},
        {P::Int128, "__int128", "__int128", "__int128", "0", "0"},
        {P::UInt8, "uint8_t", "unsigned char", "unsigned char", "0u", "0u"},
        {P::UInt16, "uint16_t", "unsigned short", "unsigned short", "0u", "0u"},
        {P::UInt32, "uint32_t", "unsigned int", "unsigned int", "0u", "0u"},
        {P::UInt64, "uint64_t", "unsigned long long", "unsigned long long", "0ull", "0ull"},
        {P::UInt128, "unsigned __int128", "unsigned __int128", "unsigned __int128", "0u", "0"},
        {P::Half, "_Float16", "_Float16", "__fp16", nullptr, "(__fp16)0.0f"},
        {P::BFloat, "__bf16", "__bf16", "__bf16", nullptr, "(__bf16)0.0f"},
        {P::Float, "float", "float", "float", "0.0f", "0.0f"},
        {P::Double, "double", "double", "double", "0.0", "0.0"},
        {P::X86_FP80, "long double", "long double", "long double", "0.0l", "0.0l"},
        {P::FP128, "__float128", "__float128", "__float128", nullptr, "0.0"},
        {P::PPC_FP128, "__float128", "__float128", "__float128", nullptr, "0.0"},
    };
    return table;
}

// One language's column of the table.
enum class Language { Cpp, C, Device };
struct PrimitiveRow {
    types::PrimitiveType type;
    const char* spelling;
    const char* zero;
};

inline std::vector<PrimitiveRow> primitive_rows(Language language) {
    std::vector<PrimitiveRow> rows;
    for (const PrimitiveSpelling& row : primitive_spellings()) {
        switch (language) {
        case Language::Cpp:
            rows.push_back({row.type, row.cpp, row.host_zero});
            break;
        case Language::C:
            rows.push_back({row.type, row.c, row.host_zero});
            break;
        case Language::Device:
            rows.push_back({row.type, row.device, row.device_zero});
            break;
        }
    }
    return rows;
}

// The what() of the exception the call throws, or "<no exception>".
template <class Call> std::string message_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no exception>";
}

}  // namespace krel::codegen::testing
