// The kernel-map dispatchers' texts where the tests can read them, for both runtimes: the launch line with
// its grid, block and arguments, the forward declaration, the kernel file's include and preamble, a nested
// map inline, the thread-index containers of staged shared memory; and the refusals, each before any text
// is written. No compiler runs here (kernel_map_end_to_end_test.cpp compiles and runs kernels).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_map_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"

namespace krel::codegen::testing::kernel_map_text {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

using namespace kernel_maps;

// The texts of one generation: host main code, globals, global lines and files by name.
struct Texts {
    // These are filled in two ways. A successful generate() returns all four, with files keyed by
    // name and extension. After a failure only main, globals and files are filled, and files are
    // then keyed by the bare name.
    std::string main, globals;
    std::vector<std::string> global_lines;
    std::map<std::string, std::string> files;
};

// What a failed generation left behind goes into `partial` before the exception is passed on.
Texts generate(StructuredKREL& function, bool with_header = true, Texts* partial = nullptr) {
    register_kernel_dispatchers();
    analysis::AnalysisManager manager(function);
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    // The quote in the header's name makes the escaping visible: the kernel file has to spell the
    // include as "fn\"x.h". The pair is declared before the factory that gets its address, so it
    // is destroyed after it.
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/out", "/out/fn\"x.h"};
    auto factory = std::make_shared<CodeSnippetFactory>(with_header ? &paths : nullptr);
    CPPCodeGenerator generator(function, manager, *instrumentation, *capture, factory, "", 0);
    Texts texts;
    try {
        generator.generate();
    } catch (...) {
        // What was written before the failure, for the checks that nothing was.
        if (partial != nullptr) {
            // Read inside the handler, while the generator and the factory still exist; both are
            // gone once the exception leaves this function.
            partial->main = generator.main_stream().str();
            partial->globals = generator.globals_stream().str();
            for (const auto& [name, snippet] : factory->snippets()) {
                partial->files[name] = snippet.stream().str();
            }
        }
        // A bare throw passes on the same exception object, so the caller still sees its type and
        // its whole message.
        throw;
    }
    texts.main = generator.main_stream().str();
    texts.globals = generator.globals_stream().str();
    texts.global_lines.assign(factory->globals_snippets().begin(), factory->globals_snippets().end());
    // The tests compare this list with a fixed vector, so it is sorted here and does not depend on
    // the order in which the factory holds the lines.
    std::sort(texts.global_lines.begin(), texts.global_lines.end());
    for (const auto& [name, snippet] : factory->snippets()) {
        texts.files[name + "." + snippet.extension()] = snippet.stream().str();
    }
    return texts;
}

// A plain substring search: line breaks and indentation in `part` have to match exactly, which is
// how the tests pin neighbouring lines and their order.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// saxpy(A, n, x) of `count` iterations: A[i] = n * x[i] + A[i] in one kernel map.
struct Saxpy {
    // `count`, `init` and `update` are program text in terms of i, so a test can pass a constant
    // such as "1000" or a symbol such as "n". The map is built along x, dimension 0, with an
    // explicit block size.
    Saxpy(const Runtime& runtime, const std::string& count, int block_size, const std::string& init = "0",
          const std::string& update = "i + 1")
        : b("saxpy", FunctionType_CPU) {
        // The containers added with true are the ones expected as kernel arguments: A, n and x.
        // The map's variable i is added without it and becomes a local of the kernel.
        b.add_container("A", device_reals(runtime), true);
        b.add_container("n", kIndexType, true);
        b.add_container("x", device_reals(runtime), true);
        b.add_container("i", kIndexType);
        map = &b.add_map(b.subject().root(), sym::symbol("i"), condition("i < " + count), sym::parse(init),
                         sym::parse(update), kernel(runtime, 0, block_size));
        // The inputs are given in the order factor, factor, summand. An empty index stands for a
        // scalar such as n. A is listed both as the output and as the last input, which makes the
        // statement an update in place.
        add_computation(b, map->root(), TaskletCode::fp_fma, "A", "i", {{"n", ""}, {"x", "i"}, {"A", "i"}});
    }
    // `map` points into the function that `b` owns, so it is valid only as long as this object's
    // builder is.
    builder::StructuredKRELBuilder b;
    scf::Map* map;
};

