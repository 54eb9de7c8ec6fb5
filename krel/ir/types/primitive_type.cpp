#include "krel/ir/types/primitive_type.h"

#include <array>
#include <stdexcept>

#include "krel/ir/traced_exception.h"

namespace krel::types {

const char* primitive_type_to_string(PrimitiveType type) {
    static constexpr std::array<const char*, 19> names = {
        "Void",   "Bool",    "Int8", "Int16",  "Int32", "Int64",  "Int128",   "UInt8", "UInt16",   "UInt32",
        "UInt64", "UInt128", "Half", "BFloat", "Float", "Double", "X86_FP80", "FP128", "PPC_FP128"};
    const auto index = static_cast<std::uint32_t>(type);
    if (index >= names.size()) {
        throw Traced<std::invalid_argument>("Invalid primitive type");
    }
    return names[index];
}

}  // namespace krel::types
