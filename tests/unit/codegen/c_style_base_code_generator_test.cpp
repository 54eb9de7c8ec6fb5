// The file layouts of the C-family base generator, with hooks that write fixed texts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/c_style_base_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/structured/structured_krel.h"
#include "test_library.h"

namespace krel::codegen {
namespace {

namespace fs = std::filesystem;

using Library = testing::TestLibrary;

// Hooks that write one marked line each, and let a test add to the factory while "dispatching".
class FixedHooksGenerator final : public CStyleBaseCodeGenerator {
public:
    using CStyleBaseCodeGenerator::CStyleBaseCodeGenerator;

    std::string function_definition() override { return "extern \"C\" void f(void)"; }
    // Throws so that a test fails if the layout code under test ever asks for an extension.
    LanguageExtension& language_extension() override { throw std::logic_error("not used"); }
    void dispatch_header_includes(PrettyPrinter& printer) override {
        printer << "#include <inc.h>" << std::endl;
    }
    void dispatch_header_structures(PrettyPrinter& printer) override { printer << "struct S;" << std::endl; }
    // Globals go to the base class's own stream, not to a printer passed in as for the header
    // hooks.
    void dispatch_globals() override { globals_stream_ << "int global_of_f;" << std::endl; }
    // Writes the body four columns in and takes the indent back, so that text written to the
    // stream afterwards is not shifted. The callback runs last, which shows that contributions
    // made during dispatch still reach places ahead of the body.
    void dispatch_schedule() override {
        main_stream_.changeIndent(4);
        main_stream_ << "body();" << std::endl;
        main_stream_.changeIndent(-4);
        if (on_schedule) {
            on_schedule(*snippet_factory_);
        }
    }
    // The marker line shows where the capture context goes. It appears in the test whose plan has
    // a region and is absent with the empty plan.
    void emit_capture_context_init(std::ostream& out) const override {
        out << "// capture context" << std::endl;
    }

    // Unset by default; a test assigns it before it asks for the source.
    std::function<void(CodeSnippetFactory&)> on_schedule;
};

class BaseGenerator : public ::testing::Test {
protected:
    // Each generator gets a new snippet factory, so contributions of one do not show up in
    // another. The capture plan is passed by reference and stays owned by the caller.
    std::unique_ptr<FixedHooksGenerator> make(ArgCapturePlan& capture) {
        return std::make_unique<FixedHooksGenerator>(function_, manager_, *instrumentation_, capture,
                                                     std::make_shared<CodeSnippetFactory>(nullptr), "");
    }
    // The header path only supplies the name for the include line; no file is opened there, as the
    // source goes to a string stream.
    std::string main_source(FixedHooksGenerator& generator, const fs::path& header = "out/f.h") {
        std::ostringstream out;
        EXPECT_TRUE(generator.emit_main_source(out, header));
        return out.str();
    }

