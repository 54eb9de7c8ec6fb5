/*
 * Exercises FileCompileState, one source file with its object path, output type and writer,
 * through its two steps: codegen() runs the writer into the source path and compile() then acts on
 * the output type. Each test builds a SrcFileCompiler without a compiler command, so no process is
 * needed and the asserted results are files, exceptions and statistics keys. The items refer to a
 * compiler and a temporary folder declared before them, so both outlive the item. The last test
 * skips both steps and looks only at the names under which times are recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "compile_fixture.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/compile/file_compile_state.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/statistics/codegen_statistics.h"

namespace vexo::compile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// No compiler is set on the builder, so code generation works while an Object item fails in
// compile().
std::unique_ptr<SrcFileCompiler> codegen_only_compiler(const fs::path& dir) {
    return SrcFileCompilerBuilder().set_output_dir(dir).set_src_extension("cpp").build();
}

// The text is copied into the closure but the counter is captured by reference, so the counter has
// to outlive the item holding the writer.
std::function<void(std::ostream&)> counting_writer(int& runs, const std::string& text) {
    return [&runs, text](std::ostream& out) {
        ++runs;
        out << text;
    };
}

TEST(FileCompileState, AnEmptyWriterWritesNothing) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    // The empty braces make an empty std::function. codegen() has to test for that, since calling
    // one throws std::bad_function_call.
    FileCompileState item(*compiler, nullptr, dir / "f.cpp", dir / "f.o", FileCompileOutputType::Object, {});
    EXPECT_TRUE(item.codegen());
    EXPECT_FALSE(fs::exists(dir / "f.cpp"));
    EXPECT_EQ(item.codegen_ms(), 0u);
}

TEST(FileCompileState, WritesAndTruncatesTheSource) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    // The old text has 29 characters and the new one 7, so opening without truncation would leave
    // a tail of 22 characters for the comparison to catch.
    testing::write_text(dir / "f.cpp", "an older and much longer text");
    int runs = 0;
    FileCompileState item(*compiler, nullptr, dir / "f.cpp", dir / "f.o", FileCompileOutputType::CodegenOnly,
                          counting_writer(runs, "int x;\n"));
    EXPECT_TRUE(item.codegen());
    EXPECT_TRUE(item.compile());
    // Still one after both steps: compile() does not run the writer again.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(testing::read_text(dir / "f.cpp"), "int x;\n");
    EXPECT_FALSE(item.has_obj_to_link());
}

TEST(FileCompileState, ASourceThatCannotBeWrittenIsReportedWithItsPath) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    int runs = 0;
    // The parent folder does not exist, so the open itself fails; codegen() does not create
    // folders.
    const fs::path missing = dir / "no-such-folder" / "f.cpp";
    FileCompileState item(*compiler, nullptr, missing, dir / "f.o", FileCompileOutputType::CodegenOnly,
                          counting_writer(runs, "x"));
    try {
        item.codegen();
        // FAIL() returns from the test instead of throwing, so the handler below cannot mistake it
        // for the expected error.
        FAIL() << "the unopenable source passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the source file \"" + missing.string() + "\" for writing");
    }
    // Nor does a code-generation-only item pass without its file.
    try {
        item.compile();
        FAIL() << "a missing generated file passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No source file was generated at \"" + missing.string() + "\"");
    }
}

TEST(FileCompileState, AWriteErrorAfterOpeningIsReported) {
    // On Linux this device opens normally and refuses written bytes with "no space left", which
    // separates a write error from an open error.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    int runs = 0;
    FileCompileState item(*compiler, nullptr, "/dev/full", dir / "f.o", FileCompileOutputType::CodegenOnly,
                          counting_writer(runs, std::string(1 << 16, 'x')));
    EXPECT_THROW(item.codegen(), std::runtime_error);
}

TEST(FileCompileState, AnOutputTypeOutsideTheThreeIsRefused) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    // The cast yields a value that matches no enumerator. Construction accepts it, and the refusal
    // comes from compile().
    FileCompileState item(*compiler, nullptr, dir / "f.cpp", dir / "f.o",
                          static_cast<FileCompileOutputType>(7), {});
    try {
        item.compile();
        FAIL() << "an unknown output type passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown output type");
    }
}

TEST(FileCompileState, ObjectItemsWithoutACompilerCannotRun) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    FileCompileState item(*compiler, nullptr, dir / "f.cpp", dir / "f.o", FileCompileOutputType::Object, {});
    // The compiler command is an empty optional, and reading it throws before anything could be
    // started.
    EXPECT_THROW(item.compile(), std::bad_optional_access);
}

TEST(FileCompileState, StatisticsNamesFollowTheItemAndItsOutputType) {
    TempDir dir;
    auto compiler = codegen_only_compiler(dir.path());
    testing::ScriptedGenerator generator("kern");
    // The snippet's name and extension reappear in the keys as "k0.cu", after the generator's name
    // and a colon.
    const krel::codegen::CodeSnippet snippet("cu", true, "k0");
    struct Case {
        const krel::codegen::CodeSnippet* snippet;
        FileCompileOutputType type;
        std::vector<std::string> keys;
    };
    // The output type picks the suffix beside "@gen": "@compile" for an object, "@build" for
    // compile and link in one go, none for generated code alone. Each list is written in sorted
    // order because the collected keys are sorted before comparing.
    const std::vector<Case> cases = {
        {nullptr, FileCompileOutputType::Object, {"kern@compile", "kern@gen"}},
        {&snippet, FileCompileOutputType::Object, {"kern:k0.cu@compile", "kern:k0.cu@gen"}},
        {&snippet, FileCompileOutputType::CompileAndLinkSingle, {"kern:k0.cu@build", "kern:k0.cu@gen"}},
        {nullptr, FileCompileOutputType::CodegenOnly, {"kern@gen"}},
    };
    for (const Case& c : cases) {
        krel::passes::CodegenStatistics statistics;
        FileCompileState item(*compiler, c.snippet, dir / "a", dir / "b", c.type, {});
        // Neither step has run, so the durations are zero, yet each key is still entered with a
        // count of one.
        item.record_stats(generator.krel(), statistics);
        std::vector<std::string> keys;
        for (const auto& [key, count] : statistics.counts) {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(statistics.durations_ms.at(key), 0u);
            keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
}  // namespace vexo::compile
