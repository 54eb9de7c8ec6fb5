/*
 * Checks where drawings are written, under which file name and how a failed write is reported. The
 * fixture moves the whole process into a scratch directory, so relative paths land there and
 * files() reveals strays beside it. Written contents are compared with the text that draw() gives
 * for the same function.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dot_check.h"
#include "krel/ir/exceptions.h"
#include "sketch.h"

namespace krel::testing {
namespace {

namespace fs = std::filesystem;
using builder::StructuredKRELBuilder;
using visualizer::DotVisualizer;

// Each test works in a fresh directory of its own below a fresh parent, so that a file written
// outside it shows up in the parent.
class DotFiles : public ::testing::Test {
protected:
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // holds the real path only after the call.
    void SetUp() override {
        char pattern[] = "/tmp/krel_dot_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        parent_ = pattern;
        work_ = parent_ / "work";
        fs::create_directory(work_);
        // Saved before the change of directory, so that TearDown can return to it.
        previous_ = fs::current_path();
        fs::current_path(work_);
    }
    void TearDown() override {
        // Leaves the scratch directory before deleting it; otherwise the process would stand in a
        // removed directory and the next SetUp could not read its current path.
        fs::current_path(previous_);
        fs::remove_all(parent_);
    }

    // Every file below the parent, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(parent_)) {
            if (entry.is_regular_file()) {
                found.push_back(fs::relative(entry.path(), parent_).string());
            }
        }
        // Directory iteration has no fixed order, so the list is sorted before it is compared.
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path parent_, work_, previous_;
};

TEST_F(DotFiles, WithoutAPathTheFileIsNamedAfterTheFunction) {
    SketchKREL ir("fn");
    StructuredKRELBuilder(ir).add_return(ir.root(), "");
    DotVisualizer::writeToFile(ir, nullptr);
    EXPECT_EQ(files(), std::vector<std::string>{"work/fn.dot"});
    const std::string text = read_file("fn.dot");
    EXPECT_EQ(text, draw(ir));
    expect_valid_dot(text);
}

TEST_F(DotFiles, DerivedFileNamesStayInTheWorkingDirectory) {
    struct Case {
        std::string name;
        std::string file;
    };
    // A run of unsuitable characters shrinks to one underscore: in ../../tmp/x the leading ../../
    // becomes _ and the next slash another, giving _tmp_x.
    const Case cases[] = {
        {"../escaped", "work/_escaped.dot"},
        {"../../tmp/x", "work/_tmp_x.dot"},
        {"/tmp/absolute", "work/_tmp_absolute.dot"},
        {"..", "work/_.dot"},
        {"a/b\\c", "work/a_b_c.dot"},
        {"say \"hi\" {x}", "work/say_hi_x_.dot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SketchKREL ir(c.name);
        DotVisualizer::writeToFile(ir, nullptr);
        EXPECT_EQ(files(), std::vector<std::string>{c.file});
        expect_valid_dot(read_file((parent_ / c.file).string()));
        // Removed so that the next case's listing holds just its own file.
        fs::remove(parent_ / c.file);
    }
}

TEST_F(DotFiles, AGivenPathIsUsedAsItIsWithItsDirectoriesCreated) {
    SketchKREL ir("fn");
    const fs::path path = "out/dumps/fn_step1.dot";
    DotVisualizer::writeToFile(ir, path);
    EXPECT_EQ(files(), std::vector<std::string>{"work/out/dumps/fn_step1.dot"});
    EXPECT_EQ(read_file(path), draw(ir));

    // A second drawing replaces the first, however long that was.
    std::ofstream(path) << std::string(10000, 'x');
    // Passes the address of the path, where the first call passed the path itself. Had the old
    // content not been cut off, x characters would remain after the drawing.
    DotVisualizer::writeToFile(ir, &path);
    EXPECT_EQ(read_file(path), draw(ir));
}

TEST_F(DotFiles, AnUnopenableTargetIsReportedWithoutAnException) {
    SketchKREL ir("fn");
    // A directory cannot be opened as a file for writing, whatever rights the user running the
    // test has.
    fs::create_directory("out");
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(DotVisualizer::writeToFile(ir, fs::path("out")));
    // The name contains a quote and a backslash, and the message must show both escaped.
    const fs::path odd = "out/\"q\\";
    fs::create_directory(odd);
    EXPECT_NO_THROW(DotVisualizer::writeToFile(ir, odd));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Could not open file \"out\" for writing DOT output.\n"
              "Could not open file \"out/\\\"q\\\\\" for writing DOT output.\n");
    // files() skips directories, so the two folders made here do not count.
    EXPECT_TRUE(files().empty());
}

TEST_F(DotFiles, TheFailingFormThrowsWhatTheReportingFormLogs) {
    SketchKREL ir("fn");
    fs::create_directory("out");
    ::testing::internal::CaptureStderr();
    // Caught by hand because the message is compared too; ADD_FAILURE covers a call that returns
    // normally.
    try {
        DotVisualizer::writeToFileOrThrow(ir, fs::path("out"));
        ADD_FAILURE() << "a folder was written as a drawing";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Could not open file \"out\" for writing DOT output.");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    DotVisualizer::writeToFileOrThrow(ir, fs::path("drawn/fn.dot"));
    EXPECT_EQ(read_file("drawn/fn.dot"), draw(ir));
    EXPECT_EQ(DotVisualizer::dot_text(ir), draw(ir));
}

TEST_F(DotFiles, AFunctionOfNeitherFormTouchesNoFile) {
    Function neither("g", FunctionType_CPU);
    // The missing directory afterwards shows that the function is refused before any folder is
    // created for the path.
    EXPECT_THROW(DotVisualizer::writeToFile(neither, fs::path("deep/g.dot")), InvalidKRELException);
    EXPECT_FALSE(fs::exists("deep"));
}

}  // namespace
}  // namespace krel::testing
