// What a data-offloading node does to one buffer: the direction of its host/device copy and what
// happens to the device buffer. Both values are stored in IR files and bound in Python with exactly
// these numbers, so D2H and FREE stay true negatives.
#pragma once

#include <cstdint>

namespace krel::offloading {

enum class DataTransferDirection : std::int8_t {
    D2H = -1,  // device to host
    NONE = 0,
    H2D = 1,  // host to device
};

enum class BufferLifecycle : std::int8_t {
    FREE = -1,  // free the device buffer
    NO_CHANGE = 0,
    ALLOC = 1,  // allocate the device buffer
};

}  // namespace krel::offloading
