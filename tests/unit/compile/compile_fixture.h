// Shared pieces of the compile-driver tests: temporary folders (with awkward names on request), a scripted
// stand-in for a code generator, a tool that records the words it was started with, and an executor that
// only keeps its items.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/text/pretty_printer.h"

namespace vexo::compile::testing {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& suffix = "") {
        std::string pattern = (fs::temp_directory_path() / "krel_compile_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder";
        }
        root_ = pattern;
        path_ = root_;
        if (!suffix.empty()) {
            path_ = root_ / suffix;
            fs::create_directories(path_);
        }
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path root_;
    fs::path path_;
};

// A folder name with a blank, a double quote, a backslash, a dollar sign and a backtick.
inline const std::string kAwkwardFolderName = "out dir \"q\" back\\slash $HOME `id`";

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A snippet that writing the main source makes.
struct PlannedSnippet {
    std::string name;
    std::string extension;
    bool as_file = false;
    std::string text;
};

// What a scripted generator is generated from; a base of its own, so that it exists before the
// generator's protocol part refers to it.
struct ScriptedGeneratorInputs {
    explicit ScriptedGeneratorInputs(const std::string& name)
        : function(name, krel::FunctionType_CPU), manager(function),
          instrumentation(krel::codegen::InstrumentationPlan::none(function)),
          capture(krel::codegen::ArgCapturePlan::none(function)) {}

    krel::StructuredKREL function;
    krel::analysis::AnalysisManager manager;
    std::unique_ptr<krel::codegen::InstrumentationPlan> instrumentation;
    std::unique_ptr<krel::codegen::ArgCapturePlan> capture;
};

// The generator's part in a compilation, scripted: fixed header and main texts, and the snippets that
// writing the main source makes in its factory.
class ScriptedGenerator final : private ScriptedGeneratorInputs, public krel::codegen::CodeGenerator {
public:
    explicit ScriptedGenerator(const std::string& name = "f")
        : ScriptedGeneratorInputs(name),
          CodeGenerator(function, manager, *instrumentation, *capture,
                        std::make_shared<krel::codegen::CodeSnippetFactory>(nullptr), "") {}

    const krel::StructuredKREL& krel() const { return ir(); }
    bool emit_header(krel::codegen::PrettyPrinter& printer) override {
        ++header_runs;
        printer << header_text;
        if (fail_in_header) {
            throw std::runtime_error("header generation failed");
        }
        return true;
    }
    bool emit_main_source(std::ostream& stream, const fs::path& header) override {
        ++main_runs;
        stream << "#include \"" << header.filename().string() << "\"\n" << main_text;
        for (const PlannedSnippet& snippet : planned_snippets) {
            snippet_factory()->require(snippet.name, snippet.extension, snippet.as_file) << snippet.text;
        }
        if (fail_in_main) {
            throw std::runtime_error("main source generation failed");
        }
        return true;
    }
    bool generate() override { return true; }
    std::string function_definition() override { return ""; }
    bool as_source(const fs::path&, const fs::path&) override { return false; }
    void append_function_source(std::ostream&) override {}

    std::string header_text = "#pragma once\n";
    std::string main_text;
    std::vector<PlannedSnippet> planned_snippets;
    // Throw after part of the text is written.
    bool fail_in_header = false;
    bool fail_in_main = false;
    std::atomic<int> header_runs{0};
    std::atomic<int> main_runs{0};
};

// An executable script that appends the words it was started with to <script>.log, one per line, each
// call closed by a line "----"; it exits with `exit_status`.
inline fs::path make_recording_tool(const fs::path& dir, int exit_status = 0) {
    const fs::path script = dir / "record-tool";
    write_text(script, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '%s\\n' '----'; "
                       "} >> \"$0.log\"\n"
                       "exit " +
                           std::to_string(exit_status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The calls a recording tool received, in order.
inline std::vector<std::vector<std::string>> recorded_calls(const fs::path& tool) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream log(read_text(tool.string() + ".log"));
    std::vector<std::string> words;
    for (std::string line; std::getline(log, line);) {
        if (line == "----") {
            calls.push_back(words);
            words.clear();
        } else {
            words.push_back(line);
        }
    }
    return calls;
}

// Keeps the items without running them: for reading back the commands a set of items makes.
class KeepingExecutor final : public CompileExecutor {
public:
    void add_compile_state(std::unique_ptr<CompileState> state) override {
        states.push_back(std::move(state));
    }
    void await_compiles_finished() override {}
    void for_each_src(std::function<void(CompileState&)> fn) override {
        for (auto& state : states) {
            fn(*state);
        }
    }
    bool is_parallel() override { return false; }

    std::vector<std::unique_ptr<CompileState>> states;
};

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The compiler for tests that run a real one: VEXO_BACKEND_COMPILER when set and not empty, else
// clang++-22; empty when it is not installed.
inline std::string real_compiler() {
    const char* chosen = std::getenv("VEXO_BACKEND_COMPILER");
    const std::string compiler = chosen != nullptr && *chosen != '\0' ? chosen : "clang++-22";
    return on_path(compiler) || access(compiler.c_str(), X_OK) == 0 ? compiler : "";
}

// Sets or clears an environment variable for one scope and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// A stand-in nvidia-smi first on PATH for the life of the object: it prints the text of set_output,
// chatters on standard error, records the words it was started with and fails, as a broken driver might.
class FakeNvidiaSmi {
public:
    FakeNvidiaSmi()
        : tool_(bin_ / "nvidia-smi"), path_("PATH", (bin_.path().string() + ":" + inherited_path()).c_str()) {
        write_text(tool_, "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                          "echo 'stderr noise from the tool' >&2\n"
                          "cat \"$0.out\"\n"
                          "exit 6\n");
        fs::permissions(tool_, fs::perms::owner_all);
        set_output("");
    }

    void set_output(const std::string& text) {
        write_text(tool_.string() + ".out", text);
        std::error_code ignored;
        fs::remove(tool_.string() + ".args", ignored);
    }
    // Whether it ran since the last set_output, and its words one per line.
    bool ran() const { return fs::exists(tool_.string() + ".args"); }
    std::string args() const { return read_text(tool_.string() + ".args"); }

private:
    static std::string inherited_path() {
        const char* path = std::getenv("PATH");
        return path != nullptr ? path : "/usr/bin:/bin";
    }

    TempDir bin_;
    fs::path tool_;
    ScopedEnv path_;
};

// A main builder as the compile road leaves it before a target's compiler hook runs (paths invented).
inline SrcFileCompilerBuilder road_builder() {
    SrcFileCompilerBuilder builder;
    builder.set_compiler("clang++-22")
        .set_src_extension("cpp")
        .set_bin_extension("so")
        .set_output_dir("/out");
    builder.add_common_option("-O3").add_compile_option("-std=c++20").add_include_path("/inc");
    builder.add_library_path("/libdir", true).add_link_option("-shared");
    return builder;
}

}  // namespace vexo::compile::testing
