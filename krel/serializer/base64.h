// Base64 (RFC 4648, standard alphabet, "=" padding) for the raw bytes of constants stored inside JSON IR
// documents. Decoding is strict: a text that is not a complete encoding is an error, never a shorter
// constant.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The Base64 text of `length` bytes at `bytes`, padded to a multiple of four characters, without line
// breaks. With length 0 the pointer is not read.
std::string base64_encode(unsigned char const* bytes, std::size_t length);

// The bytes encoded by `text`. Padding may be left out, but where present it must complete the final
// group. Throws std::invalid_argument naming the fault and its position for a character outside the
// alphabet (line breaks included), misplaced or incomplete padding, a final group of a single
// character, and a final group whose unused bits are not zero.
std::vector<unsigned char> base64_decode(std::string const& text);
