// Arbitrary-precision integers: an inline int64 when the value fits, GMP beyond. The representation is
// canonical (a value that fits is always inline), so equality and hash never depend on it.
#pragma once

#include <memory>
#include <string>

#include "symcore/number.h"

namespace symcore {

class Integer : public Number {
public:
    static const TypeID type_code_id = SYMCORE_INTEGER;

    explicit Integer(long v);
    explicit Integer(const integer_class& v);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    bool is_zero() const override { return !big_ && small_ == 0; }
    bool is_one() const override { return !big_ && small_ == 1; }
    bool is_minus_one() const override { return !big_ && small_ == -1; }
    bool is_positive() const override;
    bool is_negative() const override;
    bool is_exact() const override { return true; }

    // The value as a signed 64-bit number; throws SymEngineException when it does not fit.
    long as_int() const;
    // The value as an unsigned 64-bit number; throws SymEngineException when negative or too large.
    unsigned long as_uint() const;
    integer_class as_integer_class() const;

    // Representation queries for fast paths: is_small() tells that small() holds the value.
    bool is_small() const noexcept { return !big_; }
    long small() const noexcept { return small_; }
    const integer_class& big() const noexcept { return *big_; }

    // -1, 0 or 1.
    int sign() const;

private:
    long small_ = 0;
    std::unique_ptr<const integer_class> big_;
};

RCP<const Integer> integer(long v);

// A number's text for a message: as it is up to 40 digits, else its first and last 12 digits around
// "..." and the count ("-888888888888...888888888888 (1158470 digits)"), so that a message stays short.
std::string shortened_number(const std::string& text);
RCP<const Integer> integer(const integer_class& v);

namespace detail {
// One of the preallocated integers (-256 to 1024).
const RCP<const Integer>& cached_integer(long v);
// The content hash of a value, whatever its size.
hash_t hash_integer_class(const integer_class& v);
}  // namespace detail

inline const RCP<const Integer> zero = detail::cached_integer(0);
inline const RCP<const Integer> one = detail::cached_integer(1);
inline const RCP<const Integer> minus_one = detail::cached_integer(-1);
inline const RCP<const Integer> two = detail::cached_integer(2);

}  // namespace symcore
