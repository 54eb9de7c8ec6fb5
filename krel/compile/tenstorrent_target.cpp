/*
 * Supplies the hooks behind the target record at the end of the file; the functions are local to
 * it and are reached from elsewhere through the record's pointers. The compiler hook resolves the
 * installation directory, extends the main builder and then derives a kernel sub-builder from it.
 */
#include "krel/compile/tenstorrent_target.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "krel/compile/src_file_compiler_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/passes/target_mapping_pass.h"
#include "krel/targets/tenstorrent/passes/tt_lib_node_mapper.h"
#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"

namespace krel::tenstorrent {

namespace {

namespace fs = std::filesystem;

// The kernel files' extension; the kernel management names them so in the host code it writes.
const std::string kKernelExtension = "tt.cpp";

// In the working directory /work, the value "tt" gives /work/tt, an empty value gives /work, and
// /opt/tt stays as it is.
fs::path tt_metal_home() {
    const char* value = std::getenv(kTTMetalHomeVariable);
    if (value == nullptr) {
        throw Traced<std::runtime_error>("TT_METAL_HOME not set");
    }
    const std::string text = value;
    if (text.find_first_of(",\n\r") != std::string::npos) {
        throw Traced<std::runtime_error>("TT_METAL_HOME must not contain a comma or a line break");
    }
    // The loader would resolve a relative run path against whatever folder the program runs in later.
    return text.empty() ? fs::current_path() : fs::absolute(text);
}

bool configure_tenstorrent_compiler(vexo::compile::SrcFileCompilerBuilder& main) {
    const fs::path build = tt_metal_home() / "build";
    main.add_library_path(build / "lib", true);
    main.add_link_option("-ltt_metal");
    main.add_include_path(build / "include");
    main.add_include_path(build / "include" / "metalium-thirdparty");
    main.add_compile_option("-DSPDLOG_FMT_EXTERNAL");

    vexo::compile::SrcFileCompilerBuilder kernels;
    // codegen_only has to follow inherit, which would otherwise copy the main compiler back in.
    // Passing false keeps the host's include directories and options out of the kernel builder.
    kernels.inherit(main, false).set_src_extension(kKernelExtension).codegen_only();
    // Builds the sub-compiler at once with the inherited output directory, so main must already
    // have one when this hook runs; otherwise MissingSettingError is thrown.
    main.redirect_snippet(kKernelExtension, std::move(kernels));
    return true;
}

bool map_tenstorrent_library_nodes(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager,
                                   const vexo::target::TargetOptions&) {
    passes::TargetMappingPass pass({std::make_shared<TTLibNodeMapper>()});
    return pass.run_pass(builder, analysis_manager);
}

std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>>
tenstorrent_schedulers(const vexo::target::TargetOptions&) {
    // Each call hands out a new scheduler, separate from the one the plug-in puts in the registry.
    return {std::make_shared<passes::scheduler::TenstorrentScheduler>()};
}

}  // namespace

const vexo::target::VexoTarget tenstorrent_target{vexo::target::kVexoTargetVersion, "tenstorrent",
                                                  &configure_tenstorrent_compiler,  nullptr,
                                                  &map_tenstorrent_library_nodes,   &tenstorrent_schedulers};

}  // namespace krel::tenstorrent
