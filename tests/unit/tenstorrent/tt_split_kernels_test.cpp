// The split layout's generators: the naming functions, the reader and writer texts with their buffer
// numbering and the runtime arguments registered for them, the compute text and its record, the host
// creation lines, their refusals before any text, and one compile of the main case's three kernels against
// the stand-in's kernel headers and of its creation lines against its host headers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"
#include "krel/targets/tenstorrent/tt_split_kernels.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::split_kernels {
namespace {

using krel::testing::thrown_message;
using Regions = std::unordered_map<std::string, analysis::RegionArgument>;

// is_explicit_input, is_input, is_output, is_scalar, is_ptr.
const analysis::RegionArgument kRead{true, true, false, false, true};
// The generators must decide by the first flag whether to fetch a tile. A written argument also
// has is_input set and differs from kReadWritten in is_explicit_input alone, yet the reader is
// expected to emit no buffer calls for it.
const analysis::RegionArgument kWritten{false, true, true, false, true};
const analysis::RegionArgument kReadWritten{true, true, true, false, true};
// A scalar takes a runtime argument slot like a pointer does, but no circular buffer number.
const analysis::RegionArgument kScalar{true, true, false, true, false};

// tile_idx is listed although the generated tile loop declares a variable of that name, so that
// the clash can be provoked. A name without an entry here, such as x, makes the generator throw
// std::out_of_range.
const Regions kRegions{{"a", kRead},   {"b", kWritten}, {"c", kReadWritten},
                       {"n", kScalar}, {"s", kScalar},  {"tile_idx", kScalar}};
// Each pair holds the host expression first and the container second, and the position in the list
// is the runtime argument index. Buffer numbers follow the same order but count directions: a is
// read through 0, b written through 1, c read through 2 and written through 3.
const SplitKernelArgs kMainArgs{
    {"a_tt->address()", "a"}, {"b_tt->address()", "b"}, {"c_tt->address()", "c"}, {"n", "n"}};

// The tests look for fragments instead of comparing whole kernels, so text between the fragments
// may change without breaking them.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A device map over t in steps of 1024 and the dispatcher of it; the kernels go to `factory`.
struct Split {
    // The order of the steps matters: the dispatcher is built from the language extension, the
    // manager, the map and both plans, and the kernel management from the language extension and
    // the map, so those have to exist first.
    Split() : b("split", FunctionType_CPU) {
        b.add_container("n", types::Scalar(types::PrimitiveType::UInt32), true);
        b.add_container("s", kFloat, true);
        b.add_container("tile_idx", types::Scalar(types::PrimitiveType::UInt32), true);
        for (const char* name : {"a", "b", "c"}) {
            b.add_container(name, kFloatPointer, true);
        }
        b.add_container("t", kInt64);
        const symbolic::Symbol t = symbolic::symbol("t");
        // The map runs t from 0 while t < n in steps of 1024. It lives inside the builder's
        // function, so the pointer is good as long as b is.
        map =
            &b.add_map(b.subject().root(), t, symbolic::Lt(t, symbolic::symbol("n")), symbolic::zero(),
                       symbolic::add(t, symbolic::integer(1024)), ScheduleType_Tenstorrent_Device::create());
        manager = std::make_unique<analysis::AnalysisManager>(b.subject());
        instrumentation = codegen::InstrumentationPlan::none(b.subject());
        capture = codegen::ArgCapturePlan::none(b.subject());
        language = std::make_unique<codegen::CPPLanguageExtension>(b.subject(), "");
        dispatcher = std::make_unique<TenstorrentMapDispatcher>(*language, b.subject(), *manager, *map,
                                                                *instrumentation, *capture);
        // The manager gets the same host printer and factory that the tests inspect afterwards,
        // which is how creation lines and kernel texts become visible to them.
        kernels = std::make_unique<TTKernelManagementCodegen>(host, factory, *language, "tt_device", *map,
                                                              std::vector<TTDataMovementConfig>{});
    }

