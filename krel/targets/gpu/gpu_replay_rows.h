// The replay rows of the GPU transformations, whose classes the replayer's layer cannot name: called once
// at module start-up before the CUDA and ROCm plug-ins (C++ tests that replay them call it themselves).
// A second call changes nothing.
#pragma once

namespace krel::gpu {

// "CUDATransform", "CUDAParallelizeNestedMap", "ROCMTransform", "ROCMParallelizeNestedMap",
// "GPUConditionPropagation", "GPUTiling" and "KernelLocalStorage".
void register_gpu_replay_rows();

}  // namespace krel::gpu
