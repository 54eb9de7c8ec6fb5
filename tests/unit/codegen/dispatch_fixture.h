// Generated functions built through the compile driver with the default dispatchers and the run-time
// library of this tree, loaded into the test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../compile/compile_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/vexo_paths.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/platform/process_runner.h"
#include "krel/testing/loaded_library.h"

namespace krel::codegen::testing {

namespace fs = std::filesystem;

using krel::testing::LoadedLibrary;

// Header, main source and library of `function` in `dir`, with the plans given (none when null), extra
// words for every compile and link command, a target's compiler hook (none when null) and a step that
// adds to the snippets before the code is generated (snippets no dispatcher of the program makes).
inline fs::path build_library(StructuredKREL& function, const fs::path& dir,
                              InstrumentationPlan* instrumentation = nullptr,
                              ArgCapturePlan* capture = nullptr,
                              const std::vector<std::string>& extra_options = {},
                              bool (*configure_compiler)(vexo::compile::SrcFileCompilerBuilder&) = nullptr,
                              const std::function<void(CodeSnippetFactory&)>& add_snippets = {}) {
    register_default_dispatchers();
    omp::register_omp_plugin();
    vectorize::register_vectorize_plugin();
    vexo::compile::SrcFileCompilerBuilder builder;
    builder.set_compiler(vexo::compile::testing::real_compiler())
        .set_output_dir(dir)
        .set_src_extension("cpp")
        .set_bin_extension("so")
        .set_from_paths(vexo::util::DefaultVexoPaths::from_lib_location(vexo::util::find_lib_location()))
        .add_common_option("-fPIC")
        .add_link_option("-shared")
        .add_link_option("-ltavio_rtl");
    for (const std::string& option : extra_options) {
        builder.add_common_option(option);
    }
    if (configure_compiler != nullptr) {
        configure_compiler(builder);
    }
    auto compiler = builder.build();
    analysis::AnalysisManager manager(function);
    auto no_instrumentation = InstrumentationPlan::none(function);
    auto no_capture = ArgCapturePlan::none(function);
    std::shared_ptr<CodeSnippetFactory> snippets = compiler->create_snippet_factory(function);
    if (add_snippets) {
        add_snippets(*snippets);
    }
    CPPCodeGenerator generator(function, manager,
                               instrumentation != nullptr ? *instrumentation : *no_instrumentation,
                               capture != nullptr ? *capture : *no_capture, snippets, "", 0);
    vexo::compile::CodegenBuildPool pool(1);
    return compiler->process(generator, pool, "lib" + function.name(), false);
}

// The header `name`.h and the main source `name`.cpp of `function` in `dir`, as the compile driver writes
// them (the main source includes the header by its file name), without compiling; the main source's
// path. For checks by other compilers than the backend compiler: device_compile_cuda, say.
inline fs::path write_generated_sources(StructuredKREL& function, const fs::path& dir,
                                        const std::string& name) {
    register_default_dispatchers();
    analysis::AnalysisManager manager(function);
    auto no_instrumentation = InstrumentationPlan::none(function);
    auto no_capture = ArgCapturePlan::none(function);
    CPPCodeGenerator generator(function, manager, *no_instrumentation, *no_capture,
                               std::make_shared<CodeSnippetFactory>(nullptr), "", 0);
    generator.generate();
    const fs::path source = dir / (name + ".cpp");
    if (!generator.as_source(dir / (name + ".h"), source)) {
        throw std::runtime_error("cannot write the sources of " + function.name() + " into " + dir.string());
    }
    return source;
}

// What a generated library is compiled with when a sanitized driver calls it.
inline const std::vector<std::string>& sanitized_library_options() {
    static const std::vector<std::string> options{"-fsanitize=address", "-fno-omit-frame-pointer", "-g"};
    return options;
}

// Links `driver_source` with the address sanitizer against `libraries` (built with
// sanitized_library_options()) and runs it with leak detection, in `dir`. The sanitizer's runtime must
// come first in a process, so the driver, not this test, calls the libraries: an overflow, a leak, a double
// free or a non-zero exit status of the driver fails the test. `link_options` go after the sanitizer flag
// (for instance "-fopenmp"); the caller's environment (OMP_NUM_THREADS, say) reaches the driver.
inline void run_sanitized_driver(const fs::path& dir, const std::string& driver_source,
                                 const std::vector<fs::path>& libraries,
                                 const std::vector<std::string>& link_options = {}) {
    const fs::path driver = dir / "driver.cpp";
    std::ofstream(driver) << driver_source;
    const fs::path program = dir / "driver";
    std::vector<std::string> link{vexo::compile::testing::real_compiler(), "-fsanitize=address"};
    link.insert(link.end(), link_options.begin(), link_options.end());
    link.insert(link.end(), {"-o", program.string(), driver.string()});
    for (const fs::path& library : libraries) {
        link.push_back(library.string());
        link.push_back("-Wl,-rpath," + library.parent_path().string());
    }
    vexo::compile::run_command(link, "driver does not build: ", vexo::compile::ToolKind::Linker);
    vexo::compile::testing::ScopedEnv options("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1");
    EXPECT_NO_THROW(vexo::compile::run_command(
        {program.string()}, "the sanitized driver failed: ", vexo::compile::ToolKind::Linker));
}

#define KREL_REQUIRE_BACKEND_COMPILER()                                                                      \
    do {                                                                                                     \
        if (::vexo::compile::testing::real_compiler().empty()) {                                             \
            GTEST_SKIP() << "no backend compiler installed";                                                 \
        }                                                                                                    \
    } while (0)

// Words that build a generated library with this build's sanitizer, for a test whose library uses the
// test's own run-time: a stray write of a generated program is then reported where it happens, not later
// in the allocator. None in the normal build.
inline std::vector<std::string> this_builds_sanitizer_options() {
#if defined(__SANITIZE_ADDRESS__)
    return {"-fsanitize=address", "-fno-omit-frame-pointer"};
#else
    return {};
#endif
}

// The generated library links this tree's run-time library, built with this build's sanitizer runtime;
// a sanitized driver's own runtime cannot load beside it. The normal build runs such a test.
#if defined(__SANITIZE_ADDRESS__)
#define KREL_REQUIRE_UNSANITIZED_RUNTIME()                                                                   \
    GTEST_SKIP() << "needs a run-time library built without a sanitizer"
#else
#define KREL_REQUIRE_UNSANITIZED_RUNTIME() static_cast<void>(0)
#endif

}  // namespace krel::codegen::testing
