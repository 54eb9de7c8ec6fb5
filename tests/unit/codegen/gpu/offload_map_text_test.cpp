// The offload-map dispatchers' texts where the tests can read them, for both runtimes: the launch line of
// an X_GRID map (grid P, block 1), the largest parallel size of a level, the argument order and the
// containers that are no parameters, the forward declaration and the kernel file's head, a nested map
// without a kernel of its own; the instrumentation records; and the refusals, each before any text is
// written. No compiler runs here (offload_map_end_to_end_test.cpp compiles and runs kernels).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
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
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"
#include "offload_map_fixture.h"
#include "offload_reduce_fixture.h"

namespace krel::codegen::testing::offload_map_text {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using kernel_maps::condition;
using kernel_maps::kIndexType;
using kernel_maps::kRealType;
using krel::testing::add_computation;

using namespace offload_maps;

// The text of one generation, copied out of the generator's streams so that it outlives them. The
// keys of files are a snippet's name and extension joined by a dot, such as kernel_f_3.cu for CUDA
// or kernel_f_3.rocm.cpp for ROCm.
struct Texts {
    std::string main, globals;
    std::map<std::string, std::string> files;
};

// One generation; on a failure what was written before it, then the exception again.
Texts generate(StructuredKREL& function, Texts* written = nullptr, bool with_header = true) {
    // Registration runs on every call, so a test here needs no other test to have run first. It
    // covers the map dispatchers only; a nest that holds a reduction has to register the reduce
    // dispatchers itself.
    register_offload_dispatchers();
    analysis::AnalysisManager manager(function);
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    // The second path is the header whose file name comes back as the first include of each kernel
    // file, which the head check of the X_GRID test compares exactly.
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/out", "/out/offload.h"};
    auto factory = std::make_shared<CodeSnippetFactory>(with_header ? &paths : nullptr);
    CPPCodeGenerator generator(function, manager, *instrumentation, *capture, factory, "", 0);
    Texts texts;
    // Shared by the success path and the failure path, so both report the same streams in the same
    // way. It reads whatever has been written so far, which after an exception may be only part of
    // a program.
    const auto collect = [&] {
        texts.main = generator.main_stream().str();
        texts.globals = generator.globals_stream().str();
        for (const auto& [name, snippet] : factory->snippets()) {
            texts.files[name + "." + snippet.extension()] = snippet.stream().str();
        }
    };
    try {
        generator.generate();
    } catch (...) {
        // The generator and the factory die when the exception leaves this function, so their text
        // has to be copied before the rethrow. The refusal tests rely on this to show that nothing
        // of the kernel had been written when generation stopped.
        if (written != nullptr) {
            collect();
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

// f(B, A, n, ...) with an offloaded nest built by the caller on `root`.
struct Program {
    // Builds f with the parameters b, B and n and the transient index variables i, j and k. The
    // runtime is kept by reference and must outlive the Program; the tests pass elements of the
    // static list, which do. Tests that need further names, such as q or r, add them before they
    // build the loops.
    explicit Program(const OffloadRuntime& runtime) : runtime(runtime), b("f", FunctionType_CPU) {
        // Declared out of byte order: parameters and launch arguments follow the names' bytes.
        b.add_container("b", device_reals(runtime), true);
        b.add_container("B", device_reals(runtime), true);
        b.add_container("n", kIndexType, true);
        for (const char* name : {"i", "j", "k"}) {
            b.add_container(name, kIndexType);
        }
    }
    // Every loop built here starts at zero and steps by one, so its iteration count is the bound
    // itself. The bound is text and may be a constant ("32"), a parameter ("n") or an outer index
    // ("k"), the last giving a count that differs between threads.
    scf::Map& map(scf::Sequence& parent, const std::string& var, const std::string& bound,
                  const scf::ScheduleType& schedule) {
        return b.add_map(parent, sym::symbol(var), condition(var + " < " + bound), sym::zero(),
                         sym::parse(var + " + 1"), schedule);
    }
    scf::Sequence& root() { return b.subject().root(); }
    // Stores B[index] * n into b[index]. Reading B, b and n in one statement makes all three
    // kernel arguments, which is what the expected argument list "B, b, n" rests on.
    void write(scf::Sequence& body, const std::string& index) {
        add_computation(b, body, TaskletCode::fp_mul, "b", index, {{"B", index}, {"n", ""}});
    }
    const OffloadRuntime& runtime;
    builder::StructuredKRELBuilder b;
};

// The launch statement as each runtime spells it. For kernel k with arguments "B, n", CUDA gives
// k<<<dim3(..), dim3(..)>>>(B, n); and HIP gives hipLaunchKernelGGL(k, dim3(..), dim3(..), 0, 0,
// B, n);. The two zeros are HIP's dynamic shared memory size and its default stream. With no
// arguments the comma after them has to go too, or the call would not parse.
std::string launch_line(const OffloadRuntime& runtime, const std::string& kernel, const std::string& grid,
                        const std::string& block, const std::string& arguments) {
    const std::string sizes = "dim3(" + grid + "), dim3(" + block + ")";
    if (runtime.cuda) {
        return kernel + "<<<" + sizes + ">>>(" + arguments + ");\n";
    }
    return "hipLaunchKernelGGL(" + kernel + ", " + sizes + ", 0, 0" + (arguments.empty() ? "" : ", ") +
           arguments + ");\n";
}

// A parallel size on a grid level counts blocks, so X_GRID with 7 must give the grid (7, 1, 1) and
// leave the block at (1, 1, 1). The arguments come out as B, b, n although b was declared first,
// because an upper-case letter sorts before a lower-case one by byte value.
TEST(OffloadMapText, AGridMapIsLaunchedWithItsParallelSizeAndOneThreadPerBlock) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Program p(runtime);
        scf::Map& map = p.map(p.root(), "i", "n", offload(runtime, "X_GRID", 7));
        p.write(map.root(), "i");
        const Texts texts = generate(p.b.subject());
        const std::string kernel = "kernel_f_" + std::to_string(map.element_id());
        // The brace and the eight blanks are part of the match: the launch has to be the first
        // statement of its scope, at that exact indentation.
        EXPECT_TRUE(contains(texts.main, "{\n" + std::string(8, ' ') +
                                             launch_line(runtime, kernel, "(int)(7), (int)(1), (int)(1)",
                                                         "(int)(1), (int)(1), (int)(1)", "B, b, n")))
            << texts.main;
        // The same head is looked for twice, with a semicolon among the globals and with a body in
        // the kernel file. The declaration the host compiles against and the definition must agree
        // in parameter order and types.
        const std::string head =
            "__global__ void " + kernel + "(double *__restrict__ B, double *__restrict__ b, int64_t n)";
        EXPECT_TRUE(contains(texts.globals, head + ";\n")) << texts.globals;
        const std::string file = texts.files.at(kernel + "." + runtime.extension);
        const std::string include = runtime.cuda ? "" : "#include <hip/hip_runtime.h>\n";
        // Compares everything up to and including the first opening brace, so an extra include or
        // a stray line before the kernel fails the test. Only the ROCm file names its runtime
        // header.
        EXPECT_EQ(file.substr(0, file.find("{\n") + 2), "#include \"offload.h\"\n\n" + include + head + "{\n")
            << file;
        EXPECT_TRUE(contains(file, "    for (int __tavio_gpu_coverage_loop_X_GRID = 0; ")) << file;
        // Seven blocks cover any n by repeated passes: block x takes i = pass * 7 + x. With n =
        // 20, block 3 runs i = 3, 10 and 17, while block 6 gets i = 20 on its third pass, which
        // the guard i < n checked below has to turn away.
        EXPECT_TRUE(contains(file, "__tavio_gpu_coverage_loop_X_GRID * gridDim.x + blockIdx.x")) << file;
        EXPECT_TRUE(contains(file, "        if (i < n) {\n")) << file;
        EXPECT_EQ(file.substr(file.size() - 2), "}\n");
    }
}

// The larger of two constant parallel sizes of a level sizes the launch; the nested maps get no kernel;
// "NV_Shared" and "NV_Symbol" containers are no parameters.
TEST(OffloadMapText, NestedMapsShareTheKernelWhoseLaunchTakesEachLevelsLargestSize) {
    // The launch is sized per level and not per map: the two X_BLOCK maps ask for 16 and 64
    // threads, and the block gets 64. The Y_GRID size of 5 goes into the y place of the grid, with
    // 1 on the axes no map uses.
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Program p(runtime);
        p.b.add_container("s", types::Pointer(types::StorageType::NV_Shared(), 0, "", kRealType));
        p.b.add_container("y",
                          types::Scalar(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int32));
        scf::Map& outer = p.map(p.root(), "i", "n", offload(runtime, "Y_GRID", 5));
        scf::Map& first = p.map(outer.root(), "j", "n", offload(runtime, "X_BLOCK", 16));
        p.write(first.root(), "n*i + j");
        // The shared container s is written and the symbol y is read inside the kernel, so both
        // are really used there. Their absence from the expected arguments then comes from their
        // storage and not from their being unused.
        add_computation(p.b, first.root(), TaskletCode::assign, "s", "j", {{"B", "j"}});
        scf::Map& second = p.map(outer.root(), "k", "n", offload(runtime, "X_BLOCK", 64));
        add_computation(p.b, second.root(), TaskletCode::fp_add, "b", "k", {{"B", "k"}, {"y", ""}});
        const Texts texts = generate(p.b.subject());
        // Three maps but one file: only the outermost map owns a kernel, and its element id names
        // it. This is an ASSERT because the checks below read the first entry of files.
        ASSERT_EQ(texts.files.size(), 1u);
        const std::string kernel = "kernel_f_" + std::to_string(outer.element_id());
        EXPECT_TRUE(contains(texts.main, launch_line(runtime, kernel, "(int)(1), (int)(5), (int)(1)",
                                                     "(int)(64), (int)(1), (int)(1)", "B, b, n")))
            << texts.main;
        const std::string& file = texts.files.begin()->second;
        EXPECT_TRUE(contains(file, "__tavio_gpu_coverage_loop_Y_GRID * gridDim.y + blockIdx.y")) << file;
        // The stride is blockDim.x, the launched 64, and not a map's own parallel size. With a
        // stride of 16, threads 16 to 63 would repeat on one pass what the lower threads do on a
        // later one.
        EXPECT_TRUE(contains(file, "__tavio_gpu_coverage_loop_X_BLOCK * blockDim.x + threadIdx.x")) << file;
        // The induction variables are declared once each, where their coverage loops set them.
        for (const char* name : {"i", "j", "k"}) {
            const std::string declared = "long long " + std::string(name);
            // A bare declaration next to the one in the coverage loop would be shadowed by it, and
            // code after the loop would then read a variable that was never set. So "long long i;"
            // must be absent and "long long i = " present.
            EXPECT_EQ(file.find(declared + ";"), std::string::npos) << file;
            EXPECT_TRUE(contains(file, declared + " = ")) << file;
        }
    }
}

// With WARP maps inside, the X_BLOCK map hands out its iterations per warp and the WARP map per
// lane. Two sibling WARP maps are used so that identifiers declared by each of them, instead of by
// the owning X_BLOCK map, would show up as a second declaration.
TEST(OffloadMapText, TheOwnerOfAWarpLoopDeclaresTheWarpIdentifiersOnceBeforeItsCoverageLoop) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Program p(runtime);
        scf::Map& block = p.map(p.root(), "i", "n", offload(runtime, "X_BLOCK", 128));
        // The block size of 128 is a multiple of both warp widths: four warps of 32 lanes, or two
        // of 64. One nest can therefore serve both runtimes.
        scf::Map& lanes = p.map(block.root(), "j", "n", offload(runtime, "WARP", 32));
        p.write(lanes.root(), "n*i + j");
        scf::Map& more = p.map(block.root(), "k", "n", offload(runtime, "WARP", 32));
        p.write(more.root(), "n*i + k");
        const Texts texts = generate(p.b.subject());
        const std::string& file = texts.files.begin()->second;
        const std::size_t declared = file.find("uint32_t num_warps = ");
        ASSERT_NE(declared, std::string::npos) << file;
        EXPECT_EQ(file.find("uint32_t num_warps", declared + 1), std::string::npos) << file;
        EXPECT_LT(declared, file.find("for (int __tavio_gpu_coverage_loop_X_BLOCK")) << file;
        // The block-level index advances by whole warps, so all lanes of a warp share one i. The
        // declaration has to come before this loop because num_warps and warp_id are used in its
        // body.
        EXPECT_TRUE(contains(file, "__tavio_gpu_coverage_loop_X_BLOCK * num_warps + warp_id")) << file;
        // The lane stride is the warp width of the target, 32 for CUDA and 64 for ROCm, although
        // both WARP maps ask for a parallel size of 32.
        EXPECT_TRUE(contains(file, "__tavio_gpu_coverage_loop_WARP * " +
                                       std::to_string(runtime.cuda ? 32 : 64) + " + lane"))
            << file;
    }
}

