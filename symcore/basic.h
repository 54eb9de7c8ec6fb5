// The root of every expression node: type codes, content hashes, structural equality and the
// deterministic total order that sets, maps and printed texts follow, plus the functors and container
// aliases built on them.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <gmpxx.h>

#include "symcore/rcp.h"

namespace symcore {

// The order of the codes is the first key of the total order (and so of the printed order of terms).
enum TypeID {
    SYMCORE_INTEGER = 0,
    SYMCORE_RATIONAL = 1,
    SYMCORE_REAL_DOUBLE = 6,
    SYMCORE_INFTY,
    SYMCORE_NOT_A_NUMBER,
    SYMCORE_SYMBOL,
    SYMCORE_MUL,
    SYMCORE_ADD,
    SYMCORE_POW,
    SYMCORE_FUNCTIONSYMBOL,
    SYMCORE_MAX,
    SYMCORE_MIN,
    SYMCORE_CEILING,
    SYMCORE_BOOLEAN_ATOM,
    SYMCORE_EQUALITY,
    SYMCORE_UNEQUALITY,
    SYMCORE_LESSTHAN,
    SYMCORE_STRICTLESSTHAN,
    SYMCORE_AND,
    SYMCORE_OR,
    SYMCORE_NOT,
    SYMCORE_XOR,
    SYMCORE_TypeID_Count
};

using hash_t = uint64_t;
using integer_class = mpz_class;
using rational_class = mpq_class;

class Basic;
class Boolean;
class Symbol;
class Visitor;

struct RCPBasicKeyLess;

using vec_basic = std::vector<RCP<const Basic>>;
using vec_boolean = std::vector<RCP<const Boolean>>;
using vec_sym = std::vector<RCP<const Symbol>>;
using vec_int = std::vector<int>;

// Content hashing, identical on every platform: FNV-1a 64 over bytes, splitmix64 over machine words.
inline hash_t hash_string(std::string_view s) noexcept {
    hash_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

inline hash_t hash_word(uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline void hash_combine(hash_t& seed, hash_t v) noexcept {
    seed ^= v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// The seed of a node's hash: its type code, mixed.
inline hash_t hash_seed(TypeID code) noexcept {
    return hash_word(static_cast<uint64_t>(code) + 1);
}

class Basic : public RCPCounted {
public:
    Basic() = default;
    Basic(const Basic&) = delete;
    Basic& operator=(const Basic&) = delete;
    virtual ~Basic() = default;

    virtual TypeID get_type_code() const = 0;

    // The content hash, computed when the node was built.
    hash_t hash() const noexcept { return hash_; }
    // Computes the content hash from scratch.
    virtual hash_t __hash__() const = 0;
    // Structural equality (callers normally use `eq`, which rejects on the hash first).
    virtual bool __eq__(const Basic& o) const = 0;
    // Order among nodes of the same type code: -1, 0 or 1.
    virtual int compare(const Basic& o) const = 0;
    // The total order over all nodes: -1, 0 or 1.
    int __cmp__(const Basic& o) const;

    std::string __str__() const;
    virtual vec_basic get_args() const = 0;
    virtual void accept(Visitor& v) const = 0;
    RCP<const Basic> subs(const std::map<RCP<const Basic>, RCP<const Basic>, RCPBasicKeyLess>& d) const;

    // A new handle to this node; the node must already be owned by a handle.
    RCP<const Basic> rcp_from_this() const { return RCP<const Basic>(this); }

protected:
    // Every concrete class sets the hash at the end of its constructor; a FunctionSymbol subclass that
    // overrides __hash__ calls rehash() at the end of its own.
    void rehash() { hash_ = __hash__(); }
    hash_t hash_ = 0;
};

inline bool eq(const Basic& a, const Basic& b) {
    return &a == &b || (a.hash() == b.hash() && a.__eq__(b));
}
inline bool neq(const Basic& a, const Basic& b) {
    return !eq(a, b);
}

std::string str(const Basic& x);
std::ostream& operator<<(std::ostream& out, const Basic& x);
template <class T>
requires std::is_base_of_v<Basic, T> std::ostream& operator<<(std::ostream& out, const RCP<T>& x) {
    return x.is_null() ? (out << "null") : (out << *x);
}

// Exact class test by type code (FunctionSymbol subclasses are FunctionSymbols).
template <class T> bool is_a(const Basic& b) {
    return T::type_code_id == b.get_type_code();
}
// Class-or-subclass test.
template <class T> bool is_a_sub(const Basic& b) {
    return dynamic_cast<const T*>(&b) != nullptr;
}
inline bool is_a_Number(const Basic& b) {
    return b.get_type_code() <= SYMCORE_NOT_A_NUMBER;
}
inline bool is_a_Boolean(const Basic& b) {
    return b.get_type_code() >= SYMCORE_BOOLEAN_ATOM;
}

// Unchecked down-cast of a reference (checked in debug builds).
template <class T, class F> T down_cast(F& f) {
    assert(dynamic_cast<std::remove_reference_t<T>*>(&f) != nullptr);
    return static_cast<T>(f);
}

struct RCPBasicKeyLess {
    template <class T, class U> bool operator()(const RCP<T>& a, const RCP<U>& b) const {
        return a->__cmp__(*b) < 0;
    }
};
struct RCPBasicKeyEq {
    template <class T, class U> bool operator()(const RCP<T>& a, const RCP<U>& b) const { return eq(*a, *b); }
};
struct RCPBasicHash {
    template <class T> size_t operator()(const RCP<T>& a) const { return static_cast<size_t>(a->hash()); }
};

using set_basic = std::set<RCP<const Basic>, RCPBasicKeyLess>;
using set_boolean = std::set<RCP<const Boolean>, RCPBasicKeyLess>;
using map_basic_basic = std::map<RCP<const Basic>, RCP<const Basic>, RCPBasicKeyLess>;
using umap_basic_basic = std::unordered_map<RCP<const Basic>, RCP<const Basic>, RCPBasicHash, RCPBasicKeyEq>;

}  // namespace symcore
