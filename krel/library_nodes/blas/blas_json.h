// The JSON form of the BLAS enumerations: each written as the integer of its value and read back
// through its unsigned 32-bit underlying type without comparing it with the enumerators, so that a
// document keeps whatever value it holds; the renderings refuse values outside their tables later. A
// missing key, a value that is not a number, or one outside 0..2^32-1 fails here, naming the key.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::blas {

template <class Enumeration> nlohmann::json enumeration_json(Enumeration value) {
    static_assert(std::is_same_v<std::underlying_type_t<Enumeration>, std::uint32_t>);
    return static_cast<std::uint32_t>(value);
}

// `element` names the node in messages (serializer::library_node_element).
template <class Enumeration>
Enumeration enumeration_member(const nlohmann::json& j, const char* key, const std::string& element) {
    static_assert(std::is_same_v<std::underlying_type_t<Enumeration>, std::uint32_t>);
    return static_cast<Enumeration>(serializer::json_reading::unsigned_member(j, key, element, UINT32_MAX));
}

// The enumerations of a matrix-product node (GEMM, batched GEMM), under "precision", "layout",
// "trans_a" and "trans_b".
struct MatrixProductEnumerations {
    BLAS_Precision precision;
    BLAS_Layout layout;
    BLAS_Transpose trans_a;
    BLAS_Transpose trans_b;
};

inline void write_matrix_product_enumerations(nlohmann::json& j, const MatrixProductEnumerations& values) {
    j["precision"] = enumeration_json(values.precision);
    j["layout"] = enumeration_json(values.layout);
    j["trans_a"] = enumeration_json(values.trans_a);
    j["trans_b"] = enumeration_json(values.trans_b);
}

inline MatrixProductEnumerations read_matrix_product_enumerations(const nlohmann::json& j,
                                                                  const std::string& element) {
    return {enumeration_member<BLAS_Precision>(j, "precision", element),
            enumeration_member<BLAS_Layout>(j, "layout", element),
            enumeration_member<BLAS_Transpose>(j, "trans_a", element),
            enumeration_member<BLAS_Transpose>(j, "trans_b", element)};
}

}  // namespace krel::math::blas
