// The GPU reduce dispatchers' texts where the tests can read them, for both runtimes: the launch block, the
// forward declaration, the kernel file with its include and preamble, the reduction code (thread index and
// count, identities, alias lines at slot 0 and at j, the grid-stride loop from 5 in steps of 2, atomicAdd and
// combine merges), a reduction written inline into its map's kernel, the instrumentation record; and the
// refusals, each before any text is written. No compiler runs here (reduce_end_to_end_test.cpp runs them).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_map_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_reduce_dispatcher.h"
#include "krel/targets/rocm/rocm_reduce_dispatcher.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::testing::reduce_text {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using types::PrimitiveType;

using namespace kernel_maps;

// What one generation wrote, up to the failure if there was one.
struct Texts {
    // Empty means generation ran to its end. The tests compare it before they look at the texts,
    // so a failure shows its own message instead of a missing piece of text.
    std::string error;
    std::string main, globals;
    // Sorted copy of the factory's global snippets, so a search or a printout does not depend on
    // the order in which the dispatchers added them.
    std::vector<std::string> global_lines;
    // Keyed by snippet name, a dot and the extension, for example kernel_f_<id>.<extension>. Only
    // snippets marked as files of their own are held here.
    std::map<std::string, std::string> files;
};

// Generates the whole function through the registered dispatchers, as opposed to Dispatch below,
// which drives one dispatcher by hand. Both runtimes are registered on each call, so the schedule
// in the function decides which dispatcher answers, and registration has to tolerate being
// repeated within one test process.
Texts generate(StructuredKREL& function, bool with_header = true) {
    register_kernel_dispatchers();
    cuda::register_cuda_reduce_dispatcher();
    rocm::register_rocm_reduce_dispatcher();
    analysis::AnalysisManager manager(function);
    auto instrumentation = InstrumentationPlan::none(function);
    auto capture = ArgCapturePlan::none(function);
    // The quote inside the header's name is deliberate input: the kernel file must include it as
    // "fn\"x.h", so an unescaped name would fail the opening check. The expected include also
    // shows that only the file name is written, without the /out directory. The pair is declared
    // before the factory that gets its address, so it outlives it.
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/out", "/out/fn\"x.h"};
    auto factory = std::make_shared<CodeSnippetFactory>(with_header ? &paths : nullptr);
    CPPCodeGenerator generator(function, manager, *instrumentation, *capture, factory, "", 0);
    Texts texts;
    // The exception is kept as text and the streams are read after the catch, not inside the try.
    // A refused generation therefore still reveals whatever it had written before it threw, which
    // is what the refusal test inspects.
    try {
        generator.generate();
    } catch (const std::exception& error) {
        texts.error = error.what();
    }
    texts.main = generator.main_stream().str();
    texts.globals = generator.globals_stream().str();
    texts.global_lines.assign(factory->globals_snippets().begin(), factory->globals_snippets().end());
    std::sort(texts.global_lines.begin(), texts.global_lines.end());
    // Snippets that are not files of their own are skipped, so the size of the map is the number
    // of separate kernel files.
    for (const auto& [name, snippet] : factory->snippets()) {
        if (snippet.is_as_file()) {
            texts.files[name + "." + snippet.extension()] = snippet.stream().str();
        }
    }
    return texts;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// f(s, x, l, j, N): reduce i < N (block 128) { s[0] = s[0] + x[i] }, then reduce k = 5; k < N; k += 2