// Builds the dispatchers directly instead of going through the registry, since the records and the
// storage test are asked of the dispatcher object itself and no text is needed.
TEST(OffloadMapText, TheRecordsNameTheMapTheTargetAndTheGPUEventSet) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        Program p(runtime);
        scf::Map& map = p.map(p.root(), "i", "n", offload(runtime, "X_GRID", 7));
        p.write(map.root(), "i");
        StructuredKREL& function = p.b.subject();
        analysis::AnalysisManager manager(function);
        auto instrumentation = InstrumentationPlan::none(function);
        auto capture = ArgCapturePlan::none(function);
        CPPLanguageExtension host(function, "");
        std::unique_ptr<gpu::GPUOffloadMapDispatcher> dispatcher;
        if (runtime.cuda) {
            dispatcher = std::make_unique<cuda::CUDAOffloadMapDispatcher>(host, function, manager, map,
                                                                          *instrumentation, *capture);
        } else {
            dispatcher = std::make_unique<rocm::ROCMOffloadMapDispatcher>(host, function, manager, map,
                                                                          *instrumentation, *capture);
        }
        const InstrumentationInfo info = dispatcher->instrumentation_info();
        EXPECT_EQ(info.element_desc(), "map");
        EXPECT_EQ(info.target_type().value(), runtime.cuda ? "CUDA" : "ROCM");
        // Both runtimes report the CUDA event type; the target type checked above is what tells a
        // ROCm map from a CUDA one.
        EXPECT_EQ(info.event_type(), InstrumentationEventType::CUDA);
        EXPECT_EQ(info.metrics().count("flop"), 1u);
        // Compares addresses: repeated calls must return the same extension object and not build a
        // new one each time.
        EXPECT_EQ(&dispatcher->create_kernel_language_extension(),
                  &dispatcher->create_kernel_language_extension());
        // The storage name has to match exactly, including case and length, and only the runtime's
        // own name counts. A prefix test would let NV_Generic_ through, and accepting the other
        // runtime's storage would pass a pointer of the wrong device to the kernel.
        EXPECT_TRUE(dispatcher->is_device_pointer_storage(types::StorageType(runtime.storage)));
        for (const char* other :
             {"NV_Shared", "NV_Symbol", "CPU_Heap", "nv_generic", "NV_Generic_", "AMD_Generic_"}) {
            EXPECT_FALSE(dispatcher->is_device_pointer_storage(types::StorageType(other))) << other;
        }
        EXPECT_FALSE(dispatcher->is_device_pointer_storage(
            types::StorageType(runtime.cuda ? "AMD_Generic" : "NV_Generic")));
    }
}

