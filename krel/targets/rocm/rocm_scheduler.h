// The "rocm" loop scheduler: map nests offloaded as HIP kernels by ROCMTransform, 64 threads per block
// (gpu_scheduler.h).
#pragma once

#include "krel/targets/gpu/schedulers/gpu_scheduler.h"

namespace krel::passes::scheduler {

class ROCMScheduler : public GPUScheduler {
public:
    ROCMScheduler();
};

}  // namespace krel::passes::scheduler
