// libFuzzer entry point: see reply_round_trip in reply_harness.h. The fixed programs are read once from
// fuzz/programs/ of the source tree, and the client's lines on standard error are dropped (one per refused
// answer would bury the fuzzer's own output); a Finding escapes, and libFuzzer reports it as a crash with
// the input that caused it.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <vector>

#include "fuzz/reply_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<nlohmann::json> programs = [] {
        std::cerr.rdbuf(nullptr);
        return fuzz::read_replay_programs(KREL_FUZZ_PROGRAMS);
    }();
    fuzz::reply_round_trip(std::string_view(reinterpret_cast<const char*>(data), size), programs);
    return 0;
}