// Each refusal stops generation before any text of the kernel is written.
TEST(OffloadMapText, WhatNoLaunchCouldRunIsRefusedBeforeAnyText) {
    // One nest to build and the message it must cause. The builder takes its runtime from the
    // Program, so the same row runs for both runtimes, each time on a fresh function.
    struct Row {
        const char* what;
        std::function<void(Program&)> build;
        // The start of the message ("kernel" stands for the label, "<id>" for the first loop's id); empty
        // where the runtime takes the nest.
        std::string message;
        bool header = true;
        // The runtime the row is for; empty for both.
        std::string only = "";
    };
    const std::vector<Row> rows{
        {"a host pointer argument",
         [](Program& p) {
             p.b.add_container("h", types::Pointer(kRealType), true);
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "X_GRID", 2));
             add_computation(p.b, map.root(), TaskletCode::assign, "b", "i", {{"h", "i"}});
         },
         "Argument h is not a scalar or device pointer"},
        {"a WARP loop outside an X_BLOCK loop",
         [](Program& p) {
             // X_GRID alone does not provide the X_BLOCK loop a WARP loop divides into lanes, so a
             // grid parent is not enough.
             scf::Map& grid = p.map(p.root(), "i", "n", offload(p.runtime, "X_GRID", 2));
             scf::Map& warp = p.map(grid.root(), "j", "n", offload(p.runtime, "WARP", 32));
             p.write(warp.root(), "j");
         },
         "WARP level map must be nested within an X_BLOCK level map"},
        {"a block along x that is no multiple of the warp",
         [](Program& p) {
             // 48 threads are one and a half warps of 32, or less than one warp of 64, so the row
             // fails on both runtimes. The message does not give the warp size, which lets both
             // share one expected text.
             scf::Map& block = p.map(p.root(), "i", "n", offload(p.runtime, "X_BLOCK", 48));
             scf::Map& warp = p.map(block.root(), "j", "n", offload(p.runtime, "WARP", 32));
             p.write(warp.root(), "j");
         },
         "kernel: block size 48 along x is no multiple of the warp size"},
        {"a block of 1025 threads",
         [](Program& p) {
             // One past the upper limit, as the next row's 0 is one below the lower limit. The
             // second row uses y, so the message is also seen to name the right axis.
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "X_BLOCK", 1025));
             p.write(map.root(), "i");
         },
         "kernel: block size 1025 along x (loop #<id>, i) is outside 1..1024"},
        {"a block of no threads",
         [](Program& p) {
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "Y_BLOCK", 0));
             p.write(map.root(), "i");
         },
         "kernel: block size 0 along y (loop #<id>, i) is outside 1..1024"},
        // CUDA takes at most 64 threads along z, HIP 1024.
        {"a z block of 65 threads for CUDA",
         [](Program& p) {
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "Z_BLOCK", 65));
             p.write(map.root(), "i");
         },
         "kernel: block size 65 along z (loop #<id>, i) is outside 1..64", true, "CUDA_Offload"},
        {"a z block of 1024 threads for HIP",
         [](Program& p) {
             // The largest size HIP takes along z, so this row must generate without an exception.
             // Together with the row of 1025 it fixes the limit from both sides.
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "Z_BLOCK", 1024));
             p.write(map.root(), "i");
         },
         "", true, "ROCM_Offload"},
        {"a z block of 1025 threads for HIP",
         [](Program& p) {
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "Z_BLOCK", 1025));
             p.write(map.root(), "i");
         },
         "kernel: block size 1025 along z (loop #<id>, i) is outside 1..1024", true, "ROCM_Offload"},
        {"64 x 32 threads",
         [](Program& p) {
             // Each size is within the limit of its own axis, but 64 * 32 * 1 = 2048 exceeds the
             // 1024 threads a block may have. The product therefore needs a check of its own
             // besides the ones per axis.
             scf::Map& x = p.map(p.root(), "i", "n", offload(p.runtime, "X_BLOCK", 64));
             scf::Map& y = p.map(x.root(), "j", "n", offload(p.runtime, "Y_BLOCK", 32));
             p.write(y.root(), "n*i + j");
         },
         "kernel: 2048 threads per block (64 x 32 x 1) exceed 1024"},
        {"70000 blocks along z",
         [](Program& p) {
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "Z_GRID", 70000));
             p.write(map.root(), "i");
         },
         "kernel: grid size 70000 along z (loop #<id>, i) is outside 1..65535"},
        {"more shared memory than a block has",
         [](Program& p) {
             // 9000 doubles of 8 bytes are the 72000 bytes of the message. The array is both
             // written and read in the kernel. Only the start of the message is compared, so
             // whatever follows the byte count is left open.
             p.b.add_container(
                 "s", types::Array(types::StorageType::NV_Shared(), 0, "", kRealType, sym::integer(9000)));
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "X_BLOCK", 32));
             add_computation(p.b, map.root(), TaskletCode::assign, "s", "i", {{"B", "i"}});
             add_computation(p.b, map.root(), TaskletCode::assign, "b", "i", {{"s", "i"}});
         },
         "kernel holds 72000 bytes of shared memory"},
        {"a container named like a warp identifier",
         [](Program& p) {
             // The kernel of a WARP loop uses lane as a variable of its own. A parameter with that
             // name would be hidden by it, and the bound j < lane would compare against the lane
             // number instead of the argument.
             p.b.add_container("lane", kIndexType, true);
             scf::Map& block = p.map(p.root(), "i", "n", offload(p.runtime, "X_BLOCK", 64));
             scf::Map& warp = p.map(block.root(), "j", "lane", offload(p.runtime, "WARP", 32));
             p.write(warp.root(), "j");
         },
         "kernel: container lane has the name of a warp identifier the kernel declares"},
        {"a loop without a constant step",
         [](Program& p) {
             scf::Map& grid = p.map(p.root(), "i", "n", offload(p.runtime, "X_GRID", 2));
             // With j = 2*j + 1 the loop visits 0, 1, 3, 7, so no fixed stride leads from one
             // iteration to the next and a thread cannot compute its own index from a pass number.
             // The expected text ends before the loop's number because the inner loop is meant,
             // while "<id>" stands for the outermost one.
             scf::Map& block = p.b.add_map(grid.root(), sym::symbol("j"), condition("j < n"), sym::zero(),
                                           sym::parse("2*j + 1"), offload(p.runtime, "X_BLOCK", 32));
             p.write(block.root(), "j");
         },
         "kernel: loop #"},
        {"an unknown level",
         [](Program& p) {
             // Level names are case-sensitive: X_GRID is known, x_grid is not.
             scf::Map& map = p.map(p.root(), "i", "n", offload(p.runtime, "x_grid", 2));
             p.write(map.root(), "i");
         },
         "Invalid TargetLevel: x_grid"},
    };
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        for (const Row& row : rows) {
            if (!row.only.empty() && row.only != runtime.value) {
                continue;
            }
            SCOPED_TRACE(runtime.value + ": " + row.what);
            Program p(runtime);
            row.build(p);
            // An empty message marks a nest the runtime accepts. It has to be handled before the
            // comparison below, because every string starts with an empty one.
            if (row.message.empty()) {
                EXPECT_NO_THROW(generate(p.b.subject(), nullptr, row.header));
                continue;
            }
            std::string message = row.message;
            // The first node of the root is the outermost loop. Its id is part of the kernel's
            // name and also the one the messages give as "loop #".
            const std::string id = std::to_string(p.root().at(0).element_id());
            // Expands the short form in the table. With id 3, "kernel: block size 0" becomes
            // "GPUOffloadMapDispatcher: kernel kernel_f_3: block size 0", and "kernel holds"
            // becomes "kernel kernel_f_3 holds". Messages that do not begin with "kernel" are
            // compared as they stand.
            if (message.rfind("kernel", 0) == 0) {
                message = "GPUOffloadMapDispatcher: kernel kernel_f_" + id +
                          message.substr(std::string("kernel").size());
            }
            if (const std::size_t at = message.find("<id>"); at != std::string::npos) {
                message.replace(at, 4, id);
            }
            Texts written;
            const std::string thrown = krel::testing::thrown_message<InvalidKRELException>(
                [&] { generate(p.b.subject(), &written, row.header); });
            EXPECT_EQ(thrown.substr(0, message.size()), message) << thrown;
            // The host text and the globals may already hold other parts of the program, so only
            // the launch and the device function are looked for there. The kernel files must not
            // exist at all.
            EXPECT_FALSE(contains(written.main, "kernel_f_")) << written.main;
            EXPECT_TRUE(written.globals.empty() || !contains(written.globals, "__global__"))
                << written.globals;
            EXPECT_TRUE(written.files.empty());
        }
    }
}