// { l[j] = max(l[j], l[j]) } over a 64-bit integer with a max, the combine path.
struct Program {
    // The list of reductions is a parameter because it is fixed when the reduce node is built.
    // Refusals that need another operation or an empty list pass it here, while their other edits
    // are made afterwards on the finished program.
    explicit Program(const Runtime& runtime,
                     const std::vector<scf::ReductionInfo>& reductions = {{scf::ReductionOperation_Add, "s"}})
        : b("f", FunctionType_CPU) {
        // The storage name comes from the runtime, so the same program has pointers that belong to
        // CUDA or to ROCm. A pointer with the other runtime's storage is refused as a kernel
        // argument.
        const auto device = [&](PrimitiveType type) {
            return types::Pointer(types::StorageType(runtime.storage), 0, "", types::Scalar(type));
        };
        b.add_container("s", device(PrimitiveType::Double), true);
        b.add_container("x", device(PrimitiveType::Double), true);
        b.add_container("l", device(PrimitiveType::Int64), true);
        b.add_container("j", kIndexType, true);
        b.add_container("N", kIndexType, true);
        // Unlike the containers above, i and k are not arguments of f. They do not appear among
        // the launch arguments either, since the kernel declares its own loop variable.
        b.add_container("i", kIndexType);
        b.add_container("k", kIndexType);
        scf::Sequence& root = b.subject().root();
        // Dimension 0 is x and 128 is the block size, which the launch has to repeat as
        // dim3((int)(128), (int)(1), (int)(1)).
        sum = &b.add_reduce(root, sym::symbol("i"), condition("i < N"), sym::zero(), sym::parse("i + 1"),
                            reductions, kernel(runtime, 0, 128));
        add_computation(b, sum->root(), TaskletCode::fp_add, "s", "0", {{"s", "0"}, {"x", "i"}});
        // A start other than 0 and a step other than 1 make the stride arithmetic visible. Thread
        // t starts at 5 + 2*t, and with 4 threads in all each advances by 8, so thread 1 takes k =
        // 7, 15, 23 and so on.
        peak = &b.add_reduce(root, sym::symbol("k"), condition("k < N"), sym::integer(5), sym::parse("k + 2"),
                             {{scf::ReductionOperation_Max, "l"}}, kernel(runtime, 0));
        // Both operands are the same element, so the maximum changes nothing. The statement serves
        // to read and write the slot l[j], whose index is an argument and not a constant.
        add_computation(b, peak->root(), TaskletCode::int_smax, "l", "j", {{"l", "j"}, {"l", "j"}});
    }
    builder::StructuredKRELBuilder b;
    // Both pointers refer to nodes inside the builder's function. They stay in use after a node is
    // moved to another parent, but not once it has been removed.
    scf::Reduce* sum;
    scf::Reduce* peak;
};

// Replaces every occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains the searched text is not replaced again. The searched text must not be
// empty, because it would match at each position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The runtime's reduce dispatcher on the program's sum, with what it keeps references to.
struct Dispatch {
    // The members are initialised in the order of their declaration, so function is bound before
    // the manager and the plans that are made from it. The program is held by reference and must
    // outlive this object.
    Dispatch(const Runtime& runtime, Program& program)
        : function(program.b.subject()), manager(function),
          instrumentation(InstrumentationPlan::none(function)), capture(ArgCapturePlan::none(function)),
          host(function, "") {
        // Any value other than "CUDA" selects the ROCm dispatcher, which suffices for the two
        // runtimes the tests run over.
        if (runtime.value == "CUDA") {
            dispatcher = std::make_unique<cuda::CUDAReduceDispatcher>(host, function, manager, *program.sum,
                                                                      *instrumentation, *capture);
        } else {
            dispatcher = std::make_unique<rocm::ROCMReduceDispatcher>(host, function, manager, *program.sum,
                                                                      *instrumentation, *capture);
        }
    }
    StructuredKREL& function;
    analysis::AnalysisManager manager;
    std::unique_ptr<InstrumentationPlan> instrumentation;
    std::unique_ptr<ArgCapturePlan> capture;
    CPPLanguageExtension host;
    // Declared last and so destroyed first, while the host extension, the manager and the plans it
    // was given still exist.
    std::unique_ptr<gpu::GPUReduceDispatcher> dispatcher;
};

