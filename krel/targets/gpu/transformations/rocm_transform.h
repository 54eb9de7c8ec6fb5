// The ROCm offload transformation: ROCMTransform makes a map the X dimension of a HIP kernel ("ROCM", with
// a block size; the ROCm loop scheduler builds it with 64 threads per block, the replayer from its
// description), copying the map's pointer arguments into "AMD_Generic" buffers named "_hip_<map id>_<name>"
// through ROCMDataOffloadingNodes (gpu_offload_transform.h). The ROCm instance of GPUOffloadTransform has
// no class of its own.
#pragma once

#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"

namespace krel::rocm {

struct ROCMKernelTarget {
    using Node = ROCMDataOffloadingNode;
    static constexpr const char* name = "ROCMTransform";
};

using ROCMTransform = gpu::GPUKernelMapTransform<ROCMKernelTarget>;

}  // namespace krel::rocm