// f(B, b, n, ...) with the kernel's file text between the markers of its statements.
std::string kernel_file(Program& p) {
    // Returns an empty text when there is no kernel file, so the searches of the caller fail with
    // a message instead of reading past the end of the map. The nests passed here have one
    // outermost map and so one kernel.
    const Texts texts = generate(p.b.subject());
    return texts.files.empty() ? "" : texts.files.begin()->second;
}

// Counts the barriers between the first occurrence of from and the next occurrence of to after it.
// Both markers must be spelled as the kernel prints them.
std::size_t barriers_between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t begin = text.find(from);
    const std::size_t end = text.find(to, begin == std::string::npos ? 0 : begin);
    std::size_t count = 0;
    if (begin == std::string::npos || end == std::string::npos) {
        // A count no test expects. Returning 0 for a missing marker would let the checks for "no
        // barrier" pass on a text that lacks the statements altogether.
        return 99;
    }
    // When no further barrier exists, find returns npos, the largest value of its type, which is
    // not below end and so ends the loop.
    for (std::size_t at = text.find("__syncthreads();", begin); at < end;
         at = text.find("__syncthreads();", at + 1)) {
        ++count;
    }
    return count;
}

// What one thread of a block writes and another touches gets a barrier between the two, outside every
// guard; what each thread touches on its own index gets none.
TEST(OffloadMapText, ABarrierStandsBetweenWhatTheThreadsOfABlockShare) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        {
            // T[i] is written on the first thread along y, and read by every thread of the Y_BLOCK map.
            Program p(runtime);
            p.b.add_container("T", device_reals(runtime), true);
            // The write to T[i] stands beside the Y_BLOCK map and not inside it, so one of the
            // block's four threads along y does it and all four read it. Without the barrier,
            // threads 1 to 3 could read T[i] before thread 0 has stored it.
            scf::Map& grid = p.map(p.root(), "i", "n", offload(runtime, "X_GRID", 2));
            add_computation(p.b, grid.root(), TaskletCode::assign, "T", "i", {{"n", ""}});
            scf::Map& rows = p.map(grid.root(), "j", "n", offload(runtime, "Y_BLOCK", 4));
            add_computation(p.b, rows.root(), TaskletCode::assign, "b", "n*i + j", {{"T", "i"}});
            const std::string file = kernel_file(p);
            const std::size_t guard = file.find("if (threadIdx.y == 0) {");
            const std::size_t barrier = file.find("__syncthreads();");
            ASSERT_NE(guard, std::string::npos) << file;
            EXPECT_LT(guard, barrier) << file;
            EXPECT_LT(file.find("(T))[i] = out;", guard), barrier) << file;
            // Guard, store, barrier, loop is the required order. The barrier also has to be
            // outside the guard, since __syncthreads waits for every thread of the block and only
            // the first along y enters the guard.
            EXPECT_LT(barrier, file.find("for (int __tavio_gpu_coverage_loop_Y_BLOCK")) << file;
            EXPECT_EQ(barriers_between(file, "{", "\n}\n"), 1u) << file;
        }
        {
            // Siblings in place on their own indices, then one reading its neighbour's and a guarded
            // statement reading the last element: two barriers, none before the in-place sibling.
            Program p(runtime);
            p.b.add_container("q", kIndexType);
            scf::Map& grid = p.map(p.root(), "i", "n", offload(runtime, "X_GRID", 2));
            // The count of 32 equals the block size, so thread t runs exactly j = t here and k = t
            // in the next map. Both touch b[32*i + t], so a thread meets only its own write and
            // needs no barrier.
            scf::Map& first = p.map(grid.root(), "j", "32", offload(runtime, "X_BLOCK", 32));
            p.write(first.root(), "32*i + j");
            scf::Map& second = p.map(grid.root(), "k", "32", offload(runtime, "X_BLOCK", 32));
            add_computation(p.b, second.root(), TaskletCode::fp_add, "b", "32*i + k",
                            {{"b", "32*i + k"}, {"n", ""}});
            scf::Map& third = p.map(grid.root(), "q", "32", offload(runtime, "X_BLOCK", 32));
            // Now thread 0 reads b[32*i + 31], which thread 31 wrote in the map before, so the
            // threads have to meet in between.
            add_computation(p.b, third.root(), TaskletCode::assign, "B", "32*i + q",
                            {{"b", "32*i + 31 - q"}});
            add_computation(p.b, grid.root(), TaskletCode::assign, "B", "32*i", {{"b", "32*i + 31"}});
            const std::string file = kernel_file(p);
            EXPECT_EQ(barriers_between(file, "(b))[32*i + j] = out;", "(b))[32*i + k];"), 0u) << file;
            // The markers use the order in which the generator prints an index: "32*i + 31 - q"
            // above appears as "31 + 32*i - q" in the kernel.
            EXPECT_EQ(barriers_between(file, "(b))[32*i + k] = out;", "(b))[31 + 32*i - q];"), 1u) << file;
            EXPECT_EQ(barriers_between(file, "(b))[31 + 32*i - q];", "(b))[31 + 32*i];"), 1u) << file;
        }
    }
}

