// The status checks of generated CUDA and HIP host code, line by line: always after a runtime call, the
// debug switches deciding only the synchronising launch check; and the wavefront size, from the variable
// or from a fake rocminfo first on PATH, each row in a child process since the size is kept once per
// process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/rocm/rocm_error_checks.h"
#include "krel/targets/rocm/rocm_wavefront.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen::gpu_status_checks_test {
namespace {

namespace fs = std::filesystem;
using vexo::compile::testing::ScopedEnv;
using vexo::compile::testing::TempDir;

// One target's emitters behind one interface.
struct Target {
    const char* name;
    const char* debug_variable;
    std::function<bool()> switch_on;
    std::function<void(PrettyPrinter&, const LanguageExtension&, const std::string&)> status_check;
    std::function<void(PrettyPrinter&, const LanguageExtension&)> launch_check;
    const char* api;
    const char* label;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> both{
        {"CUDA", "VEXO_CUDA_DEBUG", [] { return cuda::do_cuda_error_checking(); }, &cuda::cuda_error_checking,
         [](PrettyPrinter& p, const LanguageExtension& e) {
             cuda::check_cuda_kernel_launch_errors(p, e, true);
         },
         "cuda", "CUDA"},
        {"ROCM", "VEXO_ROCM_DEBUG", [] { return rocm::do_rocm_error_checking(); }, &rocm::rocm_error_checking,
         &rocm::check_rocm_kernel_launch_errors, "hip", "ROCM"},
    };
    return both;
}

// The four lines of a check of `variable`, at `indent` spaces, with the externals prefix "__ext_".
std::string expected_check(const Target& target, const std::string& variable, int indent) {
    const std::string outer(static_cast<std::size_t>(indent), ' ');
    const std::string inner(static_cast<std::size_t>(indent + 4), ' ');
    const std::string api = target.api;
    return outer + "if (" + variable + " != " + api + "Success) {\n" + inner + "__ext_fprintf(stderr, \"" +
           target.label + " error: %s File: %s, Line: %d\\n\", " + api + "GetErrorString(" + variable +
           "), __FILE__, __LINE__);\n" + inner + "__ext_exit(EXIT_FAILURE);\n" + outer + "}\n";
}

class GPUStatusChecks : public ::testing::Test {
protected:
    GPUStatusChecks() : builder_("f", FunctionType_CPU), extension_(builder_.subject(), "__ext_") {}

