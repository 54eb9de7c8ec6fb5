// The reply harness's checked-in corpus (fuzz/corpus/reply/: good answers for the fixed programs as seeds,
// answers that apply nothing, the reproducers of past findings) read and applied through the property the
// harness checks, on the replayer harness's fixed programs (fuzz/programs/), so that every build keeps
// the findings fixed without fuzzing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/corpus_files.h"
#include "fuzz/reply_harness.h"

namespace krel::passes::rpc::testing::reply_corpus {
namespace {

namespace fs = std::filesystem;

using fuzz::file_bytes;
using fuzz::fuzz_source;

std::vector<fs::path> inputs() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(fuzz_source("corpus") / "reply")) {
        paths.push_back(entry.path());
    }
    return paths;
}

TEST(ReplyFuzzCorpus, EveryInputKeepsTheClientsPromises) {
    const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(fuzz_source("programs"));
    const std::vector<fs::path> paths = inputs();
    ASSERT_FALSE(paths.empty());
    for (const fs::path& input : paths) {
        ::testing::internal::CaptureStderr();
        try {
            fuzz::reply_round_trip(file_bytes(input), programs);
        } catch (const std::exception& error) {
            ADD_FAILURE() << input.filename() << ": " << error.what();
        }
        ::testing::internal::GetCapturedStderr();
    }
}

TEST(ReplyFuzzCorpus, EverySeedIsAppliedToTheProgramItWasMadeFor) {
    // Otherwise the seeds could all have become refusals (a program the splice no longer takes, a history
    // that no longer replays) and the fuzzer would start from nothing but error paths.
    fuzz::read_replay_programs(fuzz_source("programs"));
    const std::vector<fuzz::Seed> seeds = fuzz::corpus_seeds("reply");
    for (const fuzz::Seed& seed : seeds) {
        ::testing::internal::CaptureStderr();
        const bool applied = fuzz::reply_detail::answered(seed.program, file_bytes(seed.path));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << seed.name;
        EXPECT_TRUE(applied) << seed.name;
    }
    EXPECT_FALSE(seeds.empty());
}

}  // namespace
}  // namespace krel::passes::rpc::testing::reply_corpus