// A barrier inside a block-level map that leaves threads of the block out (its count is below the block's
// extent along its axis, or no multiple of it) stands outside the map's bounds guard, which goes around
// the nodes on either side of it instead: a barrier the generator places, and one the program holds.
TEST(OffloadMapText, ABarrierInAMapNarrowerThanTheBlockStandsOutsideTheMapsGuard) {
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        for (const bool own : {false, true}) {
            SCOPED_TRACE(runtime.value + (own ? ": the program's barrier" : ": a barrier placed"));
            Program p(runtime);
            p.b.add_container("q", kIndexType);
            p.b.add_container("r", kIndexType);
            scf::Map& grid = p.map(p.root(), "i", "2", offload(runtime, "X_GRID", 2));
            scf::Map& wide = p.map(grid.root(), "j", "64", offload(runtime, "X_BLOCK", 64));
            p.write(wide.root(), "64*i + j");
            // The wide map makes the block 64 threads, but only 32 of them have an iteration here.
            // A barrier inside "if (q < 32)" would never be reached by threads 32 to 63, so the
            // guard has to close before the barrier and open again after it.
            scf::Map& narrow = p.map(grid.root(), "q", "32", offload(runtime, "X_BLOCK", 32));
            // The load that depends on the barrier, in printed form. It is the y thread k reading
            // what thread 3 - k wrote, and is replaced below when the program brings its own
            // barrier.
            std::string read = "(b))[3 + 256*i - k + 4*q];";
            if (own) {
                add_computation(p.b, narrow.root(), TaskletCode::assign, "B", "32*i + q", {{"n", ""}});
                scf::Block& barrier = p.b.add_block(narrow.root());
                p.b.add_library_node<data_flow::BarrierLocalNode>(barrier, DebugInfo());
                // The offset of 128 keeps these writes clear of the wide map, whose largest index
                // is 64 * 1 + 63 = 127. What the barrier orders is B alone: thread q reads the
                // element thread 31 - q wrote.
                add_computation(p.b, narrow.root(), TaskletCode::assign, "b", "128 + 32*i + q",
                                {{"B", "32*i + 31 - q"}});
                read = "(B))[31 + 32*i - q];";
            } else {
                scf::Map& first = p.map(narrow.root(), "r", "4", offload(runtime, "Y_BLOCK", 4));
                add_computation(p.b, first.root(), TaskletCode::assign, "b", "256*i + 4*q + r", {{"n", ""}});
                scf::Map& second = p.map(narrow.root(), "k", "4", offload(runtime, "Y_BLOCK", 4));
                add_computation(p.b, second.root(), TaskletCode::assign, "B", "256*i + 4*q + k",
                                {{"b", "256*i + 4*q + 3 - k"}});
            }
            const std::string file = kernel_file(p);
            const std::size_t first_guard = file.find("if (q < 32) {");
            const std::size_t barrier = file.find("__syncthreads();", first_guard);
            const std::size_t second_guard = file.find("if (q < 32) {", barrier);
            ASSERT_NE(second_guard, std::string::npos) << file;
            // The map's passes run on every thread, its guard inside them.
            EXPECT_LT(file.find("long long q = "), first_guard) << file;
            // Exactly two guards, one on each side of the barrier. The count below is 1 for both
            // variants, so the generator must not add a second barrier where the program already
            // holds one.
            EXPECT_EQ(file.find("if (q < 32) {", second_guard + 1), std::string::npos) << file;
            EXPECT_EQ(barriers_between(file, "if (q < 32) {", read), 1u) << file;
            EXPECT_LT(second_guard, file.find(read)) << file;
        }
    }
}

