// Profiler zones of the stand-in's kernels: DeviceZoneScopedN("name") on a line of its own opens a zone
// that lasts to the end of the enclosing block. The stand-in counts how often each zone was entered per
// kernel and core, which shows how many work units a core went through.
#pragma once

#include "tt-standin/kernel_emulation.hpp"

namespace tt::standin::kernel {

struct Zone {
    explicit Zone(const char* name) { enter_zone(name); }
};

}  // namespace tt::standin::kernel

#define TT_STANDIN_ZONE_NAME_2(line) tt_standin_zone_##line
#define TT_STANDIN_ZONE_NAME(line) TT_STANDIN_ZONE_NAME_2(line)
#define DeviceZoneScopedN(name)                                                                              \
    [[maybe_unused]] tt::standin::kernel::Zone TT_STANDIN_ZONE_NAME(__LINE__)(name);