TEST(GPUReduceText, StandaloneKernelsTheirLaunchesAndTheReductionCode) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        const bool is_cuda = runtime.value == "CUDA";
        Program program(runtime);
        const Texts texts = generate(program.b.subject());
        ASSERT_EQ(texts.error, "");
        // A kernel is named after the function and the element id of its loop node. The ids are
        // read from the program, so the test does not depend on how the builder numbers its nodes.
        const std::string sum = "kernel_f_" + std::to_string(program.sum->element_id());
        const std::string peak = "kernel_f_" + std::to_string(program.peak->element_id());
        // One file for each of the two reductions. This is an ASSERT because the lookups below
        // would throw on a missing name.
        ASSERT_EQ(texts.files.size(), 2u);
        const std::string& kernel = texts.files.at(sum + "." + runtime.extension);
        const std::string& combined = texts.files.at(peak + "." + runtime.extension);

        // The launch: one-dimensional, the arguments in byte order of their names.
        const std::string block = "dim3((int)(128), (int)(1), (int)(1))";
        // CUDA launches with its triple-bracket syntax, while HIP passes the kernel's name as the
        // first macro argument. The text stops at the opening of the first grid extent, so the
        // expression for the number of blocks is left open.
        EXPECT_TRUE(contains(texts.main, is_cuda ? sum + "<<<dim3((int)("
                                                 : "hipLaunchKernelGGL(" + sum + ", dim3((int)("))
            << texts.main;
        // The two zeros in the HIP form are the dynamic shared memory size and the stream, which
        // CUDA's short form leaves to their defaults. The arguments are N, s and x alone: l and j
        // belong to the other reduction, and i is set inside the kernel.
        EXPECT_TRUE(contains(texts.main, is_cuda ? "), (int)(1), (int)(1)), " + block + ">>>(N, s, x);"
                                                 : "), (int)(1), (int)(1)), " + block + ", 0, 0, N, s, x);"))
            << texts.main;
        EXPECT_TRUE(contains(texts.globals, "__global__ void " + sum + "(")) << texts.globals;
        EXPECT_TRUE(contains(texts.globals, "__restrict__ s")) << texts.globals;
        for (const char* line : {"#include <cstdint>", "#include <cstdio>"}) {
            EXPECT_NE(std::find(texts.global_lines.begin(), texts.global_lines.end(), line),
                      texts.global_lines.end())
                << line;
        }
        const char* runtime_line = is_cuda ? "#include <math.h>" : "#include <hip/hip_runtime.h>";
        EXPECT_NE(std::find(texts.global_lines.begin(), texts.global_lines.end(), runtime_line),
                  texts.global_lines.end());

        // The kernel file: the header's include as a quoted path, the preamble, the head and the code.
        const std::string opening = "#include \"fn\\\"x.h\"\n\n" +
                                    std::string(is_cuda ? "" : "#include <hip/hip_runtime.h>\n\n") +
                                    "__global__ void " + sum + "(";
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix: nothing may come before the include.
        EXPECT_EQ(kernel.rfind(opening, 0), 0u) << kernel;
        // Each entry is matched as one piece with its line breaks and indentation, which pins the
        // order within an entry but not between entries. The alias of s lives in an inner block,
        // so the body's s[0] reaches the thread's partial, while the merge after that block sees
        // the kernel's argument s again.
        for (const char* line :
             {"    {\n        int __tavio_reduce_tid = ",
              "        double __tavio_reduce_s = 0;\n        bool __tavio_reduce_touched_s = false;\n        "
              "{\n"
              "            [[maybe_unused]] double *s = &__tavio_reduce_s;\n",
              "            for (int i = __tavio_reduce_tid; i < N; i = ",
              // The statement that touches the target raises the flag.
              "                __tavio_reduce_touched_s = true;\n                {\n",
              // The block combines its partials and flags in shared memory, a barrier after each step.
              "        __tavio_block_s[__tavio_block_slot] = __tavio_reduce_s;\n"
              "        __tavio_block_touched_s[__tavio_block_slot] = __tavio_reduce_touched_s;\n"
              "        __syncthreads();\n",
              "        __tavio_reduce_s = __tavio_block_s[__tavio_block_slot];\n",
              // Its leader merges once, and only where a thread reduced something.
              "        if (threadIdx.x == 0) {\n"
              "            if (__tavio_reduce_touched_s) {\n"
              "                atomicAdd(&(reinterpret_cast<double *>(s))[0], __tavio_reduce_s);\n"
              "            }\n        }\n    }\n}\n"}) {
            EXPECT_TRUE(contains(kernel, line)) << line << "\n--- in ---\n" << kernel;
        }
        EXPECT_TRUE(contains(kernel, "threadIdx.x") && contains(kernel, "gridDim.x")) << kernel;
        // From 5 in steps of 2 (the condition as it stands), into slot j, merged by the combine function.
        for (const char* line :
             {"long long __tavio_reduce_l = INT64_MIN;", "long long *l = &__tavio_reduce_l - (j);",
              "for (int k = 5 + 2*", "; k < N; k = ",
              "__tavio_reduce_combine_max_long_long(&(reinterpret_cast<long long *>(l))[j], "
              "__tavio_reduce_l);"}) {
            // Spaces around a product are removed from both texts, so either way of printing 5 +
            // 2*t passes. Pointer declarators have no space after the star and are left as they
            // are. The alias subtracts j so that the body's own index lands on the partial: with j
            // = 3, l points 3 elements before it and l[3] is the partial itself. INT64_MIN is the
            // identity of max, so it never displaces a reduced value.
            EXPECT_TRUE(contains(replaced(combined, " * ", "*"), replaced(line, " * ", "*")))
                << line << "\n--- in ---\n"
                << combined;
        }
    }
}

