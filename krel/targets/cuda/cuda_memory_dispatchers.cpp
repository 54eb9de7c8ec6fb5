/*
 * Files the CUDA dispatchers for Memcpy and Memset nodes, keyed by node type and implementation
 * type, so that the implementation type set on a node decides between staged and direct calls.
 */
#include "krel/targets/cuda/cuda_memory_dispatchers.h"

#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::cuda {

void register_cuda_memory_dispatchers() {
    using krel::stdlib::LibraryNodeType_Memcpy;
    using krel::stdlib::LibraryNodeType_Memset;
    using krel::stdlib::MemcpyNode;
    using krel::stdlib::MemsetNode;
    // Class and key have to name the same mode. Crossed, a node with host pointers would get the
    // direct device call, and one with device pointers would be staged as if they were host
    // memory.
    codegen::register_library_node_dispatcher<MemcpyNode, stdlib::MemcpyNodeDispatcher_CUDAWithTransfers>(
        LibraryNodeType_Memcpy, ImplementationType_CUDAWithTransfers);
    codegen::register_library_node_dispatcher<MemcpyNode, stdlib::MemcpyNodeDispatcher_CUDAWithoutTransfers>(
        LibraryNodeType_Memcpy, ImplementationType_CUDAWithoutTransfers);
    codegen::register_library_node_dispatcher<MemsetNode, stdlib::MemsetNodeDispatcher_CUDAWithTransfers>(
        LibraryNodeType_Memset, ImplementationType_CUDAWithTransfers);
    codegen::register_library_node_dispatcher<MemsetNode, stdlib::MemsetNodeDispatcher_CUDAWithoutTransfers>(
        LibraryNodeType_Memset, ImplementationType_CUDAWithoutTransfers);
}

}  // namespace krel::cuda
