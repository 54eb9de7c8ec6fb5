// The source-file compiler's process: files written, commands run in order, sub-compilers, reused
// sources, statistics, and real compiles of a shared library that is loaded and called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "compile_fixture.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/compile/vexo_paths.h"
#include "krel/platform/process_runner.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/testing/loaded_library.h"

namespace vexo::compile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Words = std::vector<std::string>;

// Statistics switched on for one test, with an empty record; the process-wide state comes back after.
class EnabledCodegenStatistics {
public:
    // The whole record is copied before it is cleared; the destructor writes that copy back.
    // Create the object before build(), since a compiler decides at build time whether it
    // collects.
    EnabledCodegenStatistics() : statistics_(krel::passes::CodegenStatistics::instance()) {
        saved_ = statistics_;
        statistics_.enabled = true;
        statistics_.counts.clear();
        statistics_.durations_ms.clear();
    }
    ~EnabledCodegenStatistics() { statistics_ = saved_; }

    // Sorted, so that comparisons depend neither on the container's order nor on which worker
    // finished first.
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (const auto& [key, count] : statistics_.counts) {
            keys.push_back(key);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }

private:
    krel::passes::CodegenStatistics& statistics_;
    krel::passes::CodegenStatistics saved_;
};

// Sets no link options, so a test that needs a real shared library must add -shared, and usually
// -fPIC, itself.
SrcFileCompilerBuilder builder_for(const fs::path& dir, const fs::path& compiler) {
    SrcFileCompilerBuilder builder;
    builder.set_compiler(compiler).set_output_dir(dir).set_src_extension("cpp").set_bin_extension("so");
    return builder;
}

// Follows one compilation with all kinds of snippets. The recording tool stands in for compiler
// and linker and logs its arguments; it is the log, not any object file, that shows what was run.
TEST(SrcFileCompilerProcess, WritesEveryFileAndRunsCompilesThenTheLink) {
    TempDir dir(testing::kAwkwardFolderName);
    const fs::path tool = testing::make_recording_tool(dir.path());
    SrcFileCompilerBuilder builder = builder_for(dir.path(), tool);
    builder.add_common_option("-O2").add_link_option("-shared");
    SrcFileCompilerBuilder cu;
    // inherit() comes after -O2 was added to the parent, which is why the kernel's command carries
    // it. The contributed -lcudart does not appear in this sub-compiler's own command but in the
    // parent's link.
    cu.inherit(builder, true)
        .add_compile_option("-x")
        .add_compile_option("cuda")
        .contribute_parent_link_options({"-lcudart"});
    builder.redirect_snippet("cu", std::move(cu));
    // Snippets with this extension are written to disk but neither compiled nor linked, so dev has
    // no command and no object below.
    builder.redirect_snippet("tt.cpp",
                             std::move(SrcFileCompilerBuilder().inherit(builder, true).codegen_only()));
    auto compiler = builder.build();

    testing::ScriptedGenerator generator;
    generator.header_text = "#pragma once\nint f();\n";
    generator.main_text = "int f() { return 1; }\n";
    // The third value says whether the snippet becomes a file of its own; the one with false must
    // leave no file behind.
    generator.planned_snippets = {
        {"kernel", "cu", true, "__global__ void k() {}\n"},
        {"inline_piece", "cpp", false, "never a file\n"},
        {"dev", "tt.cpp", true, "// device\n"},
        {"extra", "cpp", true, "int g() { return 2; }\n"},
    };
    CodegenBuildPool pool(1);
    const fs::path library = compiler->process(generator, pool, "libf", false);

    EXPECT_EQ(library, dir / "libf.so");
    EXPECT_EQ(testing::read_text(dir / "f.h"), "#pragma once\nint f();\n");
    // The include of the function's header is put in front of the main source; the generator's
    // text does not hold it.
    EXPECT_EQ(testing::read_text(dir / "f.cpp"), "#include \"f.h\"\nint f() { return 1; }\n");
    EXPECT_EQ(testing::read_text(dir / "kernel.cu"), "__global__ void k() {}\n");
    EXPECT_EQ(testing::read_text(dir / "dev.tt.cpp"), "// device\n");
    EXPECT_EQ(testing::read_text(dir / "extra.cpp"), "int g() { return 2; }\n");
    EXPECT_FALSE(fs::exists(dir / "inline_piece.cpp"));
    // Each generator step may run only once per compilation.
    EXPECT_EQ(generator.header_runs, 1);
    EXPECT_EQ(generator.main_runs, 1);

    const std::string d = dir.path().string();
    EXPECT_EQ(
        testing::recorded_calls(tool),
        (std::vector<Words>{
            // Snippets in the order of their names.
            {"-c", "-O2", d + "/f.cpp", "-o", d + "/f.o"},
            {"-c", "-O2", d + "/extra.cpp", "-o", d + "/extra.o"},
            {"-c", "-O2", "-x", "cuda", d + "/kernel.cu", "-o", d + "/kernel.o"},
            {"-O2", d + "/f.o", d + "/extra.o", d + "/kernel.o", "-shared", "-lcudart", "-o", d + "/libf.so"},
        }));
}

