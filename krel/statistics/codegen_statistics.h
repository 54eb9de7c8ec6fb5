// A flat, process-wide record of timed code-generation and compiler steps (generating, compiling,
// linking a function) with their counts and summed milliseconds, and its text summary.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace krel::passes {

class CodegenStatistics {
public:
    static CodegenStatistics& instance();

    // Records one step; callers test `enabled` first.
    void add_codegen(const std::string& key, std::uint64_t duration_ms);

    // "Codegen Statistics:", the total, then one line per key by time, count, key; "" when nothing was
    // recorded.
    std::string summary() const;

    bool enabled = false;
    std::unordered_map<std::string, std::uint64_t> counts;
    std::unordered_map<std::string, std::uint64_t> durations_ms;
};

}  // namespace krel::passes
