/*
 * Pairs seven transformation names with the replay_as instance of the class that replays each one.
 * The text and the template argument are separate inputs that the compiler does not compare, so
 * renaming a class leaves its text unchanged, and a new transformation needs both halves written
 * here.
 */
#include "krel/targets/gpu/gpu_replay_rows.h"

#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/targets/gpu/passes/kernel_local_storage.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"
#include "krel/targets/gpu/transformations/parallelize_nested_map.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/transformations/replayer.h"

namespace krel::gpu {

void register_gpu_replay_rows() {
    transformations::register_replay_row("CUDATransform", &transformations::replay_as<cuda::CUDATransform>);
    // Taking the address of replay_as instantiates the template for this class, so the
    // transformation's header has to be included above, not just a forward declaration of it.
    transformations::register_replay_row(
        "CUDAParallelizeNestedMap", &transformations::replay_as<transformations::CUDAParallelizeNestedMap>);
    transformations::register_replay_row("ROCMTransform", &transformations::replay_as<rocm::ROCMTransform>);
    transformations::register_replay_row(
        "ROCMParallelizeNestedMap", &transformations::replay_as<transformations::ROCMParallelizeNestedMap>);
    transformations::register_replay_row(
        "GPUConditionPropagation", &transformations::replay_as<transformations::GPUConditionPropagation>);
    transformations::register_replay_row("GPUTiling",
                                         &transformations::replay_as<transformations::GPUTiling>);
    transformations::register_replay_row("KernelLocalStorage",
                                         &transformations::replay_as<transformations::KernelLocalStorage>);
}

}  // namespace krel::gpu