    // The text of the movement kernel of `type` for `args`, and the host lines it added.
    std::string movement(const SplitKernelArgs& args, TTMovementKernelType type,
                         const std::string& id = "7") {
        // The two integers are the tile count and the step of t per tile. With 4 and 1024 the
        // kernel loops over tiles 0 to 3 and sets t to 0, 1024, 2048 and 3072.
        dispatcher->generate_movement_kernel(*kernels, factory, id, "ignored", symbolic::integer(4),
                                             symbolic::integer(1024), args, kRegions, type);
        // Reader and writer may share an id because the suffix keeps their snippets apart. Any
        // type but Reader is looked up as movWr, so a test of another type would have to extend
        // this choice.
        return snippet(id, type == TTMovementKernelType::Reader ? "movRd" : "movWr");
    }
    // A missing snippet comes back as empty text. Such text passes every EXPECT_FALSE(has(...)),
    // so a negative check means something only next to a positive one on the same text.
    std::string snippet(const std::string& id, const std::string& kind) const {
        const auto found = factory.find("tenstorrent_kernel_" + id + "." + kind);
        return found == factory.snippets().end() ? "" : found->second.stream().str();
    }

    // Declared first and so destroyed last, since the objects below are built from its function.
    builder::StructuredKRELBuilder b;
    structured_control_flow::Map* map;
    std::unique_ptr<analysis::AnalysisManager> manager;
    std::unique_ptr<codegen::InstrumentationPlan> instrumentation;
    std::unique_ptr<codegen::ArgCapturePlan> capture;
    std::unique_ptr<codegen::CPPLanguageExtension> language;
    std::unique_ptr<TenstorrentMapDispatcher> dispatcher;
    codegen::CodeSnippetFactory factory{nullptr};
    codegen::PrettyPrinter host{0, false};
    // Declared after the factory and the host printer it is constructed with, so it is destroyed
    // before them.
    std::unique_ptr<TTKernelManagementCodegen> kernels;
};

TEST(TTSplitKernels, NamesAndDirections) {
    // The address name depends on the container and not on the number passed with it, while the
    // generator name below uses the number and drops the container.
    EXPECT_EQ(build_movement_kernel_addr_name("a", 5), "__tavio_tt_a_addr");
    EXPECT_EQ(build_movement_kernel_addr_gen_name("a", 3), "__tavio_addr_gen_3");
    // Both arrays are indexed by the numeric value of the enumerator, so reordering the enum
    // breaks this test. Value 0 allows neither direction, 1 input, 2 output and 3 both.
    const bool inputs[] = {false, true, false, true};
    const bool outputs[] = {false, false, true, true};
    for (int type = 0; type < 4; ++type) {
        EXPECT_EQ(is_input_allowed(static_cast<TTMovementKernelType>(type)), inputs[type]) << type;
        EXPECT_EQ(is_output_allowed(static_cast<TTMovementKernelType>(type)), outputs[type]) << type;
    }
}

// Both kernels are generated from one argument list and must number the buffers alike, because a
// number that meant different buffers in reader and writer would connect the wrong ends. Each
// kernel therefore counts the directions it does not serve itself.
TEST(TTSplitKernels, ReaderAndWriterNumberEveryDirection) {
    Split s;
    const std::string reader = s.movement(kMainArgs, TTMovementKernelType::Reader);
    const std::string writer = s.movement(kMainArgs, TTMovementKernelType::Writer);
    // These parts are common to both texts. Each kernel fetches the addresses of a and b, even the
    // one it does not transfer, so the argument indices stay the list positions and n is argument
    // 3 in both.
    for (const std::string* text : {&reader, &writer}) {
        for (const char* line :
             {"#include <cstdint>\n#include <dataflow_api.h>\n#include <debug/dprint.h>\n\nvoid "
              "kernel_main() {\n",
              "    uint32_t __tavio_tt_a_addr = get_arg_val<uint32_t>(0); // a\n",
              "    uint32_t __tavio_tt_b_addr = get_arg_val<uint32_t>(1); // b\n",
              "    uint32_t n = get_arg_val<uint32_t>(3);\n", "    uint32_t tile_idx = 0;\n\n\n",
              "    for (tile_idx = 0; tile_idx < 4; ++tile_idx) {\n        t = 1024*tile_idx;\n"}) {
            EXPECT_TRUE(has(*text, line)) << line << "\n" << *text;
        }
        // The text has to end with the closing brace of the tile loop and then that of
        // kernel_main, which shows that nothing is emitted after the loop.
        EXPECT_TRUE(text->ends_with("    }\n\n\n}")) << *text;
    }
    // The read directions: a has buffer 0 and c has buffer 2, because the write of b took 1 in
    // between.
    for (int c : {0, 2}) {
        const std::string b = std::to_string(c);
        EXPECT_TRUE(has(reader, "const InterleavedAddrGenFast<true> __tavio_addr_gen_" + b + " = {\n"))
            << reader;
        EXPECT_TRUE(has(reader, "\t.page_size = get_tile_size(" + b + "),\n")) << reader;
        EXPECT_TRUE(
            has(reader, "noc_async_read_tile(tile_idx, __tavio_addr_gen_" + b + ", l1_write_addr_" + b))
            << reader;
        // With two inputs the dump is expected for each of them, taken from the L1 address that
        // its own read filled.
        EXPECT_TRUE(has(reader, "reinterpret_cast<uint32_t*>(l1_write_addr_" + b + ");")) << reader;
        EXPECT_TRUE(has(reader, "cb_push_back(" + b + ", 1);")) << reader;
        // The writer counts the input buffers but must not declare address generators for them.
        EXPECT_FALSE(has(writer, "__tavio_addr_gen_" + b + " = {")) << writer;
    }
    // The write directions: b has buffer 1, and c has 3, one past the number of its own read.
    for (int c : {1, 3}) {
        const std::string b = std::to_string(c);
        EXPECT_TRUE(has(writer, "const InterleavedAddrGenFast<true> __tavio_addr_gen_" + b + " = {\n"))
            << writer;
        EXPECT_TRUE(
            has(writer, "noc_async_write_tile(tile_idx - 0, __tavio_addr_gen_" + b + ", l1_read_addr_" + b))
            << writer;
        EXPECT_TRUE(has(writer, "cb_pop_front(" + b + ", 1);")) << writer;
        EXPECT_FALSE(has(reader, "__tavio_addr_gen_" + b + " = {")) << reader;
    }
    EXPECT_TRUE(has(reader, "DPRINT << \"Hello world from movRd tt_7\" << ENDL();")) << reader;
    // Registered with one runtime argument per entry, in list order, and created on the manager's cores.
    ASSERT_EQ(s.kernels->kernels.size(), 2u);
    std::vector<std::string> texts;
    // std::get throws if an argument holds another alternative, so this loop also proves that the
    // expressions were registered as literal text.
    for (const KernelArg& argument : s.kernels->kernels[0].runtime_args) {
        texts.push_back(std::get<LiteralArg>(argument).text);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"a_tt->address()", "b_tt->address()", "c_tt->address()", "n"}));
    EXPECT_EQ(s.kernels->kernels[0].target, TTKernelTarget::Reader);
    EXPECT_EQ(s.kernels->kernels[1].target, TTKernelTarget::Writer);
    EXPECT_TRUE(has(s.host.str(), "auto kernel_movRd_0_0 = tt::tt_metal::CreateKernel(")) << s.host.str();
}

