/*
 * Builds source locations and merges two into one span. A location made from a filename counts as
 * present, and merge ignores one that is not.
 */
#include "krel/ir/debug_info.h"

#include <utility>

namespace krel {

DebugInfo::DebugInfo(std::string filename, std::uint64_t start_line, std::uint64_t start_column,
                     std::uint64_t end_line, std::uint64_t end_column)
    : DebugInfo(std::move(filename), std::string(), start_line, start_column, end_line, end_column) {}

DebugInfo::DebugInfo(std::string filename, std::string function, std::uint64_t start_line,
                     std::uint64_t start_column, std::uint64_t end_line, std::uint64_t end_column)
    : filename_(std::move(filename)), function_(std::move(function)), start_line_(start_line),
      start_column_(start_column), end_line_(end_line), end_column_(end_column), has_(true) {}

DebugInfo DebugInfo::merge(const DebugInfo& first, const DebugInfo& second) {
    if (!first.has_) {
        return second;
    }
    if (!second.has_) {
        return first;
    }
    if (first.filename_ != second.filename_) {
        return first;
    }
    // An empty function name matches any other, and the merged location takes the name that is
    // known.
    if (first.function_ != second.function_ && !first.function_.empty() && !second.function_.empty()) {
        return first;
    }

    // Lines decide alone; on a tie the second location's pair wins, columns included.
    const DebugInfo& start = first.start_line_ < second.start_line_ ? first : second;
    const DebugInfo& end = first.end_line_ > second.end_line_ ? first : second;
    return DebugInfo(first.filename_, first.function_.empty() ? second.function_ : first.function_,
                     start.start_line_, start.start_column_, end.end_line_, end.end_column_);
}

}  // namespace krel
