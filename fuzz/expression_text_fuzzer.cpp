// libFuzzer entry point: see expression_text_round_trip in harnesses.h. A Finding escapes, and libFuzzer
// reports it as a crash with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/harnesses.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::expression_text_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