// Two counters run through the list, one for arguments and one for buffers, and each case here
// picks a list on which they differ.
TEST(TTSplitKernels, ScalarsAndDumpsFollowTheListPosition) {
    Split s;
    // A scalar after a pointer read and written is argument 1, though two buffers come before it.
    const std::string after =
        s.movement({{"c_tt->address()", "c"}, {"n", "n"}}, TTMovementKernelType::Reader, "1");
    EXPECT_TRUE(has(after, "uint32_t n = get_arg_val<uint32_t>(1);")) << after;
    // back() is the kernel registered by the call just made. Two entries give two runtime
    // arguments, although c alone uses two buffers.
    EXPECT_EQ(s.kernels->kernels.back().runtime_args.size(), 2u);
    // The dump reads the buffer just read, here buffer 1.
    const std::string dump = s.movement({{"b", "b"}, {"a", "a"}}, TTMovementKernelType::Reader, "2");
    EXPECT_TRUE(has(dump, "reinterpret_cast<uint32_t*>(l1_write_addr_1);")) << dump;
    // Buffer 0 is an output here, so the reader has no write address for it, and a dump fixed to
    // buffer 0 would name an undeclared variable.
    EXPECT_FALSE(has(dump, "l1_write_addr_0")) << dump;
    // A reader of a written-only argument only reads its address.
    const std::string written = s.movement({{"b", "b"}}, TTMovementKernelType::Reader, "3");
    EXPECT_TRUE(has(written, "uint32_t __tavio_tt_b_addr = get_arg_val<uint32_t>(0); // b\n")) << written;
    EXPECT_FALSE(has(written, "cb_")) << written;
    EXPECT_FALSE(has(written, "InterleavedAddrGenFast")) << written;
}

