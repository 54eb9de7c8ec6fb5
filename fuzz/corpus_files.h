// Where the unit tests that replay a harness's checked-in corpus find fuzz/ of the source tree (ctest sets
// KREL_SOURCE_DIR; the current folder otherwise), the bytes of one input, and the seeds that were made
// for one of the fixed programs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

inline std::filesystem::path fuzz_source(const char* folder) {
    const char* root = std::getenv("KREL_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / "fuzz" / folder;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A seed of fuzz/corpus/<harness>/ named "seed-<kernel>-...", with the document of
// fuzz/programs/<kernel>.json, the fixed program it was made for.
struct Seed {
    std::filesystem::path path;
    std::string name;
    nlohmann::json program;
};

inline std::vector<Seed> corpus_seeds(const char* harness) {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(fuzz_source("corpus") / harness)) {
        const std::string name = entry.path().stem().string();
        if (name.rfind("seed-", 0) != 0) {
            continue;
        }
        const std::string kernel = name.substr(5, name.find('-', 5) - 5);
        seeds.push_back({entry.path(), name,
                         nlohmann::json::parse(file_bytes(fuzz_source("programs") / (kernel + ".json")))});
    }
    return seeds;
}

}  // namespace fuzz
