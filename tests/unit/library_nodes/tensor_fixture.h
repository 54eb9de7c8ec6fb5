// What the tensor-node tests share beyond krel/testing/library_node_block.h: a function "t" with float,
// double and int32 buffers and scalars as arguments, the binary-node block of one case, one node's
// expansion, the IR's JSON text and its library-node objects, the nest an expansion left and the memlets
// of its body, row-major strides, and the compile step of the end-to-end tests (one library per test, built
// with OpenMP so that maps scheduled "CPU_PARALLEL" run threaded).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "../codegen/dispatch_fixture.h"
#include "blas_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/serializer/json_serializer.h"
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

inline std::vector<symbolic::Expression> expressions(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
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

namespace scf = structured_control_flow;

// Offers the node its expansion as the pass does: true when expanded, empty when left in place.
inline std::optional<bool> expand(TensorFunction& t, MathNode& node) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    return passes::expansion::expand_single_math_node(t.builder, *block, node);
}

// The function's JSON text: equal texts before and after mean an unchanged IR.
inline std::string document_of(TensorFunction& t) {
    return serializer::JSONSerializer().serialize(t.function(), nullptr, nullptr).dump();
}

// Validation fails with `failure` (empty: passes); a failing node is then refused by the lowering with
// `lowering_failure` (the same text when empty) and the document stays as it was.
inline void expect_refusal(TensorFunction& t, MathNode& node, const std::string& failure,
                           const std::string& name, const std::string& lowering_failure = "") {
    using blas::testing::failure_of;
    const std::string validation = failure_of([&] { t.function().validate(); });
    if (failure.empty()) {
        EXPECT_EQ(validation, "") << name;
        return;
    }
    EXPECT_NE(validation.find(failure), std::string::npos) << name << ": " << validation;
    const std::string before = document_of(t);
    const std::string message = failure_of([&] { expand(t, node); });
    const std::string wanted = lowering_failure.empty() ? failure : lowering_failure;
    EXPECT_NE(message.find(wanted), std::string::npos) << name << ": " << message;
    EXPECT_EQ(document_of(t), before) << name;
}

// The maps from the outermost down and the block below them.
struct Nest {
    std::vector<scf::Map*> maps;
    scf::Block* body = nullptr;
};

inline Nest nest_below(scf::Sequence& sequence) {
    Nest nest;
    scf::ControlFlowNode* node = &sequence.at(0);
    while (auto* map = dynamic_cast<scf::Map*>(node)) {
        nest.maps.push_back(map);
        EXPECT_EQ(map->root().size(), 1u);
        node = &map->root().at(0);
    }
    nest.body = dynamic_cast<scf::Block*>(node);
    return nest;
}

// The nest of the k-th expanded node: the sequence the expansion put where its block was.
inline Nest nest_of(TensorFunction& t, std::size_t k) {
    return nest_below(dynamic_cast<scf::Sequence&>(t.root().at(k)));
}

inline std::string end_text(const data_flow::DataFlowNode& node, const std::string& connector) {
    if (dynamic_cast<const data_flow::Tasklet*>(&node) != nullptr) {
        return "tasklet." + connector;
    }
    if (const auto* call = dynamic_cast<const cmath::CMathNode*>(&node)) {
        return call->name() + "." + connector;
    }
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        return "'" + constant->data() + "'";
    }
    if (const auto* library_node = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
        return library_node->code().value() + "." + connector;
    }
    return dynamic_cast<const data_flow::AccessNode&>(node).data();
}

inline long count_of(const std::vector<long>& shape) {
    long count = 1;
    for (const long extent : shape) {
        count *= extent;
    }
    return count;
}

// All indices of a shape in row-major order; one empty index for no axes.
inline std::vector<std::vector<long>> indices_of(const std::vector<long>& shape) {
    std::vector<std::vector<long>> result;
    for (long element = 0; element < count_of(shape); ++element) {
        std::vector<long> index(shape.size());
        long rest = element;
        for (std::size_t d = shape.size(); d-- > 0;) {
            index[d] = rest % shape[d];
            rest /= shape[d];
        }
        result.push_back(index);
    }
    return result;
}

inline std::vector<long> row_major(const std::vector<long>& shape) {
    std::vector<long> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * shape[d];
    }
    return strides;
}

// Calls visit for every library-node object below the value, in document order.
template <class Visit> void for_each_library_node(const nlohmann::json& value, Visit visit) {
    if (value.is_object() && value.contains("type") && value["type"] == "library_node") {
        visit(value);
    }
    if (value.is_structured()) {
        for (const auto& item : value) {
            for_each_library_node(item, visit);
        }
    }
}

