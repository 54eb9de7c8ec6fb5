#include "krel/compile/vexo_target.h"

#include "krel/compile/gpu_compiler_configuration.h"
#include "krel/compile/src_file_compiler_builder.h"

namespace vexo::target {

namespace {

// OpenMP is needed by the compile and by the link, so it is a common option.
bool configure_openmp_compiler(compile::SrcFileCompilerBuilder& builder) {
    builder.add_common_option("-fopenmp");
    return true;
}

}  // namespace

// Pending: the expansion hooks of "cuda" and "rocm" (the CudaExpansion and RocmExpansion passes), their
// library-node hooks (the CudaLibraryNodeRewriter and RocmLibraryNodeRewriter passes) and every record's
// schedulers hook (CUDAScheduler; ROCMScheduler; VectorizeScheduler; OMPScheduler then VectorizeScheduler)
// come with the loop schedulers and the GPU expansions; until then they are null.
const VexoTarget cuda_target{kVexoTargetVersion,
                             "cuda",
                             &configure_cuda_compiler,
                             /* Pending: CudaExpansion */ nullptr,
                             /* Pending: CudaLibraryNodeRewriterPass */ nullptr,
                             /* Pending: CUDAScheduler */ nullptr};
const VexoTarget rocm_target{kVexoTargetVersion,
                             "rocm",
                             &configure_rocm_compiler,
                             /* Pending: RocmExpansion */ nullptr,
                             /* Pending: RocmLibraryNodeRewriterPass */ nullptr,
                             /* Pending: ROCMScheduler */ nullptr};
const VexoTarget sequential_target{kVexoTargetVersion,
                                   "sequential",
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   /* Pending: VectorizeScheduler */ nullptr};
const VexoTarget openmp_target{kVexoTargetVersion,
                               "openmp",
                               &configure_openmp_compiler,
                               nullptr,
                               nullptr,
                               /* Pending: OMPScheduler, then VectorizeScheduler */ nullptr};

void register_builtin_targets(krel::plugins::Context& context) {
    for (const VexoTarget* record : {&cuda_target, &rocm_target, &sequential_target, &openmp_target}) {
        context.targets[record->name] = record;
    }
}

}  // namespace vexo::target
