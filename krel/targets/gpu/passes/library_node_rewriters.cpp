/*
 * Marks the library nodes of a program that a GPU library is to run, by overwriting their
 * implementation type. The CUDA and ROCm visitors hand each block to one shared template, which
 * filters nodes by their present type, asks the visitor's `try_` methods for a type name and
 * stores the name it gets. An empty answer leaves the node as it was. At sequences the visitors
 * fuse GEMM nests instead. Neither class adds state of its own, so a decision rests on the node
 * alone.
 */
#include "krel/targets/gpu/passes/library_node_rewriters.h"

#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/passes/batched_gemm_nests.h"

namespace krel::gpu {

namespace rewriter_detail {

// What a rewriter may replace: the empty type, and for a BLAS node "BLAS" (the CPU library's, which the
// front end chose before the target was known).
bool rewritable(const data_flow::LibraryNode& node, bool blas) {
    // A type set by an earlier rewrite, such as "CUDAWithTransfers", matches neither test, so a
    // second run leaves that node alone.
    const std::string& type = node.implementation_type().value();
    return type == data_flow::ImplementationType_NONE.value() ||
           (blas && type == math::blas::ImplementationType_BLAS.value());
}

// Gates BLAS nodes only; a GEMM on integers, for instance, gets no answer and keeps its type.
// Memset and memcpy nodes are not asked for an element type.
bool float_or_double(types::PrimitiveType type) {
    return type == types::PrimitiveType::Float || type == types::PrimitiveType::Double;
}

// A batch of 1 × 1 × 1 products is cheaper as host code than as a library call with its transfers.
bool unit_products(const math::blas::BatchedGEMMNode& node) {
    // The batch count is left out of the product, so a long batch of unit products is still kept
    // off the device. With m = n = 1 and a symbolic k the volume is k, which does not equal one
    // symbolically, and the node is rewritten even if k turns out to be 1 at run time.
    const symbolic::Expression volume = symbolic::mul(symbolic::mul(node.m(), node.n()), node.k());
    return symbolic::eq(volume, symbolic::one());
}

// Every library node of the block, in the graph's topological order, with the rewriter's answer set on
// those it may rewrite; memcpy nodes only for a rewriter that answers for them.
template <class Rewriter> void rewrite_block(Rewriter& rewriter, structured_control_flow::Block& block) {
    std::vector<data_flow::LibraryNode*> nodes;
    for (data_flow::DataFlowNode* node : block.dataflow().topological_sort()) {
        if (auto* library_node = dynamic_cast<data_flow::LibraryNode*>(node)) {
            nodes.push_back(library_node);
        }
    }
    for (data_flow::LibraryNode* node : nodes) {
        // Fresh for each node: a node of another kind, or one whose filter refuses it, ends with
        // no answer and is not written.
        std::optional<std::string> answer;
        if (auto* blas = dynamic_cast<math::blas::BLASNode*>(node)) {
            if (rewritable(*node, true)) {
                answer = rewriter.try_library_node_implementation(*blas, blas->scalar_primitive());
            }
        } else if (auto* memset = dynamic_cast<krel::stdlib::MemsetNode*>(node)) {
            // With false, only a node that has no type yet passes; "BLAS" counts as replaceable on
            // BLAS nodes alone.
            if (rewritable(*node, false)) {
                answer = rewriter.try_memset_implementation(*memset);
            }
        } else if (auto* memcpy = dynamic_cast<krel::stdlib::MemcpyNode*>(node)) {
            // The test is made at compile time for each rewriter. `RocmLibraryNodeRewriter` has no
            // such method, so the branch is dropped there and its memcpy nodes keep their type.
            // Adding the method would switch the branch on with no edit here, and changing its
            // signature so that this call no longer compiles would switch it off without an error.
            if constexpr (requires { rewriter.try_memcpy_implementation(*memcpy); }) {
                if (rewritable(*node, false)) {
                    answer = rewriter.try_memcpy_implementation(*memcpy);
                }
            }
        }
        if (answer) {
            node->implementation_type() = StringEnum(*answer);
        }
    }
}

}  // namespace rewriter_detail

}  // namespace krel::gpu

