// Generated functions built through the compile driver with the default dispatchers and the run-time
// library of this tree, loaded into the test process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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
#include "krel/testing/loaded_library.h"

namespace krel::codegen::testing {

namespace fs = std::filesystem;

using krel::testing::LoadedLibrary;

// Header, main source and library of `function` in `dir`, with the plans given (none when null), extra
// words for every compile and link command and a target's compiler hook (none when null).
inline fs::path build_library(StructuredKREL& function, const fs::path& dir,
                              InstrumentationPlan* instrumentation = nullptr,
                              ArgCapturePlan* capture = nullptr,
                              const std::vector<std::string>& extra_options = {},
                              bool (*configure_compiler)(vexo::compile::SrcFileCompilerBuilder&) = nullptr) {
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
    CPPCodeGenerator generator(
        function, manager, instrumentation != nullptr ? *instrumentation : *no_instrumentation,
        capture != nullptr ? *capture : *no_capture, compiler->create_snippet_factory(function), "", 0);
    vexo::compile::CodegenBuildPool pool(1);
    return compiler->process(generator, pool, "lib" + function.name(), false);
}

#define KREL_REQUIRE_BACKEND_COMPILER()                                                                      \
    do {                                                                                                     \
        if (::vexo::compile::testing::real_compiler().empty()) {                                             \
            GTEST_SKIP() << "no backend compiler installed";                                                 \
        }                                                                                                    \
    } while (0)

}  // namespace krel::codegen::testing
