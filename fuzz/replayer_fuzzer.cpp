// libFuzzer entry point: see replayer_round_trip in replayer_harness.h. The fixed programs are read once
// from fuzz/programs/ of the source tree; a Finding escapes, and libFuzzer reports it as a crash with the
// input that caused it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/replayer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<nlohmann::json> programs = fuzz::read_replay_programs(KREL_FUZZ_PROGRAMS);
    fuzz::replayer_round_trip(std::string_view(reinterpret_cast<const char*>(data), size), programs);
    return 0;
}
