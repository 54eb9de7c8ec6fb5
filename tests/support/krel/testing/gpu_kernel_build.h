// Generated GPU programs built to run on the kernel emulation (tests/support/gpu_emulation/README.md):
// the header, the main source and the kernel files written as the compile driver writes them, and then
// compiled as plain C++ with the backend compiler against the stand-in's headers (the kernel files as one
// translation unit). A CUDA launch line `kernel<<<grid, block>>>(arguments);` is no C++, so the main source
// is compiled from a copy in which each becomes `krel_cuda_launch(kernel, grid, block, 0, arguments);` (the
// 0 a launch's dynamic shared bytes); hipLaunchKernelGGL is a macro of the stand-in. The kernel files are
// compiled from copies in which every `__shared__` declaration names its block's storage, and every braced
// loop counts its passes (so that a barrier is told apart pass by pass), with the compiler's access
// instrumentation, whose hooks the stand-in checks every access with. The same sources go unchanged to the
// device compilers (device_compile_cuda, device_compile_hip of tests/unit/codegen/generated_code.h).
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/vexo_paths.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/platform/process_runner.h"
#include "krel/testing/gpu_emulation.h"

namespace krel::testing {

struct GeneratedSources {
    std::filesystem::path header;
    std::filesystem::path main;
    // The file snippets (kernel files), in the order of their names.
    std::vector<std::filesystem::path> kernels;
};

// `name`.h, `name`.cpp and every file snippet (snippet name + "." + extension) of the function in `dir`;
// the factory knows the header's path, as the compile driver's does. The elements of `instrumentation`
// are instrumented (none without one).
inline GeneratedSources write_program_sources(StructuredKREL& function, const std::filesystem::path& dir,
                                              const std::string& name,
                                              codegen::InstrumentationPlan* instrumentation = nullptr) {
    codegen::register_default_dispatchers();
    analysis::AnalysisManager manager(function);
    auto no_instrumentation = codegen::InstrumentationPlan::none(function);
    auto no_capture = codegen::ArgCapturePlan::none(function);
    GeneratedSources sources{dir / (name + ".h"), dir / (name + ".cpp"), {}};
    const std::pair<std::filesystem::path, std::filesystem::path> paths{dir, sources.header};
    auto factory = std::make_shared<codegen::CodeSnippetFactory>(&paths);
    codegen::CPPCodeGenerator generator(function, manager,
                                        instrumentation != nullptr ? *instrumentation : *no_instrumentation,
                                        *no_capture, factory, "", 0);
    generator.generate();
    if (!generator.as_source(sources.header, sources.main)) {
        throw std::runtime_error("cannot write the sources of " + function.name() + " into " + dir.string());
    }
    std::vector<std::string> names;
    for (const auto& [snippet_name, snippet] : factory->snippets()) {
        if (snippet.is_as_file()) {
            names.push_back(snippet_name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& snippet_name : names) {
        const codegen::CodeSnippet& snippet = factory->find(snippet_name)->second;
        const std::filesystem::path path = dir / (snippet_name + "." + snippet.extension());
        std::ofstream(path) << snippet.stream().str();
        sources.kernels.push_back(path);
    }
    return sources;
}

// One translation unit beside the sources that includes the main source, which launches the kernels, and
// every kernel file, named for nvcc (`cuda`) or hipcc: one device compile per program.
inline std::filesystem::path write_device_compile_unit(const GeneratedSources& sources, bool cuda) {
    const std::filesystem::path unit = sources.main.parent_path() / (cuda ? "all.cu" : "all.hip.cpp");
    std::ofstream out(unit);
    out << "#include \"" << sources.main.filename().string() << "\"\n";
    for (const std::filesystem::path& file : sources.kernels) {
        out << "#include \"" << file.filename().string() << "\"\n";
    }
    return unit;
}

// The words of a launch configuration split at its commas outside parentheses: "dim3(4, 1, 1), 256"
// gives two.
inline std::vector<std::string> launch_configuration_words(const std::string& configuration) {
    std::vector<std::string> words(1);
    int depth = 0;
    for (const char c : configuration) {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0) {
            words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    return words;
}

// Every `kernel<<<grid, block>>>(arguments);` of the text as `krel_cuda_launch(kernel, grid, block, 0,
// arguments);` and every `kernel<<<grid, block, bytes>>>(arguments);` with the dynamic shared memory's
// byte count in the place of 0; the rest of the text as it is. A launch on a stream is no case of ours.
inline std::string rewrite_cuda_launches(const std::string& text) {
    std::string result;
    std::size_t done = 0;
    for (std::size_t open = text.find("<<<"); open != std::string::npos; open = text.find("<<<", done)) {
        const std::size_t start = text.find_last_of(" \t\n;{}", open) + 1;
        const std::size_t close = text.find(">>>(", open);
        const std::size_t end = text.find(");", close);
        if (close == std::string::npos || end == std::string::npos) {
            throw std::runtime_error("a launch without its arguments at offset " + std::to_string(open));
        }
        std::vector<std::string> configuration =
            launch_configuration_words(text.substr(open + 3, close - open - 3));
        if (configuration.size() == 2) {
            configuration.push_back(" 0");
        }
        if (configuration.size() != 3) {
            throw std::runtime_error("a launch of " + std::to_string(configuration.size()) +
                                     " configuration words at offset " + std::to_string(open));
        }
        const std::string arguments = text.substr(close + 4, end - close - 4);
        result += text.substr(done, start - done) + "krel_cuda_launch(" + text.substr(start, open - start) +
                  ", " + configuration[0] + "," + configuration[1] + "," + configuration[2] +
                  (arguments.empty() ? "" : ", ") + arguments + ");";
        done = end + 2;
    }
    return result + text.substr(done);
}

// Every `extern __shared__ T name[];` of a kernel file as `T* const name =
// krel_gpu_emulation_typed_dynamic_shared<T>();`: the block's dynamic shared memory, which C++ cannot
// declare.
inline std::string rewrite_dynamic_shared(const std::string& text) {
    static const std::string marker = "extern __shared__ ";
    std::string result;
    std::size_t done = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, done)) {
        const std::size_t open = text.find("[];", at);
        const std::size_t name = text.find_last_of(" *", open) + 1;
        if (open == std::string::npos || name <= at + marker.size()) {
            throw std::runtime_error("a dynamic shared array without its name at offset " +
                                     std::to_string(at));
        }
        const std::string type = text.substr(at + marker.size(), name - at - marker.size());
        result += text.substr(done, at - done) + type + "* const " + text.substr(name, open - name) +
                  " = krel_gpu_emulation_typed_dynamic_shared<" + type + ">();";
        done = open + 3;
    }
    return result + text.substr(done);
}

inline bool identifier_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

inline std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n");
    const std::size_t last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Every `__shared__ T name[N]...;` (or `__shared__ T name;`, attributes after it dropped) of a kernel file
// as a reference to its block's storage, keyed by a static of the declaration:
// `static char key; auto& name = krel_gpu_emulation_shared<T[N]...>(&key);`.
inline std::string rewrite_static_shared(const std::string& text) {
    static const std::string marker = "__shared__";
    std::string result;
    std::size_t done = 0;
    int count = 0;
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        if ((at > 0 && identifier_character(text[at - 1])) ||
            identifier_character(text[at + marker.size()])) {
            continue;
        }
        const std::size_t end = text.find(';', at);
        std::string declaration = text.substr(at + marker.size(), end - at - marker.size());
        declaration = trimmed(declaration.substr(0, declaration.find("__attribute__")));
        const std::size_t dims = std::min(declaration.find('['), declaration.size());
        std::size_t name = dims;
        while (name > 0 && std::isspace(static_cast<unsigned char>(declaration[name - 1])) != 0) {
            --name;
        }
        const std::size_t name_end = name;
        while (name > 0 && identifier_character(declaration[name - 1])) {
            --name;
        }
        const std::string type = trimmed(declaration.substr(0, name));
        if (end == std::string::npos || name == name_end || type.empty() ||
            declaration.find_first_of(",=") != std::string::npos) {
            throw std::runtime_error("a __shared__ declaration the emulated build cannot rewrite at offset " +
                                     std::to_string(at));
        }
        const std::string key = "__krel_emulation_shared_" + std::to_string(count++);
        result += text.substr(done, at - done) + "static char " + key + "; auto& " +
                  declaration.substr(name, name_end - name) + " = krel_gpu_emulation_shared<" + type +
                  declaration.substr(dims) + ">(&" + key + ");";
        done = end + 1;
        at = end;
    }
    return result + text.substr(done);
}

// The end of the comment, string or character literal that starts at `at`, else `at`.
inline std::size_t skip_literal(const std::string& text, std::size_t at) {
    if (text.compare(at, 2, "//") == 0) {
        return std::min(text.find('\n', at), text.size());
    }
    if (text.compare(at, 2, "/*") == 0) {
        const std::size_t end = text.find("*/", at + 2);
        return end == std::string::npos ? text.size() : end + 2;
    }
    if (text[at] == '"' || text[at] == '\'') {
        for (std::size_t k = at + 1; k < text.size(); ++k) {
            if (text[k] == '\\') {
                ++k;
            } else if (text[k] == text[at]) {
                return k + 1;
            }
        }
        return text.size();
    }
    return at;
}

// Past the parenthesis that closes the one at `open`, skipping literals; npos when it never closes.
inline std::size_t past_parenthesis(const std::string& text, std::size_t open) {
    int depth = 0;
    for (std::size_t k = open; k < text.size();) {
        const std::size_t skipped = skip_literal(text, k);
        if (skipped != k) {
            k = skipped;
            continue;
        }
        depth += text[k] == '(' ? 1 : text[k] == ')' ? -1 : 0;
        ++k;
        if (depth == 0) {
            return k;
        }
    }
    return std::string::npos;
}

// Opens the scope of a loop that starts at the end of `result`: on the loop's line, or, when the loop
// follows `#pragma` lines, which must come right before it, on a line of its own above them.
inline void open_loop_scope(std::string& result, const std::string& counter) {
    std::size_t line = result.find_last_of('\n') + 1;
    std::size_t scope = result.size();
    const bool starts_line = trimmed(result.substr(line)).empty();
    while (starts_line && line >= 2) {
        const std::size_t previous = result.find_last_of('\n', line - 2) + 1;
        if (trimmed(result.substr(previous, line - previous)).rfind("#pragma", 0) != 0) {
            break;
        }
        scope = previous;
        line = previous;
    }
    result.insert(scope, scope == result.size() ? "{ " + counter + " " : "{ " + counter + "\n");
}

// Every braced `for (...) {...}` and `while (...) {...}` of a kernel file inside a scope that counts its
// passes: `{ krel_gpu_emulation_loop loop(__FILE__, __LINE__); for (...) { loop.pass(); ... } }`, on the
// loop's own lines. A loop without braces, or a do-while, stays as it is.
inline std::string rewrite_loops(const std::string& text) {
    std::string result;
    std::vector<int> loop_bodies;  // the brace depth inside each open loop body
    int depth = 0;
    int count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t skipped = skip_literal(text, at);
        if (skipped != at) {
            result += text.substr(at, skipped - at);
            at = skipped;
            continue;
        }
        if (identifier_character(text[at]) && (at == 0 || !identifier_character(text[at - 1]))) {
            std::size_t end = at;
            while (end < text.size() && identifier_character(text[end])) {
                ++end;
            }
            const std::string word = text.substr(at, end - at);
            const std::size_t open = text.find_first_not_of(" \t\n", end);
            if ((word == "for" || word == "while") && open != std::string::npos && text[open] == '(') {
                const std::size_t close = past_parenthesis(text, open);
                const std::size_t body =
                    close == std::string::npos ? close : text.find_first_not_of(" \t\n", close);
                if (body != std::string::npos && text[body] == '{') {
                    const std::string loop = "__krel_emulation_loop_" + std::to_string(count++);
                    open_loop_scope(result, "krel_gpu_emulation_loop " + loop + "(__FILE__, __LINE__);");
                    result += text.substr(at, body - at) + "{ " + loop + ".pass();";
                    loop_bodies.push_back(++depth);
                    at = body + 1;
                    continue;
                }
            }
            result += word;
            at = end;
            continue;
        }
        if (text[at] == '{') {
            ++depth;
        } else if (text[at] == '}') {
            if (!loop_bodies.empty() && loop_bodies.back() == depth) {
                loop_bodies.pop_back();
                result += "} ";
            }
            --depth;
        }
        result += text[at++];
    }
    return result;
}

