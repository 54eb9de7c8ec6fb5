// The dot and GEMM dispatchers of both GPU BLAS libraries: one template over the node class, the vendor
// (cuda::blas::kCUBLAS, rocm::blas::kHIPBLAS) and whether the node's pointers are host memory copied
// through device buffers ("WithTransfers") or device memory already. A node that cannot be printed is
// refused before the base opens its block, so a refusal leaves the printers and the factory as they were;
// the statements stand in the base's block over the locals named after the connectors
// (krel/targets/gpu/blas/gpu_blas_calls.h says what they are).
#pragma once

#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/blas/gpu_blas_calls.h"

namespace krel::gpu::blas {

template <class Node, const GPUBLASVendor& Vendor, bool WithTransfers>
class GPUBLASDispatcher : public codegen::LibraryNodeDispatcher {
public:
    GPUBLASDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                      const data_flow::DataFlowGraph& data_flow_graph, const Node& node)
        : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override {
        refuse_gpu_blas(blas_node(), Vendor);
        LibraryNodeDispatcher::dispatch(main, globals, factory);
    }

    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                       codegen::CodeSnippetFactory& factory) override {
        write_gpu_blas(main, factory, language_extension_, blas_node(), Vendor, WithTransfers);
    }

    // "library_node:::<code>", the vendor's target, the CUDA event set, no loop statistics, no metrics.
    codegen::InstrumentationInfo instrumentation_info() const override {
        return codegen::gpu_library_node_instrumentation_info(node_, *Vendor.target_type);
    }

private:
    const Node& blas_node() const { return static_cast<const Node&>(node_); }
};

// The batched GEMM dispatchers of both libraries: the statements stand on the inputs as the base resolved
// them, so dispatch_code_with_edges is overridden (no local copies, no outputs).
template <const GPUBLASVendor& Vendor, bool WithTransfers>
class GPUBLASBatchedGEMMDispatcher : public codegen::LibraryNodeDispatcher {
public:
    GPUBLASBatchedGEMMDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                                 const data_flow::DataFlowGraph& data_flow_graph,
                                 const math::blas::BatchedGEMMNode& node)
        : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override {
        refuse_gpu_blas(batched_node(), Vendor);
        LibraryNodeDispatcher::dispatch(main, globals, factory);
    }

    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>&) override {
        write_gpu_blas_batched(output, inputs, batched_node(), Vendor, WithTransfers);
    }

    codegen::InstrumentationInfo instrumentation_info() const override {
        return codegen::gpu_library_node_instrumentation_info(node_, *Vendor.target_type);
    }

private:
    const math::blas::BatchedGEMMNode& batched_node() const {
        return static_cast<const math::blas::BatchedGEMMNode&>(node_);
    }
};

// The vendor's six dispatchers under "DOT::", "GEMM::" and "BatchedGEMM::" followed by either
// implementation type; a key
// already registered keeps its dispatcher.
template <const GPUBLASVendor& Vendor>
void register_gpu_blas_dispatchers(const StringEnum& with_transfers, const StringEnum& without_transfers) {
    using math::blas::DotNode;
    using math::blas::GEMMNode;
    codegen::register_library_node_dispatcher<DotNode, GPUBLASDispatcher<DotNode, Vendor, true>>(
        math::blas::LibraryNodeType_DOT, with_transfers);
    codegen::register_library_node_dispatcher<DotNode, GPUBLASDispatcher<DotNode, Vendor, false>>(
        math::blas::LibraryNodeType_DOT, without_transfers);
    codegen::register_library_node_dispatcher<GEMMNode, GPUBLASDispatcher<GEMMNode, Vendor, true>>(
        math::blas::LibraryNodeType_GEMM, with_transfers);
    codegen::register_library_node_dispatcher<GEMMNode, GPUBLASDispatcher<GEMMNode, Vendor, false>>(
        math::blas::LibraryNodeType_GEMM, without_transfers);
    using math::blas::BatchedGEMMNode;
    codegen::register_library_node_dispatcher<BatchedGEMMNode, GPUBLASBatchedGEMMDispatcher<Vendor, true>>(
        math::blas::LibraryNodeType_BatchedGEMM, with_transfers);
    codegen::register_library_node_dispatcher<BatchedGEMMNode, GPUBLASBatchedGEMMDispatcher<Vendor, false>>(
        math::blas::LibraryNodeType_BatchedGEMM, without_transfers);
}

}  // namespace krel::gpu::blas
