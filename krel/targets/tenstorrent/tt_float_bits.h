// A float that a Tenstorrent kernel needs travels as its 32-bit pattern in a 32-bit kernel argument. The
// host takes the pattern with __tavio_float_bits, a routine of the generated program that copies the bytes
// (reading a float through an integer reference would break the aliasing rules the host compiler relies
// on).
#pragma once

#include <string>

#include "krel/codegen/code_snippet_factory.h"

namespace krel::tenstorrent {

// "static inline uint32_t __tavio_float_bits(float value)" into the program's globals, once.
void emit_float_bits_helper(codegen::CodeSnippetFactory& factory);

// "__tavio_float_bits(<expression>)", after writing the routine.
std::string float_bits(codegen::CodeSnippetFactory& factory, const std::string& expression);

}  // namespace krel::tenstorrent