TEST(KernelMapText, TheLaunchCarriesTheGridBlockAndArgumentsInByteOrder) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Saxpy saxpy(runtime, "1000", 256);
        const Texts texts = generate(saxpy.b.subject());
        // The kernel's name ends in the map's element id, so it is composed from the built map and
        // not written out.
        const std::string name = "kernel_saxpy_" + std::to_string(saxpy.map->element_id());
        // 1000 iterations in blocks of 256 need ceil(1000 / 256) = 4 blocks. These hold 1024
        // threads, and the guard in the kernel stops the last 24. The unused dimensions y and z
        // are 1.
        const std::string sizes = "dim3((int)(4), (int)(1), (int)(1)), dim3((int)(256), (int)(1), (int)(1))";
        if (runtime.value == "CUDA") {
            // The opening brace and the indentation belong to the expected text: the launch has to
            // be the first statement of its own block, with nothing between them.
            EXPECT_TRUE(contains(texts.main, "{\n        " + name + "<<<" + sizes + ">>>(A, n, x);\n"))
                << texts.main;
            EXPECT_EQ(texts.global_lines, (std::vector<std::string>{"#include <cstdio>"}));
        } else {
            EXPECT_TRUE(contains(texts.main, "{\n        hipLaunchKernelGGL(" + name + ", " + sizes +
                                                 ", 0, 0, A, n, x);\n"))
                << texts.main;
            // The whole list is compared, so a further global line would fail here too. HIP needs
            // its runtime header beside the one that both runtimes get.
            EXPECT_EQ(texts.global_lines,
                      (std::vector<std::string>{"#include <cstdio>", "#include <hip/hip_runtime.h>"}));
        }
        // Pointers arrive restrict-qualified and n by value. The same head serves for the forward
        // declaration, followed by a semicolon, and for the definition in the kernel file,
        // followed by a brace.
        const std::string head = "__global__ void " + name +
                                 "(double *__restrict__ A, int64_t n, double "
                                 "*__restrict__ x)";
        EXPECT_TRUE(contains(texts.globals, head + ";\n")) << texts.globals;
        // An ASSERT, because at() on the next line would throw if the file were absent.
        ASSERT_EQ(texts.files.count(name + "." + runtime.extension), 1u);
        const std::string& file = texts.files.at(name + "." + runtime.extension);
        const std::string include = runtime.value == "CUDA" ? "" : "#include <hip/hip_runtime.h>\n";
        // Compares everything up to and including the first brace, so an additional line above the
        // kernel fails as well. If there were no brace, npos + 2 would wrap to 1 and the single
        // character left would not match.
        EXPECT_EQ(file.substr(0, file.find("{\n") + 2), "#include \"fn\\\"x.h\"\n\n" + include + head + "{\n")
            << file;
        // The six indices, the map's variable, its own guard; the body reads some of them only.
        for (const char* axis : {"x", "y", "z"}) {
            const std::string a(axis);
            EXPECT_TRUE(contains(file, "    [[maybe_unused]] int " + runtime.prefix + "thread_idx_" + a +
                                           " = threadIdx." + a + ";\n"))
                << file;
            // The global index is the thread's place in its block plus the threads of the blocks
            // before it. With blocks of 256, thread 10 of block 3 gets 10 + 256*3 = 778.
            EXPECT_TRUE(contains(file, "    [[maybe_unused]] int " + runtime.prefix + "indvar_" + a +
                                           " = threadIdx." + a + " + blockDim." + a + "*blockIdx." + a +
                                           ";\n"))
                << file;
        }
        // The guard follows the variable's definition directly. Thread 1010 exists in the grid of
        // 1024, but gets no iteration.
        EXPECT_TRUE(contains(file, "    [[maybe_unused]] int i = " + runtime.prefix +
                                       "indvar_x;\n    if (i < 1000) {\n"))
            << file;
    }
}

