// Iterable views that present the graph's owned nodes and memlets as references, so callers walk them
// without seeing the maps and handles that hold them.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace krel::data_flow {

// Walks [first, last) of an underlying iterator and yields what `Deref` makes of each position.
template <class Iterator, class Deref> class ElementRange {
public:
    using element_reference = decltype(std::declval<const Deref&>()(*std::declval<Iterator>()));
    using element_type = std::remove_cvref_t<element_reference>;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = element_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::add_pointer_t<element_reference>;
        using reference = element_reference;

        iterator() = default;
        iterator(Iterator position, Deref deref) : position_(position), deref_(deref) {}

        reference operator*() const { return deref_(*position_); }
        pointer operator->() const { return std::addressof(**this); }
        iterator& operator++() {
            ++position_;
            return *this;
        }
        iterator operator++(int) {
            iterator previous = *this;
            ++position_;
            return previous;
        }
        bool operator==(const iterator& other) const { return position_ == other.position_; }

    private:
        Iterator position_{};
        Deref deref_{};
    };

    ElementRange(Iterator first, Iterator last, std::size_t size, Deref deref)
        : first_(first), last_(last), size_(size), deref_(deref) {}

    iterator begin() const { return iterator(first_, deref_); }
    iterator end() const { return iterator(last_, deref_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    Iterator first_;
    Iterator last_;
    std::size_t size_;
    Deref deref_;
};

// The object a map entry owns.
template <class Object> struct OwnedEntry {
    template <class Entry> Object& operator()(Entry& entry) const { return *entry.second; }
};

// The object a handle maps to in a map of owned objects.
template <class Object, class Map> struct OwnedByHandle {
    const Map* map = nullptr;

    template <class Handle> Object& operator()(const Handle& handle) const { return *map->at(handle); }
};

}  // namespace krel::data_flow
