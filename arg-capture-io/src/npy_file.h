// Writing one-dimensional NumPy .npy files (format version 1.0), the form in which argument capture
// stores each dumped argument so that numpy.load reads it back with the right element type.
#pragma once

#include <cstdint>
#include <string>

namespace arg_capture {

// How the elements of a primitive type code (0..18: Void, Bool, Int8 ... PPC_FP128) are stored: a NumPy
// type text and element size, or the raw bytes ("|u1", size 1) for the types NumPy has no exact match for.
struct NpyElementType {
    const char* descr;
    std::uint64_t size;
    const char* type_name;  // the primitive type's own name, for the capture index
    bool raw;
};

// False for a code outside 0..18.
bool npy_element_type(int primitive_type, NpyElementType& out);

// Writes data (bytes long, a whole number of elements of size element_size) to path as a one-dimensional
// array of type descr, replacing any file there. The data goes to a temporary file beside it
// (".<name>.<pid>.part") that is renamed into place when complete and removed when a write fails, so path
// never holds part of an array. Returns the empty string on success, else why it failed.
std::string write_npy(const std::string& path, const char* descr, std::uint64_t element_size,
                      const void* data, std::uint64_t bytes);

}  // namespace arg_capture
