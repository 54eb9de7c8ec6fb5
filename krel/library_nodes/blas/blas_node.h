// The base of the BLAS nodes (dot product, matrix product, batched matrix product) and the vocabulary
// they share: the data type, the storage order of matrices and the operation applied to an operand. The
// enumerations carry the CBLAS numbering, so a value can be handed to a BLAS interface unchanged; JSON
// stores that number unchecked, so every rendering below is a closed table that refuses a value outside
// it. Nothing a node stores ever reaches generated code as text: only these fixed spellings do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krel/ir/types/primitive_type.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::math::blas {

// The value is the character code of the BLAS type letter.
enum class BLAS_Precision : std::uint32_t {
    h = 104,  // half-precision real
    s = 115,  // single-precision real
    d = 100,  // double-precision real
    c = 99,   // single-precision complex
    z = 122,  // double-precision complex
};

enum class BLAS_Layout : std::uint32_t {
    RowMajor = 101,
    ColMajor = 102,
};

enum class BLAS_Transpose : std::uint32_t {
    NoTrans = 111,
    Trans = 112,
    ConjTrans = 113,
};

// The element type of the operands: Half, Float or Double for h, s and d; Void for the complex
// precisions, which the type system cannot hold, and for any value outside the table.
types::PrimitiveType scalar_primitive(BLAS_Precision precision);

// The precision whose CBLAS routines work on this element type: s for Float, d for Double, none for
// every other type (integers included, which no BLAS routine computes on).
std::optional<BLAS_Precision> cblas_precision_of(types::PrimitiveType element_type);

// ---- Node text (toStr) ----
// The precision as its letter: the low byte of the value, unchecked, so a description never fails on it.
char precision_letter(BLAS_Precision precision);
// "RowM" or "ColM"; std::runtime_error "Invalid BLAS_Layout value" otherwise.
std::string_view layout_description(BLAS_Layout layout);
// "N", "T" or "C"; std::runtime_error "Invalid BLAS_Transpose value" otherwise.
std::string_view transpose_description(BLAS_Transpose transpose);

// ---- Generated CBLAS calls ----
// The letter of the CBLAS routine name: "s" or "d". Half and the complex precisions are refused like a
// value outside the table, with std::runtime_error "Invalid BLAS_Precision value: ...": CBLAS has no
// half-precision routines, and its complex ones take their scalars by address, which no BLAS node holds.
std::string_view cblas_precision_letter(BLAS_Precision precision);
// "CblasRowMajor" or "CblasColMajor"; std::runtime_error "Invalid BLAS_Layout value" otherwise.
std::string_view cblas_layout(BLAS_Layout layout);
// "CblasNoTrans", "CblasTrans" or "CblasConjTrans"; std::runtime_error "Invalid BLAS_Transpose value"
// otherwise.
std::string_view cblas_transpose(BLAS_Transpose transpose);

// Abstract: the concrete nodes supply substitution, cloning, symbols and their lowering. Every BLAS node
// writes memory or a result that the program reads later, so it always reports a side effect.
class BLASNode : public MathNode {
public:
    BLASNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent, const StringEnum& code,
             const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
             const StringEnum& implementation_type, const BLAS_Precision& precision);

    // As stored, possibly outside the table after reading JSON.
    BLAS_Precision precision() const { return precision_; }
    types::PrimitiveType scalar_primitive() const { return blas::scalar_primitive(precision_); }

private:
    BLAS_Precision precision_;
};

}  // namespace krel::math::blas
