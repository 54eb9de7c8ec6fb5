// Memcpy and Memset nodes as calls of the HIP runtime, the twins of the CUDA dispatchers
// (krel/targets/cuda/cuda_memory_dispatchers.h) under "ROCMWithTransfers" and "ROCMWithoutTransfers".
#pragma once

#include "krel/targets/gpu/gpu_memory_dispatchers.h"
#include "krel/targets/rocm/rocm_error_checks.h"

namespace krel::rocm {

namespace stdlib {

using MemcpyNodeDispatcher_ROCMWithTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemcpyNode, kHIPRuntime, &gpu::write_staged_memcpy>;
using MemcpyNodeDispatcher_ROCMWithoutTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemcpyNode, kHIPRuntime, &gpu::write_device_memcpy>;
using MemsetNodeDispatcher_ROCMWithoutTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemsetNode, kHIPRuntime, &gpu::write_device_memset>;

// The one that keeps the base's connector handling: the pointer is first copied into a local named after
// the connector, "_ptr", followed by an empty line; the staged fill copies back over that local, and an
// empty line ends the node's code.
class MemsetNodeDispatcher_ROCMWithTransfers : public codegen::LibraryNodeDispatcher {
public:
    MemsetNodeDispatcher_ROCMWithTransfers(codegen::LanguageExtension& language_extension,
                                           const Function& function,
                                           const data_flow::DataFlowGraph& data_flow_graph,
                                           const krel::stdlib::MemsetNode& node);
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

}  // namespace stdlib

// The four under "Memcpy::" and "Memset::" + "ROCMWithTransfers" or "ROCMWithoutTransfers"; a key already
// registered keeps its dispatcher.
void register_rocm_memory_dispatchers();

}  // namespace krel::rocm
