// Cores of the stand-in device: a core is named by its column x and row y on the compute grid; a range is
// the rectangle between two corners (both included), walked row by row; a set is a list of ranges that do
// not overlap. Generated host code iterates sets range by range and core by core, so the iterators hand out
// references to the core they stand on.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace tt::tt_metal {

struct CoreCoord {
    std::size_t x = 0;
    std::size_t y = 0;

    constexpr CoreCoord() = default;
    constexpr CoreCoord(std::size_t x_, std::size_t y_) : x(x_), y(y_) {}

    friend constexpr bool operator==(const CoreCoord& a, const CoreCoord& b) {
        return a.x == b.x && a.y == b.y;
    }
    // Row by row, as ranges are walked.
    friend constexpr bool operator<(const CoreCoord& a, const CoreCoord& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    }
    // "(x, y)".
    std::string str() const;
};

class CoreRange {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CoreCoord;
        using difference_type = std::ptrdiff_t;
        using pointer = const CoreCoord*;
        using reference = const CoreCoord&;

        iterator() = default;
        iterator(const CoreRange* range, CoreCoord at) : range_(range), at_(at) {}
        const CoreCoord& operator*() const { return at_; }
        const CoreCoord* operator->() const { return &at_; }
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
        friend bool operator!=(const iterator& a, const iterator& b) { return !(a == b); }

    private:
        const CoreRange* range_ = nullptr;
        CoreCoord at_;
    };

    // One core.
    explicit CoreRange(CoreCoord core);
    // std::invalid_argument when `end` lies before `start` in either direction.
    CoreRange(CoreCoord start, CoreCoord end);

    CoreCoord start_coord;
    CoreCoord end_coord;

    bool contains(const CoreCoord& core) const;
    bool intersects(const CoreRange& other) const;
    std::size_t size() const;
    iterator begin() const;
    iterator end() const;
    // "(x0, y0) - (x1, y1)".
    std::string str() const;
};

class CoreRangeSet {
public:
    CoreRangeSet() = default;
    explicit CoreRangeSet(const CoreRange& range);
    // std::invalid_argument when two ranges share a core.
    explicit CoreRangeSet(std::vector<CoreRange> ranges);

    const std::vector<CoreRange>& ranges() const { return ranges_; }
    bool contains(const CoreCoord& core) const;
    std::size_t num_cores() const;
    bool empty() const { return ranges_.empty(); }
    // Every core, range by range.
    std::vector<CoreCoord> cores() const;

private:
    std::vector<CoreRange> ranges_;
};

}  // namespace tt::tt_metal