TEST(KernelMapText, APreambleStartsEachThreadAtInitPlusItsIndexTimesTheStep) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        // From 5 in steps of 2 the threads 0, 1 and 2 run i = 5, 7 and 9. With n as the bound, the
        // iteration count stays symbolic until the launch.
        Saxpy saxpy(runtime, "n", 64, "5", "i + 2");
        // A thread-index container of staged shared memory, used in the body.
        const std::string thread_index =
            (runtime.value == "CUDA" ? "_cuda" : "_hip") + std::string("_thread_idx_x");
        saxpy.b.add_container(
            thread_index, types::Scalar(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int32));
        // Uses the container as an index of A, so the kernel's body really refers to it and the
        // preamble has to supply its value.
        add_computation(saxpy.b, saxpy.map->root(), TaskletCode::assign, "A", thread_index, {{"n", ""}});
        const Texts texts = generate(saxpy.b.subject());
        const std::string& file = texts.files.begin()->second;
        // One expected string spans both lines, so it also fixes their order: the thread index is
        // defined directly above the map's variable.
        EXPECT_TRUE(contains(file, "int " + thread_index +
                                       " = threadIdx.x;\n    [[maybe_unused]] int i = 5 + 2*" +
                                       runtime.prefix + "indvar_x;\n"))
            << file;
        // Defined once, not declared again as a local.
        EXPECT_EQ(file.find(thread_index + ";"), std::string::npos) << file;
        // The launch covers n from 5 in steps of two: the grid is max(ceil(count / 64), 1).
        EXPECT_TRUE(contains(texts.main, "__tavio_max")) << texts.main;
    }
}

// map i < N (x) { map j < 16 (y) { B[16*i + j] = a } }.
struct Nest {
    // Both maps use the fixture's default block sizes, as no size is passed to kernel(). N and a
    // are arguments beside the pointer B, while i and j are set by the kernel.
    explicit Nest(const Runtime& runtime) : b("nest", FunctionType_CPU) {
        b.add_container("B", device_reals(runtime), true);
        b.add_container("N", kIndexType, true);
        b.add_container("a", kRealType, true);
        b.add_container("i", kIndexType);
        b.add_container("j", kIndexType);
        outer = &b.add_map(b.subject().root(), sym::symbol("i"), condition("i < N"), sym::zero(),
                           sym::parse("i + 1"), kernel(runtime, 0));
        // The y map is the first child of the outer map's body. The refusal cases rely on this
        // when they fetch it with map.root().at(0).
        inner = &b.add_map(outer->root(), sym::symbol("j"), condition("j < 16"), sym::zero(),
                           sym::parse("j + 1"), kernel(runtime, 1));
        // Each i owns a row of 16 elements and j selects one in it, so no two threads write the
        // same element.
        add_computation(b, inner->root(), TaskletCode::assign, "B", "16*i + j", {{"a", ""}});
    }
    builder::StructuredKRELBuilder b;
    scf::Map* outer;
    scf::Map* inner;
};

