// A stable sort for the core: libstdc++ 12's std::stable_sort calls the library's own deprecated
// get_temporary_buffer, which clang reports as a deprecation at every use in our code. Same contract as
// std::stable_sort; call it qualified (krel::stable_sort), since argument-dependent lookup also finds std's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace krel {

// Sorts [first, last) by less, keeping equivalent elements in their order: runs of a few elements by
// insertion, then merges of doubling width, back and forth between two buffers.
template <class RandomIt, class Less> void stable_sort(RandomIt first, RandomIt last, Less less) {
    using Value = typename std::iterator_traits<RandomIt>::value_type;
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n < 2) {
        return;
    }
    std::vector<Value> from(std::make_move_iterator(first), std::make_move_iterator(last));
    constexpr std::size_t run = 16;
    for (std::size_t start = 0; start < n; start += run) {
        const auto begin = from.begin() + static_cast<std::ptrdiff_t>(start);
        const auto end = from.begin() + static_cast<std::ptrdiff_t>(std::min(start + run, n));
        for (auto next = begin + 1; next < end; ++next) {
            // After every element it does not order before, so that equivalent ones keep their order.
            std::rotate(std::upper_bound(begin, next, *next, less), next, next + 1);
        }
    }
    std::vector<Value> to;
    to.reserve(n);
    for (std::size_t width = run; width < n; width *= 2) {
        to.clear();
        for (std::size_t low = 0; low < n; low += 2 * width) {
            const auto at = [&](std::size_t k) {
                return std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
            };
            // std::merge takes the first range's element of two equivalent ones first.
            std::merge(at(low), at(low + width), at(low + width), at(low + 2 * width), std::back_inserter(to),
                       less);
        }
        from.swap(to);
    }
    std::move(from.begin(), from.end(), first);
}

}  // namespace krel
