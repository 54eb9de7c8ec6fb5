// Work units spread over the cores of a grid, as generated host code asks for them: the cores are taken
// row by row, each used core gets at least one unit, and the first group of cores gets one unit more than
// the second when the units do not divide evenly.
#pragma once

#include <cstdint>
#include <tuple>

#include "tt-metalium/core_coord.hpp"

namespace tt::tt_metal {

// (cores used, all used cores, first group, second group, units per core of the first group, of the
// second). No units use no core. std::invalid_argument for more units than 32 bits count or an empty
// grid.
std::tuple<std::uint32_t, CoreRangeSet, CoreRangeSet, CoreRangeSet, std::uint32_t, std::uint32_t>
split_work_to_cores(const CoreCoord& grid_size, std::uint64_t units);

}  // namespace tt::tt_metal