TEST(KernelMapText, ANestedMapIsItsKernelsYDimensionInline) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        const Texts texts = generate(nest.b.subject());
        // Checked with ASSERT because the lines below take the first file without looking whether
        // there is one.
        ASSERT_EQ(texts.files.size(), 1u) << "one kernel for the nest";
        const std::string& file = texts.files.begin()->second;
        // The start 0 and the step 1 drop out of the formula, so the y index is assigned as it is.
        EXPECT_TRUE(contains(file, "int j = " + runtime.prefix + "indvar_y;\n")) << file;
        EXPECT_TRUE(contains(file, "if (i < N) {\n")) << file;
        // Each dimension has its own guard: the one on i for the threads beyond N, the one on j
        // for those beyond 16.
        EXPECT_TRUE(contains(file, "if (j < 16) {\n")) << file;
        // Default block sizes: 32 (64) along x, 8 along y.
        const std::string block = runtime.value == "CUDA" ? "32" : "64";
        EXPECT_TRUE(contains(texts.main, "dim3((int)(" + block + "), (int)(8), (int)(1))")) << texts.main;
        EXPECT_TRUE(contains(texts.main, "(int)(2)"))
            << "16 iterations along y in blocks of 8: " << texts.main;
        // The y grid of 2 is far below the limit of 65535 blocks, so neither the host loop nor the
        // additional kernel parameter is written.
        EXPECT_FALSE(contains(texts.main + file, "block_offset")) << "two blocks along y come in one launch";
        // N along y: more blocks than a grid holds for some N, so the host launches pieces of 65535 and
        // the kernel counts its blocks from the piece's first; x, whose grid the int indices bound, not.
        Nest rows(runtime);
        // update_loop takes all parts of the loop header at once, so the unchanged ones are handed
        // back as they are; only the bound becomes N.
        rows.b.update_loop(*rows.inner, rows.inner->indvar(), condition("j < N"), rows.inner->init(),
                           rows.inner->update());
        const Texts pieces = generate(rows.b.subject());
        const std::string first = runtime.prefix + "block_offset_y";
        // A y grid of 100000 blocks would be launched in two pieces, the first from block 0 with
        // 65535 blocks and the second from block 65535 with the remaining 34465.
        EXPECT_TRUE(contains(pieces.main, "for (long long " + first + " = 0; " + first + " < " +
                                              runtime.prefix + "grid_y; " + first + " += 65535) {\n"))
            << pieces.main;
        // The offset is the launch's last argument. The host counts in long long and casts to the
        // int that the kernel's parameter has.
        EXPECT_TRUE(contains(pieces.main, ", (int)" + first + ")")) << pieces.main;
        EXPECT_FALSE(contains(pieces.main, "block_offset_x")) << pieces.main;
        const std::string& kernel_file = pieces.files.begin()->second;
        EXPECT_TRUE(contains(kernel_file, ", int " + first + ")")) << kernel_file;
        // The offset is added to the block index before the multiplication by the block size. With
        // blocks of 8, thread 3 in the first block of the second piece gets 3 + 8*65535 = 524283.
        EXPECT_TRUE(
            contains(kernel_file, "indvar_y = threadIdx.y + blockDim.y*(" + first + " + blockIdx.y);\n"))
            << kernel_file;
        // "nested_sync" removes the inner guard only when it reads "true".
        for (const auto& [value, guarded] :
             {std::pair<std::string, bool>{"true", false}, {"True", true}, {"1", true}}) {
            // A fresh nest for each value, as the schedule is changed in place. The 16 iterations
            // fill two blocks of 8 exactly, so without its guard the inner map still has one
            // iteration for each thread along y.
            Nest synced(runtime);
            scf::ScheduleType schedule = kernel(runtime, 1);
            schedule.set_property("nested_sync", value);
            synced.b.update_schedule_type(*synced.inner, schedule);
            // Compares for equality with `guarded`, so this checks both that "true" drops the
            // guard and that the other spellings keep it.
            EXPECT_EQ(contains(generate(synced.b.subject()).files.begin()->second, "if (j < 16)"), guarded)
                << value;
        }
    }
}

struct Refusal {
    const char* name;
    // Applied to a freshly built Nest before generation. It gets the nest's builder and its outer
    // (x) map, and reaches the y map through the outer map's body.
    std::function<void(builder::StructuredKRELBuilder&, scf::Map&, const Runtime&)> change;
    // Per runtime; "" when the program is accepted.
    std::string cuda_message, rocm_message;
    bool with_header = true;
};

// Builds a new schedule for the dimension and replaces the map's whole schedule with it. The size
// is passed as text, so values out of range such as "0" reach the generator as a property.
void set_block(builder::StructuredKRELBuilder& b, scf::Map& map, const Runtime& runtime, int dimension,
               const std::string& block) {
    scf::ScheduleType schedule = kernel(runtime, dimension);
    schedule.set_property("block_size", block);
    b.update_schedule_type(map, schedule);
}

