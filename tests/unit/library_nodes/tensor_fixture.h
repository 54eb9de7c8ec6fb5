// What the tensor-node tests share beyond krel/testing/library_node_block.h: a function "t" with float,
// double and int32 buffers and scalars as arguments, the binary-node block of one case, and the compile
// step of the end-to-end tests (one library per test, built with OpenMP so that maps scheduled
// "CPU_PARALLEL" run threaded).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/testing/library_node_block.h"
#include "krel/testing/loaded_library.h"

namespace krel::math::tensor::tensor_testing {

using types::PrimitiveType;

inline std::vector<symbolic::Expression> extents(const std::vector<long>& shape) {
    std::vector<symbolic::Expression> result;
    for (const long extent : shape) {
        result.push_back(symbolic::integer(extent));
    }
    return result;
}

// The containers of the element type: its buffer and its two scalar arguments.
inline std::string buffer_of(PrimitiveType type) {
    return type == PrimitiveType::Float ? "F" : type == PrimitiveType::Double ? "D" : "I";
}
inline std::string scalar_of(PrimitiveType type) {
    return type == PrimitiveType::Float ? "sf" : type == PrimitiveType::Double ? "sd" : "si";
}
inline std::string second_scalar_of(PrimitiveType type) {
    return type == PrimitiveType::Float ? "tf" : type == PrimitiveType::Double ? "td" : "ti";
}

// t(F, D, I, sf, sd, si, tf, td, ti): float*, double*, int32_t* and two scalars of each. A 0-d tensor
// views a scalar container, never a buffer.
struct TensorFunction {
    TensorFunction() : builder("t", FunctionType_CPU) {
        for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32}) {
            builder.add_container(buffer_of(type), types::Pointer(types::Scalar(type)), true);
        }
        for (const auto& name_of : {scalar_of, second_scalar_of}) {
            for (const PrimitiveType type :
                 {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32}) {
                builder.add_container(name_of(type), types::Scalar(type), true);
            }
        }
    }
    StructuredKREL& function() { return builder.subject(); }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }

    // A block with the node on "C", "A" and "B".
    template <class Node>
    Node& add_shaped(const std::vector<symbolic::Expression>& shape, const krel::testing::LibraryNodeFeed& c,
                     const krel::testing::LibraryNodeFeed& a, const krel::testing::LibraryNodeFeed& b,
                     PrimitiveType quantization = PrimitiveType::Void) {
        return krel::testing::add_library_node_block<Node>(builder, root(), {c, a, b}, DebugInfo(), shape,
                                                           quantization, data_flow::ImplementationType_NONE);
    }
    template <class Node>
    Node& add(const std::vector<long>& shape, const krel::testing::LibraryNodeFeed& c,
              const krel::testing::LibraryNodeFeed& a, const krel::testing::LibraryNodeFeed& b,
              PrimitiveType quantization = PrimitiveType::Void) {
        return add_shaped<Node>(extents(shape), c, a, b, quantization);
    }

    builder::StructuredKRELBuilder builder;
};

// Builds the function's library with OpenMP and loads it.
inline std::unique_ptr<krel::testing::LoadedLibrary> build_tensor_library(StructuredKREL& function,
                                                                          const std::filesystem::path& dir) {
    return std::make_unique<krel::testing::LoadedLibrary>(codegen::testing::build_library(
        function, dir, nullptr, nullptr, {}, vexo::target::openmp_target.configure_compiler));
}

}  // namespace krel::math::tensor::tensor_testing
