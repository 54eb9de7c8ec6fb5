// How a library node uses one pointer input: whether it reads or writes through it, which elements it
// touches, whether it keeps a copy of the pointer and whether the pointer is dead afterwards. Analyses
// read it to decide whether a call may hide effects its memlets do not show. Objects travel in handles
// that either own them or borrow them, so one pattern may serve several answers. Their JSON writers
// (serialize_to_json) are defined with the file format, in
// krel/serializer/pointer_access_meta_serializer.cpp.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "krel/symbolic/symbolic.h"

namespace krel::data_flow {

// Destroys the object only when the handle owns it; a default-constructed deleter owns.
template <class T> struct PtrMetaDeleter {
    bool owns = true;
    void operator()(T* object) const {
        if (owns && object)
            delete object;
    }
};

class MemoryAccessPattern;
class PointerAccessMeta;
using MemoryAccessPatternHandle = std::unique_ptr<MemoryAccessPattern, PtrMetaDeleter<MemoryAccessPattern>>;
using PointerAccessMetaHandle = std::unique_ptr<PointerAccessMeta, PtrMetaDeleter<PointerAccessMeta>>;

// Which elements behind a pointer an operation touches.
class MemoryAccessPattern {
public:
    virtual ~MemoryAccessPattern() = default;
    virtual bool empty() const = 0;
    virtual bool every_element_accessed() const = 0;
    virtual void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) = 0;
    virtual void replace(const symbolic::ExpressionMap& replacements) = 0;
    virtual MemoryAccessPatternHandle clone() const = 0;
    virtual void serialize_to_json(nlohmann::json& j) const = 0;

    // A borrowing handle to this object.
    MemoryAccessPatternHandle ref() const;
};

// One contiguous range of `size` elements starting at the pointer.
class ConvexAccessPattern : public MemoryAccessPattern {
public:
    ConvexAccessPattern(symbolic::Expression size, bool not_sparse);
    static MemoryAccessPatternHandle create(symbolic::Expression size, bool not_sparse);

    // The size is the integer 0.
    bool empty() const override;
    bool every_element_accessed() const override { return not_sparse_; }
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    // The copy does not claim that every element is accessed.
    MemoryAccessPatternHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;

    const symbolic::Expression& size() const { return size_; }

private:
    symbolic::Expression size_;
    bool not_sparse_;
};

// Nothing is touched; one shared object for the whole process.
class NoAccessPattern : public MemoryAccessPattern {
public:
    // A borrowing handle to the one object, created on first use.
    static MemoryAccessPatternHandle instance();

    bool empty() const override { return true; }
    bool every_element_accessed() const override { return true; }
    void replace(symbolic::Expression, symbolic::Expression) override {}
    void replace(const symbolic::ExpressionMap&) override {}
    // Borrows the same object.
    MemoryAccessPatternHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;
};

class PointerAccessMeta {
public:
    virtual ~PointerAccessMeta() = default;
    // The operation keeps no copy of the pointer after it returns.
    virtual bool no_capture() const = 0;
    virtual bool may_contain_reads() const = 0;
    virtual bool may_contain_writes() const = 0;
    // The pointer is no longer valid after the operation (a free).
    virtual bool invalidated_after() const = 0;
    // Empty handles where the pattern is unknown.
    virtual MemoryAccessPatternHandle access_read_pattern() const = 0;
    virtual MemoryAccessPatternHandle access_write_pattern() const = 0;
    virtual void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) = 0;
    virtual void replace(const symbolic::ExpressionMap& replacements) = 0;
    virtual PointerAccessMetaHandle clone() const = 0;
    virtual void serialize_to_json(nlohmann::json& j) const = 0;

    PointerAccessMetaHandle ref() const;

    static PointerAccessMetaHandle create_read_only(const symbolic::Expression& size, bool no_capture);
    static PointerAccessMetaHandle create_full_write_only(const symbolic::Expression& size, bool no_capture);
    // Both handles are taken over as they are, owning or borrowing.
    static PointerAccessMetaHandle create_generic(MemoryAccessPatternHandle read,
                                                  MemoryAccessPatternHandle write, bool no_capture);
    static PointerAccessMetaHandle create_invalidate();
};

// The shared part of the two kinds that describe one range of `size` elements.
class SizedPointerAccess : public PointerAccessMeta {
public:
    bool no_capture() const override { return no_capture_; }
    bool invalidated_after() const override { return false; }
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;

    // Null when not known.
    const symbolic::Expression& size() const { return size_; }

protected:
    SizedPointerAccess(symbolic::Expression size, bool no_capture);
    // {"type", "size", "no_capture"}.
    void write_json(nlohmann::json& j, const char* type) const;

private:
    symbolic::Expression size_;
    bool no_capture_;
};

// Reads up to `size` elements; not every one of them need be read.
class PointerReadOnly : public SizedPointerAccess {
public:
    PointerReadOnly(symbolic::Expression size, bool no_capture);

    bool may_contain_reads() const override { return true; }
    bool may_contain_writes() const override { return false; }
    MemoryAccessPatternHandle access_read_pattern() const override;
    MemoryAccessPatternHandle access_write_pattern() const override;
    PointerAccessMetaHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;
};

// Writes every one of `size` elements and reads none.
class PointerFullWriteOnly : public SizedPointerAccess {
public:
    PointerFullWriteOnly(symbolic::Expression size, bool no_capture);

    bool may_contain_reads() const override { return false; }
    bool may_contain_writes() const override { return true; }
    MemoryAccessPatternHandle access_read_pattern() const override;
    MemoryAccessPatternHandle access_write_pattern() const override;
    PointerAccessMetaHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;
};

// Separate read and write patterns; an absent one means the accesses on that side are unknown.
class PointerGenericAccess : public PointerAccessMeta {
public:
    PointerGenericAccess(MemoryAccessPatternHandle read, MemoryAccessPatternHandle write, bool no_capture);
    ~PointerGenericAccess() override;

    bool no_capture() const override { return no_capture_; }
    bool may_contain_reads() const override;
    bool may_contain_writes() const override;
    bool invalidated_after() const override { return false; }
    // Borrowing handles to the held patterns.
    MemoryAccessPatternHandle access_read_pattern() const override;
    MemoryAccessPatternHandle access_write_pattern() const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    PointerAccessMetaHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;

private:
    MemoryAccessPatternHandle read_;
    MemoryAccessPatternHandle write_;
    bool no_capture_;
};

// The pointer is freed.
class PointerInvalidate : public PointerAccessMeta {
public:
    bool no_capture() const override { return true; }
    bool may_contain_reads() const override { return false; }
    bool may_contain_writes() const override { return false; }
    bool invalidated_after() const override { return true; }
    MemoryAccessPatternHandle access_read_pattern() const override;
    MemoryAccessPatternHandle access_write_pattern() const override;
    void replace(symbolic::Expression, symbolic::Expression) override {}
    void replace(const symbolic::ExpressionMap&) override {}
    PointerAccessMetaHandle clone() const override;
    void serialize_to_json(nlohmann::json& j) const override;
};

}  // namespace krel::data_flow
