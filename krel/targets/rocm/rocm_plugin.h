// The ROCm plug-in: the CUDA plug-in's rows for HIP ("ROCM", "ROCM_Offload", "ROCMOffloading", hipBLAS and
// memory dispatchers under "ROCMWithTransfers" / "ROCMWithoutTransfers"), with no softmax, and one choice of
// its own: a single-precision GEMM on device-resident operands gets the hand-tuned kernel, not hipBLAS.
#pragma once

namespace krel::plugins {
struct Context;
}

namespace krel::rocm {

// InvalidKRELException "register_rocm_plugin: the plugin context has no <registry>" before any
// registration when one of the five registries it fills is null. Calling it again changes nothing.
void register_rocm_plugin(plugins::Context& context);

}  // namespace krel::rocm