// A kernel file as the emulated build compiles it.
inline std::string emulated_kernel_file(const std::string& text) {
    return rewrite_loops(rewrite_static_shared(rewrite_dynamic_shared(text)));
}

// The sources compiled as plain C++ against the stand-in and this tree's run-time headers (kernel files with
// KREL_GPU_EMULATION_DEVICE) and linked with the run-time library and the stand-in into
// dir/lib<name>.so, where dir is the main source's folder; `extra` goes to every compile and to the link
// (-fsanitize=address, say; such a build leaves the stand-in's access checks out), `libraries` to the link
// after the objects (-lblas). Throws with the failing command.
inline std::filesystem::path build_emulated_library(const GeneratedSources& sources, const std::string& name,
                                                    const std::vector<std::string>& extra = {},
                                                    const std::vector<std::string>& libraries = {}) {
    const std::filesystem::path dir = sources.main.parent_path();
    const char* chosen = std::getenv("VEXO_BACKEND_COMPILER");
    const std::string compiler = chosen != nullptr && *chosen != '\0' ? chosen : "clang++-22";
    const auto paths = vexo::util::DefaultVexoPaths::from_lib_location(vexo::util::find_lib_location());
    std::vector<std::string> common{"-std=c++17", "-O1", "-fPIC", "-g"};
    for (const std::filesystem::path& include : paths->get_default_include_paths()) {
        common.push_back("-I" + include.string());
    }
    common.insert(common.end(), extra.begin(), extra.end());
    const std::vector<std::string> emulation = gpu_emulation_compile_options();
    // The access hooks of the stand-in's checks; a sanitized build keeps to its sanitizer, which cannot be
    // combined with them.
    const bool sanitized = std::any_of(extra.begin(), extra.end(), [](const std::string& word) {
        return word.rfind("-fsanitize=", 0) == 0;
    });
    std::vector<std::string> objects;
    const auto compile = [&](const std::filesystem::path& source, bool device) {
        std::vector<std::string> command{compiler, "-c"};
        command.insert(command.end(), emulation.begin(), emulation.end());
        command.insert(command.end(), common.begin(), common.end());
        if (device) {
            command.push_back("-DKREL_GPU_EMULATION_DEVICE");
            if (!sanitized) {
                // A read that a write of the same bytes follows is kept: the traffic counters see the
                // load a device makes.
                command.insert(command.end(),
                               {"-fsanitize=thread", "-mllvm", "-tsan-instrument-func-entry-exit=0", "-mllvm",
                                "-tsan-instrument-read-before-write=1"});
            }
        }
        const std::string object = source.string() + ".o";
        command.insert(command.end(), {"-x", "c++", source.string(), "-o", object});
        vexo::compile::run_command(command, "the emulated build fails: ", vexo::compile::ToolKind::Compiler);
        objects.push_back(object);
    };
    std::stringstream main_text;
    main_text << std::ifstream(sources.main).rdbuf();
    const std::filesystem::path emulated_main = dir / (sources.main.stem().string() + ".emulated.cpp");
    std::ofstream(emulated_main) << rewrite_cuda_launches(main_text.str());
    compile(emulated_main, false);
    // Every kernel file in one translation unit, so that the compiler starts twice whatever their number.
    if (!sources.kernels.empty()) {
        const std::filesystem::path kernels = dir / (sources.main.stem().string() + ".kernels.emulated.cpp");
        std::ofstream unit(kernels);
        for (const std::filesystem::path& kernel : sources.kernels) {
            std::stringstream kernel_text;
            kernel_text << std::ifstream(kernel).rdbuf();
            const std::filesystem::path emulated = dir / (kernel.filename().string() + ".emulated.cpp");
            std::ofstream(emulated) << emulated_kernel_file(kernel_text.str());
            unit << "#include \"" << emulated.filename().string() << "\"\n";
        }
        unit.close();
        compile(kernels, true);
    }
    const std::filesystem::path library = dir / ("lib" + name + ".so");
    std::vector<std::string> link{compiler, "-shared"};
    link.insert(link.end(), extra.begin(), extra.end());
    link.insert(link.end(), {"-o", library.string()});
    link.insert(link.end(), objects.begin(), objects.end());
    link.insert(link.end(), libraries.begin(), libraries.end());
    for (const std::filesystem::path& directory : paths->get_default_library_paths()) {
        link.push_back("-L" + directory.string());
        link.push_back("-Wl,-rpath," + directory.string());
    }
    link.push_back("-ltavio_rtl");
    for (const std::string& option : gpu_emulation_link_options()) {
        link.push_back(option);
    }
    link.push_back("-pthread");
    vexo::compile::run_command(link, "the emulated library does not link: ", vexo::compile::ToolKind::Linker);
    return library;
}

// Hand-written cases, as a generated program would hold them: `header`, `main` and one kernel file written
// into `dir` as <name>.h, <name>.cpp and <name>_kernels.cu and built by build_emulated_library.
inline std::filesystem::path build_hand_written_kernels(const std::filesystem::path& dir,
                                                        const std::string& name, const std::string& header,
                                                        const std::string& main, const std::string& kernels) {
    GeneratedSources sources{dir / (name + ".h"), dir / (name + ".cpp"), {dir / (name + "_kernels.cu")}};
    std::ofstream(sources.header) << header;
    std::ofstream(sources.main) << main;
    std::ofstream(sources.kernels[0]) << kernels;
    return build_emulated_library(sources, name);
}

}  // namespace krel::testing
