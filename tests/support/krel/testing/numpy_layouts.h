// Element strides and offsets that NumPy gives for float64 arrays and their views (strides divided by the
// item size, offset the distance of the view's data pointer from the base buffer in elements), each with
// the same view derived by the layout's own operations:
//   np.zeros(s).strides for the row-major shapes; a[None], a[:, None, :], a[:, :, None] for a of (2, 3);
//   a[:, ::-1], a[::-1]; for b of (2, 3, 4) b[:, ::-1, :], b[:, :, ::-1], b[::-1], b[::-1, :, ::-1];
//   c.squeeze(), c.squeeze(0), c.squeeze(2) for c of (1, 3, 1, 4); b.reshape(6, 4), (24), (4, 3, 2).
// The layout tests check the derivations against NumPy; the tensor-to-pointer tests check that the
// linear indices generated for the derived views address the elements NumPy's strides address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/symbolic.h"

namespace krel::testing {

struct NumpyLayout {
    std::string view;
    std::vector<long> shape;
    std::vector<long> strides;
    long offset;
    std::function<std::unique_ptr<math::tensor::TensorLayout>()> derive;
};

namespace numpy_layouts_detail {

using math::tensor::TensorLayout;

inline std::vector<symbolic::Expression> ints(const std::vector<long>& values) {
    std::vector<symbolic::Expression> result;
    for (const long v : values) {
        result.push_back(symbolic::integer(v));
    }
    return result;
}

// A fresh row-major layout of the shape.
inline std::unique_ptr<TensorLayout> dense(const std::vector<long>& shape) {
    return std::make_unique<TensorLayout>(ints(shape), std::vector<symbolic::Expression>{},
                                          symbolic::integer(0));
}

}  // namespace numpy_layouts_detail

inline const std::vector<NumpyLayout>& numpy_row_major_layouts() {
    using numpy_layouts_detail::dense;
    static const std::vector<NumpyLayout> layouts = {
        {"np.zeros(5)",
         {5},
         {1},
         0,
         [] {
             return dense({5});
         }},
        {"np.zeros((2, 3))",
         {2, 3},
         {3, 1},
         0,
         [] {
             return dense({2, 3});
         }},
        {"np.zeros((2, 3, 4))",
         {2, 3, 4},
         {12, 4, 1},
         0,
         [] {
             return dense({2, 3, 4});
         }},
        {"np.zeros((4, 1, 3))",
         {4, 1, 3},
         {3, 3, 1},
         0,
         [] {
             return dense({4, 1, 3});
         }},
        {"np.zeros((7, 5, 3, 2))",
         {7, 5, 3, 2},
         {30, 6, 2, 1},
         0,
         [] {
             return dense({7, 5, 3, 2});
         }},
    };
    return layouts;
}

inline const std::vector<NumpyLayout>& numpy_view_layouts() {
    using numpy_layouts_detail::dense;
    using numpy_layouts_detail::ints;
    const auto a = [] {
        return dense({2, 3});
    };
    const auto b = [] {
        return dense({2, 3, 4});
    };
    const auto c = [] {
        return dense({1, 3, 1, 4});
    };
    static const std::vector<NumpyLayout> layouts = {
        {"a[None]",
         {1, 2, 3},
         {0, 3, 1},
         0,
         [a] {
             return a()->newaxis(0);
         }},
        {"a[:, None, :]",
         {2, 1, 3},
         {3, 0, 1},
         0,
         [a] {
             return a()->newaxis(1);
         }},
        {"a[:, :, None]",
         {2, 3, 1},
         {3, 1, 0},
         0,
         [a] {
             return a()->unsqueeze(2);
         }},
        {"a[:, ::-1]",
         {2, 3},
         {3, -1},
         2,
         [a] {
             return a()->flip(1);
         }},
        {"a[::-1]",
         {2, 3},
         {-3, 1},
         3,
         [a] {
             return a()->flip(0);
         }},
        {"b[:, ::-1, :]",
         {2, 3, 4},
         {12, -4, 1},
         8,
         [b] {
             return b()->flip(1);
         }},
        {"b[:, :, ::-1]",
         {2, 3, 4},
         {12, 4, -1},
         3,
         [b] {
             return b()->flip(2);
         }},
        {"b[::-1]",
         {2, 3, 4},
         {-12, 4, 1},
         12,
         [b] {
             return b()->flip(0);
         }},
        {"b[::-1, :, ::-1]",
         {2, 3, 4},
         {-12, 4, -1},
         15,
         [b] {
             return b()->flip(0)->flip(2);
         }},
        {"c.squeeze()",
         {3, 4},
         {4, 1},
         0,
         [c] {
             return c()->squeeze();
         }},
        {"c.squeeze(0)",
         {3, 1, 4},
         {4, 4, 1},
         0,
         [c] {
             return c()->squeeze(0);
         }},
        {"c.squeeze(2)",
         {1, 3, 4},
         {12, 4, 1},
         0,
         [c] {
             return c()->squeeze(2);
         }},
        {"b.reshape(6, 4)",
         {6, 4},
         {4, 1},
         0,
         [b] {
             return b()->reshape(ints({6, 4}));
         }},
        {"b.reshape(24)",
         {24},
         {1},
         0,
         [b] {
             return b()->reshape(ints({24}));
         }},
        {"b.reshape(4, 3, 2)",
         {4, 3, 2},
         {6, 2, 1},
         0,
         [b] {
             return b()->reshape(ints({4, 3, 2}));
         }},
    };
    return layouts;
}

}  // namespace krel::testing
