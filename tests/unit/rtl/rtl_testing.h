// Shared pieces of the run-time library's tests: a scratch folder per test process (the trace file of
// the process lives there) and readers for what the library writes.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace rtl_testing {

// Created on first use, removed when the process ends.
const std::filesystem::path& scratch();

// The trace lines of the process whose "region" begins with prefix, parsed. A chosen line that does not
// parse fails the calling test.
std::vector<nlohmann::json> trace_lines(const std::string& prefix);

// Every line of a file, without line ends.
std::vector<std::string> file_lines(const std::filesystem::path& path);

// The lines of text that contain needle.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle);

std::string file_bytes(const std::filesystem::path& path);

}  // namespace rtl_testing