    // The order of these members matters: the analysis manager and both plans are built from
    // function_, so it must be initialised before them.
    StructuredKREL function_{"f", FunctionType_CPU};
    analysis::AnalysisManager manager_{function_};
    std::unique_ptr<InstrumentationPlan> instrumentation_ = InstrumentationPlan::none(function_);
    std::unique_ptr<ArgCapturePlan> no_capture_ = ArgCapturePlan::none(function_);
};

TEST_F(BaseGenerator, RefusesAnythingButCpuFunctions) {
    StructuredKREL kernel("k", FunctionType_NV_GLOBAL);
    analysis::AnalysisManager manager(kernel);
    // A try block in place of EXPECT_THROW, because the message is checked as well as the type.
    // Reaching the line after the construction is itself a failure.
    try {
        FixedHooksGenerator generator(kernel, manager, *instrumentation_, *no_capture_,
                                      std::make_shared<CodeSnippetFactory>(nullptr), "");
        ADD_FAILURE() << "a GPU kernel was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CStyleBaseCodeGenerator can only be used for CPU KRELs");
    }
    // A missing factory is reported by a different exception type than a wrong kind of function.
    EXPECT_THROW(FixedHooksGenerator(function_, manager_, *instrumentation_, *no_capture_, nullptr, ""),
                 std::invalid_argument);
}

TEST_F(BaseGenerator, HeaderOnTheCompileRouteAndAFrozenPrinter) {
    auto generator = make(*no_capture_);
    PrettyPrinter header(0, false);
    EXPECT_TRUE(generator->emit_header(header));
    // On this route the parts follow each other without blank lines, unlike the header that
    // as_source writes further down.
    EXPECT_EQ(header.str(), "#pragma once\n#include <inc.h>\nstruct S;\n");
    // The second argument freezes the printer. Writing to it has to throw, and emit_header must
    // let that exception through.
    PrettyPrinter frozen(0, true);
    EXPECT_THROW(generator->emit_header(frozen), std::runtime_error);
}

// Every source opens, after its header, with the lines that keep Clang from warning of the variable-length
// array types of arguments of a symbolic extent.
const std::string vla_lines = "#if defined(__clang__)\n#if __has_warning(\"-Wvla-cxx-extension\")\n"
                              "#pragma clang diagnostic ignored \"-Wvla-cxx-extension\"\n#endif\n#endif\n";

// With no contributions and no capture the source has just the include, the warning lines, the
// globals and the function. The body ends with a blank line before the closing brace.
TEST_F(BaseGenerator, PlainMainSourceHasTheBareEntryFunction) {
    auto generator = make(*no_capture_);
    EXPECT_EQ(main_source(*generator), "#include \"f.h\"\n" + vla_lines +
                                           "int global_of_f;\n\n"
                                           "extern \"C\" void f(void)\n"
                                           "{\n"
                                           "    body();\n\n"
                                           "}\n");
}

TEST_F(BaseGenerator, IncludeNamesTheHeaderFileOnly) {
    // A path that ends in a slash has an empty file name, so the include line has empty quotes;
    // directories in front of the name are dropped.
    for (const auto& [path, line] :
         std::vector<std::pair<fs::path, std::string>>{{"out/dir/f.h", "#include \"f.h\"\n"},
                                                       {"f.h", "#include \"f.h\"\n"},
                                                       {"out/dir/", "#include \"\"\n"}}) {
        auto generator = make(*no_capture_);
        // Compares just the first line, by cutting the source to the length of the expected one.
        EXPECT_EQ(main_source(*generator, path).substr(0, line.size()), line) << path;
    }
}

TEST_F(BaseGenerator, FactoryContributionsTakeTheirPlacesInTheMainSource) {
    // The names are chosen against the order of adding: "aaa_other" is added second but sorts
    // first. Both list cblas.h, so a repeated include becomes visible.
    const Library blas("blas", {"cblas.h"});
    const Library other("aaa_other", {"other.h", "cblas.h"});
    const structured_control_flow::ControlFlowNode& root = function_.root();
    // A region with an empty argument map is enough to bring the capture context into the source.
    ArgCapturePlan capture(function_, {{&root, {}}});
    auto generator = make(capture);
    // Setups and globals are added in reverse, b before a and g2 before g1, so the expected text
    // can show that they come out sorted. The factory is handed the addresses of blas and other,
    // which therefore live in the test until the source has been emitted.
    generator->on_schedule = [&](CodeSnippetFactory& factory) {
        factory.require("init_once", "", false) << "init();";
        factory.require("deinit_once", "cpp", true) << "deinit();";
        factory.require("kernel", "cu", true) << "not in the main source";
        factory.add_setup("setup_b();");
        factory.add_setup("setup_a();");
        factory.add_teardown("teardown();");
        factory.add_global("static int g2;");
        factory.add_global("static int g1;");
        factory.require_dependency(&blas);
        factory.add_available_dependency(&other);
    };
    // Around the body the order is mirrored: init and then the setups before it, the teardown and
    // then deinit after it. The "cu" snippet appears nowhere.
    EXPECT_EQ(main_source(*generator),
              "#include \"f.h\"\n" + vla_lines +
                  "static int g1;\n"
                  "static int g2;\n"
                  // Dependencies by name, their includes as they list them, repetitions kept.
                  "#include <other.h>\n"
                  "#include <cblas.h>\n"
                  "#include <cblas.h>\n"
                  "int global_of_f;\n\n"
                  "// capture context\n"
                  "extern \"C\" void f(void)\n"
                  "{\n"
                  "init();\n"
                  "setup_a();\n"
                  "setup_b();\n"
                  "    body();\n\n"
                  "teardown();\n"
                  "deinit();\n"
                  "}\n");
}

TEST_F(BaseGenerator, GenerateFillsThePrintersForTheTextRoute) {
    auto generator = make(*no_capture_);
    EXPECT_TRUE(generator->generate());
    EXPECT_EQ(generator->includes_stream().str(), "#include <inc.h>\n");
    EXPECT_EQ(generator->classes_stream().str(), "struct S;\n");
    EXPECT_EQ(generator->globals_stream().str(), "int global_of_f;\n");
    EXPECT_EQ(generator->main_stream().str(), "    body();\n");
}

class AsSource : public BaseGenerator {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and
        // afterwards the pattern holds the name of the new directory.
        std::string pattern = (fs::temp_directory_path() / "krel_codegen_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overloads that take an error code report a failure through it and do not throw, so a
        // missing path cannot disturb the clean-up.
        std::error_code ignored;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    // A file that cannot be opened yields an empty text, which then fails the comparison with the
    // expected contents.
    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

TEST_F(AsSource, WritesBothFilesFromThePrinters) {
    auto generator = make(*no_capture_);
    // as_source only writes out what the printers hold, so generate has to run first.
    generator->generate();
    ASSERT_TRUE(generator->as_source(dir_ / "f.h", dir_ / "f.cpp"));
    // Here a blank line follows the includes and another the structures, which the header of the
    // compile route does not have.
    EXPECT_EQ(read(dir_ / "f.h"), "#pragma once\n#include <inc.h>\n\nstruct S;\n\n");
    EXPECT_EQ(read(dir_ / "f.cpp"),
              "#include \"f.h\"\n" + vla_lines +
                  "int global_of_f;\n\nextern \"C\" void f(void)\n{\n    body();\n\n}\n");
}

TEST_F(AsSource, ReportsFilesThatCannotBeOpenedOrWritten) {
    auto generator = make(*no_capture_);
    generator->generate();
    // The header is opened first. When that fails, the source file is not even created.
    EXPECT_FALSE(generator->as_source(dir_ / "missing" / "f.h", dir_ / "f.cpp"));
    EXPECT_FALSE(fs::exists(dir_ / "f.cpp"));

    // With the header open and the source failing, the header exists but has size 0: both files
    // are opened before anything is written to either.
    EXPECT_FALSE(generator->as_source(dir_ / "f.h", dir_ / "missing" / "f.cpp"));
    EXPECT_TRUE(fs::exists(dir_ / "f.h"));
    EXPECT_EQ(fs::file_size(dir_ / "f.h"), 0u);

    // Opening succeeds but writing fails: the full device.
    if (access("/dev/full", W_OK) == 0) {
        // /dev/full accepts the open and fails writes for lack of space. File streams buffer, so
        // for texts this short the error may surface only at the flush; each of the two files must
        // be checked after writing.
        EXPECT_FALSE(generator->as_source("/dev/full", dir_ / "f.cpp"));
        EXPECT_FALSE(generator->as_source(dir_ / "f.h", "/dev/full"));
    }
}

}  // namespace
}  // namespace krel::codegen