TEST(TTSplitKernels, MovementRefusalsComeBeforeAnyText) {
    Split s;
    // One Split serves all the refusals, so anything that a refused call leaves behind is still
    // there for the checks at the end.
    const auto refused = [&](const SplitKernelArgs& args, const std::string& id) {
        return thrown_message<std::exception>([&] {
            s.dispatcher->generate_movement_kernel(*s.kernels, s.factory, id, "", symbolic::integer(1),
                                                   symbolic::integer(1024), args, kRegions,
                                                   TTMovementKernelType::Reader);
        });
    };
    // The id becomes part of snippet names and C++ identifiers. Neither a letter after the digits
    // nor an empty id is accepted.
    EXPECT_EQ(refused(kMainArgs, "7a"), "Invalid split kernel id: 7a");
    EXPECT_EQ(refused(kMainArgs, ""), "Invalid split kernel id: ");
    // The kernel would otherwise declare tile_idx twice, once for the argument and once for its
    // tile loop.
    EXPECT_TRUE(has(refused({{"tile_idx", "tile_idx"}}, "4"), "Container tile_idx clashes"));
    // An argument without region argument.
    EXPECT_NE(thrown_message<std::out_of_range>([&] {
                  s.dispatcher->generate_movement_kernel(*s.kernels, s.factory, "5", "", symbolic::integer(1),
                                                         symbolic::integer(1024), {{"x", "x"}}, kRegions,
                                                         TTMovementKernelType::Reader);
              }),
              "<nothing thrown>");
    // Neither a started snippet nor a registered kernel may remain, as either would pass for a
    // finished kernel later.
    EXPECT_TRUE(s.factory.snippets().empty());
    EXPECT_TRUE(s.kernels->kernels.empty());
}

TEST(TTSplitKernels, CreateKernelLines) {
    struct Row {
        TTKernelTarget target;
        // Compile arguments are host expressions and go into the braces unquoted, so a number and
        // a variable name can stand side by side.
        std::vector<std::string> compile;
        std::string config;
    };
    const std::vector<Row> rows{
        {TTKernelTarget::Reader, {}, "tt::tt_metal::ReaderDataMovementConfig({}, {})"},
        {TTKernelTarget::Writer, {"1", "n"}, "tt::tt_metal::WriterDataMovementConfig({1, n}, {})"},
        {TTKernelTarget::Compute, {}, "tt::tt_metal::ComputeConfig { .compile_args = {} }"},
    };
    // Runs parallel to rows: the handle's middle part follows the target, and its end is the id 9
    // passed below.
    const char* handles[] = {"tavio_tt_movRd_kid_9", "tavio_tt_movWr_kid_9", "tavio_tt_comp_kid_9"};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        codegen::PrettyPrinter stream(0, false);
        // The quote inside the path checks that the source is written as an escaped C string
        // literal. Pasted in raw, it would end the literal early.
        emit_tt_create_kernel(
            stream, "tt_program", "core", "9",
            {true, "out/k\"1.tt.cpp", "all_cores", rows[r].target, rows[r].compile, {"x", "2"}});
        EXPECT_EQ(stream.str(),
                  std::string("auto ") + handles[r] + " = tt::tt_metal::CreateKernel(tt_program, " +
                      codegen::c_string_literal("out/k\"1.tt.cpp") + ", all_cores, " + rows[r].config +
                      ");\ntt::tt_metal::SetRuntimeArgs(tt_program, " + handles[r] + ", core, {x, 2});\n");
    }
    struct Refusal {
        TTKernelConfig config;
        std::string id;
        std::string message;
    };
    // Each row breaks one rule and keeps the others: a source that is not a file, a target value
    // with no enumerator, and an id that would put a semicolon into the handle's name.
    const std::vector<Refusal> refusals{
        {{false, "k.tt.cpp", "c", TTKernelTarget::Reader, {}, {}}, "1", "Not implemented"},
        {{true, "k.tt.cpp", "c", static_cast<TTKernelTarget>(7), {}, {}}, "1", "Invalid kernel target 7"},
        {{true, "k.tt.cpp", "c", TTKernelTarget::Reader, {}, {}}, "1; x", "Invalid split kernel id: 1; x"},
    };
    for (const Refusal& refusal : refusals) {
        codegen::PrettyPrinter stream(0, false);
        EXPECT_EQ(thrown_message<std::runtime_error>(
                      [&] { emit_tt_create_kernel(stream, "p", "core", refusal.id, refusal.config); }),
                  refusal.message);
        // The checks have to run before the first write, or a caller that catches the exception
        // would keep half a statement in its host code.
        EXPECT_EQ(stream.str(), "");
    }
}

