// The replayer harness's checked-in corpus (fuzz/corpus/replayer/: the bench recipes' recorded
// histories as seeds, the reproducers of past findings) replayed through the property the harness checks,
// on its fixed programs (fuzz/programs/), so that every build keeps the findings fixed without fuzzing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/replayer_harness.h"

namespace krel::transformations::testing::replayer_corpus {
namespace {

namespace fs = std::filesystem;

fs::path source(const char* folder) {
    const char* root = std::getenv("KREL_SOURCE_DIR");
    return fs::path(root != nullptr ? root : ".") / "fuzz" / folder;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(ReplayerFuzzCorpus, EveryInputKeepsTheReplayersPromises) {
    const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(source("programs"));
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(source("corpus") / "replayer")) {
        inputs.push_back(entry.path());
    }
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        try {
            fuzz::replayer_round_trip(bytes_of(input), programs);
        } catch (const std::exception& error) {
            ADD_FAILURE() << input.filename() << ": " << error.what();
        }
    }
}

TEST(ReplayerFuzzCorpus, EverySeedAppliesToTheProgramItWasRecordedOn) {
    // Otherwise the seeds could all have become refusals (ids that no longer match, a renamed member)
    // and the fuzzer would start from nothing but error paths.
    const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(source("programs"));
    int seeds = 0;
    for (const auto& entry : fs::directory_iterator(source("corpus") / "replayer")) {
        const std::string name = entry.path().stem().string();
        if (name.rfind("seed-", 0) != 0) {
            continue;
        }
        ++seeds;
        const std::string kernel = name.substr(5, name.find('-', 5) - 5);
        const nlohmann::json document =
            nlohmann::json::parse(bytes_of(source("programs") / (kernel + ".json")));
        EXPECT_NE(fuzz::replay_detail::replayed(document, nlohmann::json::parse(bytes_of(entry.path()))),
                  nullptr)
            << name;
    }
    EXPECT_GT(seeds, 0);
    EXPECT_FALSE(programs.empty());
}

}  // namespace
}  // namespace krel::transformations::testing::replayer_corpus
