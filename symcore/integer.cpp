/*
 * Creates and compares integers that live either inline in small_ or, when they do not fit a long,
 * in a heap-allocated GMP value. A null big_ marks the inline form, and each operation branches on
 * it. The integer() factories hand out shared nodes for a preallocated range and allocate a new
 * node outside it.
 */
#include "symcore/integer.h"

#include <array>
#include <climits>

#include "symcore/errors.h"
#include "symcore/visitor.h"

namespace symcore {

namespace {
constexpr long kCacheMin = -256;
constexpr long kCacheMax = 1024;

// The preallocated small integers; built once, read-only afterwards.
const std::array<RCP<const Integer>, kCacheMax - kCacheMin + 1>& integer_cache() {
    // Built on first call, so constants such as zero and one can be taken from it during static
    // initialisation. Index v + 256: -256 is at 0, 0 at 256 and 1024 at 1280.
    static const auto cache = [] {
        std::array<RCP<const Integer>, kCacheMax - kCacheMin + 1> c;
        for (long v = kCacheMin; v <= kCacheMax; ++v)
            c[v - kCacheMin] = make_rcp<const Integer>(v);
        return c;
    }();
    return cache;
}
}  // namespace

hash_t detail::hash_integer_class(const integer_class& v) {
    if (v.fits_slong_p())
        return hash_word(static_cast<uint64_t>(v.get_si()));
    // Platform-independent: the magnitude as 64-bit words, least significant first, then the sign.
    hash_t h = hash_seed(SYMCORE_INTEGER);
    size_t count = 0;
    // Bits rounded up to whole words, plus a spare: 2^64 has 65 bits, giving 2 words and 1 spare.
    std::vector<uint64_t> words((mpz_sizeinbase(v.get_mpz_t(), 2) + 63) / 64 + 1);
    mpz_export(words.data(), &count, -1, sizeof(uint64_t), 0, 0, v.get_mpz_t());
    for (size_t i = 0; i < count; ++i)
        hash_combine(h, hash_word(words[i]));
    // mpz_export writes the magnitude alone, so without this step 2^64 and -2^64 would hash alike.
    hash_combine(h, static_cast<hash_t>(sgn(v) + 1));
    return h;
}

Integer::Integer(long v) : small_(v) {
    hash_ = Integer::__hash__();
}

// Choosing the inline form whenever the value fits is what lets __eq__ call mixed forms unequal
// without comparing them.
Integer::Integer(const integer_class& v) {
    if (v.fits_slong_p())
        small_ = v.get_si();
    else
        big_ = std::make_unique<const integer_class>(v);
    hash_ = Integer::__hash__();
}

hash_t Integer::__hash__() const {
    hash_t h = hash_seed(SYMCORE_INTEGER);
    hash_combine(h, big_ ? detail::hash_integer_class(*big_) : hash_word(static_cast<uint64_t>(small_)));
    return h;
}

bool Integer::__eq__(const Basic& o) const {
    if (!is_a<Integer>(o))
        return false;
    const auto& b = static_cast<const Integer&>(o);
    if (!big_ && !b.big_)
        return small_ == b.small_;
    if (big_ && b.big_)
        return *big_ == *b.big_;
    return false;
}

int Integer::compare(const Basic& o) const {
    const auto& b = down_cast<const Integer&>(o);
    if (!big_ && !b.big_)
        return small_ < b.small_ ? -1 : (small_ > b.small_ ? 1 : 0);
    // At least one side is big here, so both are widened to GMP; cmp promises only a sign, hence
    // the reduction to -1, 0 or 1.
    int c = cmp(as_integer_class(), b.as_integer_class());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void Integer::accept(Visitor& v) const {
    v.visit(*this);
}

int Integer::sign() const {
    if (!big_)
        return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
    return sgn(*big_);
}

bool Integer::is_positive() const {
    return sign() > 0;
}
bool Integer::is_negative() const {
    return sign() < 0;
}

long Integer::as_int() const {
    if (big_)
        throw SymEngineException("as_int: Integer larger than int");
    return small_;
}

unsigned long Integer::as_uint() const {
    // Must precede the cast below, which would wrap -1 to the largest unsigned value.
    if (sign() < 0)
        throw SymEngineException("as_uint: negative Integer");
    if (!big_)
        return static_cast<unsigned long>(small_);
    // A big value can still fit: 2^63 is too large for a signed 64-bit long but not for an
    // unsigned one.
    if (!big_->fits_ulong_p())
        throw SymEngineException("as_uint: Integer larger than uint");
    return big_->get_ui();
}

integer_class Integer::as_integer_class() const {
    return big_ ? *big_ : integer_class(small_);
}

RCP<const Integer> integer(long v) {
    if (v >= kCacheMin && v <= kCacheMax)
        return integer_cache()[v - kCacheMin];
    return make_rcp<const Integer>(v);
}

// Passing fitting values to the long overload makes a GMP 5 yield the same cached node as
// integer(5L).
RCP<const Integer> integer(const integer_class& v) {
    if (v.fits_slong_p())
        return integer(v.get_si());
    return make_rcp<const Integer>(v);
}

const RCP<const Integer>& detail::cached_integer(long v) {
    assert(v >= kCacheMin && v <= kCacheMax);
    return integer_cache()[v - kCacheMin];
}

// The sign is kept but not counted: a minus and 50 digits become the minus, 12 digits, "...", 12
// digits and " (50 digits)". The limit of 40 exceeds the 24 kept, so the two ends never overlap.
std::string shortened_number(const std::string& text) {
    constexpr std::size_t kept = 12;
    const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    const std::size_t digits = text.size() - sign;
    if (digits <= 40) {
        return text;
    }
    return text.substr(0, sign + kept) + "..." + text.substr(text.size() - kept) + " (" +
           std::to_string(digits) + " digits)";
}

}  // namespace symcore
