// Compiling and running generated C++ in the codegen tests: one translation unit per test, compiled by
// the backend compiler against the run-time header of this tree, so that texts the extensions spell are
// checked by a real compiler and, for expressions and tasklets, by running them. The device compiles
// (device_compile_cuda, device_compile_hip) check generated CUDA and HIP sources with the toolkits'
// own compilers; tests that call them carry "DeviceCompile" in their names.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/platform/process_runner.h"

namespace krel::codegen::testing {

namespace fs = std::filesystem;

// VEXO_BACKEND_COMPILER when set and not empty, else clang++-22.
inline std::string test_compiler() {
    const char* chosen = std::getenv("VEXO_BACKEND_COMPILER");
    return chosen != nullptr && *chosen != '\0' ? chosen : "clang++-22";
}

// The source tree (for rtl/include), from the KREL_SOURCE_DIR that CTest sets; empty when unset.
inline std::string source_dir() {
    const char* dir = std::getenv("KREL_SOURCE_DIR");
    return dir != nullptr ? dir : "";
}

// The fixed includes of every generated header, so the texts compile in their real surroundings.
inline const char* generated_prelude() {
    return "#include <alloca.h>\n#include <malloc.h>\n#include <cmath>\n#include <cstdio>\n"
           "#include <cstdlib>\n#include <cstring>\n#include <cstdint>\n#include <tavio_rtl/tavio_rtl.h>\n";
}

// The same for a C file, which also needs bool, NULL and uintptr_t declared.
inline const char* generated_c_prelude() {
    return "#include <alloca.h>\n#include <malloc.h>\n#include <math.h>\n#include <stdbool.h>\n#include "
           "<stddef.h>\n"
           "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n#include <stdint.h>\n"
           "#include <tavio_rtl/tavio_rtl.h>\n";
}

// The CUDA toolkit's compiler and Debian's hipcc. Neither is skipped when absent: the test fails with a
// message naming what is missing (ctest -E DeviceCompile leaves those tests out on such a machine).
inline constexpr const char* kNvcc = "/usr/local/cuda/bin/nvcc";
inline constexpr const char* kHipcc = "/usr/bin/hipcc";

// The sanitized tree checks how the sources are generated; what the device compilers say of the same
// texts is build/'s to check, so that CI pays for each device compile once.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kDeviceCompilesRun = false;
#else
inline constexpr bool kDeviceCompilesRun = true;
#endif

inline void require_device_compiler(const char* compiler, const char* toolkit) {
    if (access(compiler, X_OK) != 0) {
        throw std::runtime_error(std::string(toolkit) + " is not installed: " + compiler +
                                 " is missing (scripts/setup installs hipcc and reports the CUDA toolkit; "
                                 "ctest -E DeviceCompile leaves the device compiles out)");
    }
}

// Compiles `source` as CUDA for sm_80 with nvcc (-c, so that ptxas runs on its device code) against
// this tree's run-time headers and the extra words (include folders, say); the object lands beside it.
// Every warning is an error: what nvcc says of a generated source reaches the user on every compile.
// Throws with the command line when nvcc fails; its diagnostics are on stderr.
inline void device_compile_cuda(const fs::path& source, const std::vector<std::string>& words = {}) {
    if (!kDeviceCompilesRun) {
        return;
    }
    require_device_compiler(kNvcc, "the CUDA toolkit");
    std::vector<std::string> command{
        kNvcc,     "-x",           "cu", "-std=c++17", "-arch=sm_80",
        "-Werror", "all-warnings", "-c", "-I",         source_dir() + "/rtl/include"};
    command.insert(command.end(), words.begin(), words.end());
    command.insert(command.end(), {"-o", source.string() + ".o", source.string()});
    vexo::compile::run_command(command,
                               "nvcc rejects the generated code: ", vexo::compile::ToolKind::Compiler);
}

// The same with hipcc for gfx90a (an explicit architecture: with no device, hipcc cannot query one), its
// warnings errors too.
inline void device_compile_hip(const fs::path& source, const std::vector<std::string>& words = {}) {
    if (!kDeviceCompilesRun) {
        return;
    }
    require_device_compiler(kHipcc, "hipcc");
    std::vector<std::string> command{kHipcc,
                                     "-x",
                                     "hip",
                                     "-std=c++17",
                                     "--offload-arch=gfx90a",
                                     "-Werror",
                                     "-c",
                                     "-I",
                                     source_dir() + "/rtl/include"};
    command.insert(command.end(), words.begin(), words.end());
    command.insert(command.end(), {"-o", source.string() + ".o", source.string()});
    vexo::compile::run_command(command,
                               "hipcc rejects the generated code: ", vexo::compile::ToolKind::Compiler);
}

// The language a generated file is compiled as.
enum class Dialect { Cpp, C };

class GeneratedCode {
public:
    explicit GeneratedCode(Dialect dialect = Dialect::Cpp) : dialect_(dialect) {
        std::string pattern = (fs::temp_directory_path() / "krel_codegen_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder";
        }
        dir_ = pattern;
    }
    ~GeneratedCode() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    GeneratedCode(const GeneratedCode&) = delete;
    GeneratedCode& operator=(const GeneratedCode&) = delete;