// Compares the full folder listing, so a temporary or leftover file would fail the test. It needs
// a real compiler, because the recording tool would not show which outputs appear.
TEST(SrcFileCompilerProcess, WithoutSnippetsMakesHeaderSourceObjectAndLibrary) {
    const std::string compiler_name = testing::real_compiler();
    if (compiler_name.empty()) {
        GTEST_SKIP() << "no backend compiler installed";
    }
    TempDir dir;
    auto compiler =
        builder_for(dir.path(), compiler_name).add_common_option("-fPIC").add_link_option("-shared").build();
    testing::ScriptedGenerator generator;
    generator.main_text = "extern \"C\" int f() { return 3; }\n";
    CodegenBuildPool pool(4);
    compiler->process(generator, pool, "libf", false);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        files.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f.cpp", "f.h", "f.o", "libf.so"}));
}

// A sub-compiler that links immediately makes its source into a finished binary in one command,
// with no -c and no object. The binary stands alone, so the function's link must not list it.
TEST(SrcFileCompilerProcess, LinkImmediatelyBuildsEachSourceAloneAndLinksNothingOfIt) {
    TempDir dir;
    const fs::path tool = testing::make_recording_tool(dir.path());
    SrcFileCompilerBuilder builder = builder_for(dir.path(), tool);
    SrcFileCompilerBuilder single;
    single.inherit(builder, true)
        .set_link_immediately(true)
        .set_bin_extension("bin")
        .add_library_path("/rt", true);
    builder.redirect_snippet("k.cpp", std::move(single));
    auto compiler = builder.build();
    testing::ScriptedGenerator generator;
    generator.planned_snippets = {{"dev", "k.cpp", true, "int d;\n"}};
    CodegenBuildPool pool(0);
    compiler->process(generator, pool, "libf", false);
    const std::string d = dir.path().string();
    EXPECT_EQ(testing::recorded_calls(tool),
              (std::vector<Words>{
                  {"-c", d + "/f.cpp", "-o", d + "/f.o"},
                  {d + "/dev.k.cpp", "-o", d + "/dev.bin", "-L", "/rt", "-Wl,-rpath,/rt"},
                  {d + "/f.o", "-o", d + "/libf.so"},
              }));
}

// /bin/true accepts any command and does nothing, so only the handling of the source files is
// under test.
TEST(SrcFileCompilerProcess, ReusedSourcesKeepTheirContentAndTimeYetTheGeneratorRuns) {
    TempDir dir;
    auto compiler = builder_for(dir.path(), "/bin/true").build();
    // A generator serves one compilation.
    const auto compile = [&](int threads, bool reuse) {
        testing::ScriptedGenerator generator;
        generator.main_text = "int f();\n";
        generator.planned_snippets = {{"extra", "cpp", true, "int g();\n"}};
        CodegenBuildPool pool(threads);
        compiler->process(generator, pool, "libf", reuse);
        // Reuse skips writing files, not generating: the generator has to run in any case.
        EXPECT_EQ(generator.main_runs, 1);
    };
    compile(1, false);
    const std::vector<fs::path> kept = {dir / "f.h", dir / "f.cpp", dir / "extra.cpp"};
    // A day in the past is far from the time of any write made here, so a file rewritten even with
    // equal text would be caught by its time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const fs::path& file : kept) {
        testing::write_text(file, "edited by hand\n");
        fs::last_write_time(file, old_time);
    }
    fs::remove(dir / "f.h");  // absent files are written anew
    compile(2, true);
    // The flag given to process() is remembered by the compiler.
    EXPECT_TRUE(compiler->reuse_sources());
    EXPECT_EQ(testing::read_text(dir / "f.h"), "#pragma once\n");
    for (const fs::path& file : {dir / "f.cpp", dir / "extra.cpp"}) {
        EXPECT_EQ(testing::read_text(file), "edited by hand\n") << file;
        EXPECT_EQ(fs::last_write_time(file), old_time) << file;
    }
    // Without reuse the hand-edited text is overwritten, which shows that the flag holds for one
    // call and does not stick.
    compile(1, false);
    EXPECT_EQ(testing::read_text(dir / "extra.cpp"), "int g();\n");
}

