#include "krel/ir/types/tensor_layout.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "krel/ir/traced_exception.h"

namespace krel::math::tensor {

namespace {

using symbolic::Expression;

// The value of an integer constant extent, or false when the extent is symbolic or beyond 64 bits.
bool integer_extent(const Expression& extent, long& value) {
    if (!symcore::is_a<symcore::Integer>(*extent)) {
        return false;
    }
    const auto& constant = symcore::down_cast<const symcore::Integer&>(*extent);
    if (!constant.is_small()) {
        return false;
    }
    value = constant.small();
    return true;
}

bool is_integer_one(const Expression& extent) {
    long value = 0;
    return integer_extent(extent, value) && value == 1;
}

}  // namespace

TensorLayout::TensorLayout(const std::vector<Expression>& shape, const std::vector<Expression>& strides,
                           Expression offset)
    : shape_(shape), strides_(strides), offset_(std::move(offset)) {
    if (strides_.empty()) {
        strides_ = linear_strides(shape_);
    } else if (strides_.size() != shape_.size()) {
        throw Traced<std::invalid_argument>("tensor layout needs one stride per axis");
    }
}

std::vector<Expression> TensorLayout::linear_strides(const std::vector<Expression>& shape) {
    std::vector<Expression> strides(shape.size());
    if (shape.empty()) {
        return strides;
    }
    strides.back() = symbolic::integer(1);
    for (std::size_t i = shape.size() - 1; i >= 1; --i) {
        strides[i - 1] = symbolic::mul(strides[i], shape[i]);
    }
    return strides;
}

std::vector<Expression> TensorLayout::linear_strides() const {
    return linear_strides(shape_);
}

Expression TensorLayout::total_elements() const {
    return symcore::mul(symcore::vec_basic(shape_.begin(), shape_.end()));
}

Expression TensorLayout::get_stride_innermost(std::int32_t i) const {
    const auto index = static_cast<std::size_t>(static_cast<std::uint32_t>(i));
    if (index >= strides_.size()) {
        throw Traced<std::out_of_range>("axis out of range for get_stride_innermost");
    }
    return strides_.at(strides_.size() - 1 - index);
}

bool TensorLayout::operator==(const TensorLayout& other) const {
    return symbolic::eq(offset_, other.offset_) && symbolic::all_eq(shape_, other.shape_) &&
           symbolic::all_eq(strides_, other.strides_);
}

bool TensorLayout::has_linear_accesses_no_padding(std::vector<Expression> shape,
                                                  std::vector<Expression> strides) {
    return symbolic::all_eq(strides, linear_strides(shape));
}

bool TensorLayout::has_linear_accesses_no_padding() const {
    return has_linear_accesses_no_padding(shape_, strides_);
}

bool TensorLayout::has_transposed_strides_no_padding() const {
    if (shape_.size() < 2) {
        return false;
    }
    auto shape = shape_;
    auto strides = strides_;
    std::swap(shape[shape.size() - 1], shape[shape.size() - 2]);
    std::swap(strides[strides.size() - 1], strides[strides.size() - 2]);
    return has_linear_accesses_no_padding(std::move(shape), std::move(strides));
}

std::unique_ptr<TensorLayout> TensorLayout::reshape(const std::vector<Expression>& new_shape) const {
    const auto old_total = total_elements();
    auto new_total = symbolic::one();
    for (const auto& extent : new_shape) {
        new_total = symbolic::mul(new_total, extent);
    }
    if (!symbolic::eq(old_total, new_total)) {
        throw Traced<std::invalid_argument>("total number of elements must match for reshape");
    }
    return std::make_unique<TensorLayout>(new_shape, linear_strides(new_shape), offset_);
}

std::unique_ptr<TensorLayout> TensorLayout::squeeze() const {
    std::vector<Expression> shape;
    std::vector<Expression> strides;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (!is_integer_one(shape_[i])) {
            shape.push_back(shape_[i]);
            strides.push_back(strides_.at(i));
        }
    }
    return std::make_unique<TensorLayout>(shape, strides, offset_);
}