// A node's JSON object without the key, or with the key set to the value: the readers' refusal tables.
inline nlohmann::json json_without(nlohmann::json j, const char* key) {
    j.erase(key);
    return j;
}
inline nlohmann::json json_with(nlohmann::json j, const char* key, const nlohmann::json& value) {
    j[key] = value;
    return j;
}

// The function's library-node objects in document order, once its JSON text has read back into the same
// text.
inline std::vector<nlohmann::json> round_tripped_library_nodes(TensorFunction& t) {
    const std::string first = document_of(t);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> objects;
    for_each_library_node(nlohmann::json::parse(first),
                          [&](const nlohmann::json& j) { objects.push_back(j); });
    return objects;
}

// The memlet's indices, "_i0, _i1"; empty for no subset.
inline std::string subset_text(const data_flow::Memlet& memlet) {
    std::string indices;
    for (const auto& index : memlet.subset()) {
        indices += (indices.empty() ? "" : ", ") + index->__str__();
    }
    return indices;
}

inline std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "source -> destination [indices] : type", sorted.
inline std::vector<std::string> memlets_of(const scf::Block& block) {
    std::vector<std::string> lines;
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        std::string line =
            end_text(memlet.src(), memlet.src_conn()) + " -> " + end_text(memlet.dst(), memlet.dst_conn());
        lines.push_back(line + " [" + subset_text(memlet) + "] : " + memlet.base_type().print());
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds the function's library with OpenMP and loads it; linked with CBLAS, as the compile driver links
// every library, for the GEMMs that products lower into.
inline std::unique_ptr<krel::testing::LoadedLibrary> build_tensor_library(StructuredKREL& function,
                                                                          const std::filesystem::path& dir) {
    return std::make_unique<krel::testing::LoadedLibrary>(codegen::testing::build_library(
        function, dir, nullptr, nullptr, {"-lblas"}, vexo::target::openmp_target.configure_compiler));
}

// What the end-to-end tests share: the function validated, every library node expanded, the outermost maps
// of every `every`-th nest made "CPU_PARALLEL" (none for every = 0), validated again, built with OpenMP and
// loaded; OMP_NUM_THREADS stays 4 while the library lives.
struct BuiltTensorLibrary {
    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads{"OMP_NUM_THREADS", "4"};
    std::size_t threaded = 0;
    std::unique_ptr<krel::testing::LoadedLibrary> library;
};

inline std::unique_ptr<BuiltTensorLibrary> expand_and_build(builder::StructuredKRELBuilder& builder,
                                                            std::size_t every) {
    auto built = std::make_unique<BuiltTensorLibrary>();
    builder.subject().validate();
    EXPECT_TRUE(krel::testing::expand_for_codegen(builder));
    if (every > 0) {
        built->threaded = krel::testing::schedule_outermost_maps(
            builder, builder.subject().root(),
            structured_control_flow::ScheduleType("CPU_PARALLEL",
                                                  structured_control_flow::ScheduleTypeCategory_Parallelizer),
            every);
    }
    builder.subject().validate();
    built->library = build_tensor_library(builder.subject(), built->dir.path());
    return built;
}

// "{v0, v1, ..., }": the values as a C initialiser list that a driver's source reads back exactly.
inline std::string c_initializer_list(const std::vector<double>& values) {
    std::string text;
    for (const double value : values) {
        char digits[40];
        std::snprintf(digits, sizeof digits, "%.17g, ", value);
        text += digits;
    }
    return "{" + text + "}";
}

// The entry point of the function "t".
using TensorEntry = void(float*, double*, std::int32_t*, float, double, std::int32_t, float, double,
                         std::int32_t);

template <class T> std::vector<T> typed(const std::vector<double>& values) {
    return std::vector<T>(values.begin(), values.end());
}

// Each element against the expected one within its relative tolerance (absolute below 1); NaN matches only
// NaN. The first ten differences are reported.
template <class T>
void expect_buffer(const std::vector<T>& actual, const std::vector<double>& expected,
                   const std::vector<double>& tolerances, const char* buffer) {
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_EQ(tolerances.size(), expected.size());
    int reported = 0;
    for (std::size_t k = 0; k < actual.size() && reported < 10; ++k) {
        const double got = static_cast<double>(actual[k]);
        const bool both_nan = std::isnan(got) && std::isnan(expected[k]);
        if (!both_nan &&
            !(std::fabs(got - expected[k]) <= tolerances[k] * std::fmax(1.0, std::fabs(expected[k])))) {
            ADD_FAILURE() << buffer << "[" << k << "] = " << got << ", expected " << expected[k];
            ++reported;
        }
    }
}
template <class T>
void expect_buffer(const std::vector<T>& actual, const std::vector<double>& expected, double tolerance,
                   const char* buffer) {
    expect_buffer(actual, expected, std::vector<double>(expected.size(), tolerance), buffer);
}

}  // namespace krel::math::tensor::tensor_testing
