// What a Python program writes and returns without being changed (dumps, stage dumps, text forms) and
// what expand does to it: the files, the recorded metadata, the failures that must not pass silently,
// and library nodes that compute the same before and after they are lowered.
#include "krel/python/py_structured_krel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/dataflow_fixture.h"
#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/copy_math_node.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::python::outputs_test {
namespace {

namespace fs = std::filesystem;
using vexo::compile::testing::read_text;
using vexo::compile::testing::ScopedEnv;
using vexo::compile::testing::TempDir;

const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Pointer kDoublePointer{types::Scalar(types::PrimitiveType::Double)};

// kernel(n, x, y): y[i] = x[i] over a sequential loop; valid.
std::unique_ptr<PyStructuredKREL> small_program(const std::string& name = "kernel") {
    builder::StructuredKRELBuilder builder(name, FunctionType_CPU);
    builder.add_container("n", kInt64, true);
    builder.add_container("x", kDoublePointer, true);
    builder.add_container("y", kDoublePointer, true);
    builder.add_container("i", kInt64);
    auto& loop = builder.add_for(builder.subject().root(), symbolic::symbol("i"),
                                 symbolic::Lt(symbolic::symbol("i"), symbolic::symbol("n")), symbolic::zero(),
                                 symbolic::parse("i + 1"));
    testing::add_computation(builder, loop.root(), data_flow::TaskletCode::assign, "y", "i", {{"x", "i"}});
    return std::make_unique<PyStructuredKREL>(builder.move());
}

// Invalid: only integers are assigned outside data flow.
void break_program(PyStructuredKREL& program) {
    builder::StructuredKRELBuilder builder(program.krel());
    builder.add_container("d", types::Scalar(types::PrimitiveType::Double));
    builder.add_assignments(program.root(), {{symbolic::symbol("d"), symbolic::parse("1")}});
}

std::string validator_message(const PyStructuredKREL& program) {
    try {
        program.validate();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct DumpCase {
    std::string type;
    bool dump_dot;
    bool dump_json;
    bool record;
    std::vector<std::string> files;
};

TEST(PyStructuredKRELOutputs, DumpWritesTheAskedFilesIntoANewFolder) {
    const std::vector<DumpCase> cases = {
        {"", false, true, false, {"kernel.json"}},
        {"pre-fusion", true, true, false, {"kernel.pre-fusion.dot", "kernel.pre-fusion.json"}},
        {"", true, false, true, {"kernel.dot"}},
        {"stage", false, true, true, {"kernel.stage.json"}},
    };
    for (const DumpCase& c : cases) {
        auto program = small_program();
        TempDir dir;
        const fs::path folder = dir / "a" / "b";
        program->dump(folder.string(), c.type, c.dump_dot, c.dump_json, c.record);
        EXPECT_EQ(file_names(folder), c.files) << c.type;
        const std::string base = (folder / (c.type.empty() ? "kernel" : "kernel." + c.type)).string();
        if (c.dump_json) {
            const std::string text = read_text(base + ".json");
            // Indented by two, no line end after the document, the same document as the text form
            // (whose metadata entries a recording dump adds after writing).
            EXPECT_EQ(text.rfind("{\n  \"", 0), 0u);
            EXPECT_NE(text.back(), '\n');
            EXPECT_EQ(nlohmann::json::parse(text).dump(2), text);
        }
        if (c.dump_dot) {
            EXPECT_EQ(read_text(base + ".dot"), program->to_dot());
        }
        const bool recorded = c.record && c.dump_json;
        EXPECT_EQ(program->metadata("krel_file"), recorded ? base + ".json" : "") << c.type;
        EXPECT_EQ(program->metadata("arg_capture_path"), recorded ? (folder / "arg_captures").string() : "");
        EXPECT_EQ(program->metadata("features_file"), recorded ? base + ".npz" : "");
        EXPECT_EQ(program->metadata("opt_report_file"), recorded ? base + ".opt_report.json" : "");
    }
}

TEST(PyStructuredKRELOutputs, ARecordingDumpOverwritesTheEarlierRecordAndReachesLaterDocuments) {
    auto program = small_program();
    TempDir dir;
    const std::string unrecorded = program->to_json();
    program->dump((dir / "first").string(), "", false, true, true);
    // The record is made after the file was written.
    EXPECT_EQ(nlohmann::json::parse(read_text(dir / "first" / "kernel.json")).dump(), unrecorded);
    program->dump((dir / "out").string(), "", false, true, true);
    EXPECT_EQ(program->metadata("krel_file"), (dir / "out" / "kernel.json").string());
    EXPECT_EQ(program->metadata("arg_capture_path"), (dir / "out" / "arg_captures").string());
    EXPECT_EQ(program->metadata("features_file"), (dir / "out" / "kernel.npz").string());
    EXPECT_EQ(program->metadata("opt_report_file"), (dir / "out" / "kernel.opt_report.json").string());
    // The second file holds the first record, which it was written after; the text form the second.
    EXPECT_NE(read_text(dir / "out" / "kernel.json").find((dir / "first" / "kernel.json").string()),
              std::string::npos);
    EXPECT_NE(program->to_json().find((dir / "out" / "kernel.json").string()), std::string::npos);
    EXPECT_EQ(program->to_json().find('\n'), std::string::npos);
}

TEST(PyStructuredKRELOutputs, AFileThatCannotBeWrittenFailsTheDumpAndNamesIt) {
    auto program = small_program();
    struct Blocked {
        // A folder of the file's name stands where the file would go.
        std::string blocked;
        std::string message_prefix;
        // JSON comes first: a failing JSON file leaves no drawing, a failing drawing keeps the JSON file.
        std::string other;
        bool other_written;
    };
    for (const Blocked& c :
         std::vector<Blocked>{{"kernel.json", "Failed to open file: ", "kernel.dot", false},
                              {"kernel.dot", "Could not open file ", "kernel.json", true}}) {
        TempDir dir;
        fs::create_directories(dir / c.blocked);
        try {
            program->dump(dir.path().string(), "", true, true, false);
            ADD_FAILURE() << "the dump succeeded with " << c.blocked << " blocked";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
            EXPECT_NE(message.find((dir / c.blocked).string()), std::string::npos) << message;
        }
        EXPECT_EQ(fs::is_regular_file(dir / c.other), c.other_written) << c.blocked;
    }
}

TEST(PyStructuredKRELOutputs, AnInvalidProgramIsNeitherDumpedNorPrinted) {
    auto program = small_program();
    break_program(*program);
    const std::string expected = validator_message(*program);
    ASSERT_FALSE(expected.empty());
    TempDir dir;
    for (const auto& output : std::vector<std::function<void()>>{
             [&] { program->dump((dir / "never").string(), "", true, true, true); },
             [&] {
                 program->to_cpp();
             }}) {
        try {
            output();
            ADD_FAILURE() << "an invalid program was written";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
    EXPECT_EQ(program->metadata("krel_file"), "");
}

TEST(PyStructuredKRELOutputs, StageDumpsGoToTheOutputFolderOnlyWhenOneIsSet) {
    auto program = small_program();
    TempDir dir;
    // Nothing is set: nothing is written, not even in the working directory.
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    program->dump_stage("py3.1.pre-fusion");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::current_path(here);

    program->set_output_dir((dir / "stages").string());
    program->dump_stage("py3.1.pre-fusion");
    program->dump_stage("py3.2.post-fusion");
    EXPECT_EQ(file_names(dir / "stages"),
              (std::vector<std::string>{"kernel.py3.1.pre-fusion.dot", "kernel.py3.1.pre-fusion.json",
                                        "kernel.py3.2.post-fusion.dot", "kernel.py3.2.post-fusion.json"}));
    EXPECT_EQ(program->metadata("krel_file"), "");

    // An empty folder name is stored and still dumped to, which fails.
    program->set_output_dir("");
    EXPECT_THROW(program->dump_stage("py3.1.pre-fusion"), std::exception);
}

TEST(PyStructuredKRELOutputs, TheCppTextIsTheHeaderPiecesAndTheFunction) {
    codegen::register_default_dispatchers();
    auto program = small_program();
    const std::string text = program->to_cpp();
    EXPECT_EQ(text.rfind("#pragma once\n", 0), 0u);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    EXPECT_NE(text.find("#include <tavio_rtl/tavio_rtl.h>"), std::string::npos);
    EXPECT_NE(text.find("extern \"C\" void kernel("), std::string::npos);
}

TEST(PyStructuredKRELOutputs, LoopReportCountsKindsSchedulesAndLibraryNodes) {
    auto none = PyStructuredKREL::parse(small_program()->to_json());
    {
        builder::StructuredKRELBuilder empty("empty", FunctionType_CPU);
        EXPECT_TRUE(PyStructuredKREL(empty.move()).loop_report().empty());
    }
    const auto report = none->loop_report();
    EXPECT_EQ(report, (std::unordered_map<std::string, unsigned long>{{"FOR", 1}, {"SEQUENTIAL", 1}}));
}

// The test's own target: its expansion hook records what it was given.
std::vector<vexo::target::TargetOptions> hook_calls;
bool recording_expansion(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                         const vexo::target::TargetOptions& options) {
    hook_calls.push_back(options);
    return false;
}
const vexo::target::VexoTarget recording_target{
    vexo::target::kVexoTargetVersion, "recording", nullptr, &recording_expansion, nullptr, nullptr};
const vexo::target::VexoTarget old_recording_target{0,       "old",  nullptr, &recording_expansion,
                                                    nullptr, nullptr};

TEST(PyStructuredKRELOutputs, ExpandRunsTheHookOfAUsableTargetRecordWithTheCallersOptions) {
    plugins::Context context{};
    context.targets["recording"] = &recording_target;
    context.targets["old"] = &old_recording_target;
    context.targets["null"] = nullptr;
    PyStructuredKREL program(builder::StructuredKRELBuilder("p", FunctionType_CPU).move(), context);
    hook_calls.clear();
    program.expand();
    program.expand("old", "x");
    program.expand("null", "x");
    program.expand("nobody", "x");
    EXPECT_TRUE(hook_calls.empty());

    program.expand("recording", "latency");
    program.expand(vexo::target::TargetOptions{"recording", "throughput", true, true});
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].category, "latency");
    EXPECT_FALSE(hook_calls[0].remote_tuning || hook_calls[0].already_normalized);
    EXPECT_EQ(hook_calls[1].category, "throughput");
    EXPECT_TRUE(hook_calls[1].remote_tuning && hook_calls[1].already_normalized);
}

// copies(n, x, y, z): y = x, then z = y, through two copy nodes in one block and a second block.
std::unique_ptr<PyStructuredKREL> copies() {
    krel::testing::CopyMathNodeSerializer::register_once();
    builder::StructuredKRELBuilder builder("copies", FunctionType_CPU);
    builder.add_container("n", kInt64, true);
    for (const char* name : {"x", "y", "z"}) {
        builder.add_container(name, kDoublePointer, true);
    }
    const auto copy = [&builder](const std::string& from, const std::string& to) {
        auto& block = builder.add_block(builder.subject().root());
        auto& source = builder.add_access(block, from);
        auto& target = builder.add_access(block, to);
        auto& node =
            builder.add_library_node<krel::testing::CopyMathNode>(block, DebugInfo(), symbolic::symbol("n"));
        builder.add_computational_memlet(block, source, node, "_in", {}, builder.subject().type(from));
        builder.add_computational_memlet(block, node, "_out", target, {}, builder.subject().type(to));
    };
    copy("x", "y");
    copy("y", "z");
    return std::make_unique<PyStructuredKREL>(builder.move());
}

// Copies n elements between the containers at the node's two ends, as the lowered node would.
class CopyLoopDispatcher : public codegen::LibraryNodeDispatcher {
public:
    using LibraryNodeDispatcher::LibraryNodeDispatcher;

    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                  codegen::CodeSnippetFactory&) override {
        const auto& source =
            static_cast<const data_flow::AccessNode&>((*data_flow_graph_.in_edges(node_).begin()).src());
        const auto& target =
            static_cast<const data_flow::AccessNode&>((*data_flow_graph_.out_edges(node_).begin()).dst());
        main << "for (long long k = 0; k < n; ++k) " << target.data() << "[k] = " << source.data() << "[k];"
             << std::endl;
    }
};

using CopiesEntry = void(std::int64_t, double*, double*, double*);

std::vector<double> run_copies(const fs::path& library_path, std::int64_t n) {
    codegen::testing::LoadedLibrary library(library_path);
    auto* entry = library.entry<CopiesEntry>("copies");
    EXPECT_NE(entry, nullptr);
    std::vector<double> x(n), y(n, -1.0), z(n, -2.0);
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = 1.0 / static_cast<double>(i + 1);
    }
    if (entry != nullptr) {
        entry(n, x.data(), y.data(), z.data());
    }
    std::vector<double> result = y;
    result.insert(result.end(), z.begin(), z.end());
    return result;
}

TEST(PyStructuredKRELOutputs, MathNodesComputeTheSameBeforeAndAfterExpansion) {
    KREL_REQUIRE_BACKEND_COMPILER();
    ScopedEnv compiler(vexo::compile::kBackendCompilerVariable,
                       vexo::compile::testing::real_compiler().c_str());
    codegen::register_default_dispatchers();
    plugins::Context& context = plugins::global_plugin_context();
    vexo::target::register_builtin_targets(context);
    // Before expansion the nodes are printed by a dispatcher of their own: a plain copy loop.
    codegen::LibraryNodeDispatcherRegistry::instance().register_library_node_dispatcher(
        codegen::library_node_key(krel::testing::CopyMathNode::code_text, ""),
        [](codegen::LanguageExtension& language, const Function& function,
           const data_flow::DataFlowGraph& graph, const data_flow::LibraryNode& node) {
            return std::make_unique<CopyLoopDispatcher>(language, function, graph, node);
        });
    auto program = copies();
    TempDir dir;
    const fs::path before =
        program->compile((dir / "before").string(), "sequential", "", false, false, 1, false);
    EXPECT_EQ(program->loop_report(), (std::unordered_map<std::string, unsigned long>{{"testing::Copy", 2}}));

    program->expand();
    EXPECT_EQ(program->loop_report(),
              (std::unordered_map<std::string, unsigned long>{{"MAP", 2}, {"SEQUENTIAL", 2}}));
    const fs::path after =
        program->compile((dir / "after").string(), "sequential", "", false, false, 1, false);
    for (const std::int64_t n : {0, 1, 37}) {
        std::vector<double> expected(2 * n);
        for (std::int64_t i = 0; i < n; ++i) {
            expected[i] = expected[n + i] = 1.0 / static_cast<double>(i + 1);
        }
        EXPECT_EQ(run_copies(before, n), expected) << n;
        EXPECT_EQ(run_copies(after, n), expected) << n;
    }
}

}  // namespace
}  // namespace krel::python::outputs_test
