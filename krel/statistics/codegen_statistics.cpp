/*
 * Sums runs and milliseconds per key in two maps that add_codegen updates together, then joins
 * them by key into sorted rows for the summary.
 */
#include "krel/statistics/codegen_statistics.h"

#include "krel/statistics/timed_rows.h"

#include <sstream>
#include <vector>

namespace krel::passes {

CodegenStatistics& CodegenStatistics::instance() {
    static CodegenStatistics statistics;
    return statistics;
}

void CodegenStatistics::add_codegen(const std::string& key, std::uint64_t duration_ms) {
    // A key seen for the first time starts at zero in both maps, so steps of 5 ms and 7 ms under
    // one key give 2 runs and 12 ms.
    counts[key] += 1;
    durations_ms[key] += duration_ms;
}

std::string CodegenStatistics::summary() const {
    if (counts.empty()) {
        return "";
    }
    std::vector<TimedRow> rows;
    std::uint64_t total = 0;
    for (const auto& [key, count] : counts) {
        // A key without a duration gets no row and adds nothing to the total.
        if (auto it = durations_ms.find(key); it != durations_ms.end()) {
            rows.push_back({key, count, it->second});
            total += it->second;
        }
    }
    sort_by_time(rows);

    std::ostringstream out;
    out << "Codegen Statistics:"
        << "\n"
        << std::flush;
    out << "  Codegen: " << total << " ms"
        << "\n"
        << std::flush;
    for (const TimedRow& row : rows) {
        out << "    " << row.ms << " ms  " << row.runs << "  " << row.name << "\n" << std::flush;
    }
    return out.str();
}

}  // namespace krel::passes