// The output folder does not exist and process() does not create it, so opening the header fails
// first.
TEST(SrcFileCompilerProcess, AHeaderThatCannotBeWrittenStopsBeforeAnyCompile) {
    TempDir dir;
    const fs::path tool = testing::make_recording_tool(dir.path());
    auto compiler = builder_for(dir / "missing", tool).build();
    testing::ScriptedGenerator generator;
    CodegenBuildPool pool(1);
    try {
        compiler->process(generator, pool, "libf", false);
        FAIL() << "the unwritable header passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the header file \"" + (dir / "missing" / "f.h").string() + "\" for writing");
    }
    // The recording tool creates its log on the first call; no log means that no tool was started.
    EXPECT_FALSE(fs::exists(tool.string() + ".log"));
}

// Runs the same compilation with one worker and with several, since the name of the total depends
// on it.
TEST(SrcFileCompilerProcess, StatisticsNameEveryStepOfTheFunction) {
    for (const int threads : {1, 3}) {
        // Has to precede build() below, or the compiler would not collect anything.
        EnabledCodegenStatistics statistics;
        TempDir dir;
        SrcFileCompilerBuilder builder = builder_for(dir.path(), "/bin/true");
        builder.redirect_snippet("tt.cpp",
                                 std::move(SrcFileCompilerBuilder().inherit(builder, true).codegen_only()));
        auto compiler = builder.build();
        EXPECT_TRUE(compiler->collects_statistics());
        testing::ScriptedGenerator generator("kern");
        generator.planned_snippets = {{"k", "cpp", true, "int k;\n"}, {"t", "tt.cpp", true, "int t;\n"}};
        CodegenBuildPool pool(threads);
        compiler->process(generator, pool, "libkern", false);
        // A snippet's key is function:name.extension@step, the function's own is function@step.
        // The codegen-only snippet t has no key at all. In sorted order ':' comes before '@', so
        // the snippet's keys lead.
        EXPECT_EQ(statistics.keys(),
                  (std::vector<std::string>{
                      "kern:k.cpp@compile", "kern:k.cpp@gen", "kern@compile", "kern@gen", "kern@link",
                      threads > 1 ? "snippet_build_total@parallel" : "snippet_build_total"}));
    }
}

// The compiler fixes at build time whether it collects. Statistics are off when it is built and on
// when it runs, and the record must still stay empty.
TEST(SrcFileCompilerProcess, ACompilerBuiltWhileStatisticsWereOffRecordsNothingLater) {
    TempDir dir;
    auto& record = krel::passes::CodegenStatistics::instance();
    const bool was_enabled = record.enabled;
    record.enabled = false;
    auto compiler = builder_for(dir.path(), "/bin/true").build();
    EnabledCodegenStatistics statistics;
    testing::ScriptedGenerator generator;
    CodegenBuildPool pool(1);
    compiler->process(generator, pool, "libf", false);
    EXPECT_TRUE(statistics.keys().empty());
    record.enabled = was_enabled;
}

