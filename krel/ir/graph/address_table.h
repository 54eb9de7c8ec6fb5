// A map keyed by addresses (graph vertices, IR nodes) held in two arrays: the entries in insertion order and
// an open-addressing index into them. The analyses that map every vertex or node of a large function to
// something pay one allocation per growth instead of one hash node per key, and walk their entries in the
// order they were made, independent of where the heap put the keys.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "krel/ir/traced_exception.h"

namespace krel::graph {

template <class Key, class Value> class AddressTable {
public:
    using Entry = std::pair<Key, Value>;

    // Room for n keys without growing.
    void reserve(std::size_t n) {
        entries_.reserve(n);
        if (2 * n > slots_.size()) {
            rebuild(2 * n);
        }
    }

    // Adds key -> value unless key is present; true when it was added.
    bool emplace(Key key, Value value) {
        if (find(key) != nullptr) {
            return false;
        }
        add(key, std::move(value));
        return true;
    }

    // key -> value, replacing what key held.
    void assign(Key key, Value value) {
        if (Value* present = find(key)) {
            *present = std::move(value);
        } else {
            add(key, std::move(value));
        }
    }

    // Null when key is absent.
    Value* find(Key key) {
        const std::uint32_t slot = slots_.empty() ? 0 : slots_[probe(key)];
        return slot == 0 ? nullptr : &entries_[slot - 1].second;
    }
    const Value* find(Key key) const { return const_cast<AddressTable*>(this)->find(key); }

    // std::out_of_range when key is absent, as the standard maps do.
    const Value& at(Key key) const {
        if (const Value* value = find(key)) {
            return *value;
        }
        throw Traced<std::out_of_range>("AddressTable::at: no entry for this address");
    }

    std::size_t count(Key key) const { return find(key) == nullptr ? 0 : 1; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    void clear() {
        entries_.clear();
        slots_.assign(slots_.size(), 0);
    }

    // In insertion order.
    typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::size_t position(Key key) const {
        // Fibonacci hashing: addresses differ in their middle bits, the multiplication spreads them to the
        // top.
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                        shift_);
    }

    // The slot that holds key, or the empty slot where it would go.
    std::size_t probe(Key key) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = position(key);
        while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key) {
            i = (i + 1) & mask;
        }
        return i;
    }

    void add(Key key, Value value) {
        if (2 * (entries_.size() + 1) > slots_.size()) {
            rebuild(2 * (entries_.size() + 1));
        }
        entries_.emplace_back(key, std::move(value));
        slots_[probe(key)] = static_cast<std::uint32_t>(entries_.size());
    }

    // At least `wanted` slots, a power of two, and every entry indexed again.
    void rebuild(std::size_t wanted) {
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(wanted, 16));
        shift_ = 64 - std::countr_zero(capacity);
        slots_.assign(capacity, 0);
        for (std::size_t e = 0; e < entries_.size(); ++e) {
            slots_[probe(entries_[e].first)] = static_cast<std::uint32_t>(e + 1);
        }
    }

    std::vector<Entry> entries_;
    // 1 + the entry's position, 0 for an empty slot.
    std::vector<std::uint32_t> slots_;
    int shift_ = 64;
};

}  // namespace krel::graph
