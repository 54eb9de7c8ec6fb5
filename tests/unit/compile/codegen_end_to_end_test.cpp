// The C++ generator driven through the compile driver: header, main source, object and library, loaded
// and called.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "compile_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/vexo_paths.h"
#include "krel/ir/types/scalar.h"
#include "krel/testing/loaded_library.h"

namespace vexo::compile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CodegenEndToEnd, GeneratedLibraryLoadsAndItsEntryRuns) {
    const std::string compiler_name = testing::real_compiler();
    // Without a compiler the test is skipped rather than failed, since nothing could be built.
    if (compiler_name.empty()) {
        GTEST_SKIP() << "no backend compiler installed";
    }
    krel::codegen::register_default_dispatchers();
    krel::builder::StructuredKRELBuilder builder("entry_fn", krel::FunctionType_CPU);
    krel::StructuredKREL& function = builder.subject();
    // The container is an argument of the generated function and gives the entry its single 64-bit
    // parameter.
    builder.add_container("n", krel::types::Scalar(krel::types::PrimitiveType::Int64), true);
    builder.add_return(function.root(), "");

    TempDir dir;
    SrcFileCompilerBuilder compiler_builder;
    // "-fPIC" is a common option because the object goes into a shared library; "-shared" and the
    // run-time library matter to the link alone.
    compiler_builder.set_compiler(compiler_name)
        .set_output_dir(dir.path())
        .set_src_extension("cpp")
        .set_bin_extension("so")
        .set_from_paths(util::DefaultVexoPaths::from_lib_location(util::find_lib_location()))
        .add_common_option("-fPIC")
        .add_link_option("-shared")
        .add_link_option("-ltavio_rtl");
    auto compiler = compiler_builder.build();

    krel::analysis::AnalysisManager manager(function);
    auto instrumentation = krel::codegen::InstrumentationPlan::none(function);
    auto capture = krel::codegen::ArgCapturePlan::none(function);
    // One thread builds inside the pool's add call, two build on workers. Both rounds use the same
    // compiler object and folder.
    for (const int threads : {1, 2}) {
        // A new generator for each round, while the analysis manager and both plans are shared and
        // must outlive it.
        krel::codegen::CPPCodeGenerator generator(function, manager, *instrumentation, *capture,
                                                  compiler->create_snippet_factory(function), "", 0);
        CodegenBuildPool pool(threads);
        // The stem "libentry_fn" gets the binary extension "so", which gives the path expected
        // below.
        const fs::path library = compiler->process(generator, pool, "lib" + function.name(), false);
        EXPECT_EQ(library, dir / "libentry_fn.so");
        EXPECT_TRUE(fs::exists(dir / "entry_fn.h"));
        EXPECT_TRUE(fs::exists(dir / "entry_fn.cpp"));

        // The call type must match the generated signature, as the loader cannot check it. The
        // library object is a temporary and is gone at the end of this statement.
        krel::testing::LoadedLibrary(library).entry<void(long long)>("entry_fn")(42);
        // Removing the file means that the second round can load only a library it has linked
        // itself.
        fs::remove(library);
    }
}

}  // namespace
}  // namespace vexo::compile