TEST(GPUReduceText, ANestedReductionIsWrittenIntoItsMapsKernel) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        builder::StructuredKRELBuilder b("f", FunctionType_CPU);
        b.add_container("rows", device_reals(runtime), true);
        b.add_container("A", device_reals(runtime), true);
        for (const char* name : {"R", "C"}) {
            b.add_container(name, kIndexType, true);
        }
        b.add_container("r", kIndexType);
        b.add_container("c", kIndexType);
        scf::Map& map = b.add_map(b.subject().root(), sym::symbol("r"), condition("r < R"), sym::zero(),
                                  sym::parse("r + 1"), kernel(runtime, 0));
        // Dimension 2 is z, which differs from the map's x. A nested reduction has to use a
        // dimension that no enclosing map uses.
        scf::Reduce& sums =
            b.add_reduce(map.root(), sym::symbol("c"), condition("c < C"), sym::zero(), sym::parse("c + 1"),
                         {{scf::ReductionOperation_Add, "rows"}}, kernel(runtime, 2));
        // The slot rows[r] is fixed for the whole reduction because r belongs to the enclosing
        // map. A is read row by row: with C = 4, r = 2 and c = 1 the element is A[9].
        add_computation(b, sums.root(), TaskletCode::fp_add, "rows", "r", {{"rows", "r"}, {"A", "C*r + c"}});
        const Texts texts = generate(b.subject());
        ASSERT_EQ(texts.error, "");
        // The reduction adds no file of its own; the single file carries the map's id.
        ASSERT_EQ(texts.files.size(), 1u);
        const std::string& kernel = texts.files.begin()->second;
        EXPECT_EQ(texts.files.begin()->first,
                  "kernel_f_" + std::to_string(map.element_id()) + "." + runtime.extension);
        // The same shift as for a slot at j, here with the map's variable, which is in scope
        // because the code sits inside the map's kernel.
        EXPECT_TRUE(contains(kernel, "double *rows = &__tavio_reduce_rows - (r);")) << kernel;
        EXPECT_TRUE(contains(kernel, "threadIdx.z") && contains(kernel, "gridDim.z")) << kernel;
        EXPECT_TRUE(
            contains(kernel, "atomicAdd(&(reinterpret_cast<double *>(rows))[r], __tavio_reduce_rows);"))
            << kernel;
        // The forward declarations must not name a kernel for the reduction either, since none is
        // written for it.
        EXPECT_FALSE(contains(texts.globals, "kernel_f_" + std::to_string(sums.element_id())));
    }
}