namespace krel::cuda {

CudaLibraryNodeRewriter::CudaLibraryNodeRewriter(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool CudaLibraryNodeRewriter::accept(structured_control_flow::Block& block) {
    gpu::rewriter_detail::rewrite_block(*this, block);
    return false;
}

// Works on the sequence as a whole because a nest of maps spans several levels, which a visit to a
// single block could not see.
bool CudaLibraryNodeRewriter::accept(structured_control_flow::Sequence& sequence) {
    gpu::fuse_batched_gemm_nests(builder_, analysis_manager_, sequence);
    return false;
}

std::optional<std::string>
CudaLibraryNodeRewriter::try_library_node_implementation(const data_flow::LibraryNode& node,
                                                         types::PrimitiveType type) {
    if (!gpu::rewriter_detail::float_or_double(type)) {
        return std::nullopt;
    }
    if (const auto* gemm = dynamic_cast<const math::blas::GEMMNode*>(&node)) {
        return try_cublas_gemm_node_implementation(*gemm, type);
    }
    if (const auto* batched = dynamic_cast<const math::blas::BatchedGEMMNode*>(&node)) {
        return try_cublas_batched_gemm_node_implementation(*batched, type);
    }
    // DOT is recognised by its code rather than by class; a BLAS node with any other code falls
    // through and keeps its type.
    if (node.code().value() == math::blas::LibraryNodeType_DOT.value()) {
        return ImplementationType_CUDAWithTransfers.value();
    }
    return std::nullopt;
}

// Looks at neither argument: the element type has been checked by
// `try_library_node_implementation`, and a direct call skips that check.
std::optional<std::string>
CudaLibraryNodeRewriter::try_cublas_gemm_node_implementation(const math::blas::GEMMNode&,
                                                             types::PrimitiveType) {
    return ImplementationType_CUDAWithTransfers.value();
}

std::optional<std::string>
CudaLibraryNodeRewriter::try_cublas_batched_gemm_node_implementation(const math::blas::BatchedGEMMNode& node,
                                                                     types::PrimitiveType) {
    // For m = n = 4 and k = 1 the volume is 16, so the batch goes to the device; only a volume of
    // 1 is turned down.
    if (gpu::rewriter_detail::unit_products(node)) {
        return std::nullopt;
    }
    return ImplementationType_CUDAWithTransfers.value();
}

std::optional<std::string>
CudaLibraryNodeRewriter::try_memset_implementation(const krel::stdlib::MemsetNode&) {
    return ImplementationType_CUDAWithTransfers.value();
}

// Its presence is what makes `rewrite_block` consider memcpy nodes for CUDA.
std::optional<std::string>
CudaLibraryNodeRewriter::try_memcpy_implementation(const krel::stdlib::MemcpyNode&) {
    return ImplementationType_CUDAWithTransfers.value();
}

}  // namespace krel::cuda

namespace krel::rocm {

RocmLibraryNodeRewriter::RocmLibraryNodeRewriter(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool RocmLibraryNodeRewriter::accept(structured_control_flow::Block& block) {
    gpu::rewriter_detail::rewrite_block(*this, block);
    return false;
}

bool RocmLibraryNodeRewriter::accept(structured_control_flow::Sequence& sequence) {
    gpu::fuse_batched_gemm_nests(builder_, analysis_manager_, sequence);
    return false;
}

std::optional<std::string>
RocmLibraryNodeRewriter::try_library_node_implementation(const data_flow::LibraryNode& node,
                                                         types::PrimitiveType type) {
    if (!gpu::rewriter_detail::float_or_double(type)) {
        return std::nullopt;
    }
    if (const auto* gemm = dynamic_cast<const math::blas::GEMMNode*>(&node)) {
        return try_rocm_gemm_node_implementation(*gemm, type);
    }
    if (const auto* batched = dynamic_cast<const math::blas::BatchedGEMMNode*>(&node)) {
        // The batched rule stands inline here, while CUDA has a method for it; both read
        // `unit_products`, so a change there moves both targets.
        if (gpu::rewriter_detail::unit_products(*batched)) {
            return std::nullopt;
        }
        return ImplementationType_ROCMWithTransfers.value();
    }
    if (node.code().value() == math::blas::LibraryNodeType_DOT.value()) {
        return ImplementationType_ROCMWithTransfers.value();
    }
    return std::nullopt;
}

std::optional<std::string>
RocmLibraryNodeRewriter::try_rocm_gemm_node_implementation(const math::blas::GEMMNode&,
                                                           types::PrimitiveType) {
    return ImplementationType_ROCMWithTransfers.value();
}

// The answer does not depend on the fill's size or value.
std::optional<std::string>
RocmLibraryNodeRewriter::try_memset_implementation(const krel::stdlib::MemsetNode&) {
    return ImplementationType_ROCMWithTransfers.value();
}

}  // namespace krel::rocm
