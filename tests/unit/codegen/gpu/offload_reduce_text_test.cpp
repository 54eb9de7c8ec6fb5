// The offload reduce dispatchers' texts where they are fixed and stable: the launch of a reduction, the
// frame of a block-level Shared reduction (partials, shadow, publish, halving tree, leader), the lane
// exchange of each runtime with the ROCm mask by wavefront size (in a child process, since the size is
// cached), and the refusals, each before any text is written. No compiler runs here
// (offload_reduce_end_to_end_test.cpp compiles and runs the reductions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"
#include "offload_reduce_fixture.h"

namespace krel::codegen::testing::offload_reduce_text {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using kernel_maps::condition;
using kernel_maps::kIndexType;
using krel::testing::add_computation;
using krel::testing::thrown_message;
using types::PrimitiveType;

using namespace offload_reductions;

struct Texts {
    std::string main, globals;
    std::map<std::string, std::string> files;
};

// Generates the function; on a failure, what was written before it is in `written` and the failure is
// thrown on.
Texts generate(StructuredKREL& function, Texts* written = nullptr) {
    register_offload_reduce_dispatchers();
    analysis::AnalysisManager manager(function);
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/out", "/out/sum.h"};
    auto factory = std::make_shared<CodeSnippetFactory>(&paths);
    CPPCodeGenerator generator(function, manager, *instrumentation, *capture, factory, "", 0);
    Texts texts;
    const auto collect = [&] {
        texts.main = generator.main_stream().str();
        texts.globals = generator.globals_stream().str();
        for (const auto& [name, snippet] : factory->snippets()) {
            texts.files[name] = snippet.stream().str();
        }
    };
    try {
        generator.generate();
    } catch (...) {
        collect();
        if (written != nullptr) {
            *written = texts;
        }
        throw;
    }
    collect();
    return texts;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// sum(X, S, N, ...): a reduction of X[i] into S[0] at `level`, inside the loops `around` gives (outermost
// first), of the element type of S.
struct Sum {
    struct Around {
        std::string level;
        int size;
        bool nested_sync = false;
        bool reduce = false;  // a reduction of S too, else a map
    };
    Sum(const OffloadRuntime& runtime, const std::string& level, int size, const std::string& storage = "",
        const std::vector<Around>& around = {}, PrimitiveType element = PrimitiveType::Double,
        const std::string& placed = "", bool two = false)
        : b("sum", FunctionType_CPU) {
        const types::Pointer device(types::StorageType(runtime.storage), 0, "", types::Scalar(element));
        b.add_container("X", device, true);
        b.add_container("S", device, true);
        b.add_container("T", device, true);
        b.add_container("N", kIndexType, true);
        b.add_container("shared_tile", types::Array(types::StorageType::NV_Shared(), 0, "",
                                                    types::Scalar(element), sym::integer(4)));
        scf::Sequence* parent = &b.subject().root();
        int k = 0;
        for (const Around& loop : around) {
            const std::string var = "o" + std::to_string(k++);
            b.add_container(var, kIndexType);
            const scf::ScheduleType schedule =
                reduce_schedule(runtime, loop.level, loop.size, loop.nested_sync);
            if (loop.reduce) {
                parent =
                    &b.add_reduce(*parent, sym::symbol(var), condition(var + " < N"), sym::zero(),
                                  sym::parse(var + " + 1"), {{scf::ReductionOperation_Add, "S"}}, schedule)
                         .root();
            } else {
                parent = &b.add_map(*parent, sym::symbol(var), condition(var + " < N"), sym::zero(),
                                    sym::parse(var + " + 1"), schedule)
                              .root();
            }
        }
        b.add_container("i", kIndexType);
        scf::ScheduleType schedule = reduce_schedule(runtime, level, size, false, storage);
        if (!placed.empty()) {
            schedule.set_property("partial_container", placed);
        }
        std::vector<scf::ReductionInfo> reductions{{scf::ReductionOperation_Add, "S"}};
        if (two) {
            reductions.push_back({scf::ReductionOperation_Max, "T"});
        }
        reduce = &b.add_reduce(*parent, sym::symbol("i"), condition("i < N"), sym::zero(),
                               sym::parse("i + 1"), reductions, schedule);
        const bool floating = element == PrimitiveType::Double || element == PrimitiveType::Float ||
                              element == PrimitiveType::Half;
        add_computation(b, reduce->root(), floating ? TaskletCode::fp_add : TaskletCode::int_add, "S", "0",
                        {{"S", "0"}, {"X", "i"}});
        if (two) {
            add_computation(b, reduce->root(), TaskletCode::fp_add, "T", "0", {{"T", "0"}, {"X", "i"}});
        }
    }
    builder::StructuredKRELBuilder b;
    scf::Reduce* reduce = nullptr;
};

TEST(OffloadReduceText, AnXBlockSharedReductionKeepsARegisterPublishesHalvesAndLetsItsLeaderStore) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Sum sum(runtime, "X_BLOCK", 64);
        const Texts texts = generate(sum.b.subject());
        const std::string name = "kernel_sum_" + std::to_string(sum.reduce->element_id());
        const std::string sizes = "dim3((int)(1), (int)(1), (int)(1)), dim3((int)(64), (int)(1), (int)(1))";
        if (runtime.cuda) {
            EXPECT_TRUE(contains(texts.main, name + "<<<" + sizes + ">>>(N, S, X);")) << texts.main;
        } else {
            EXPECT_TRUE(
                contains(texts.main, "hipLaunchKernelGGL(" + name + ", " + sizes + ", 0, 0, N, S, X);"))
                << texts.main;
        }
        const std::string& kernel = texts.files.at(name);
        const std::string tid = "threadIdx.x + 64*threadIdx.y + 64*threadIdx.z";
        for (const std::string& line : {
                 std::string("double __tavio_reduce_reg_S = 0;"),
                 std::string("__shared__ double __tavio_reduce_smem_S[64];"),
                 std::string("[[maybe_unused]] double *S = &__tavio_reduce_reg_S;"),
                 "__tavio_reduce_smem_S[" + tid + "] = __tavio_reduce_reg_S;",
                 std::string("for (int __tavio_reduce_m_S_X_BLOCK = 64; __tavio_reduce_m_S_X_BLOCK > 1; ) {"),
                 std::string("int __tavio_reduce_half_S_X_BLOCK = (__tavio_reduce_m_S_X_BLOCK + 1) / 2;"),
                 std::string("if (threadIdx.x == 0) {"),
                 // With nothing around, only this block's leader delivers: combined with what S[0] held.
                 std::string("reinterpret_cast<double *>(S)[0] = (reinterpret_cast<double *>(S)[0]) + "
                             "(__tavio_reduce_smem_S[" +
                             tid + "]);"),
             }) {
            EXPECT_TRUE(contains(kernel, line)) << line << "\n" << kernel;
        }
        EXPECT_FALSE(contains(kernel, "atomicAdd")) << kernel;
    }
}

