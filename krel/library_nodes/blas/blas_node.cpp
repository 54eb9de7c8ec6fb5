/*
 * Turns stored enumeration values into the texts and element types that nodes and generated calls
 * need. The renderings that return a string view are switches over the enumerators that end in
 * invalid(), which throws, so a number read from JSON is checked at the moment it is printed.
 * scalar_primitive, cblas_precision_of and precision_letter never refuse a value: they answer
 * Void, no value or a raw character instead.
 */
#include "krel/library_nodes/blas/blas_node.h"

#include <stdexcept>

#include "krel/ir/traced_exception.h"

namespace krel::math::blas {

namespace {

[[noreturn]] void invalid(const char* enumeration, std::uint32_t value) {
    throw Traced<std::runtime_error>(std::string("Invalid ") + enumeration +
                                     " value: " + std::to_string(value));
}

std::uint32_t value_of(BLAS_Precision precision) {
    return static_cast<std::uint32_t>(precision);
}

}  // namespace

types::PrimitiveType scalar_primitive(BLAS_Precision precision) {
    switch (precision) {
    case BLAS_Precision::h:
        return types::PrimitiveType::Half;
    case BLAS_Precision::s:
        return types::PrimitiveType::Float;
    case BLAS_Precision::d:
        return types::PrimitiveType::Double;
    default:
        return types::PrimitiveType::Void;
    }
}

// Not the inverse of scalar_primitive: that function maps h to Half, while Half gives no value
// here.
std::optional<BLAS_Precision> cblas_precision_of(types::PrimitiveType element_type) {
    switch (element_type) {
    case types::PrimitiveType::Float:
        return BLAS_Precision::s;
    case types::PrimitiveType::Double:
        return BLAS_Precision::d;
    default:
        return std::nullopt;
    }
}

// Only the low byte counts: 115 gives 's', and so does 371 (256 + 115). The letter alone therefore
// does not prove that the value is in the table.
char precision_letter(BLAS_Precision precision) {
    return static_cast<char>(value_of(precision) & 0xFFu);
}

std::string_view layout_description(BLAS_Layout layout) {
    switch (layout) {
    case BLAS_Layout::RowMajor:
        return "RowM";
    case BLAS_Layout::ColMajor:
        return "ColM";
    }
    // Reached by a value that equals no enumerator, such as 0 from a JSON document. As the switch
    // has no default label, a compiler that checks switches can report a new enumerator without a
    // case.
    invalid("BLAS_Layout", static_cast<std::uint32_t>(layout));
}

std::string_view transpose_description(BLAS_Transpose transpose) {
    switch (transpose) {
    case BLAS_Transpose::NoTrans:
        return "N";
    case BLAS_Transpose::Trans:
        return "T";
    case BLAS_Transpose::ConjTrans:
        return "C";
    }
    invalid("BLAS_Transpose", static_cast<std::uint32_t>(transpose));
}

std::string_view cblas_precision_letter(BLAS_Precision precision) {
    switch (precision) {
    case BLAS_Precision::s:
        return "s";
    case BLAS_Precision::d:
        return "d";
    // These have cases of their own so that the message can show the letter. An unknown value goes
    // to invalid() below and is shown as a number, since its low byte may not be printable.
    case BLAS_Precision::h:
    case BLAS_Precision::c:
    case BLAS_Precision::z:
        throw Traced<std::runtime_error>(std::string("Invalid BLAS_Precision value: '") +
                                         precision_letter(precision) +
                                         "' has no CBLAS routine (only s and d are called)");
    }
    invalid("BLAS_Precision", value_of(precision));
}

std::string_view cblas_layout(BLAS_Layout layout) {
    switch (layout) {
    case BLAS_Layout::RowMajor:
        return "CblasRowMajor";
    case BLAS_Layout::ColMajor:
        return "CblasColMajor";
    }
    invalid("BLAS_Layout", static_cast<std::uint32_t>(layout));
}

std::string_view cblas_transpose(BLAS_Transpose transpose) {
    switch (transpose) {
    case BLAS_Transpose::NoTrans:
        return "CblasNoTrans";
    case BLAS_Transpose::Trans:
        return "CblasTrans";
    case BLAS_Transpose::ConjTrans:
        return "CblasConjTrans";
    }
    invalid("BLAS_Transpose", static_cast<std::uint32_t>(transpose));
}

BLASNode::BLASNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const StringEnum& code,
                   const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                   const StringEnum& implementation_type, const BLAS_Precision& precision)
    : MathNode(element_id, debug_info, vertex, parent, code, outputs, inputs, implementation_type, true),
      precision_(precision) {}

}  // namespace krel::math::blas
