// The addresses of the CUDA and ROCm constants as a second translation unit sees them. Compiled outside
// the unity batches (cmake/krel_unity.cmake), so that the test of one object per process compares two
// units indeed.
#include <string>
#include <vector>

#include "krel/codegen/instrumentation_info.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::codegen::target_constants_test {

// The string constants of each target, then the two prefixes.
std::vector<const void*> constants_seen_from_another_unit() {
    return {&cuda::TargetType_CUDA,
            &cuda::ImplementationType_CUDAWithTransfers,
            &cuda::ImplementationType_CUDAWithoutTransfers,
            &cuda::LibraryNodeType_CUDA_Offloading,
            &rocm::TargetType_ROCM,
            &rocm::ImplementationType_ROCMWithTransfers,
            &rocm::ImplementationType_ROCMWithoutTransfers,
            &rocm::LibraryNodeType_ROCM_Offloading,
            &cuda::CUDA_DEVICE_VAR_PREFIX,
            &rocm::ROCM_DEVICE_VAR_PREFIX};
}

}  // namespace krel::codegen::target_constants_test
