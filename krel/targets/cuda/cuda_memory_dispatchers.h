// Memcpy and Memset nodes as calls of the CUDA runtime: with "CUDAWithoutTransfers" the node's pointers
// are device pointers and one call does the work; with "CUDAWithTransfers" they are host pointers, staged
// through device buffers that the generated code allocates, fills and frees (krel/targets/gpu/
// gpu_memory_statements.h has the statements).
#pragma once

#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/gpu/gpu_memory_dispatchers.h"

namespace krel::cuda {

namespace stdlib {

using MemcpyNodeDispatcher_CUDAWithTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemcpyNode, kCUDARuntime, &gpu::write_staged_memcpy>;
using MemcpyNodeDispatcher_CUDAWithoutTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemcpyNode, kCUDARuntime, &gpu::write_device_memcpy>;
using MemsetNodeDispatcher_CUDAWithTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemsetNode, kCUDARuntime, &gpu::write_staged_memset>;
using MemsetNodeDispatcher_CUDAWithoutTransfers =
    gpu::GPUMemoryDispatcher<krel::stdlib::MemsetNode, kCUDARuntime, &gpu::write_device_memset>;

}  // namespace stdlib

// The four under "Memcpy::" and "Memset::" + "CUDAWithTransfers" or "CUDAWithoutTransfers"; a key already
// registered keeps its dispatcher.
void register_cuda_memory_dispatchers();

}  // namespace krel::cuda
