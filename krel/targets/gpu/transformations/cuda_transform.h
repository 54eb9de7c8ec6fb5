// The CUDA offload transformations. CUDATransform makes a map the X dimension of a CUDA kernel ("CUDA",
// with a block size; the CUDA loop scheduler and Python build it with 32 threads per block, the replayer
// from its description); CUDAOffloadTransform maps a map to one level of the CUDA launch hierarchy
// ("CUDA_Offload" with "target_level" and "parallel_size"; Python builds it, nothing replays it). Both copy
// the map's pointer arguments into "NV_Generic" buffers named "_cuda_<map id>_<name>" through
// CUDADataOffloadingNodes (gpu_offload_transform.h).
#pragma once

#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"

namespace krel::cuda {

struct CUDAKernelTarget {
    using Node = CUDADataOffloadingNode;
    static constexpr const char* name = "CUDATransform";
};

using CUDATransform = gpu::GPUKernelMapTransform<CUDAKernelTarget>;

class CUDAOffloadTransform : public gpu::GPUOffloadTransform<CUDADataOffloadingNode> {
public:
    using GPUOffloadTransform::GPUOffloadTransform;

    std::string name() const override { return "CUDAOffloadTransform"; }
};

}  // namespace krel::cuda
