// The one road from a finished program to a loadable shared library, taken by the Python method
// `_compile` and by C++ callers alike: validation, the output folder, the plans, the compiler set up for
// the host with the fixed options and then by the target's hook, the build pool, the C++ generator and
// the compile and link. The program is generated as it stands; no pass runs here, and nothing built for
// the call outlives it except the files in the output folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "krel/compile/src_file_compiler_builder.h"

namespace krel {
class StructuredKREL;
namespace plugins {
struct Context;
}
}  // namespace krel

namespace vexo::compile {

struct CompileRequest {
    // Created with its parents when nothing exists there; used as it is otherwise.
    std::filesystem::path output_folder;
    // A key of the context's target records; a name without a record builds for the host.
    std::string target;
    // "" for none, "ols" for the outermost loops and the transfer and BLAS nodes outside every loop;
    // anything else is refused.
    std::string instrumentation_mode;
    bool capture_args = false;
    // Adds "-g" to the common options.
    bool debug_build = false;
    // Workers of the build pool; below 1 means the hardware concurrency.
    int threads = 0;
    // Header and sources already in the folder are compiled as they are, not written again.
    bool reuse_sources = false;
};

// The compiler settings of a request before the target's hook: VEXO_BACKEND_COMPILER (read now) or the
// default compiler, the install paths, "cpp" sources, "so" binaries, the folder and the fixed options.
SrcFileCompilerBuilder host_compiler_builder(const CompileRequest& request,
                                             std::shared_ptr<util::DefaultVexoPaths> paths);

// Calls the hook of the request's target record when the context has one that is usable (version 1 or
// later, hook set); returns whether it did.
bool configure_for_target(SrcFileCompilerBuilder& builder, const krel::plugins::Context& context,
                          const std::string& target);

// Compiles `program` and returns output folder / ("lib" + name + ".so").
// - An invalid program is refused with the validator's exception before the folder is touched.
// - An unknown instrumentation mode: std::runtime_error "Unsupported instrumentation plan: <mode>",
//   once the folder exists and before anything is generated; so is a request to capture the arguments
//   of a program with loops that has no "arg_capture_path" metadata (a dump records it).
// - A failing generation, compile or link leaves with its cause; the files written so far stay.
std::filesystem::path compile_program(krel::StructuredKREL& program, const krel::plugins::Context& context,
                                      const CompileRequest& request);

}  // namespace vexo::compile
