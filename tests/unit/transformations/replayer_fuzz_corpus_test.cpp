// The replayer harness's checked-in corpus (fuzz/corpus/replayer/: the bench recipes' recorded
// histories as seeds, the reproducers of past findings) replayed through the property the harness checks,
// on its fixed programs (fuzz/programs/), so that every build keeps the findings fixed without fuzzing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/corpus_files.h"
#include "fuzz/replayer_harness.h"

namespace krel::transformations::testing::replayer_corpus {
namespace {

namespace fs = std::filesystem;

using fuzz::file_bytes;
using fuzz::fuzz_source;

TEST(ReplayerFuzzCorpus, EveryInputKeepsTheReplayersPromises) {
    const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(fuzz_source("programs"));
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(fuzz_source("corpus") / "replayer")) {
        inputs.push_back(entry.path());
    }
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        try {
            fuzz::replayer_round_trip(file_bytes(input), programs);
        } catch (const std::exception& error) {
            ADD_FAILURE() << input.filename() << ": " << error.what();
        }
    }
}

TEST(ReplayerFuzzCorpus, EverySeedAppliesToTheProgramItWasRecordedOn) {
    // Otherwise the seeds could all have become refusals (ids that no longer match, a renamed member)
    // and the fuzzer would start from nothing but error paths.
    const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(fuzz_source("programs"));
    const std::vector<fuzz::Seed> seeds = fuzz::corpus_seeds("replayer");
    for (const fuzz::Seed& seed : seeds) {
        EXPECT_NE(fuzz::replay_detail::replayed(seed.program, nlohmann::json::parse(file_bytes(seed.path))),
                  nullptr)
            << seed.name;
    }
    EXPECT_FALSE(seeds.empty());
    EXPECT_FALSE(programs.empty());
}

}  // namespace
}  // namespace krel::transformations::testing::replayer_corpus