TEST(GPUReduceText, TheRecordNamesTheTargetOnTheGPUEventSet) {
    for (const Runtime& runtime : runtimes()) {
        Program program(runtime);
        Dispatch dispatch(runtime, program);
        gpu::GPUReduceDispatcher* dispatcher = dispatch.dispatcher.get();
        const InstrumentationInfo info = dispatcher->instrumentation_info();
        EXPECT_EQ(info.element_id(), program.sum->element_id());
        EXPECT_EQ(info.element_desc(), "reduce");
        EXPECT_EQ(info.target_type().value(), runtime.value);
        // The event type is CUDA for both runtimes; the target type checked just before is what
        // tells them apart.
        EXPECT_EQ(info.event_type(), InstrumentationEventType::CUDA);
        EXPECT_EQ(info.metrics().count("flop"), 1u);
        EXPECT_EQ(dispatcher->is_device_pointer_storage(types::StorageType(runtime.storage)), true);
        // One added letter is enough to be rejected, so the storage name has to match as a whole
        // and not merely by its beginning. Shared memory, checked next, does not count as device
        // pointer storage for CUDA either.
        EXPECT_EQ(dispatcher->is_device_pointer_storage(types::StorageType(runtime.storage + "x")), false);
        EXPECT_EQ(dispatcher->is_device_pointer_storage(types::StorageType::NV_Shared()), false);
    }
}

