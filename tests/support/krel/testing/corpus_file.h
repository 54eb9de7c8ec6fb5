// The document files that C++ tests keep for the Python tests under tests/python/corpus/: each test
// writes its documents afresh and compares them with the files, or rewrites the files when
// KREL_UPDATE_PYTHON_CORPUS is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace krel::testing {

// tests/python/corpus/ of the source tree, when the test knows where that is (KREL_SOURCE_DIR).
inline std::optional<std::filesystem::path> python_corpus_folder() {
    const char* source = std::getenv("KREL_SOURCE_DIR");
    if (source == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(source) / "tests" / "python" / "corpus";
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Expects the file to hold the text; rewrites it instead when asked to.
inline void expect_corpus_file(const std::filesystem::path& path, const std::string& text) {
    if (std::getenv("KREL_UPDATE_PYTHON_CORPUS") != nullptr) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return;
    }
    EXPECT_EQ(file_text(path), text) << path << " is out of date; rerun this test with "
                                     << "KREL_UPDATE_PYTHON_CORPUS=1 to rewrite it";
}

}  // namespace krel::testing