TEST(TTSplitKernels, ComputeKernelAndItsRecord) {
    Split s;
    // Buffers and scalars are separate lists here. The pointer a in the scalar list is skipped
    // without using up an index, so s reads argument 0, and the record below holds s_text alone.
    const TTKernelConfig config = s.dispatcher->generate_compute_kernel(
        s.factory, "7", "all_cores", symbolic::integer(4), symbolic::integer(1024), {{"a", "a"}, {"b", "b"}},
        {{"a_text", "a"}, {"s_text", "s"}}, kRegions);
    const std::string text = s.snippet("7", "comp");
    // The long fragment pins the order of the tile protocol: wait for the input, copy within
    // acquired registers and commit them, then free the input, reserve the output, pack, release
    // and push. A push before the pack would announce a tile that is not there yet.
    for (const char* part :
         {"#include <cstdint>\n#include <compute_kernel_api.h>\n", "#include <compute_kernel_api/pack.h>\n",
          "namespace NAMESPACE {\nvoid MAIN {\n", "    float s = get_arg_val<float >(0);\n",
          "    // Input CB 0: a\n    // Output CB 1: b\n",
          "    DPRINT_MATH(DPRINT << \"Hello world from comp tt_7\" << ENDL());\n\n    init_sfpu(0, 1);\n",
          "    for (uint32_t tile_idx = 0; tile_idx < 4; ++tile_idx) {\n        t = 1024*tile_idx;\n"
          "        cb_wait_front(0, 1);\n\n        tile_regs_acquire();\n\n        copy_tile(0, 0, 0);\n\n"
          "        tile_regs_commit();\n\n        cb_pop_front(0, 1);\n        cb_reserve_back(1, 1);\n\n"
          "        tile_regs_wait();\n\n        pack_tile(0, 1, 0);\n\n        tile_regs_release();\n\n"
          "        cb_push_back(1, 1);\n    }\n}\n\n} // namespace NAMESPACE\n"}) {
        EXPECT_TRUE(has(text, part)) << part << "\n" << text;
    }
    EXPECT_TRUE(config.as_file);
    // Just the end of the path is compared, which leaves the directory to the factory.
    EXPECT_TRUE(config.source.ends_with("tenstorrent_kernel_7.comp.tt.cpp")) << config.source;
    EXPECT_EQ(config.cores, "all_cores");
    EXPECT_EQ(config.target, TTKernelTarget::Compute);
    EXPECT_TRUE(config.compile_args.empty());
    EXPECT_EQ(config.runtime_args, std::vector<std::string>{"s_text"});
    // Another list: the registers take the first input's buffer and go to the first output's.
    const std::string other = [&] {
        s.dispatcher->generate_compute_kernel(s.factory, "8", "c", symbolic::integer(1),
                                              symbolic::integer(1024), {{"b", "b"}, {"c", "c"}}, {},
                                              kRegions);
        return s.snippet("8", "comp");
    }();
    EXPECT_TRUE(has(other, "copy_tile(1, 0, 0);")) << other;
    EXPECT_TRUE(has(other, "pack_tile(0, 0, 0);")) << other;

    const auto refused = [&](const SplitKernelArgs& buffers, const SplitKernelArgs& scalars,
                             const std::string& id) {
        return thrown_message<std::exception>([&] {
            s.dispatcher->generate_compute_kernel(s.factory, id, "c", symbolic::integer(1),
                                                  symbolic::integer(1024), buffers, scalars, kRegions);
        });
    };
    // Kernels 7 and 8 already left snippets, so the refusals are checked by an unchanged count
    // instead of an empty factory.
    const std::size_t snippets = s.factory.snippets().size();
    // A list with just an input is refused like an empty one, because the tile loop needs a buffer
    // to copy from and another to pack into.
    EXPECT_EQ(refused({{"a", "a"}}, {}, "9"), "Split compute kernel 9 needs an input and an output buffer");
    EXPECT_EQ(refused({}, {}, "9"), "Split compute kernel 9 needs an input and an output buffer");
    // Both buffers are present here, which leaves the id as the sole reason to refuse.
    EXPECT_EQ(refused({{"a", "a"}, {"b", "b"}}, {}, "x9"), "Invalid split kernel id: x9");
    EXPECT_TRUE(has(refused({{"a", "a"}, {"b", "b"}}, {{"tile_idx", "tile_idx"}}, "9"),
                    "Container tile_idx clashes"));
    EXPECT_EQ(s.factory.snippets().size(), snippets);
}