std::vector<Refusal> refusals() {
    // Element ids are not known before the nest is built, so the messages carry the placeholders
    // <id>, <y>, <z>, <for> and IDX, which the test replaces with the ids and the index name of
    // the nest at hand.
    const std::string k = " kernel kernel_nest_";
    return {
        {"dimension 3",
         [](auto& b, scf::Map& map, const Runtime& r) { b.update_schedule_type(map, kernel(r, 3)); },
         "Invalid CUDA dimension", "Invalid ROCM dimension"},
        {"a host pointer argument",
         [](auto& b, scf::Map&, const Runtime&) {
             b.change_type("B", types::Pointer(types::StorageType::CPU_Heap(), 0, "", kRealType));
         },
         "Argument B is not a scalar or device pointer", "Argument B is not a scalar or device pointer"},
        {"the other runtime's device pointer",
         [](auto& b, scf::Map&, const Runtime& r) {
             // Each runtime gets the storage type of the other: AMD_Generic under CUDA, NV_Generic
             // under ROCM. It is a device pointer, but not one that this kernel can take.
             b.change_type(
                 "B", types::Pointer(types::StorageType(r.value == "CUDA" ? "AMD_Generic" : "NV_Generic"), 0,
                                     "", kRealType));
         },
         "Argument B is not a scalar or device pointer", "Argument B is not a scalar or device pointer"},
        {"block size 0", [](auto& b, scf::Map& map, const Runtime& r) { set_block(b, map, r, 0, "0"); },
         "GPU schedule property block_size must be at least 1, got 0",
         "GPU schedule property block_size must be at least 1, got 0"},
        {"block size 1025", [](auto& b, scf::Map& map, const Runtime& r) { set_block(b, map, r, 0, "1025"); },
         "CUDA" + k + "<id>: block size 1025 along x (map #<id>, i) is outside 1..1024",
         "ROCM" + k + "<id>: block size 1025 along x (map #<id>, i) is outside 1..1024"},
        // CUDA takes at most 64 threads along z, HIP 1024: a z map below the y map.
        {"65 threads along z",
         [](auto& b, scf::Map& map, const Runtime& r) {
             // The small blocks along x and y keep the total at 4 * 2 * 65 = 520 threads, below
             // 1024, so that the limit along z alone decides.
             set_block(b, map, r, 0, "4");
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             set_block(b, inner, r, 1, "2");
             b.add_container("k", kIndexType);
             scf::Map& third = b.add_map(inner.root(), sym::symbol("k"), condition("k < 65"), sym::zero(),
                                         sym::parse("k + 1"), kernel(r, 2, 65));
             b.add_container("Z", device_reals(r), true);
             add_computation(b, third.root(), TaskletCode::assign, "Z", "k", {{"a", ""}});
         },
         "CUDA" + k + "<id>: block size 65 along z (map #<z>, k) is outside 1..64", ""},
        {"32 x 32 x 2 threads",
         [](auto& b, scf::Map& map, const Runtime& r) {
             // Each size is allowed along its own dimension, and 32 x 32 is exactly 1024. The 2
             // along z doubles the product to 2048, which both runtimes refuse.
             set_block(b, map, r, 0, "32");
             b.add_container("k", kIndexType);
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             set_block(b, inner, r, 1, "32");
             scf::Map& third = b.add_map(inner.root(), sym::symbol("k"), condition("k < 2"), sym::zero(),
                                         sym::parse("k + 1"), kernel(r, 2, 2));
             add_computation(b, third.root(), TaskletCode::assign, "B", "k", {{"a", ""}});
         },
         "CUDA" + k + "<id>: 2048 threads per block (32 x 32 x 2) exceed 1024",
         "ROCM" + k + "<id>: 2048 threads per block (32 x 32 x 2) exceed 1024"},
        {"49 KiB of shared memory",
         [](auto& b, scf::Map& map, const Runtime&) {
             // 49 * 128 = 6272 elements of 8 bytes are 50176 bytes. That is over CUDA's 49152 but
             // under the 65536 of ROCM, which therefore accepts the program.
             b.add_container("tile", types::Array(types::StorageType::NV_Shared(), 0, "", kRealType,
                                                  sym::integer(49 * 128)));
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             // The kernel has to use the buffer for it to count, hence a statement in the y map
             // that writes it.
             add_computation(b, inner.root(), TaskletCode::assign, "tile", "j", {{"a", ""}});
         },
         "CUDA" + k + "<id> holds 50176 bytes of shared memory, more than the 49152 a block has", ""},
        {"65 KiB of shared memory",
         [](auto& b, scf::Map& map, const Runtime&) {
             // 65 * 128 elements of 8 bytes are 66560 bytes, 1024 more than the larger of the two
             // limits.
             b.add_container("tile", types::Array(types::StorageType::NV_Shared(), 0, "", kRealType,
                                                  sym::integer(65 * 128)));
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             add_computation(b, inner.root(), TaskletCode::assign, "tile", "j", {{"a", ""}});
         },
         "CUDA" + k + "<id> holds 66560 bytes of shared memory, more than the 49152 a block has",
         "ROCM" + k + "<id> holds 66560 bytes of shared memory, more than the 65536 a block has"},
        {"shared memory of no constant size",
         [](auto& b, scf::Map& map, const Runtime&) {
             // The size depends on the argument N, so there is no number of bytes to hold against
             // the limit when the kernel is generated.
             b.add_container(
                 "tile", types::Array(types::StorageType::NV_Shared(), 0, "", kRealType, sym::symbol("N")));
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             add_computation(b, inner.root(), TaskletCode::assign, "tile", "j", {{"a", ""}});
         },
         "CUDA" + k + "<id>: shared buffer tile has no constant size",
         "ROCM" + k + "<id>: shared buffer tile has no constant size"},
        {"2^31 iterations",
         [](auto& b, scf::Map& map, const Runtime&) {
             // One more than the largest int, 2147483647. The message compares the number of
             // iterations, not the last value of i, which would still fit.
             b.update_loop(map, map.indvar(), condition("i < 2147483648"), map.init(), map.update());
         },
         "CUDA" + k + "<id>: 2147483648 iterations along x exceed what its int indices hold (2147483647)",
         "ROCM" + k + "<id>: 2147483648 iterations along x exceed what its int indices hold (2147483647)"},
        {"a step that is no constant",
         [](auto& b, scf::Map&, const Runtime&) {
             // i doubles: no thread index gives its iterations.
             scf::Map& map = static_cast<scf::Map&>(b.subject().root().at(0));
             // Starts at 1 because doubling 0 would stay at 0. The values 1, 2, 4, 8 have no
             // constant distance, so there is no step to multiply a thread's index by.
             b.update_loop(map, map.indvar(), map.condition(), sym::one(), sym::parse("2*i"));
         },
         // The nest analysis finds no iteration count first.
         "Cannot determine number of iterations for nested map in GPU kernel",
         "Cannot determine number of iterations for nested map in GPU kernel"},
        {"a half-precision argument",
         [](auto& b, scf::Map&, const Runtime& r) {
             // Only CUDA refuses this type; the empty second message says that ROCM accepts it.
             b.change_type("a", types::Scalar(types::PrimitiveType::Half));
             static_cast<void>(r);
         },
         "CUDA" + k + "<id>: a holds Half, which nvcc does not compile in device code", ""},
        {"a bfloat argument",
         [](auto& b, scf::Map&, const Runtime&) {
             b.change_type("a", types::Scalar(types::PrimitiveType::BFloat));
         },
         "CUDA" + k + "<id>: a holds BFloat, which nvcc does not compile in device code",
         "ROCM" + k + "<id>: a holds BFloat, which hipcc does not compile in device code"},
        // What the x map writes on the threads at y index 0 only, its y map reads on every y thread.
        {"a y map reading what a statement beside it writes",
         [](auto& b, scf::Map& map, const Runtime& r) {
             b.add_container("T", device_reals(r), true);
             // Appended behind the y map, which therefore stays the first child that the next line
             // fetches. The write belongs to the x map alone, while the added read of T[i] runs on
             // the y threads.
             add_computation(b, map.root(), TaskletCode::assign, "T", "i", {{"a", ""}});
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             add_computation(b, inner.root(), TaskletCode::assign, "B", "16*i + j", {{"T", "i"}});
         },
         "CUDA" + k +
             "<id>: a statement of loop #<id> (i) writes T only on the threads at index 0 along y, "
             "and a statement of loop #<y> (j) uses it on the others along y; no barrier orders them",
         "ROCM" + k +
             "<id>: a statement of loop #<id> (i) writes T only on the threads at index 0 along y, "
             "and a statement of loop #<y> (j) uses it on the others along y; no barrier orders them"},
        // The launch is sized on the host, before the kernel computes m.
        {"a y map whose count the kernel computes",
         [](auto& b, scf::Map& map, const Runtime&) {
             b.add_container("m", kIndexType);
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             // m gets its value inside the x map, a different one for each i, so the host has no
             // value of m from which to size the y grid.
             b.add_assignments_before(map.root(), inner, {{sym::symbol("m"), sym::parse("2*i")}});
             b.update_loop(inner, inner.indvar(), condition("j < m"), inner.init(), inner.update());
         },
         "CUDA" + k +
             "<id>: map #<y> (j) along y has a count, max(0, m), that uses m, which the kernel computes: the "
             "launch is sized before it runs",
         "ROCM" + k +
             "<id>: map #<y> (j) along y has a count, max(0, m), that uses m, which the kernel computes: the "
             "launch is sized before it runs"},
        // Each thread runs the for loop on its own: its threads along y would run different iterations of
        // it at once.
        {"a y map inside a for loop of the kernel",
         [](auto& b, scf::Map& map, const Runtime&) {
             b.add_container("k", kIndexType);
             scf::For& loop = b.add_for_before(map.root(), map.root().at(0), sym::symbol("k"),
                                               condition("k < 4"), sym::zero(), sym::parse("k + 1"));
             // The for loop was inserted in front, so the y map is now child 1 of the x map's
             // body. Moving it makes it the loop's only child, at index 0 there.
             b.move_child(map.root(), 1, loop.root());
             scf::Map& inner = static_cast<scf::Map&>(loop.root().at(0));
             // Starting j at k makes the y map differ from one pass to the next: y thread 1 would
             // run j = 1 when k is 0 and j = 2 when k is 1.
             b.update_loop(inner, inner.indvar(), inner.condition(), sym::symbol("k"), inner.update());
         },
         "CUDA" + k +
             "<id>: map #<y> (j) along y lies in loop #<for> (k), which each thread runs in order: its "
             "threads would run different iterations of it at once",
         "ROCM" + k +
             "<id>: map #<y> (j) along y lies in loop #<for> (k), which each thread runs in order: its "
             "threads would run different iterations of it at once"},
        // A count that grows and shrinks with the loop around it has its largest value inside.
        {"a y map whose count is no linear function of a loop around it",
         [](auto& b, scf::Map& map, const Runtime&) {
             scf::Map& inner = static_cast<scf::Map&>(map.root().at(0));
             // The bound is a constant of the kernel's arguments no longer: i = 1 gives one
             // iteration and i = 3 gives nine. The message prints the count in its symbolic form,
             // hence i**2 for i*i.
             b.update_loop(inner, inner.indvar(), condition("j < i*i"), inner.init(), inner.update());
         },
         "CUDA" + k +
             "<id>: map #<y> (j) along y has a count, max(0, i**2), that no launch can cover: it varies with "
             "i "
             "of loop #<id> otherwise than linearly",
         "ROCM" + k +
             "<id>: map #<y> (j) along y has a count, max(0, i**2), that no launch can cover: it varies with "
             "i "
             "of loop #<id> otherwise than linearly"},
        {"conflicting induction variables",
         [](auto& b, scf::Map& map, const Runtime& r) {
             // A second y map over j, from 1.
             scf::Map& other = b.add_map(map.root(), sym::symbol("j"), condition("j < 4"), sym::one(),
                                         sym::parse("j + 1"), kernel(r, 1));
             // Both maps share the variable j and the y dimension. The first needs j = IDX and
             // this one j = 1 + IDX, but the kernel's preamble can define j only once.
             add_computation(b, other.root(), TaskletCode::assign, "B", "j", {{"a", ""}});
         },
         "Conflicting expressions for Map #<id> indvar j: IDX vs 1 + IDX",
         "Conflicting expressions for Map #<id> indvar j: IDX vs 1 + IDX"},
    };
}

