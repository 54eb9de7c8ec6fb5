// Two steps that turn the owning pointers of an IR table into the const references its views hand out,
// so callers walk states, transitions or nodes without seeing who owns them.
#pragma once

#include <memory>

namespace krel::helpers {

// The object an owning pointer holds.
template <class T> T& indirect(const std::unique_ptr<T>& owner) {
    return *owner;
}

template <class T> const T& add_const(T& object) {
    return object;
}

}  // namespace krel::helpers
