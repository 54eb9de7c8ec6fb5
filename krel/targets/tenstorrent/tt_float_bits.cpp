/*
 * Supplies the generated host program with a bit-copy routine and builds the calls to it, so that
 * a float can travel in a 32-bit integer argument.
 */
#include "krel/targets/tenstorrent/tt_float_bits.h"

namespace krel::tenstorrent {

namespace {

// The bits stay unchanged and no numeric conversion takes place: 1.0f becomes 0x3F800000, not 1.
constexpr const char* kFloatBits = "static inline uint32_t __tavio_float_bits(float value) {\n"
                                   "    uint32_t bits;\n"
                                   "    __builtin_memcpy(&bits, &value, sizeof bits);\n"
                                   "    return bits;\n"
                                   "}";

}  // namespace

void emit_float_bits_helper(codegen::CodeSnippetFactory& factory) {
    // The factory keeps each global text once.
    factory.add_global(kFloatBits);
}

std::string float_bits(codegen::CodeSnippetFactory& factory, const std::string& expression) {
    // Adding the routine here means that no caller can print the call without its definition.
    emit_float_bits_helper(factory);
    return "__tavio_float_bits(" + expression + ")";
}

}  // namespace krel::tenstorrent
