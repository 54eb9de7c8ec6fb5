// What the GEMM tests share: a function "g" with the double matrices A, B, C, the scalars alpha and beta
// and the size symbols M, N, K, L as arguments, and a GEMM node added to a block of its root with the
// scalars fed by containers or by constants.
#pragma once

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas::gemm_testing {

inline const types::Scalar kGemmInt64(types::PrimitiveType::Int64);
inline const types::Scalar kGemmDouble(types::PrimitiveType::Double);
inline const types::Pointer kGemmDoublePointer(kGemmDouble);

// How the shape of a node is given: six expression texts.
struct GemmShape {
    std::string m = "M", n = "N", k = "K", lda = "K", ldb = "N", ldc = "N";
};

struct GemmFunction {
    GemmFunction() : builder("g", FunctionType_CPU) {
        for (const char* name : {"M", "N", "K", "L"}) {
            builder.add_container(name, kGemmInt64, true);
        }
        for (const char* name : {"A", "B", "C"}) {
            builder.add_container(name, kGemmDoublePointer, true);
        }
        for (const char* name : {"alpha", "beta"}) {
            builder.add_container(name, kGemmDouble, true);
        }
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }

    // alpha and beta name a container, or are a literal when the text is not one ("1.0", "0").
    GEMMNode& add(const std::string& alpha = "alpha", const std::string& beta = "beta",
                  BLAS_Layout layout = BLAS_Layout::RowMajor,
                  BLAS_Transpose trans_a = BLAS_Transpose::NoTrans,
                  BLAS_Transpose trans_b = BLAS_Transpose::NoTrans, const GemmShape& shape = GemmShape(),
                  BLAS_Precision precision = BLAS_Precision::d,
                  const StringEnum& implementation_type = data_flow::ImplementationType_NONE) {
        return add_gemm_node(builder, *block, "A", "B", "C", scalar(alpha), scalar(beta), precision, layout,
                             trans_a, trans_b, symbolic::parse(shape.m), symbolic::parse(shape.n),
                             symbolic::parse(shape.k), symbolic::parse(shape.lda), symbolic::parse(shape.ldb),
                             symbolic::parse(shape.ldc), kGemmDoublePointer, kGemmDouble, DebugInfo(),
                             implementation_type);
    }

    // A node on the containers a, B and C with the memlet types given, for wiring that validation refuses.
    GEMMNode& add_typed(const std::string& a, const std::string& alpha, const types::IType& type_a,
                        const types::IType& type_c, const types::IType& scalar_type,
                        BLAS_Precision precision) {
        using symbolic::parse;
        return add_gemm_node(builder, *block, a, "B", "C", scalar(alpha), scalar("beta"), precision,
                             BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans,
                             parse("M"), parse("N"), parse("K"), parse("K"), parse("N"), parse("N"), type_a,
                             kGemmDoublePointer, type_c, scalar_type, {}, {}, {}, {}, {}, {}, {},
                             data_flow::ImplementationType_NONE);
    }

    data_flow::AccessNode& scalar(const std::string& text) {
        if (function().exists(text)) {
            return builder.add_access(*block, text);
        }
        return builder.add_constant(*block, text, kGemmDouble);
    }

    builder::StructuredKRELBuilder builder;
    structured_control_flow::Block* block;
};

}  // namespace krel::math::blas::gemm_testing
