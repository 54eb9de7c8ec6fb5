// How an n-dimensional tensor lies in a flat buffer: extent and stride of every axis and the position of
// the first element, all symbolic and counted in elements. A plain value: the IR's tensor type holds one
// beside its element type, and the tensor nodes describe their operands with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/symbolic/symbolic.h"

namespace krel::math::tensor {

class TensorLayout {
public:
    // An empty stride list stands for the row-major strides of the shape. A non-empty one must have one
    // entry per axis (std::invalid_argument otherwise): every operation indexes both lists alike.
    TensorLayout(const std::vector<symbolic::Expression>& shape,
                 const std::vector<symbolic::Expression>& strides, symbolic::Expression offset);

    const std::vector<symbolic::Expression>& shape() const { return shape_; }
    const std::vector<symbolic::Expression>& strides() const { return strides_; }
    const symbolic::Expression& offset() const { return offset_; }

    // Row-major strides: the last axis 1, each earlier one the product of all later extents.
    static std::vector<symbolic::Expression> linear_strides(const std::vector<symbolic::Expression>& shape);
    std::vector<symbolic::Expression> linear_strides() const;

    // Product of all extents; 1 for no axes.
    symbolic::Expression total_elements() const;
    bool is_scalar() const { return shape_.empty(); }
    // Stride of axis i counted from the innermost; std::out_of_range when there is no such axis.
    symbolic::Expression get_stride_innermost(std::int32_t i) const;

    // Structural equality of offsets, extents and strides.
    bool operator==(const TensorLayout& other) const;

    // The strides are exactly the row-major ones of the shape (the offset plays no part).
    static bool has_linear_accesses_no_padding(std::vector<symbolic::Expression> shape,
                                               std::vector<symbolic::Expression> strides);
    bool has_linear_accesses_no_padding() const;
    // Row-major once the last two axes are exchanged, as a column-major matrix is.
    bool has_transposed_strides_no_padding() const;

    // Derived layouts leave this one unchanged. Errors: std::out_of_range for an axis past the end,
    // std::invalid_argument for a squeeze of an extent other than 1 or a reshape that changes the count.
    std::unique_ptr<TensorLayout> reshape(const std::vector<symbolic::Expression>& new_shape) const;
    std::unique_ptr<TensorLayout> squeeze() const;
    std::unique_ptr<TensorLayout> squeeze(std::size_t axis) const;
    // Extent 1 and stride 0 (a broadcast axis) before position axis; axis may be the number of axes.
    std::unique_ptr<TensorLayout> newaxis(std::size_t axis) const;
    std::unique_ptr<TensorLayout> unsqueeze(std::size_t axis) const;
    // The axis traversed backwards.
    std::unique_ptr<TensorLayout> flip(std::size_t axis) const;

    // Adds every symbol of the extents, strides and offset; the set is not cleared.
    void collect_symbols(symbolic::SymbolSet& symbols) const;
    void replace_symbols(const symbolic::Expression& old_expression,
                         const symbolic::Expression& new_expression);
    // All pairs at once.
    void replace_symbols(const symbolic::ExpressionMap& replacements);

    // Sets "shape", "strides" (arrays of expression texts) and "offset" (an expression text) in j, keeping
    // its other members. Both are defined with the file format, in krel/serializer/tensor_layout_json.cpp.
    void serialize_to_json(nlohmann::json& j) const;
    // All three keys must be there; a null or empty "strides" stands for the row-major strides. A missing
    // key or a value of the wrong kind is std::runtime_error naming the key.
    static TensorLayout deserialize_from_json(const nlohmann::json& j);

    // "TLayout(shape=[2,3,], strides=[3,1,])"; the offset is not shown.
    std::string toStr() const;
    // "[a, b]".
    static std::ostream& emit_symbolic_list(std::ostream& stream,
                                            const std::vector<symbolic::Expression>& list);

private:
    std::vector<symbolic::Expression> shape_;
    std::vector<symbolic::Expression> strides_;
    symbolic::Expression offset_;
};

// "{shape=[N, 4], strides=[4, 1]}", with ", off=" and the offset before the brace when it is not 0.
std::ostream& operator<<(std::ostream& stream, const TensorLayout& layout);

}  // namespace krel::math::tensor