// Where no barrier of a block can order what two statements share, generation stops before any text,
// naming both, the container and the axes.
TEST(OffloadMapText, WhatNoBarrierOfABlockOrdersIsRefusedByName) {
    // The parts must appear in the message in the given order. The ids of inner loops are left out
    // between the parts, since the table cannot know them; "<id>" again stands for the outermost
    // loop.
    struct Row {
        std::string what;
        std::function<void(Program&)> build;
        std::vector<std::string> parts;
    };
    const std::vector<Row> rows{
        {"a guarded statement reading what another block wrote",
         [](Program& p) {
             scf::Map& grid = p.map(p.root(), "i", "2", offload(p.runtime, "X_GRID", 2));
             // The writers are spread over two blocks along y. For i = 0, b[1] is written by the
             // block at y = 1 and read by the one at y = 0, and __syncthreads only orders threads
             // within one block.
             scf::Map& column = p.map(grid.root(), "j", "2", offload(p.runtime, "Y_GRID", 2));
             add_computation(p.b, column.root(), TaskletCode::assign, "b", "2*i + j", {{"n", ""}});
             add_computation(p.b, grid.root(), TaskletCode::assign, "B", "i", {{"b", "2*i + 1"}});
         },
         {"a statement of loop #<id> (i) reads b, which a statement of loop #",
          " (j) writes on other threads "
          "along grid y; the threads along grid y lie in different blocks: only a grid-wide barrier would "
          "order them"}},
        {"sibling Z_BLOCK maps inside a Y_BLOCK map whose count differs between the threads",
         [](Program& p) {
             p.b.add_container("q", kIndexType);
             p.b.add_container("r", kIndexType);
             scf::Map& grid = p.map(p.root(), "i", "2", offload(p.runtime, "X_GRID", 2));
             scf::Map& block = p.map(grid.root(), "k", "4", offload(p.runtime, "X_BLOCK", 4));
             // The bound is the x thread's own k: threads with k = 0 run no iteration of this loop
             // and those with k = 3 run three. A barrier between the two Z_BLOCK maps inside it
             // would be met by some threads of the block and not by others.
             scf::Map& rows = p.map(block.root(), "q", "k", offload(p.runtime, "Y_BLOCK", 4));
             scf::Map& first = p.map(rows.root(), "j", "4", offload(p.runtime, "Z_BLOCK", 4));
             add_computation(p.b, first.root(), TaskletCode::assign, "b", "64*i + 16*k + 4*q + j",
                             {{"n", ""}});
             scf::Map& second = p.map(rows.root(), "r", "4", offload(p.runtime, "Z_BLOCK", 4));
             add_computation(p.b, second.root(), TaskletCode::assign, "B", "64*i + 16*k + 4*q + r",
                             {{"b", "64*i + 16*k + 4*q + 3 - r"}});
         },
         {"a statement of loop #", " (r) reads b, which a statement of loop #",
          " (j) writes on other threads "
          "along block z; a barrier before loop #",
          " (r) would stand inside the bounds guard of loop #",
          " (q), which not every thread of the block reaches"}},
        {"an accumulation reading a Y_BLOCK map's writes inside an X_BLOCK reduction that leaves threads out",
         [](Program& p) {
             // The registration in generate covers maps only, so the reduction's dispatchers are
             // added here before the nest is generated.
             offload_reductions::register_offload_reduce_dispatchers();
             scf::Map& grid = p.map(p.root(), "i", "2", offload(p.runtime, "X_GRID", 2));
             // The count n is not known to fill the block. With n = 6 and 4 threads the second
             // pass has work for k = 4 and 5 only, so two threads would miss a barrier inside the
             // guard.
             scf::Reduce& reduce = p.b.add_reduce(
                 grid.root(), sym::symbol("k"), condition("k < n"), sym::zero(), sym::parse("k + 1"),
                 {{scf::ReductionOperation_Add, "B"}},
                 offload_reductions::reduce_schedule(p.runtime, "X_BLOCK", 4, false, "global"));
             scf::Map& rows = p.map(reduce.root(), "j", "4", offload(p.runtime, "Y_BLOCK", 4));
             add_computation(p.b, rows.root(), TaskletCode::assign, "b", "4*n*i + 4*k + j", {{"n", ""}});
             add_computation(p.b, reduce.root(), TaskletCode::fp_add, "B", "i",
                             {{"B", "i"}, {"b", "4*n*i + 4*k + 3"}});
         },
         {"a statement of loop #", " (k) reads b, which a statement of loop #",
          " (j) writes on other threads along block y; a barrier before a statement of loop #",
          " (k) would stand inside the bounds guard of loop #",
          " (k), which not every thread of the block reaches"}},
        {"a barrier sharing its statement with a write inside an X_BLOCK map narrower than the block",
         [](Program& p) {
             p.b.add_container("q", kIndexType);
             scf::Map& grid = p.map(p.root(), "i", "2", offload(p.runtime, "X_GRID", 2));
             scf::Map& wide = p.map(grid.root(), "j", "64", offload(p.runtime, "X_BLOCK", 64));
             p.write(wide.root(), "64*i + j");
             scf::Map& narrow = p.map(grid.root(), "q", "32", offload(p.runtime, "X_BLOCK", 32));
             // The write and the barrier share one block of the program. A guard goes around whole
             // nodes, so it cannot cover the write and leave the barrier outside, as it does when
             // the barrier has a block of its own.
             scf::Block& both =
                 add_computation(p.b, narrow.root(), TaskletCode::assign, "B", "32*i + q", {{"n", ""}});
             p.b.add_library_node<data_flow::BarrierLocalNode>(both, DebugInfo());
         },
         {"the barrier of a statement of loop #", " (q) would stand inside the bounds guard of loop #",
          " (q) with other work, which not every thread of the block reaches"}},
        {"a guarded statement reading a spread loop's writes inside a branch on the thread's index",
         [](Program& p) {
             scf::Map& grid = p.map(p.root(), "i", "2", offload(p.runtime, "X_GRID", 2));
             scf::Map& block = p.map(grid.root(), "k", "8", offload(p.runtime, "X_BLOCK", 8));
             scf::IfElse& branch = p.b.add_if_else(block.root());
             // Threads 0 to 3 along x take this branch and 4 to 7 do not. The read of b[32*i + 4*k
             // + 3] needs a barrier after the Y_BLOCK map, and any place before it within the
             // branch is one that half of the block never reaches.
             scf::Sequence& low = p.b.add_case(branch, condition("k < 4"));
             scf::Map& first = p.map(low, "j", "4", offload(p.runtime, "Y_BLOCK", 4));
             add_computation(p.b, first.root(), TaskletCode::assign, "b", "32*i + 4*k + j", {{"n", ""}});
             add_computation(p.b, low, TaskletCode::assign, "B", "8*i + k", {{"b", "32*i + 4*k + 3"}});
         },
         {"a statement of loop #", " (k) reads b, which a statement of loop #",
          " (j) writes on other threads "
          "along block y; a barrier before a statement of loop #",
          " (k) would stand inside a branch whose "
          "condition differs between the threads, which not every thread of the block reaches"}},
    };
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(runtime.value + ": " + row.what);
            Program p(runtime);
            row.build(p);
            const std::string id = std::to_string(p.root().at(0).element_id());
            Texts written;
            const std::string thrown = krel::testing::thrown_message<InvalidKRELException>(
                [&] { generate(p.b.subject(), &written, true); });
            EXPECT_TRUE(contains(thrown, "GPUOffloadMapDispatcher: kernel kernel_f_" + id + ": ")) << thrown;
            std::size_t at = 0;
            // Each part is copied because its placeholder is replaced in place while the table is
            // used again for the other runtime. The search resumes at the previous match, which
            // enforces the order; once a part is missing, at is npos and the later parts fail as
            // well.
            for (std::string part : row.parts) {
                if (const std::size_t mark = part.find("<id>"); mark != std::string::npos) {
                    part.replace(mark, 4, id);
                }
                at = thrown.find(part, at);
                EXPECT_NE(at, std::string::npos) << part << "\n" << thrown;
            }
            EXPECT_FALSE(contains(written.main, "kernel_f_")) << written.main;
            EXPECT_TRUE(written.files.empty());
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::offload_map_text
