#include "krel/targets/rocm/rocm_wavefront.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "krel/platform/process_runner.h"

namespace krel::rocm {

namespace {

constexpr const char* kWavefrontVariable = "VEXO_ROCM_WAVEFRONT_SIZE";
constexpr int kDefaultWavefrontSize = 64;

bool is_wavefront_size(long value) {
    return value == 32 || value == 64;
}

// The number in front of `text` as base-10 strtol reads it: leading white space skipped, the text after
// the digits ignored, 0 without digits. Values beyond long saturate, and so are no wavefront size either.
long leading_number(const char* text) {
    return std::strtol(text, nullptr, 10);
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    return text;
}

// The number of a piece that reads "Wavefront Size: <n>" (blanks before, between and after optional).
std::optional<long> wavefront_line_number(std::string_view piece) {
    piece = skip_blanks(piece);
    for (const std::string_view word : {std::string_view("Wavefront"), std::string_view("Size:")}) {
        if (piece.substr(0, word.size()) != word) {
            return std::nullopt;
        }
        piece = skip_blanks(piece.substr(word.size()));
    }
    const std::string digits(piece);
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str()) {
        return std::nullopt;
    }
    return value;
}

// The first wavefront size that rocminfo names. Its output is read in pieces of at most 511 characters, a
// line at most, as a line buffer of 512 bytes reads it.
std::optional<int> wavefront_size_from_rocminfo() {
    const std::optional<std::string> output = vexo::compile::read_command_output({"rocminfo"});
    if (!output.has_value()) {
        return std::nullopt;
    }
    constexpr std::size_t kPiece = 511;
    std::string_view rest(*output);
    while (!rest.empty()) {
        const std::size_t line_end = rest.find('\n');
        const std::size_t length =
            std::min(kPiece, line_end == std::string_view::npos ? rest.size() : line_end + 1);
        const std::optional<long> number = wavefront_line_number(rest.substr(0, length));
        if (number.has_value() && is_wavefront_size(*number)) {
            return static_cast<int>(*number);
        }
        rest.remove_prefix(length);
    }
    return std::nullopt;
}

}  // namespace

int query_rocm_wavefront_size() {
    if (const char* value = std::getenv(kWavefrontVariable)) {
        const long number = leading_number(value);
        if (is_wavefront_size(number)) {
            return static_cast<int>(number);
        }
        std::cerr << "[WARNING] " << kWavefrontVariable << " reads as " << number
                  << ", which is no wavefront size (32 or 64); asking rocminfo" << std::endl;
    }
    return wavefront_size_from_rocminfo().value_or(kDefaultWavefrontSize);
}

int rocm_wavefront_size() {
    static const int size = query_rocm_wavefront_size();
    return size;
}

}  // namespace krel::rocm