// A program printed without a header path (to_cpp) still gets its kernel file, without the include line
// an empty path would make.
TEST(KernelMapText, WithoutAHeaderPathTheKernelFileLeavesTheIncludeOut) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        const Texts texts = generate(nest.b.subject(), false);
        ASSERT_EQ(texts.files.size(), 1u);
        const std::string& file = texts.files.begin()->second;
        // Looks for the quote after the include, so the angle-bracketed HIP runtime header does
        // not count as a match.
        EXPECT_FALSE(contains(file, "#include \"")) << file;
        EXPECT_TRUE(contains(file, "__global__")) << file;
    }
}

TEST(KernelMapText, RefusalsStopGenerationBeforeAnyTextIsWritten) {
    for (const Refusal& refusal : refusals()) {
        for (const Runtime& runtime : runtimes()) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + runtime.value);
            // Each case and runtime gets its own nest, because `change` edits the program in
            // place.
            Nest nest(runtime);
            refusal.change(nest.b, *nest.outer, runtime);
            std::string expected = runtime.value == "CUDA" ? refusal.cuda_message : refusal.rocm_message;
            const std::string id = std::to_string(nest.outer->element_id());
            std::string z;
            for (const std::vector<analysis::LoopAnalysis::Node*>& path :
                 analysis::AnalysisManager(nest.b.subject())
                     .get<analysis::LoopAnalysis>()
                     .loop_tree_paths(nest.outer)) {
                // Only a path of more than two loops has a third one to name. In the cases without
                // it z stays empty, and their messages do not contain <z>.
                if (path.size() > 2) {
                    z = std::to_string(path[2]->element_id());
                }
            }
            const std::string y = std::to_string(nest.inner->element_id());
            // A loop's parent is the sequence it stands in, and that sequence's parent is the loop
            // around it. This is the for loop in the case that moves the y map into one, and
            // otherwise the x map.
            const std::string loop = std::to_string(nest.inner->get_parent()->get_parent()->element_id());
            for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"<id>", id},
                                                     {"<z>", z},
                                                     {"<y>", y},
                                                     {"<for>", loop},
                                                     {"IDX", runtime.prefix + "indvar_y"}}) {
                // Replaces every occurrence, as some messages name a placeholder twice, for
                // example "IDX vs 1 + IDX". The search goes on behind the inserted value, so
                // inserted text is not scanned again.
                for (std::size_t at = expected.find(placeholder); at != std::string::npos;
                     at = expected.find(placeholder, at + value.size())) {
                    expected.replace(at, placeholder.size(), value);
                }
            }
            // An empty message marks a program that this runtime accepts. Generation must then
            // succeed, and the checks for absent text do not apply.
            if (expected.empty()) {
                EXPECT_NO_THROW(generate(nest.b.subject(), refusal.with_header));
                continue;
            }
            Texts written;
            try {
                generate(nest.b.subject(), refusal.with_header, &written);
                // Needed because a generation that succeeds leaves `written` empty, so the checks
                // below would pass without noticing it.
                ADD_FAILURE() << "generated";
            } catch (const std::exception& error) {
                // The whole message is compared, so the ids, sizes and limits in it are checked
                // along with the wording.
                EXPECT_EQ(std::string(error.what()), expected);
            }
            EXPECT_EQ(written.files.size(), 0u);
            // The two launch forms, CUDA's and HIP's. Other host text may already exist at the
            // refusal; what must not exist is a launch, a kernel file or a kernel declaration.
            EXPECT_FALSE(contains(written.main, "<<<") || contains(written.main, "hipLaunchKernelGGL"));
            EXPECT_FALSE(contains(written.globals, "__global__"));
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::kernel_map_text
