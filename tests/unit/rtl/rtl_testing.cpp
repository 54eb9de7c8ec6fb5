/*
 * Gives a test process its own temporary folder, directs the library's trace into a file there and
 * reads back what was written. A static initializer sets TAVIO_RTL_TRACE and calls scratch() for
 * the path, so the folder exists before main. trace_lines() later picks its lines out of that same
 * trace.jsonl through file_lines().
 */
#include "rtl_testing.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace rtl_testing {

namespace {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavio_rtl_test_XXXXXX").string();
        // mkdtemp replaces the X's in the buffer it is given, so the pattern is a writable string
        // and goes into path only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The library reads its trace file's name once, at the first region: set it before main.
const bool trace_named = [] {
    ::setenv("TAVIO_RTL_TRACE", (scratch() / "trace.jsonl").c_str(), 1);
    return true;
}();

}  // namespace

const std::filesystem::path& scratch() {
    // A local static is built on the first call, so the initializer above can already use the
    // folder.
    static Scratch s;
    return s.path;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<nlohmann::json> trace_lines(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    // Lines of other tests are skipped unparsed: the process's trace file holds them all.
    const std::string tag = "{\"region\":\"" + prefix;
    for (const auto& line : file_lines(scratch() / "trace.jsonl")) {
        if (line.rfind(tag, 0) != 0)
            continue;
        // With exceptions off, bad JSON comes back as a discarded value, which fails the test but
        // lets the remaining lines be read.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "trace line does not parse: " << line;
        if (j.is_discarded())
            continue;
        if (j.at("region").get<std::string>().rfind(prefix, 0) == 0)
            out.push_back(std::move(j));
    }
    return out;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rtl_testing
