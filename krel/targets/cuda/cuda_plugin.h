// The CUDA plug-in: the kernel-map and reduce dispatchers under "CUDA" and "CUDA_Offload", the
// data-offloading node's dispatcher and serializer, the cuBLAS, softmax and memory dispatchers under
// "CUDAWithTransfers" / "CUDAWithoutTransfers", filed into the registries of the context it is given. The
// module's start-up calls it once, after the built-in dispatchers, so every key it files is new there; a key
// taken before keeps its first factory.
#pragma once

namespace krel::plugins {
struct Context;
}

namespace krel::cuda {

// InvalidKRELException "register_cuda_plugin: the plugin context has no <registry>" before any
// registration when one of the five registries it fills is null. Calling it again changes nothing.
void register_cuda_plugin(plugins::Context& context);

}  // namespace krel::cuda
