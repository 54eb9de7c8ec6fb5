// The built-in target records: their hooks, their registration by name, and a library built through the
// "openmp" hook that runs a loop on several threads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/gpu_compiler_configuration.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/passes/scheduler/omp_scheduler.h"
#include "krel/passes/scheduler/vectorize_scheduler.h"
#include "krel/targets/cuda/cuda_scheduler.h"
#include "krel/targets/rocm/rocm_scheduler.h"
#include "krel/testing/loaded_library.h"

namespace vexo::target {
namespace {

namespace fs = std::filesystem;
using compile::SrcFileCompilerBuilder;
using Words = std::vector<std::string>;

// A target record is a set of function pointers under a name, and a null pointer marks a step the
// target does not have. The table runs the same checks over all four records.
TEST(BuiltinTargets, RecordsCarryTheirNamesTheLayoutVersionAndOnlyTheHooksThatExist) {
    struct Case {
        const VexoTarget* record;
        std::string name;
        bool (*configure)(SrcFileCompilerBuilder&);
    };
    const std::vector<Case> cases = {
        {&cuda_target, "cuda", &configure_cuda_compiler},
        {&rocm_target, "rocm", &configure_rocm_compiler},
        {&sequential_target, "sequential", sequential_target.configure_compiler},
        {&openmp_target, "openmp", openmp_target.configure_compiler},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.record->version, 2) << c.name;
        EXPECT_EQ(c.record->name, c.name);
        EXPECT_EQ(c.record->configure_compiler, c.configure) << c.name;
        // Only the GPU records expand and rewrite library nodes on their own.
        EXPECT_EQ(c.record->expansion_pass != nullptr, c.name == "cuda" || c.name == "rocm") << c.name;
        EXPECT_EQ(c.record->library_node_pass != nullptr, c.name == "cuda" || c.name == "rocm") << c.name;
        EXPECT_NE(c.record->schedulers, nullptr) << c.name;
    }
    // The CPU rows of the table copy this hook from the record itself, so the comparison in the
    // loop would hold even for null. These two checks make sure that the hooks exist.
    EXPECT_NE(sequential_target.configure_compiler, nullptr);
    EXPECT_NE(openmp_target.configure_compiler, nullptr);
}

TEST(BuiltinTargets, CpuRecordsGiveFreshSchedulerListsInRunOrder) {
    using krel::passes::scheduler::OMPScheduler;
    using krel::passes::scheduler::VectorizeScheduler;
    const TargetOptions options{"openmp", "", false, false};
    const auto sequential = sequential_target.schedulers(options);
    // The size is asserted before indexing, because reading past the end of a shorter list would
    // be undefined.
    ASSERT_EQ(sequential.size(), 1u);
    EXPECT_NE(dynamic_cast<VectorizeScheduler*>(sequential[0].get()), nullptr);
    const auto openmp = openmp_target.schedulers(options);
    const auto again = openmp_target.schedulers(options);
    ASSERT_EQ(openmp.size(), 2u);
    // The lists hold base-class pointers, and dynamic_cast yields null for another type. The
    // indexes therefore fix the order too: the OpenMP scheduler comes before the vectorizing one.
    EXPECT_NE(dynamic_cast<OMPScheduler*>(openmp[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<VectorizeScheduler*>(openmp[1].get()), nullptr);
    // Every call makes new objects: no list shares a scheduler with another.
    EXPECT_NE(openmp[0], again[0]);
    EXPECT_NE(openmp[1], again[1]);
}

TEST(BuiltinTargets, GpuRecordsGiveAFreshSchedulerOfTheirTargetPerCall) {
    using krel::passes::scheduler::CUDAScheduler;
    using krel::passes::scheduler::ROCMScheduler;
    // The same options, with "cuda" in them, go to both GPU records. The ROCm record must still
    // give its own scheduler, so the record decides the type and not the string.
    const TargetOptions options{"cuda", "", false, false};
    const auto cuda = cuda_target.schedulers(options);
    const auto cuda_again = cuda_target.schedulers(options);
    ASSERT_EQ(cuda.size(), 1u);
    ASSERT_EQ(cuda_again.size(), 1u);
    EXPECT_NE(dynamic_cast<CUDAScheduler*>(cuda[0].get()), nullptr);
    // Both lists are still alive here, so equal addresses could only mean a shared object, not
    // memory that was freed and used again.
    EXPECT_NE(cuda[0], cuda_again[0]);
    const auto rocm = rocm_target.schedulers(options);
    const auto rocm_again = rocm_target.schedulers(options);
    ASSERT_EQ(rocm.size(), 1u);
    ASSERT_EQ(rocm_again.size(), 1u);
    EXPECT_NE(dynamic_cast<ROCMScheduler*>(rocm[0].get()), nullptr);
    EXPECT_NE(rocm[0], rocm_again[0]);
}

TEST(BuiltinTargets, RegistrationReplacesEntriesOfTheSameNameAndLeavesOthers) {
    // This record shares only its name with the built-in one. Entries are told apart by address,
    // so the test can see whether the old pointer was replaced.
    const VexoTarget earlier_cuda{2, "cuda", nullptr, nullptr, nullptr, nullptr};
    const VexoTarget plugin{2, "tenstorrent", nullptr, nullptr, nullptr, nullptr};
    krel::plugins::Context context{};
    // The map stores plain pointers to the records, so they are declared before the context and
    // outlive it.
    context.targets = {{"cuda", &earlier_cuda}, {"tenstorrent", &plugin}};

    // Registering twice must leave the same result as registering once.
    register_builtin_targets(context);
    register_builtin_targets(context);

    // Two entries go in, "cuda" is replaced, "tenstorrent" stays and three names are new, which
    // makes five.
    const decltype(context.targets) expected = {{"cuda", &cuda_target},
                                                {"rocm", &rocm_target},
                                                {"sequential", &sequential_target},
                                                {"openmp", &openmp_target},
                                                {"tenstorrent", &plugin}};
    EXPECT_EQ(context.targets, expected);

    krel::plugins::Context fresh{};
    register_builtin_targets(fresh);
    register_builtin_targets(fresh);
    EXPECT_EQ(fresh.targets.size(), 4u);
    EXPECT_EQ(fresh.targets.at("openmp"), &openmp_target);
    // Only the targets are touched.
    EXPECT_EQ(fresh.node_dispatcher_registry, nullptr);
}

TEST(BuiltinTargets, TheCpuHooksAddTheirOptionsAfterTheFixedOnes) {
    // Both compile vectorised loops against the vector math library; OpenMP also links its run time.
    for (const VexoTarget* record : {&sequential_target, &openmp_target}) {
        SCOPED_TRACE(record->name);
        SrcFileCompilerBuilder builder;
        builder.set_compiler("clang++-22")
            .set_output_dir("/out")
            .set_src_extension("cpp")
            .set_bin_extension("so");
        // The fixed options are in place before the hook runs. The lists below compare in order,
        // so a hook that put its own options in front or cleared the list would fail.
        builder.add_common_option("-fPIC").add_common_option("-O3").add_compile_option("-std=c++20");
        builder.add_link_option("-shared");
        EXPECT_TRUE(record->configure_compiler(builder));
        Words common{"-fPIC", "-O3"};
        if (record == &openmp_target) {
            common.push_back("-fopenmp");
        }
        EXPECT_EQ(builder.common_options, common);
        // With -fno-math-errno, math calls need not set errno, which lets the compiler swap them
        // for the vector versions that -fveclib names. The last flag silences clang's warning
        // about a requested loop transformation that was not carried out.
        EXPECT_EQ(builder.compile_options,
                  (Words{"-std=c++20", "-fno-math-errno", "-fveclib=libmvec", "-Wno-pass-failed"}));
        EXPECT_EQ(builder.link_options, Words{"-shared"});
        EXPECT_TRUE(builder.redirects.empty());
    }
}

// Until the code generator emits parallel maps, the source of one is written by hand in the form the
// "CPU_PARALLEL" map takes: each iteration records the thread that ran it.
const char* const kParallelLoop = R"(#include <omp.h>
extern "C" void record_threads(int* ids, int n) {
    #pragma omp parallel for num_threads(4) schedule(static)
    for (int i = 0; i < n; ++i) {
        ids[i] = omp_get_thread_num();
    }
}
)";

TEST(BuiltinTargets, ALibraryBuiltThroughTheOpenmpHookRunsItsLoopOnSeveralThreads) {
    const std::string compiler = compile::testing::real_compiler();
    if (compiler.empty()) {
        GTEST_SKIP() << "no backend compiler installed";
    }
    compile::testing::TempDir dir;
    SrcFileCompilerBuilder builder;
    builder.set_compiler(compiler).set_src_extension("cpp").set_bin_extension("so").set_output_dir(
        dir.path());
    builder.add_common_option("-fPIC").add_common_option("-O2").add_compile_option("-std=c++20");
    builder.add_link_option("-shared");
    // The hook has to run before build(), so that the compiler object is made from a builder that
    // already carries the OpenMP flag.
    ASSERT_TRUE(openmp_target.configure_compiler(builder));
    auto built = builder.build();

    compile::testing::ScriptedGenerator generator("parallel_map");
    generator.main_text = kParallelLoop;
    compile::CodegenBuildPool pool(1);
    const fs::path library = built->process(generator, pool, "libparallel_map", false);

    // No thread has the number -1, so an iteration that never ran shows up in the checks below.
    std::vector<int> ids(64, -1);
    {
        // The loader ends the OpenMP run-time's worker threads before it unloads the library.
        const krel::testing::LoadedLibrary loaded(library);
        // The function is looked up by its plain name, which works because the source declares it
        // extern "C".
        loaded.entry<void(int*, int)>("record_threads")(ids.data(), static_cast<int>(ids.size()));
    }

    // A static schedule gives each of the four threads one block of sixteen iterations.
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), (std::set<int>{0, 1, 2, 3}));
    // The blocks follow the thread numbers: ids[15] is 0, ids[16] is 1 and ids[63] is 3. The set
    // alone would accept any mixture of the four threads.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<int>(i / 16)) << i;
    }
}

}  // namespace
}  // namespace vexo::target
