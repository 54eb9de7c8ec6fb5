/*
 * Describes what an operation may do through one pointer and answers queries about it. The factory
 * functions return owning handles to four kinds of metadata, and a caller then asks each for its
 * read and write patterns. Two answers must be kept apart: an empty handle or a null size means
 * the access is unknown and has to be assumed possible, while the shared no-access pattern means
 * that nothing is touched. Replacing symbols rewrites the stored sizes in place, so later answers
 * can differ from earlier ones.
 */
#include "krel/ir/data_flow/pointer_access_meta.h"

#include <utility>

namespace krel::data_flow {

namespace {

// The deleter is told not to own, so dropping the handle leaves the pattern alive, and the pattern
// must outlive the handle. Handles point to non-const objects, hence the cast: a replace() through
// a borrowed handle changes the lender's pattern.
MemoryAccessPatternHandle borrowed(const MemoryAccessPattern* pattern) {
    return MemoryAccessPatternHandle(const_cast<MemoryAccessPattern*>(pattern),
                                     PtrMetaDeleter<MemoryAccessPattern>{false});
}

// A null size gives an empty handle, which stands for unknown and not for untouched. Any other
// size gives a new pattern owned by the returned handle.
MemoryAccessPatternHandle convex_or_empty(const symbolic::Expression& size, bool not_sparse) {
    if (size.is_null())
        return MemoryAccessPatternHandle();
    return ConvexAccessPattern::create(size, not_sparse);
}

// A size that is not known stays unknown.
symbolic::Expression substituted(const symbolic::Expression& size, const symbolic::Expression& old_expression,
                                 const symbolic::Expression& new_expression) {
    return size.is_null() ? size : symbolic::subs(size, old_expression, new_expression);
}

symbolic::Expression substituted(const symbolic::Expression& size,
                                 const symbolic::ExpressionMap& replacements) {
    // The size goes in as a list of one expression, so the front of the result is its replacement.
    return size.is_null() ? size : symbolic::substitute({size}, replacements).front();
}

}  // namespace

// ---- Patterns --------------------------------------------------------------------------------------------

MemoryAccessPatternHandle MemoryAccessPattern::ref() const {
    return borrowed(this);
}

ConvexAccessPattern::ConvexAccessPattern(symbolic::Expression size, bool not_sparse)
    : size_(std::move(size)), not_sparse_(not_sparse) {}

MemoryAccessPatternHandle ConvexAccessPattern::create(symbolic::Expression size, bool not_sparse) {
    return MemoryAccessPatternHandle(new ConvexAccessPattern(std::move(size), not_sparse));
}

// A symbolic size such as n does not count as empty even if it may be zero at run time. Once
// replace() has put 0 for n, the same pattern reports empty.
bool ConvexAccessPattern::empty() const {
    return symbolic::null_safe_eq(size_, symbolic::zero());
}

void ConvexAccessPattern::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    size_ = substituted(size_, old_expression, new_expression);
}

void ConvexAccessPattern::replace(const symbolic::ExpressionMap& replacements) {
    size_ = substituted(size_, replacements);
}

MemoryAccessPatternHandle ConvexAccessPattern::clone() const {
    return create(size_, false);
}

MemoryAccessPatternHandle NoAccessPattern::instance() {
    // The static handle is the sole owner and is initialised once, even with concurrent first
    // calls. Callers get borrowing handles, so none of them can delete the shared object.
    static const MemoryAccessPatternHandle the_pattern(new NoAccessPattern());
    return borrowed(the_pattern.get());
}

MemoryAccessPatternHandle NoAccessPattern::clone() const {
    return ref();
}

// ---- Metadata ------------------------------------------------------------------------------------------

PointerAccessMetaHandle PointerAccessMeta::ref() const {
    // Valid only while this object lives; a replace() through the handle alters this object.
    return PointerAccessMetaHandle(const_cast<PointerAccessMeta*>(this),
                                   PtrMetaDeleter<PointerAccessMeta>{false});
}

PointerAccessMetaHandle PointerAccessMeta::create_read_only(const symbolic::Expression& size,
                                                            bool no_capture) {
    return PointerAccessMetaHandle(new PointerReadOnly(size, no_capture));
}

PointerAccessMetaHandle PointerAccessMeta::create_full_write_only(const symbolic::Expression& size,
                                                                  bool no_capture) {
    return PointerAccessMetaHandle(new PointerFullWriteOnly(size, no_capture));
}

