// The order shared by the statistics tables that add up runs and milliseconds per name: the longest total
// first, then the most runs, then the name in byte order, so that equal rows always print alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krel::passes {

struct TimedRow {
    std::string name;
    std::uint64_t runs = 0;
    std::uint64_t ms = 0;
};

void sort_by_time(std::vector<TimedRow>& rows);

}  // namespace krel::passes