// The main case's three kernels build against the stand-in's kernel headers and their creation lines
// against its host headers.
TEST(TTSplitKernels, MainCaseTextsCompile) {
    // The texts go through a real compiler below, so its presence is settled before any work is
    // done.
    KREL_REQUIRE_BACKEND_COMPILER();
    Split s;
    const std::string reader = s.movement(kMainArgs, TTMovementKernelType::Reader);
    const std::string writer = s.movement(kMainArgs, TTMovementKernelType::Writer);
    // The host expression for s is a literal, because the function wrapped around the creation
    // lines declares nothing but the program and the core.
    const TTKernelConfig compute = s.dispatcher->generate_compute_kernel(
        s.factory, "7", "core", symbolic::integer(4), symbolic::integer(1024),
        {{"a", "a"}, {"b", "b"}, {"c", "c"}}, {{"5u", "s"}}, kRegions);
    codegen::PrettyPrinter host(4, false);
    // The lines in s.host name a_tt and its siblings, which do not exist in the small host file,
    // so the reader's creation line is made anew with four literals, one per argument of the main
    // case.
    emit_tt_create_kernel(host, "tt_program", "core", "7",
                          {true, "k.tt.cpp", "core", TTKernelTarget::Reader, {}, {"1u", "2u", "3u", "4u"}});
    emit_tt_create_kernel(host, "tt_program", "core", "7", compute);

    vexo::compile::testing::TempDir dir;
    const fs::path kernels = dir.path() / "kernels.cpp";
    // The headers are included at global scope first, so that the includes repeated inside the
    // namespaces add nothing there. The namespaces keep the two kernel_main definitions apart. The
    // temporary stream closes at the end of the statement, before the compiler reads the file.
    std::ofstream(kernels)
        << "#include <cstdint>\n#include <dataflow_api.h>\n#include <debug/dprint.h>\n"
           "#include <compute_kernel_api.h>\n#include <compute_kernel_api/cb_api.h>\n"
           "#include <compute_kernel_api/pack.h>\n#include <compute_kernel_api/tile_move_copy.h>\n"
           "#include <compute_kernel_api/eltwise_unary/eltwise_unary.h>\n"
        << "namespace reader {\n"
        << reader << "\n}\nnamespace writer {\n"
        << writer << "\n}\nnamespace compute {\n"
        << s.snippet("7", "comp") << "}\n";
    const fs::path lines = dir.path() / "host.cpp";
    // The parameters supply the names tt_program and core that the creation lines use.
    std::ofstream(lines) << "#include <tt-metalium/host_api.hpp>\n"
                            "void create(tt::tt_metal::Program& tt_program, tt::tt_metal::CoreCoord core) {\n"
                         << host.str() << "}\n";
    const fs::path home = standin_home();
    // One compiler run for both files; their headers do not share a name.
    vexo::compile::run_command({vexo::compile::testing::real_compiler(), "-std=c++20", "-fsyntax-only",
                                "-I" KREL_TT_STANDIN_KERNEL_INCLUDE, "-I" + (home / "build/include").string(),
                                "-I" + (home / "build/include/metalium-thirdparty").string(),
                                kernels.string(), lines.string()},
                               "the split kernel texts do not build: ", vexo::compile::ToolKind::Compiler);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::split_kernels