TEST(GPUReduceText, RefusalsStopGenerationBeforeAnyTextIsWritten) {
    // One way to make the valid program unacceptable, with the exact message expected. The last
    // two members have defaults, so a row names them only when it needs another list of
    // reductions.
    struct Refusal {
        const char* name;
        // Runs on a freshly built program just before generation and may retype, move or remove
        // its parts.
        std::function<void(Program&, const Runtime&)> change;
        std::string message;  // "<id>" is the sum's id
        bool with_header = true;
        std::vector<scf::ReductionInfo> reductions{{scf::ReductionOperation_Add, "s"}};
    };
    const std::string gpu = "GPUReduceDispatcher: ";
    const std::vector<Refusal> refusals{
        {"no reductions",
         [](Program&, const Runtime&) {},
         gpu + "Reduce node carries no reductions",
         true,
         {}},
        {"a host pointer argument",
         [](Program& p, const Runtime&) {
             // This message and the next one lack the reduce dispatcher's prefix, unlike most of
             // the others. The comparison is exact, so the prefix must not be added to them.
             p.b.change_type("x", types::Pointer(types::StorageType::CPU_Heap(), 0, "", kRealType));
         },
         "Argument x is not a scalar or device pointer"},
        {"the other runtime's pointer",
         [](Program& p, const Runtime& r) {
             // The pointer does live on a device, but on the other runtime's: under CUDA x gets
             // the AMD storage, under ROCm the NVIDIA one. Being a device pointer is thus not
             // enough.
             p.b.change_type(
                 "x", types::Pointer(types::StorageType(r.value == "CUDA" ? "AMD_Generic" : "NV_Generic"), 0,
                                     "", kRealType));
         },
         "Argument x is not a scalar or device pointer"},
        {"block size 2048",
         [](Program& p, const Runtime& r) { p.b.update_schedule_type(*p.sum, kernel(r, 0, 2048)); },
         gpu + "kernel kernel_f_<id>: block size 2048 is not a constant in 1..1024"},
        {"a scalar accumulator", [](Program& p, const Runtime&) { p.b.change_type("s", kRealType); },
         gpu + "reduction accumulator 's' must be a device-resident pointer (offload it before scheduling)"},
        {"min over Int16",
         [](Program& p, const Runtime& r) {
             p.b.change_type("s", types::Pointer(types::StorageType(r.storage), 0, "",
                                                 types::Scalar(PrimitiveType::Int16)));
         },
         gpu + "unsupported integer width for min/max reduction",
         true,
         {{scf::ReductionOperation_Min, "s"}}},
        {"max over UInt16, at the merge",
         [](Program& p, const Runtime& r) {
             // A 16-bit type again, but this pairing gets past the width check that stops min over
             // Int16 and is refused only when the atomic merge is chosen, hence the different
             // message.
             p.b.change_type("s", types::Pointer(types::StorageType(r.storage), 0, "",
                                                 types::Scalar(PrimitiveType::UInt16)));
         },
         gpu + "only 32/64-bit reduction accumulators are supported in the atomics baseline",
         true,
         {{scf::ReductionOperation_Max, "s"}}},
        {"accessed only in a branch",
         [](Program& p, const Runtime&) {
             // Child 0 is the addition the constructor put there. It has to go, or its
             // unconditional access to s[0] would still supply a slot.
             p.b.remove_child(p.sum->root(), 0);
             scf::IfElse& branch = p.b.add_if_else(p.sum->root());
             add_computation(p.b, p.b.add_case(branch, condition("i < 3")), TaskletCode::fp_add, "s", "0",
                             {{"s", "0"}, {"x", "i"}});
         },
         gpu + "accumulator 's' is not accessed in the reduce body"},
        {"two indices",
         [](Program& p, const Runtime&) {
             // The original access to s[0] stays, so the body now uses slots 0 and 1, while a
             // reduction has one partial to merge into one slot.
             add_computation(p.b, p.sum->root(), TaskletCode::fp_add, "s", "1", {{"s", "1"}, {"x", "i"}});
         },
         gpu + "accumulator 's' is accessed with inconsistent indices in the reduce body"},
        {"at the induction variable",
         [](Program& p, const Runtime&) {
             p.b.remove_child(p.sum->root(), 0);
             add_computation(p.b, p.sum->root(), TaskletCode::fp_add, "s", "i", {{"s", "i"}, {"x", "i"}});
         },
         gpu + "accumulator 's' index depends on the reduction variable 'i'; this is a scatter, not a "
               "reduction "
               "into a single slot"},
        {"a slot that a sequential loop inside moves",
         [](Program& p, const Runtime&) {
             // The inner loop is made sequential first. Left on its GPU schedule it would be a GPU
             // loop in the body, which is a refusal of its own.
             p.b.update_schedule_type(*p.peak, scf::ScheduleType_Sequential::create());
             p.b.remove_child(p.sum->root(), 0);
             // Child 1 of the root is the second reduction. With the sum's own statement removed,
             // it becomes the whole body of the sum, and the access to s[k] added next is the only
             // one to s.
             p.b.move_child(p.b.subject().root(), 1, p.sum->root());
             add_computation(p.b, p.peak->root(), TaskletCode::fp_add, "s", "k", {{"s", "k"}, {"x", "i"}});
         },
         gpu + "accumulator 's' of reduce #<id> is indexed by 'k', which loop #<peak> inside the reduction "
               "sets: the slot moves within the body, so the reduction has no one slot to merge into"},
        {"a step that is no constant",
         [](Program& p, const Runtime&) {
             // Starting at 1, i runs through 1, 2, 4, 8, so the distance between iterations grows
             // and no fixed stride gives a thread its share. A start of 0 would stay at 0 when
             // doubled.
             p.b.update_loop(*p.sum, p.sum->indvar(), p.sum->condition(), sym::one(), sym::parse("2*i"));
         },
         gpu + "reduce #<id> has no constant step to spread over threads"},
        {"a GPU loop in the body",
         [](Program& p, const Runtime&) { p.b.move_child(p.b.subject().root(), 1, p.sum->root()); },
         gpu + "reduce #<id> holds loop #<peak> of its own schedule \"<value>\"; each thread runs the body "
               "on its "
               "own"},
        {"in a map on its own dimension",
         [](Program& p, const Runtime& r) {
             // The second reduction moves into a map on x and keeps x; the map comes first.
             scf::Sequence& root = p.b.subject().root();
             scf::Map& map = p.b.add_map(root, sym::symbol("i"), condition("i < 4"), sym::zero(),
                                         sym::parse("i + 1"), kernel(r, 0));
             p.b.move_child(root, 1, map.root());
             // Removes the sum, leaving the map as the root's only child. Otherwise the sum would
             // be generated first, and its kernel would already be written when the refusal comes.
             // The program's sum pointer must not be used after this.
             p.b.remove_child(root, 0);
         },
         // The enclosing map's nest check sees it first (the reduction's own check: the test below).
         "Nested map in GPU kernel has repeated X dimension"},
    };
    for (const Refusal& refusal : refusals) {
        for (const Runtime& runtime : runtimes()) {
            SCOPED_TRACE(std::string(refusal.name) + ", " + runtime.value);
            Program program(runtime, refusal.reductions);
            // The ids are filled in before the change is applied, because a change may remove the
            // very node whose id is needed.
            std::string expected =
                replaced(refusal.message, "<id>", std::to_string(program.sum->element_id()));
            expected = replaced(expected, "<peak>", std::to_string(program.peak->element_id()));
            expected = replaced(expected, "<value>", runtime.value);
            refusal.change(program, runtime);
            const Texts texts = generate(program.b.subject(), refusal.with_header);
            EXPECT_EQ(texts.error, expected);
            EXPECT_EQ(texts.files.size(), 0u);
            // Both launch forms are searched for under both runtimes. Together with the empty file
            // map and the missing declaration below, this shows that the refusal came before any
            // kernel text.
            EXPECT_FALSE(contains(texts.main, "<<<") || contains(texts.main, "hipLaunchKernelGGL"))
                << texts.main;
            EXPECT_FALSE(contains(texts.globals, "__global__")) << texts.globals;
        }
    }
}

