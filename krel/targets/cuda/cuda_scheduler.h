// The "cuda" loop scheduler: map nests offloaded as CUDA kernels by CUDATransform, 32 threads per block
// (gpu_scheduler.h).
#pragma once

#include "krel/targets/gpu/schedulers/gpu_scheduler.h"

namespace krel::passes::scheduler {

class CUDAScheduler : public GPUScheduler {
public:
    CUDAScheduler();
};

}  // namespace krel::passes::scheduler