    builder::StructuredKRELBuilder builder_;
    CPPLanguageExtension extension_;
};

TEST_F(GPUStatusChecks, EveryCallIsCheckedAndTheSwitchAddsOnlyTheSynchronisation) {
    struct Switch {
        const char* value;  // null: unset
        bool on;
    };
    const std::vector<Switch> switches{{nullptr, false}, {"", false},     {"0", false},   {"yes", false},
                                       {"1", true},      {"true", true},  {"TRUE", true}, {"True", true},
                                       {" 1", false},    {"true ", false}};
    for (const Target& target : targets()) {
        for (const Switch& s : switches) {
            SCOPED_TRACE(std::string(target.name) + " switch " + (s.value == nullptr ? "unset" : s.value));
            const ScopedEnv env(target.debug_variable, s.value);
            EXPECT_EQ(target.switch_on(), s.on);
            for (const int indent : {0, 8}) {
                PrettyPrinter printer(indent, false);
                target.status_check(printer, extension_, "status");
                EXPECT_EQ(printer.str(), expected_check(target, "status", indent));
                EXPECT_EQ(printer.indent(), indent);
            }
            PrettyPrinter printer(4, false);
            target.launch_check(printer, extension_);
            const std::string api = target.api;
            const std::string variable = "__tavio_launch_err";
            const std::string expected =
                s.on ? "    " + api + "Error_t " + variable + " = " + api + "DeviceSynchronize();\n" +
                           expected_check(target, variable, 4) + "    " + variable + " = " + api +
                           "GetLastError();\n" + expected_check(target, variable, 4)
                     : "    " + api + "Error_t " + variable + " = " + api + "GetLastError();\n" +
                           expected_check(target, variable, 4);
            EXPECT_EQ(printer.str(), expected);
            EXPECT_EQ(printer.indent(), 4);
        }
    }
}

TEST_F(GPUStatusChecks, AFrozenPrinterRefusesTheFirstLine) {
    for (const Target& target : targets()) {
        PrettyPrinter printer(0, true);
        try {
            target.status_check(printer, extension_, "status");
            ADD_FAILURE() << target.name << " wrote into a frozen printer";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PrettyPrinter is frozen");
        }
    }
}

// A folder with an executable "rocminfo" that marks its run and prints `output`; `output` null leaves
// the folder empty (no rocminfo on PATH).
struct FakeRocminfo {
    FakeRocminfo(const fs::path& dir, const char* output) : mark(dir / "ran") {
        fs::create_directories(dir);
        if (output == nullptr) {
            return;
        }
        const fs::path tool = dir / "rocminfo";
        std::ofstream(tool) << "#!/bin/sh\n: > '" << mark.string() << "'\n/bin/cat <<'EOF'\n"
                            << output << "EOF\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    fs::path mark;
};

TEST(RocmWavefront, FromTheVariableOrRocminfoAndOnlyThirtyTwoOrSixtyFour) {
    struct Case {
        const char* variable;  // null: unset
        const char* tool;      // rocminfo's output; null: no rocminfo
        int size;
        bool tool_runs;
        bool warns;
    };
    const char* zero_then_64 =
        "Agent 1\n  Wavefront Size:          0(0x0)\n  Wavefront Size:          64(0x40)\n";
    const char* only_32 = "  Wavefront Size:          32(0x20)\n";
    const char* garbage = "Name: gfx90a\nWavefront: none\n";
    const std::vector<Case> cases{
        {"32", only_32, 32, false, false},
        {" 64", only_32, 64, false, false},
        {"32abc", zero_then_64, 32, false, false},
        {"0", zero_then_64, 64, true, true},
        {"-1", only_32, 32, true, true},
        {"48", only_32, 32, true, true},
        {"1099511627776", only_32, 32, true, true},
        {"abc", garbage, 64, true, true},
        {nullptr, only_32, 32, true, false},
        {nullptr, zero_then_64, 64, true, false},
        {nullptr, "Wavefront Size: 48\nWavefront Size: 32\n", 32, true, false},
        {nullptr, garbage, 64, true, false},
        {nullptr, "", 64, true, false},
        {nullptr, nullptr, 64, false, false},
    };
    const TempDir temp;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row) + ": " + (c.variable == nullptr ? "unset" : c.variable));
        // A folder name full of shell syntax: it only ever reaches posix_spawnp, never a shell.
        const fs::path dir =
            temp.path() / ("tools " + std::to_string(row++) + " ;$(touch pwned)`touch pwned`");
        const FakeRocminfo tool(dir, c.tool);
        const ScopedEnv path("PATH", dir.c_str());
        const ScopedEnv variable("VEXO_ROCM_WAVEFRONT_SIZE", c.variable);
        // The query itself: the kept value of rocm_wavefront_size() may already be set in this process
        // (another test of it generated ROCm code), and a forked child inherits it.
        const auto child = [] {
            _exit(rocm::query_rocm_wavefront_size());
        };
        const std::string warning = c.warns ? "\\[WARNING\\] VEXO_ROCM_WAVEFRONT_SIZE" : "^$";
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.size), warning);
        EXPECT_EQ(fs::exists(tool.mark), c.tool_runs);
        EXPECT_FALSE(fs::exists("pwned"));
        EXPECT_FALSE(fs::exists(dir / "pwned"));
    }
    // Kept for the process: a later change of the variable is not seen.
    const int first = rocm::rocm_wavefront_size();
    const ScopedEnv changed("VEXO_ROCM_WAVEFRONT_SIZE", first == 32 ? "64" : "32");
    EXPECT_EQ(rocm::rocm_wavefront_size(), first);
}

}  // namespace
}  // namespace krel::codegen::gpu_status_checks_test