// The messages a user sees for each choice of VEXO_BACKEND_COMPILER that cannot work; the first failure
// alone is reported, also with several workers.
TEST(SrcFileCompilerProcess, ACompilerThatCannotRunIsReportedOnceByNameAndVariable) {
    TempDir dir;
    const std::string hint = "; set VEXO_BACKEND_COMPILER to a C++ compiler that can be run. Command: ";
    const std::string d = dir.path().string();
    struct Case {
        const char* variable;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Compilation failed: the compiler to run is the empty text" + hint + "'' -c " + d +
                 "/f.cpp -o " + d + "/f.o"},
        {"no-such-cc",
         "Compilation failed: cannot start the compiler \"no-such-cc\" (No such file or directory)" + hint +
             "no-such-cc -c " + d + "/f.cpp -o " + d + "/f.o"},
        {"/bin/false", "Compilation failed: /bin/false -c " + d + "/f.cpp -o " + d + "/f.o"},
    };
    for (const Case& c : cases) {
        // The snippets a and b would fail just like the main source. Expecting the message for
        // f.cpp alone with four workers shows that the reported failure does not depend on which
        // worker finishes first.
        for (const int threads : {1, 4}) {
            testing::ScopedEnv variable("VEXO_BACKEND_COMPILER", c.variable);
            // The variable is read here, so the override above must already be in place.
            auto compiler = builder_for(dir.path(), backend_compiler()).build();
            testing::ScriptedGenerator generator;
            generator.planned_snippets = {{"a", "cpp", true, ""}, {"b", "cpp", true, ""}};
            CodegenBuildPool pool(threads);
            try {
                compiler->process(generator, pool, "libf", false);
                ADD_FAILURE() << "no failure for " << c.variable;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

// A real compiler in a folder whose path a shell would mangle: a helper library built in one step, then
// the function's main source and a snippet compiled, linked against the helper, loaded and called.
TEST(SrcFileCompilerProcess, ARealCompilerBuildsAndLinksInAnAwkwardFolder) {
    const std::string compiler_name = testing::real_compiler();
    if (compiler_name.empty()) {
        GTEST_SKIP() << "no backend compiler installed";
    }
    TempDir dir(testing::kAwkwardFolderName);
    const fs::path include = dir / "include dir";
    const fs::path lib = dir / "lib $dir";
    const fs::path out = dir / "out";
    // All three folders must exist beforehand, as the output folder is not created by the
    // compiler.
    for (const fs::path& folder : {include, lib, out}) {
        fs::create_directories(folder);
    }
    testing::write_text(include / "answer.h", "extern \"C\" int answer();\n");
    testing::write_text(lib / "answer.cpp",
                        "#include \"answer.h\"\nextern \"C\" int answer() { return 40; }\n");

    SrcFileCompilerBuilder helper_builder;
    helper_builder.set_compiler(compiler_name)
        .set_output_dir(lib)
        .set_src_extension("cpp")
        .add_common_option("-fPIC")
        .add_include_path(include)
        .add_link_option("-shared");
    // Compiles and links in one command. The helper must exist before the function is built, whose
    // link names it with -lanswer.
    helper_builder.build()->run_compile_and_link_single(lib / "answer.cpp", lib / "libanswer.so");
    ASSERT_TRUE(fs::exists(lib / "libanswer.so"));

    SrcFileCompilerBuilder builder = builder_for(out, compiler_name);
    builder.add_common_option("-fPIC")
        .add_include_path(include)
        .add_library_path(lib, true)
        .add_link_option("-shared")
        .add_link_option("-lanswer");
    auto compiler = builder.build();
    testing::ScriptedGenerator generator;
    // The header declares two() for both sources. The main source gets the header automatically,
    // while the snippet has to include f.h itself. f has C linkage so that it can be looked up
    // under its plain name.
    generator.header_text = "#pragma once\n#include \"answer.h\"\nint two();\nextern \"C\" int f();\n";
    generator.main_text = "extern \"C\" int f() { return answer() + two(); }\n";
    generator.planned_snippets = {{"two", "cpp", true, "#include \"f.h\"\nint two() { return 2; }\n"}};
    CodegenBuildPool pool(2);
    const fs::path library = compiler->process(generator, pool, "libf", false);
    ASSERT_EQ(library, out / "libf.so");

    // 40 from the helper library plus 2 from the snippet, so the call succeeds only if both were
    // linked in.
    EXPECT_EQ(krel::testing::LoadedLibrary(library).entry<int()>("f")(), 42);

    // A compile error names the whole command, pasteable.
    generator.main_text = "this is not C++\n";
    CodegenBuildPool again(1);
    try {
        compiler->process(generator, again, "libf", false);
        FAIL() << "the broken source compiled";
    } catch (const std::runtime_error& e) {
        // The folder names need quoting, so the expected text is made from the compiler's own
        // command with the same quoting function.
        EXPECT_EQ(std::string(e.what()), "Compilation failed: " + shell_quoted_line(compiler->compile_command(
                                                                      out / "f.cpp", out / "f.o")));
    }
}

// The install paths of the tree this test was built in give the run-time library's headers and its
// library, found again at load time through the recorded run-time path.
TEST(SrcFileCompilerProcess, TheBuildTreesInstallPathsFindTheRunTimeLibrary) {
    const std::string compiler_name = testing::real_compiler();
    if (compiler_name.empty()) {
        GTEST_SKIP() << "no backend compiler installed";
    }
    std::shared_ptr<util::DefaultVexoPaths> paths =
        util::DefaultVexoPaths::from_lib_location(util::find_lib_location());
    // Stops here for any other layout, because the directories checked below are those of a build
    // tree.
    ASSERT_EQ(paths->mode(), util::DefaultVexoPaths::BUILD_TREE);
    TempDir dir;
    SrcFileCompilerBuilder builder = builder_for(dir.path(), compiler_name);
    // Adds the include directories and the library directories with their run-time paths; the
    // library itself still has to be named with -l.
    builder.set_from_paths(paths).add_common_option("-fPIC").add_link_option("-shared").add_link_option(
        "-ltavio_rtl");
    auto compiler = builder.build();
    testing::ScriptedGenerator generator;
    generator.header_text =
        "#pragma once\n#include <tavio_rtl/tavio_rtl.h>\n#include <tavio_rtl/arg_capture_io.h>\n";
    // The minimum of 7 and 5 is 5, and the comparison adds 1, giving 6. Both run-time headers are
    // used, so a missing include directory fails the compile.
    generator.main_text = "extern \"C\" long long f() {\n"
                          "    return __tavio_min(7, 5) + (&__tavio_instrumentation_init != nullptr);\n}\n";
    CodegenBuildPool pool(1);
    const fs::path library = compiler->process(generator, pool, "libf", false);
    EXPECT_EQ(krel::testing::LoadedLibrary(library).entry<long long()>("f")(), 6);
}

// Fails the generator in the header or in the main source, with one worker and with several. Its
// own message must arrive unchanged, also when the failure has to cross from a worker thread.
TEST(SrcFileCompilerProcess, AGeneratorThatFailsLeavesNoHalfWrittenFileAndCompilesNothing) {
    for (const bool in_header : {true, false}) {
        for (const int threads : {1, 3}) {
            TempDir dir;
            const fs::path tool = testing::make_recording_tool(dir.path());
            auto compiler = builder_for(dir.path(), tool).build();
            testing::ScriptedGenerator generator;
            generator.main_text = "int f();\n";
            generator.fail_in_header = in_header;
            generator.fail_in_main = !in_header;
            CodegenBuildPool pool(threads);
            try {
                compiler->process(generator, pool, "libf", false);
                ADD_FAILURE() << "the generator's failure was lost";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()),
                          in_header ? "header generation failed" : "main source generation failed");
            }
            // The file whose generation failed must not exist, not even empty or in part: a later
            // run with reuse would take it for a finished source.
            EXPECT_FALSE(fs::exists(dir / (in_header ? "f.h" : "f.cpp")));
            // The header is written before the main source, so it is there exactly when the main
            // source was the one to fail.
            EXPECT_EQ(fs::exists(dir / "f.h"), !in_header);
            EXPECT_FALSE(fs::exists(tool.string() + ".log")) << "a tool ran";
        }
    }
}

TEST(SrcFileCompiler, SnippetFactoryIsBoundToTheOutputFolderAndTheHeader) {
    TempDir dir;
    auto compiler = builder_for(dir.path(), "/bin/true").build();
    testing::ScriptedGenerator generator("kern");
    const auto factory = compiler->create_snippet_factory(generator.krel());
    EXPECT_EQ(factory->output_path(), dir.path());
    EXPECT_EQ(factory->header_path(), dir / "kern.h");
    EXPECT_TRUE(factory->snippets().empty());
    // Every call makes a new factory, so snippets collected for one compilation cannot turn up in
    // another. The first is still held here, so equal addresses could only mean the same object.
    EXPECT_NE(factory, compiler->create_snippet_factory(generator.krel()));
}

}  // namespace
}  // namespace vexo::compile
