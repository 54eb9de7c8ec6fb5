// Intrusive reference-counted handles for the immutable expression nodes of symcore.
// The count lives in the node (one allocation per node, atomic so nodes are shared across threads);
// handle equality is identity, structural equality is `eq`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace symcore {

template <class T> class RCP;

// Base of everything an RCP can own: holds the count. Copying a node never copies its count.
class RCPCounted {
public:
    uint32_t use_count() const noexcept { return refcount_.load(std::memory_order_relaxed); }

protected:
    RCPCounted() noexcept = default;
    RCPCounted(const RCPCounted&) noexcept {}
    RCPCounted& operator=(const RCPCounted&) noexcept { return *this; }
    ~RCPCounted() = default;

private:
    template <class T> friend class RCP;
    mutable std::atomic<uint32_t> refcount_{0};
};

// Owning handle; null is allowed. Copies increment relaxed, releases decrement acq_rel and the last one
// deletes the node.
template <class T> class RCP {
public:
    using element_type = T;

    constexpr RCP() noexcept : ptr_(nullptr) {}
    constexpr RCP(std::nullptr_t) noexcept : ptr_(nullptr) {}
    explicit RCP(T* p) noexcept : ptr_(p) { retain(); }
    RCP(const RCP& o) noexcept : ptr_(o.ptr_) { retain(); }
    RCP(RCP&& o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
    template <class U>
    requires std::is_convertible_v<U*, T*> RCP(const RCP<U>& o)
    noexcept : ptr_(o.get()) { retain(); }
    template <class U>
    requires std::is_convertible_v<U*, T*> RCP(RCP<U>&& o)
    noexcept : ptr_(o.release_()) {}
    ~RCP() { release(); }

    RCP& operator=(const RCP& o) noexcept {
        RCP(o).swap(*this);
        return *this;
    }
    RCP& operator=(RCP&& o) noexcept {
        RCP(std::move(o)).swap(*this);
        return *this;
    }
    template <class U>
    requires std::is_convertible_v<U*, T*> RCP& operator=(const RCP<U>& o) noexcept {
        RCP(o).swap(*this);
        return *this;
    }
    template <class U>
    requires std::is_convertible_v<U*, T*> RCP& operator=(RCP<U>&& o) noexcept {
        RCP(std::move(o)).swap(*this);
        return *this;
    }

    T* get() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    T* operator->() const noexcept { return ptr_; }
    bool is_null() const noexcept { return ptr_ == nullptr; }
    void reset() noexcept { RCP().swap(*this); }
    void swap(RCP& o) noexcept { std::swap(ptr_, o.ptr_); }

    // Hands the pointer over without touching the count (used by the converting move).
    T* release_() noexcept {
        T* p = ptr_;
        ptr_ = nullptr;
        return p;
    }

private:
    static const RCPCounted* counted(T* p) noexcept { return static_cast<const RCPCounted*>(p); }
    void retain() const noexcept {
        if (ptr_)
            counted(ptr_)->refcount_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (ptr_ && counted(ptr_)->refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete ptr_;
    }

    T* ptr_;
};

// Identity comparison, as the handles of the layer above expect.
template <class T, class U> bool operator==(const RCP<T>& a, const RCP<U>& b) noexcept {
    return a.get() == b.get();
}
template <class T> bool operator==(const RCP<T>& a, std::nullptr_t) noexcept {
    return a.is_null();
}

template <class T, class... Args> RCP<T> make_rcp(Args&&... args) {
    return RCP<T>(new std::remove_const_t<T>(std::forward<Args>(args)...));
}

template <class T, class U> RCP<T> rcp_static_cast(const RCP<U>& p) noexcept {
    return RCP<T>(static_cast<T*>(p.get()));
}

// Checked down-cast: a null handle or a node of another class throws.
template <class T, class U> RCP<T> rcp_dynamic_cast(const RCP<U>& p) {
    T* q = p.is_null() ? nullptr : dynamic_cast<T*>(p.get());
    if (q == nullptr)
        throw std::runtime_error("rcp_dynamic_cast: cannot convert.");
    return RCP<T>(q);
}

// Non-owning pointer for output arguments (`as_numer_denom(x, outArg(n), outArg(d))`).
template <class T> class Ptr {
public:
    explicit Ptr(T* p) noexcept : ptr_(p) {}
    T* get() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    T* operator->() const noexcept { return ptr_; }

private:
    T* ptr_;
};

template <class T> Ptr<T> outArg(T& x) noexcept {
    return Ptr<T>(&x);
}

}  // namespace symcore