TEST(OffloadReduceText, TheLaneExchangeOfEachRuntime) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Sum sum(runtime, "WARP", 32, "", {{"X_BLOCK", 64, false, true}});
        const Texts texts = generate(sum.b.subject());
        const std::string& kernel = texts.files.begin()->second;
        const std::string mask = runtime.cuda ? "0xffffffff" : "0xffffffffffffffffULL";
        if (runtime.cuda || std::getenv("VEXO_ROCM_WAVEFRONT_SIZE") == nullptr) {
            EXPECT_TRUE(contains(kernel, "double __tavio_reduce_shfl_S = __shfl_xor_sync(" + mask +
                                             ", __tavio_reduce_reg_S, __tavio_reduce_mask);"))
                << kernel;
        }
        EXPECT_TRUE(contains(kernel, "if (lane == 0) {")) << kernel;
    }
}

// The wavefront size is read once per process: each size is asked in a child of its own.
TEST(OffloadReduceText, TheROCmLaneMaskFollowsTheWavefrontSize) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OffloadRuntime& rocm = offload_runtimes()[1];
    for (const auto& [size, mask] : {std::pair<const char*, const char*>{"32", "0x00000000ffffffffULL"},
                                     {"64", "0xffffffffffffffffULL"}}) {
        SCOPED_TRACE(size);
        EXPECT_EXIT(
            {
                setenv("VEXO_ROCM_WAVEFRONT_SIZE", size, 1);
                Sum sum(rocm, "WARP", 32, "", {{"X_BLOCK", 64, false, true}});
                const Texts texts = generate(sum.b.subject());
                std::exit(contains(texts.files.begin()->second, std::string("__shfl_xor_sync(") + mask) ? 0
                                                                                                        : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(OffloadReduceText, TheRecordsNameTheReductionTheTargetAndTheGPUEventSet) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Sum sum(runtime, "X_GRID", 4);
        StructuredKREL& function = sum.b.subject();
        analysis::AnalysisManager manager(function);
        auto instrumentation = InstrumentationPlan::none(function);
        auto capture = ArgCapturePlan::none(function);
        CPPLanguageExtension host(function, "");
        std::unique_ptr<gpu::GPUOffloadReduceDispatcher> dispatcher;
        if (runtime.cuda) {
            dispatcher = std::make_unique<cuda::CUDAOffloadReduceDispatcher>(
                host, function, manager, *sum.reduce, *instrumentation, *capture);
        } else {
            dispatcher = std::make_unique<rocm::ROCMOffloadReduceDispatcher>(
                host, function, manager, *sum.reduce, *instrumentation, *capture);
        }
        const InstrumentationInfo info = dispatcher->instrumentation_info();
        EXPECT_EQ(info.element_id(), sum.reduce->element_id());
        EXPECT_EQ(info.element_desc(), "reduce");
        EXPECT_EQ(info.target_type().value(), runtime.cuda ? "CUDA" : "ROCM");
        EXPECT_EQ(info.event_type(), InstrumentationEventType::CUDA);
        EXPECT_EQ(info.metrics().count("flop"), 1u);
        if (runtime.cuda) {
            EXPECT_EQ(dispatcher->warp_shuffle_xor("v", "m"), "__shfl_xor_sync(0xffffffff, v, m)");
            EXPECT_EQ(dispatcher->get_warp_size(), 32);
        }
    }
}

TEST(OffloadReduceText, RefusalsComeBeforeAnyText) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Sum>(const OffloadRuntime&)> make;
        std::string message;  // a part of it
        // The one runtime that refuses it, the other generating it; empty for both refusing.
        std::string only = "";
    };
    const std::vector<Case> cases{
        {"Shared at a grid level",
         [](const OffloadRuntime& r) { return std::make_unique<Sum>(r, "X_GRID", 4, "shared"); },
         "GPUOffloadReduceDispatcher: Shared partial storage is only valid at block levels"},
        {"Register at a block level",
         [](const OffloadRuntime& r) { return std::make_unique<Sum>(r, "X_BLOCK", 32, "register"); },
         "GPUOffloadReduceDispatcher: Register partial storage is only valid at WARP level"},
        {"Global at WARP",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "WARP", 32, "global", std::vector<Sum::Around>{{"X_BLOCK", 64}});
         },
         "GPUOffloadReduceDispatcher: Global partial storage is not valid at WARP level"},
        {"a placed container without Shared",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "global", std::vector<Sum::Around>{},
                                          PrimitiveType::Double, "p");
         },
         "GPUOffloadReduceDispatcher: partial_container requires Shared partial storage"},
        {"a placed container for two reductions",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Double, "p", true);
         },
         "GPUOffloadReduceDispatcher: partial_container names a single buffer but the reduce carries "
         "multiple "
         "reductions"},
        {"a placed container in device memory",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Double, "T");
         },
         "GPUOffloadReduceDispatcher: placed partials container 'T' must be NV_Shared"},
        {"a placed container that is no identifier",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Double, "p[0]; x");
         },
         "GPUOffloadReduceDispatcher: Partial container name p[0]; x"},
        {"a placed container of the reserved prefix",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Double, "__tavio_p");
         },
         "begins with the reserved prefix"},
        {"a placed container the kernel declares",
         [](const OffloadRuntime& r) {
             auto sum = std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                              PrimitiveType::Double, "shared_tile");
             add_computation(sum->b, sum->reduce->root(), TaskletCode::assign, "shared_tile", "1",
                             {{"X", "i"}});
             return sum;
         },
         "GPUOffloadReduceDispatcher: placed partials container 'shared_tile' is already a parameter or "
         "local of "
         "the kernel"},
        // The placed array is declared with one partial per thread of the block (1024 doubles), whatever
        // the named container's own size: with 41600 bytes of other shared memory it passes HIP's 64 KiB
        // and not CUDA's 48.
        {"a placed partials array counted as it is declared",
         [](const OffloadRuntime& r) {
             auto sum = std::make_unique<Sum>(r, "X_BLOCK", 1024, "", std::vector<Sum::Around>{},
                                              PrimitiveType::Double, "placed");
             sum->b.add_container(
                 "placed", types::Scalar(types::StorageType::NV_Shared(), 0, "", PrimitiveType::Double));
             sum->b.add_container("big",
                                  types::Array(types::StorageType::NV_Shared(), 0, "",
                                               types::Scalar(PrimitiveType::Double), sym::integer(5200)));
             add_computation(sum->b, sum->reduce->root(), TaskletCode::assign, "big", "1", {{"X", "i"}});
             return sum;
         },
         "holds 49792 bytes of shared memory, more than the 49152 a block has", "CUDA_Offload"},
        {"WARP without X_BLOCK",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "WARP", 32, "", std::vector<Sum::Around>{{"X_GRID", 2}});
         },
         "WARP level map must be nested within an X_BLOCK level map"},
        {"a block of x threads that is no multiple of the warp",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "WARP", 32, "",
                                          std::vector<Sum::Around>{{"X_BLOCK", 48, false, true}});
         },
         "along x is no multiple of the warp size"},
        {"Shared inside a guarded X_BLOCK map",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "Y_BLOCK", 4, "", std::vector<Sum::Around>{{"X_BLOCK", 32}});
         },
         "GPUOffloadReduceDispatcher: the Shared reduction of S would wait at block barriers inside the "
         "bounds "
         "guard of loop #"},
        {"Half",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Half);
         },
         "GPUOffloadReduceDispatcher: element type Half cannot be reduced on a GPU"},
        {"Int128",
         [](const OffloadRuntime& r) {
             return std::make_unique<Sum>(r, "X_BLOCK", 32, "", std::vector<Sum::Around>{},
                                          PrimitiveType::Int128);
         },
         "GPUOffloadReduceDispatcher: element type Int128 cannot be reduced on a GPU"},
    };
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(runtime.value + ": " + c.name);
            const std::unique_ptr<Sum> sum = c.make(runtime);
            if (!c.only.empty() && c.only != runtime.value) {
                EXPECT_NO_THROW(generate(sum->b.subject()));
                continue;
            }
            Texts written;
            const std::string message =
                thrown_message<std::exception>([&] { generate(sum->b.subject(), &written); });
            EXPECT_TRUE(contains(message, c.message)) << message;
            EXPECT_FALSE(contains(written.main, "kernel_sum_")) << written.main;
            EXPECT_TRUE(written.files.empty());
        }
    }

    // What the guards leave alone: a "nested_sync" block loop, grid-level guards, and a WARP reduction in
    // the guarded X_BLOCK loop that spreads over whole warps.
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        EXPECT_NO_THROW(generate(Sum(runtime, "Y_BLOCK", 4, "", {{"X_BLOCK", 32, true}}).b.subject()));
        EXPECT_NO_THROW(generate(Sum(runtime, "X_BLOCK", 32, "", {{"X_GRID", 2}}).b.subject()));
        EXPECT_NO_THROW(generate(Sum(runtime, "WARP", 32, "", {{"X_GRID", 2}, {"X_BLOCK", 64}}).b.subject()));
    }
}

}  // namespace
}  // namespace krel::codegen::testing::offload_reduce_text
