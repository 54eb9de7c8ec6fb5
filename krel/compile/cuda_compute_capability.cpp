/*
 * Turns the text that the GPU query prints into a list of compute capabilities, and turns a
 * capability into clang options. The query runs the tool and hands its output to the parser, which
 * groups GPU names by capability in an ordered map and then reads the map backwards. The option
 * functions come in pairs: the vector overload holds the option text, and the builder overload
 * fills a temporary vector through it and copies that to both builders. Nothing is kept between
 * calls.
 */
#include "krel/compile/cuda_compute_capability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "krel/compile/src_file_compiler_builder.h"
#include "krel/platform/process_runner.h"

namespace vexo::util {

namespace {

constexpr const char* kTrimmed = " \t\n\r";

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string::npos) {
        return {};
    }
    // Cannot be npos here, since the search above already found a character to keep.
    const std::size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

// The number of a "major.minor" text, or nothing when the line is to be skipped. Each side is read like
// std::stoi (leading blanks and a sign accepted, trailing characters ignored); a negative side or a value
// beyond the range of unsigned is no capability either.
std::optional<unsigned> capability_of(const std::string& text) {
    const std::size_t dot = text.find('.');
    // Both sides of the first dot need at least one character, so "8.", ".6" and a text without a
    // dot give nothing.
    if (text.empty() || dot == std::string::npos || dot == 0 || dot + 1 == text.size()) {
        return std::nullopt;
    }
    // Wider than the int that std::stoi returns, so that major * 10 + minor cannot overflow before
    // the range check below. "8.6" gives 8 * 10 + 6 = 86.
    long long major = 0;
    long long minor = 0;
    try {
        major = std::stoi(text.substr(0, dot));
        minor = std::stoi(text.substr(dot + 1));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    const long long value = major * 10 + minor;
    if (major < 0 || minor < 0 || value > std::numeric_limits<unsigned>::max()) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

// One "name, major.minor" line per GPU; the name may hold commas, so the last one separates.
CudaComputeCapabilities parse_capabilities(const std::string& output) {
    // Ordered by capability, which the backward walk at the end relies on. The lines "A, 8.6", "B,
    // 9.0" and "A, 8.6" end up as 90 with B, then 86 with A.
    std::map<unsigned, std::vector<std::string>> by_capability;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (trim(line).empty()) {
            continue;
        }
        const std::size_t comma = line.rfind(',');
        if (comma == std::string::npos) {
            continue;
        }
        const std::optional<unsigned> capability = capability_of(trim(line.substr(comma + 1)));
        if (!capability) {
            continue;
        }
        const std::string name = trim(line.substr(0, comma));
        std::vector<std::string>& names = by_capability[*capability];
        // Several identical GPUs give one name; a linear search keeps the order of the tool's
        // lines, which a set would lose.
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    CudaComputeCapabilities result;
    result.reserve(by_capability.size());
    for (auto it = by_capability.rbegin(); it != by_capability.rend(); ++it) {
        // The names can be moved out because the map is local and is not read again.
        result.emplace_back(it->first, std::move(it->second));
    }
    return result;
}

// Each option as a compile option of the first builder, then each of the second.
void add_to_both(const std::vector<std::string>& options, compile::SrcFileCompilerBuilder& first,
                 compile::SrcFileCompilerBuilder& second) {
    // Pointers, so that the options reach the caller's builders and not copies of them.
    for (compile::SrcFileCompilerBuilder* builder : {&first, &second}) {
        for (const std::string& option : options) {
            builder->add_compile_option(option);
        }
    }
}

}  // namespace

CudaComputeCapabilities query_cuda_compute_capabilities() {
    const std::optional<std::string> output =
        compile::read_command_output({"nvidia-smi", "--query-gpu=name,compute_cap", "--format=csv,noheader"});
    return output ? parse_capabilities(*output) : CudaComputeCapabilities{};
}

void clang_21_set_cuda_forward_compatible_options(std::vector<std::string>& options) {
    options.push_back("--cuda-gpu-arch=sm_70");
    options.push_back("--cuda-include-ptx=all");
}

void clang_21_set_cuda_forward_compatible_options(compile::SrcFileCompilerBuilder& first,
                                                  compile::SrcFileCompilerBuilder& second) {
    std::vector<std::string> options;
    // The single argument selects the vector overload, so both forms share one spelling of the
    // options.
    clang_21_set_cuda_forward_compatible_options(options);
    add_to_both(options, first, second);
}

void clang_21_set_cuda_specific_compute_cap(std::vector<std::string>& options, unsigned capability) {
    options.push_back("--cuda-gpu-arch=sm_" + std::to_string(capability));
}

void clang_21_set_cuda_specific_compute_cap(compile::SrcFileCompilerBuilder& first,
                                            compile::SrcFileCompilerBuilder& second, unsigned capability) {
    std::vector<std::string> options;
    // Capability 86 becomes "--cuda-gpu-arch=sm_86".
    clang_21_set_cuda_specific_compute_cap(options, capability);
    add_to_both(options, first, second);
}

}  // namespace vexo::util
