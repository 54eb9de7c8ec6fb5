// Source location of an IR element as the front end supplied it. Fusing two elements merges their
// locations, so that the survivor still points at all the code it came from when both lie in one place.
#pragma once

#include <cstdint>
#include <string>

namespace krel {

class DebugInfo {
public:
    // No location: empty strings, zero lines and columns, has() false.
    DebugInfo() = default;
    DebugInfo(std::string filename, std::uint64_t start_line, std::uint64_t start_column,
              std::uint64_t end_line, std::uint64_t end_column);
    DebugInfo(std::string filename, std::string function, std::uint64_t start_line,
              std::uint64_t start_column, std::uint64_t end_line, std::uint64_t end_column);

    bool has() const { return has_; }
    std::string filename() const { return filename_; }
    std::string function() const { return function_; }
    std::uint64_t start_line() const { return start_line_; }
    std::uint64_t start_column() const { return start_column_; }
    std::uint64_t end_line() const { return end_line_; }
    std::uint64_t end_column() const { return end_column_; }

    // One location covering both when they lie in the same file and function; otherwise the first one
    // that is present, unchanged.
    static DebugInfo merge(const DebugInfo& first, const DebugInfo& second);

private:
    std::string filename_;
    std::string function_;
    std::uint64_t start_line_ = 0;
    std::uint64_t start_column_ = 0;
    std::uint64_t end_line_ = 0;
    std::uint64_t end_column_ = 0;
    bool has_ = false;
};

}  // namespace krel