std::unique_ptr<TensorLayout> TensorLayout::squeeze(std::size_t axis) const {
    if (axis >= shape_.size()) {
        throw Traced<std::out_of_range>("axis out of range for squeeze");
    }
    if (!symcore::is_a<symcore::Integer>(*shape_[axis])) {
        throw Traced<std::invalid_argument>("cannot squeeze axis with symbolic size");
    }
    if (!is_integer_one(shape_[axis])) {
        throw Traced<std::invalid_argument>("cannot squeeze axis with size != 1");
    }
    auto shape = shape_;
    auto strides = strides_;
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(axis));
    return std::make_unique<TensorLayout>(shape, strides, offset_);
}

std::unique_ptr<TensorLayout> TensorLayout::newaxis(std::size_t axis) const {
    if (axis > shape_.size()) {
        throw Traced<std::out_of_range>("axis out of range for newaxis");
    }
    auto shape = shape_;
    auto strides = strides_;
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), symbolic::integer(1));
    strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(axis), symbolic::integer(0));
    return std::make_unique<TensorLayout>(shape, strides, offset_);
}

std::unique_ptr<TensorLayout> TensorLayout::unsqueeze(std::size_t axis) const {
    return newaxis(axis);
}

std::unique_ptr<TensorLayout> TensorLayout::flip(std::size_t axis) const {
    if (axis >= shape_.size()) {
        throw Traced<std::out_of_range>("axis out of range for flip");
    }
    auto strides = strides_;
    strides[axis] = symcore::neg(strides_[axis]);
    const auto span = symcore::sub(shape_[axis], symbolic::integer(1));
    const auto offset = symcore::add(offset_, symcore::mul(strides_[axis], span));
    return std::make_unique<TensorLayout>(shape_, strides, offset);
}

void TensorLayout::collect_symbols(symbolic::SymbolSet& symbols) const {
    const auto collect = [&symbols](const Expression& e) {
        const auto found = symbolic::atoms(e);
        symbols.insert(found.begin(), found.end());
    };
    for (const auto& extent : shape_) {
        collect(extent);
    }
    for (const auto& stride : strides_) {
        collect(stride);
    }
    collect(offset_);
}

void TensorLayout::replace_symbols(const Expression& old_expression, const Expression& new_expression) {
    for (auto& extent : shape_) {
        extent = symbolic::subs(extent, old_expression, new_expression);
    }
    for (auto& stride : strides_) {
        stride = symbolic::subs(stride, old_expression, new_expression);
    }
    offset_ = symbolic::subs(offset_, old_expression, new_expression);
}

void TensorLayout::replace_symbols(const symbolic::ExpressionMap& replacements) {
    for (auto& extent : shape_) {
        extent = symcore::subs(extent, replacements);
    }
    for (auto& stride : strides_) {
        stride = symcore::subs(stride, replacements);
    }
    offset_ = symcore::subs(offset_, replacements);
}

std::string TensorLayout::toStr() const {
    std::string text = "TLayout(shape=[";
    for (const auto& extent : shape_) {
        text += extent->__str__() + ",";
    }
    text += "], strides=[";
    for (const auto& stride : strides_) {
        text += stride->__str__() + ",";
    }
    return text + "])";
}

std::ostream& TensorLayout::emit_symbolic_list(std::ostream& stream, const std::vector<Expression>& list) {
    stream << "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        stream << (i == 0 ? "" : ", ") << list[i]->__str__();
    }
    return stream << "]";
}

std::ostream& operator<<(std::ostream& stream, const TensorLayout& layout) {
    stream << "{shape=";
    TensorLayout::emit_symbolic_list(stream, layout.shape());
    stream << ", strides=";
    TensorLayout::emit_symbolic_list(stream, layout.strides());
    if (!symbolic::eq(layout.offset(), symbolic::integer(0))) {
        stream << ", off=" << layout.offset()->__str__();
    }
    return stream << "}";
}

}  // namespace krel::math::tensor