    const fs::path& dir() const { return dir_; }

    // Writes the source and runs the compiler with the extra words; throws with the command line when
    // the compiler fails (its diagnostics are on stderr).
    void compile(const std::string& source, const std::vector<std::string>& words) const {
        const bool c = dialect_ == Dialect::C;
        const fs::path file = dir_ / (c ? "generated.c" : "generated.cpp");
        std::ofstream(file) << (c ? generated_c_prelude() : generated_prelude()) << source;
        std::vector<std::string> command = {test_compiler()};
        if (c) {
            command.insert(command.end(), {"-x", "c", "-std=c17"});
        } else {
            command.push_back("-std=c++20");
        }
        command.insert(command.end(), {"-I", source_dir() + "/rtl/include"});
        command.insert(command.end(), words.begin(), words.end());
        command.push_back(file.string());
        vexo::compile::run_command(command,
                                   "generated code does not compile: ", vexo::compile::ToolKind::Compiler);
    }

    void syntax_check(const std::string& source) const { compile(source, {"-fsyntax-only"}); }

    // The source after the prelude, compiled by device_compile_cuda or device_compile_hip.
    void device_compile_cuda(const std::string& source) const {
        ::krel::codegen::testing::device_compile_cuda(write_with_prelude(source, "generated.cu"));
    }
    void device_compile_hip(const std::string& source) const {
        ::krel::codegen::testing::device_compile_hip(write_with_prelude(source, "generated.hip.cpp"));
    }

    // Builds a program from the source (which reads its output file name from argv[1]), runs it and
    // returns what it wrote.
    std::string run(const std::string& source, const std::vector<std::string>& flags = {"-O1"}) const {
        const std::string program = (dir_ / "generated").string();
        std::vector<std::string> words = flags;
        words.insert(words.end(), {"-o", program});
        compile(source, words);
        const std::string output = (dir_ / "output.txt").string();
        vexo::compile::run_command({program, output},
                                   "generated program failed: ", vexo::compile::ToolKind::Linker);
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path write_with_prelude(const std::string& source, const char* name) const {
        const fs::path file = dir_ / name;
        std::ofstream(file) << generated_prelude() << source;
        return file;
    }

    Dialect dialect_;
    fs::path dir_;
};

// Skips a test that needs the compiler or the source tree when either is missing.
#define KREL_REQUIRE_GENERATED_CODE()                                                                        \
    do {                                                                                                     \
        if (::krel::codegen::testing::source_dir().empty()) {                                                \
            GTEST_SKIP() << "KREL_SOURCE_DIR is not set";                                                    \
        }                                                                                                    \
    } while (0)

}  // namespace krel::codegen::testing
