#include "krel/ir/types/tensor.h"

#include <utility>

#include "krel/symbolic/size_of_type_function.h"

namespace krel::types {

Tensor::Tensor(const Scalar& element_type, const TensorLayout& layout)
    : Tensor(StorageType::CPU_Stack(), 0, "", element_type, layout) {}

Tensor::Tensor(const Scalar& element_type, const std::vector<symbolic::Expression>& shape)
    : Tensor(element_type, shape, {}, symbolic::integer(0)) {}

Tensor::Tensor(const Scalar& element_type, const std::vector<symbolic::Expression>& shape,
               const std::vector<symbolic::Expression>& strides, symbolic::Expression offset)
    : Tensor(StorageType::CPU_Stack(), 0, "", element_type, shape, strides, std::move(offset)) {}

Tensor::Tensor(StorageType storage_type, std::size_t alignment, const std::string& initializer,
               const Scalar& element_type, const TensorLayout& layout)
    : IType(std::move(storage_type), alignment, initializer),
      element_type_(std::make_unique<Scalar>(element_type)), layout_(layout) {}

Tensor::Tensor(StorageType storage_type, std::size_t alignment, const std::string& initializer,
               const Scalar& element_type, const std::vector<symbolic::Expression>& shape,
               const std::vector<symbolic::Expression>& strides, symbolic::Expression offset)
    : Tensor(std::move(storage_type), alignment, initializer, element_type,
             TensorLayout(shape, strides, std::move(offset))) {}

bool Tensor::operator==(const IType& other) const {
    const auto* tensor = dynamic_cast<const Tensor*>(&other);
    return tensor != nullptr && *element_type_ == *tensor->element_type_ && layout_ == tensor->layout_;
}

std::unique_ptr<IType> Tensor::clone() const {
    return with_layout(layout_);
}

std::string Tensor::print() const {
    return "Tensor(" + element_type_->print() + ", " + layout_.toStr() + ")";
}

void Tensor::replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    element_type_->replace_symbols(old_expression, new_expression);
    layout_.replace_symbols(old_expression, new_expression);
}

void Tensor::replace_symbols(const symbolic::ExpressionMap& replacements) {
    element_type_->replace_symbols(replacements);
    layout_.replace_symbols(replacements);
}

symbolic::Expression Tensor::total_elements() const {
    return layout_.total_elements();
}

symbolic::Expression Tensor::total_size() const {
    return symbolic::mul(total_elements(), symbolic::size_of_type(*element_type_));
}

std::vector<symbolic::Expression> Tensor::strides_from_shape(const std::vector<symbolic::Expression>& shape) {
    return TensorLayout::linear_strides(shape);
}

std::unique_ptr<Tensor> Tensor::with_layout(const TensorLayout& layout) const {
    return std::make_unique<Tensor>(storage_type(), alignment(), initializer(), *element_type_, layout);
}

std::unique_ptr<Tensor> Tensor::newaxis(std::size_t axis) const {
    return with_layout(*layout_.newaxis(axis));
}

std::unique_ptr<Tensor> Tensor::unsqueeze(std::size_t axis) const {
    return with_layout(*layout_.unsqueeze(axis));
}

std::unique_ptr<Tensor> Tensor::flip(std::size_t axis) const {
    return with_layout(*layout_.flip(axis));
}

std::unique_ptr<Tensor> Tensor::squeeze(std::size_t axis) const {
    return with_layout(*layout_.squeeze(axis));
}

std::unique_ptr<Tensor> Tensor::squeeze() const {
    return with_layout(*layout_.squeeze());
}

std::unique_ptr<Tensor> Tensor::reshape(const std::vector<symbolic::Expression>& new_shape) const {
    return with_layout(*layout_.reshape(new_shape));
}

}  // namespace krel::types
