/*
 * Sorts rows by one tuple comparison, whose swapped operands make time and runs descend while
 * names ascend.
 */
#include "krel/statistics/timed_rows.h"

#include <algorithm>
#include <tuple>

namespace krel::passes {

void sort_by_time(std::vector<TimedRow>& rows) {
    std::sort(rows.begin(), rows.end(), [](const TimedRow& a, const TimedRow& b) {
        return std::tie(b.ms, b.runs, a.name) < std::tie(a.ms, a.runs, b.name);
    });
}

}  // namespace krel::passes