// Dispatched on its own, a reduction nested on its enclosing map's dimension is refused by its own check:
// each thread would add only its stride of the iterations of its own enclosing iteration.
TEST(GPUReduceText, ANestedReductionOnItsMapsDimensionIsRefused) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Program program(runtime);
        scf::Sequence& root = program.b.subject().root();
        scf::Map& map = program.b.add_map(root, sym::symbol("j"), condition("j < 4"), sym::zero(),
                                          sym::parse("j + 1"), kernel(runtime, 0));
        // Child 0 is the sum, which keeps its schedule on x and so shares that dimension with the
        // map around it. The dispatcher is created only after this move.
        program.b.move_child(root, 0, map.root());
        Dispatch dispatch(runtime, program);
        gpu::GPUReduceDispatcher* dispatcher = dispatch.dispatcher.get();
        EXPECT_TRUE(dispatcher->is_nested_in_gpu_kernel());
        PrettyPrinter main(0, false), globals(0, false);
        CodeSnippetFactory factory(nullptr);
        // Written out instead of using a throw macro because the message itself is compared. If
        // the call returns normally, ADD_FAILURE reports it.
        try {
            dispatcher->dispatch_node(main, globals, factory);
            ADD_FAILURE() << "dispatched";
        } catch (const std::exception& error) {
            EXPECT_EQ(
                std::string(error.what()),
                "GPUReduceDispatcher: nested reduction must use a GPU dimension that no enclosing map uses");
        }
        // Checked after the exception as well: a nested reduction writes into its map's kernel, so
        // text left here would be a fragment of one.
        EXPECT_EQ(main.str(), "");
    }
}

}  // namespace
}  // namespace krel::codegen::testing::reduce_text