// Pass an empty handle for a side that is unknown and NoAccessPattern::instance() for a side that
// is known to do nothing; the two lead to opposite answers from may_contain_reads() and
// may_contain_writes().
PointerAccessMetaHandle PointerAccessMeta::create_generic(MemoryAccessPatternHandle read,
                                                          MemoryAccessPatternHandle write, bool no_capture) {
    return PointerAccessMetaHandle(new PointerGenericAccess(std::move(read), std::move(write), no_capture));
}

PointerAccessMetaHandle PointerAccessMeta::create_invalidate() {
    return PointerAccessMetaHandle(new PointerInvalidate());
}

SizedPointerAccess::SizedPointerAccess(symbolic::Expression size, bool no_capture)
    : size_(std::move(size)), no_capture_(no_capture) {}

void SizedPointerAccess::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    size_ = substituted(size_, old_expression, new_expression);
}

void SizedPointerAccess::replace(const symbolic::ExpressionMap& replacements) {
    size_ = substituted(size_, replacements);
}

PointerReadOnly::PointerReadOnly(symbolic::Expression size, bool no_capture)
    : SizedPointerAccess(std::move(size), no_capture) {}

// Builds a new pattern from the current size on each call, so one obtained before a replace()
// keeps the old size. The false flag leaves room for elements within the range that are not read.
MemoryAccessPatternHandle PointerReadOnly::access_read_pattern() const {
    return convex_or_empty(size(), false);
}

MemoryAccessPatternHandle PointerReadOnly::access_write_pattern() const {
    return NoAccessPattern::instance();
}

PointerAccessMetaHandle PointerReadOnly::clone() const {
    return create_read_only(size(), no_capture());
}

PointerFullWriteOnly::PointerFullWriteOnly(symbolic::Expression size, bool no_capture)
    : SizedPointerAccess(std::move(size), no_capture) {}

MemoryAccessPatternHandle PointerFullWriteOnly::access_read_pattern() const {
    return NoAccessPattern::instance();
}

MemoryAccessPatternHandle PointerFullWriteOnly::access_write_pattern() const {
    // The true flag claims that the whole range is written: with size n, all n elements are
    // overwritten. An unknown size still loses the pattern, and the claim with it.
    return convex_or_empty(size(), true);
}

PointerAccessMetaHandle PointerFullWriteOnly::clone() const {
    return create_full_write_only(size(), no_capture());
}

PointerGenericAccess::PointerGenericAccess(MemoryAccessPatternHandle read, MemoryAccessPatternHandle write,
                                           bool no_capture)
    : read_(std::move(read)), write_(std::move(write)), no_capture_(no_capture) {}

// One side may borrow the pattern that the other owns. A borrowing deleter does not touch its
// object, so releasing the owner first does no harm.
PointerGenericAccess::~PointerGenericAccess() {
    write_.reset();
    read_.reset();
}

// An absent pattern counts as a possible read, and so does a range of size n; only a present
// pattern that is empty, such as a range of size 0, rules reads out.
bool PointerGenericAccess::may_contain_reads() const {
    return !read_ || !read_->empty();
}

bool PointerGenericAccess::may_contain_writes() const {
    return !write_ || !write_->empty();
}

MemoryAccessPatternHandle PointerGenericAccess::access_read_pattern() const {
    // The returned handle borrows even when this object owns the pattern, so it must not outlive
    // this object.
    return read_ ? read_->ref() : MemoryAccessPatternHandle();
}

MemoryAccessPatternHandle PointerGenericAccess::access_write_pattern() const {
    return write_ ? write_->ref() : MemoryAccessPatternHandle();
}

void PointerGenericAccess::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (read_)
        read_->replace(old_expression, new_expression);
    if (write_)
        write_->replace(old_expression, new_expression);
}

void PointerGenericAccess::replace(const symbolic::ExpressionMap& replacements) {
    if (read_)
        read_->replace(replacements);
    if (write_)
        write_->replace(replacements);
}

// Clones the patterns instead of borrowing them, so the copy does not depend on this object's
// lifetime and later replacements in one leave the other alone. Unknown sides stay unknown.
PointerAccessMetaHandle PointerGenericAccess::clone() const {
    return create_generic(read_ ? read_->clone() : MemoryAccessPatternHandle(),
                          write_ ? write_->clone() : MemoryAccessPatternHandle(), no_capture_);
}

// Freeing is reported through invalidated_after() alone. A caller that looks only at the patterns
// or the may_contain queries would take the operation for one without effect.
MemoryAccessPatternHandle PointerInvalidate::access_read_pattern() const {
    return NoAccessPattern::instance();
}

MemoryAccessPatternHandle PointerInvalidate::access_write_pattern() const {
    return NoAccessPattern::instance();
}

PointerAccessMetaHandle PointerInvalidate::clone() const {
    return create_invalidate();
}

}  // namespace krel::data_flow
