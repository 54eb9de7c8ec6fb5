// Step durations for the code-generation statistics: wall-clock time in whole milliseconds, truncated.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexo::compile {

using StepClock = std::chrono::system_clock;

// 0 when the clock was set back meanwhile.
inline std::uint64_t elapsed_ms(StepClock::time_point start) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(StepClock::now() - start).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

}  // namespace vexo::compile
