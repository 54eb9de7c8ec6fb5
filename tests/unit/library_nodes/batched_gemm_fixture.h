// What the batched GEMM tests share: a function with three matrix pointers, two scalars and the size
// symbols, and a node placed in a block of it with its five inputs fed by access nodes (or constants for
// alpha and beta), as the GPU expanders and the JSON reader leave it.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas::batched_testing {

// Sizes as texts; alpha and beta name a container, or are a literal when marked constant.
struct BatchedGemmSpec {
    BLAS_Precision precision = BLAS_Precision::d;
    BLAS_Layout layout = BLAS_Layout::RowMajor;
    BLAS_Transpose trans_a = BLAS_Transpose::NoTrans;
    BLAS_Transpose trans_b = BLAS_Transpose::NoTrans;
    std::string batch_count = "B", m = "M", n = "N", k = "K", lda = "K", ldb = "N", ldc = "N";
    std::string stride_a = "SA", stride_b = "SB", stride_c = "SC";
    std::string alpha = "alpha";
    bool alpha_constant = false;
    std::string beta = "beta";
    bool beta_constant = false;
    std::string implementation_type;
};

// The function "bgemm" of the pointers a, b, c to the element type, the scalars alpha and beta of it,
// and the Int64 symbols B, M, N, K, SA, SB, SC, with one block in its root.
struct BatchedGemmProgram {
    explicit BatchedGemmProgram(types::PrimitiveType element_type = types::PrimitiveType::Double)
        : builder("bgemm", FunctionType_CPU), element(element_type), pointer(element) {
        for (const char* name : {"a", "b", "c"}) {
            builder.add_container(name, pointer, true);
        }
        for (const char* name : {"alpha", "beta"}) {
            builder.add_container(name, element, true);
        }
        for (const char* name : {"B", "M", "N", "K", "SA", "SB", "SC"}) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), true);
        }
        block = &builder.add_block(builder.subject().root(), DebugInfo("model.py", 3, 1, 3, 40));
    }

    StructuredKREL& function() { return builder.subject(); }

    // The node in `target` (the fixture's block by default), A, B and C fed by access nodes of "a", "b"
    // and "c" carrying locations of their own, each memlet too.
    BatchedGEMMNode& place(const BatchedGemmSpec& spec, structured_control_flow::Block* target = nullptr) {
        structured_control_flow::Block& into = target != nullptr ? *target : *block;
        const auto parse = symbolic::parse;
        auto& node = builder.add_library_node<BatchedGEMMNode>(
            into, DebugInfo("model.py", 3, 5, 3, 30), StringEnum(spec.implementation_type), spec.precision,
            spec.layout, spec.trans_a, spec.trans_b, parse(spec.batch_count), parse(spec.m), parse(spec.n),
            parse(spec.k), parse(spec.lda), parse(spec.ldb), parse(spec.ldc), parse(spec.stride_a),
            parse(spec.stride_b), parse(spec.stride_c));
        std::size_t line = 10;
        const std::pair<const char*, const char*> matrices[] = {{"a", "__A"}, {"b", "__B"}, {"c", "__C"}};
        for (const auto& [container, connector] : matrices) {
            auto& access = builder.add_access(into, container, DebugInfo("model.py", line, 1, line, 2));
            builder.add_computational_memlet(into, access, node, connector, {}, pointer,
                                             DebugInfo("model.py", line + 1, 1, line + 1, 2));
            line += 10;
        }
        scalar_input(into, node, "__alpha", spec.alpha, spec.alpha_constant);
        scalar_input(into, node, "__beta", spec.beta, spec.beta_constant);
        return node;
    }

    builder::StructuredKRELBuilder builder;
    types::Scalar element;
    types::Pointer pointer;
    structured_control_flow::Block* block;

private:
    void scalar_input(structured_control_flow::Block& into, BatchedGEMMNode& node, const char* connector,
                      const std::string& value, bool constant) {
        if (constant) {
            builder.add_computational_memlet(into, builder.add_constant(into, value, element), node,
                                             connector, {}, element);
            return;
        }
        builder.add_computational_memlet(into, builder.add_access(into, value), node, connector, {},
                                         builder.subject().type(value));
    }
};

// The metadata as its JSON text, "none" for an empty handle.
inline std::string pointer_meta_text(const data_flow::PointerAccessMetaHandle& meta) {
    if (!meta) {
        return "none";
    }
    nlohmann::json j;
    meta->serialize_to_json(j);
    return j.dump();
}

}  // namespace krel::math::blas::batched_testing
