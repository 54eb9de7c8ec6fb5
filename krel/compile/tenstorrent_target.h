// The target record "tenstorrent". Its compiler hook builds the host code against the TT-Metalium
// installation that TT_METAL_HOME names (home/build/lib with a run path, so the library finds
// libtt_metal wherever it runs; home/build/include and home/build/include/metalium-thirdparty) and sends
// the kernel files, the "tt.cpp" snippets, to a sub-compiler that writes them beside the library and never
// compiles them: TT-Metalium builds kernels itself when the program creates them. Its library-node hook
// maps DOT and GEMM nodes to the device (TTLibNodeMapper), and its schedulers hook hands out one
// TenstorrentScheduler. It has no expansion hook.
//
// The compiler hook throws std::runtime_error, before it touches the builder, when TT_METAL_HOME is not
// set ("TT_METAL_HOME not set") or holds a comma or a line break ("TT_METAL_HOME must not contain a comma
// or a line break": the linker splits its "-Wl," options at commas). A relative or empty home is taken
// against the working directory of the configuration, so the run path is always absolute.
#pragma once

#include "krel/compile/vexo_target.h"

namespace krel::tenstorrent {

inline constexpr const char* kTTMetalHomeVariable = "TT_METAL_HOME";

extern const vexo::target::VexoTarget tenstorrent_target;

}  // namespace krel::tenstorrent
