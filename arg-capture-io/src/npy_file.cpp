#include "npy_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace arg_capture {

namespace {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ARG_CAPTURE_ORDER ">"
#else
#define ARG_CAPTURE_ORDER "<"
#endif

// Indexed by the primitive type code. Bool is stored as one byte per value, as C++ and NumPy both do.
// 128-bit integers, bfloat16 and the wide floating-point formats have no portable NumPy type.
constexpr NpyElementType element_types[] = {
    {"|u1", 1, "Void", true},
    {"|b1", 1, "Bool", false},
    {"|i1", 1, "Int8", false},
    {ARG_CAPTURE_ORDER "i2", 2, "Int16", false},
    {ARG_CAPTURE_ORDER "i4", 4, "Int32", false},
    {ARG_CAPTURE_ORDER "i8", 8, "Int64", false},
    {"|u1", 1, "Int128", true},
    {"|u1", 1, "UInt8", false},
    {ARG_CAPTURE_ORDER "u2", 2, "UInt16", false},
    {ARG_CAPTURE_ORDER "u4", 4, "UInt32", false},
    {ARG_CAPTURE_ORDER "u8", 8, "UInt64", false},
    {"|u1", 1, "UInt128", true},
    {ARG_CAPTURE_ORDER "f2", 2, "Half", false},
    {"|u1", 1, "BFloat", true},
    {ARG_CAPTURE_ORDER "f4", 4, "Float", false},
    {ARG_CAPTURE_ORDER "f8", 8, "Double", false},
    {"|u1", 1, "X86_FP80", true},
    {"|u1", 1, "FP128", true},
    {"|u1", 1, "PPC_FP128", true},
};

bool write_all(int fd, const void* data, std::uint64_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes > (1u << 30) ? (1u << 30) : bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

bool npy_element_type(int primitive_type, NpyElementType& out) {
    if (primitive_type < 0 ||
        primitive_type >= static_cast<int>(sizeof element_types / sizeof element_types[0]))
        return false;
    out = element_types[primitive_type];
    return true;
}

std::string write_npy(const std::string& path, const char* descr, std::uint64_t element_size,
                      const void* data, std::uint64_t bytes) {
    std::string header = "{'descr': '";
    header += descr;
    header += "', 'fortran_order': False, 'shape': (";
    header += std::to_string(bytes / element_size);
    header += ",), }";
    // Magic (6), version (2) and header length (2) come first; the whole preamble is padded with blanks
    // to a multiple of 64 bytes and ends in a line feed, as NumPy writes it.
    const std::size_t preamble = 10 + header.size() + 1;
    header.append((64 - preamble % 64) % 64, ' ');
    header += '\n';
    std::string head("\x93NUMPY\x01\x00", 8);
    head += static_cast<char>(header.size() & 0xff);
    head += static_cast<char>(header.size() >> 8);
    head += header;

    // Written under a name of its own and renamed into place when complete, so that a reader never
    // meets a half-written file (a full disk, say): the file is there whole or not at all.
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type base = slash == std::string::npos ? 0 : slash + 1;
    const std::string temporary = path.substr(0, base) + "." + path.substr(base) + "." +
                                  std::to_string(static_cast<long>(::getpid())) + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::strerror(errno);
    bool ok = write_all(fd, head.data(), head.size()) && write_all(fd, data, bytes);
    int saved = ok ? 0 : (errno ? errno : EIO);
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::strerror(saved);
    }
    return {};
}

}  // namespace arg_capture
