// Whether a map's body compiles inside the combined Tenstorrent kernel. The kernel prints the body with
// the host's C++ printer, but holds only <cstdint> and the TT-Metalium kernel headers, and defines just
// __tavio_min, __tavio_max and __tavio_fma itself: a body whose printed text calls anything else (fmod for
// a floating remainder, std::isnan for the ordered and unordered comparisons, __tavio_sym_pow, sqrt or
// cbrt for a symbolic power, malloc_usable_size), names INFINITY or NAN (either sign: <cmath> is not
// included; the integer limits of <cstdint> are), copies an aggregate with memcpy, or
// holds a library node (whose dispatcher writes host code) would fail when TT-Metalium builds the kernel,
// long after the program compiled. The plan keeps such a map on the host instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace krel {
class StructuredKREL;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::tenstorrent {

// Empty when the kernel can hold the body of `map` with its header and the declarations of `locals`;
// otherwise the reason, naming what the kernel lacks ("body calls fmod, std::isnan, which a Tenstorrent
// kernel does not define", "body names NAN, which ...", "body calls fmod and names INFINITY, which ...",
// "body holds a CMath library node, which a Tenstorrent kernel cannot run"). Every
// expression and tasklet is printed as the kernel would print it; one the printer refuses is named too.
std::string kernel_body_refusal(const StructuredKREL& function,
                                const structured_control_flow::StructuredLoop& map,
                                const std::vector<std::string>& locals);

}  // namespace krel::tenstorrent
