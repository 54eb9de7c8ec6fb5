// A strided view of an n-dimensional array of scalars: an element kind plus a symbolic layout (shape,
// strides, offset, in elements). Tensor types are virtual: no container has one; they describe how a
// memlet views a pointer container. Every view operation returns a new, independent tensor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/ir/types/type.h"

namespace krel::types {

class Tensor : public IType {
public:
    using TensorLayout = math::tensor::TensorLayout;

    // Default storage ("CPU_Stack"), natural alignment, no initializer. An empty stride list means the
    // row-major strides of the shape; the offset defaults to 0.
    Tensor(const Scalar& element_type, const TensorLayout& layout);
    Tensor(const Scalar& element_type, const std::vector<symbolic::Expression>& shape);
    Tensor(const Scalar& element_type, const std::vector<symbolic::Expression>& shape,
           const std::vector<symbolic::Expression>& strides, symbolic::Expression offset);
    Tensor(StorageType storage_type, std::size_t alignment, const std::string& initializer,
           const Scalar& element_type, const TensorLayout& layout);
    Tensor(StorageType storage_type, std::size_t alignment, const std::string& initializer,
           const Scalar& element_type, const std::vector<symbolic::Expression>& shape,
           const std::vector<symbolic::Expression>& strides, symbolic::Expression offset);

    const Scalar& element_type() const { return *element_type_; }
    const TensorLayout& layout() const { return layout_; }
    const std::vector<symbolic::Expression>& shape() const { return layout_.shape(); }
    const std::vector<symbolic::Expression>& strides() const { return layout_.strides(); }
    symbolic::Expression offset() const { return layout_.offset(); }

    TypeID type_id() const override { return TypeID::Tensor; }
    bool is_pointer_like() const override { return true; }
    PrimitiveType primitive_type() const override { return element_type_->primitive_type(); }
    bool is_symbol() const override { return false; }
    // Same element kind and structurally equal layouts.
    bool operator==(const IType& other) const override;
    // Two Tensors compare as types; without this, C++20 also finds the call with the operands reversed
    // through the base and calls the pair ambiguous.
    bool operator==(const Tensor& other) const { return *this == static_cast<const IType&>(other); }
    std::unique_ptr<IType> clone() const override;
    // "Tensor(Scalar(Float), TLayout(shape=[2,3,], strides=[3,1,]))".
    std::string print() const override;
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

    // Product of the extents; 1 without axes.
    symbolic::Expression total_elements() const;
    // Bytes: total_elements() times the element size.
    symbolic::Expression total_size() const;
    bool is_scalar() const { return layout_.is_scalar(); }
    // Row-major without padding; the offset is not considered.
    bool is_contiguous() const { return layout_.has_linear_accesses_no_padding(); }
    static std::vector<symbolic::Expression>
    strides_from_shape(const std::vector<symbolic::Expression>& shape);

    // Views with the layout operation of the same name; its errors pass through and change nothing.
    std::unique_ptr<Tensor> newaxis(std::size_t axis) const;
    std::unique_ptr<Tensor> unsqueeze(std::size_t axis) const;
    std::unique_ptr<Tensor> flip(std::size_t axis) const;
    std::unique_ptr<Tensor> squeeze(std::size_t axis) const;
    std::unique_ptr<Tensor> squeeze() const;
    std::unique_ptr<Tensor> reshape(const std::vector<symbolic::Expression>& new_shape) const;

private:
    std::unique_ptr<Tensor> with_layout(const TensorLayout& layout) const;

    std::unique_ptr<Scalar> element_type_;
    TensorLayout layout_;
};

}  // namespace krel::types
