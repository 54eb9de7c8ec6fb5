#include "krel/compile/vexo_target.h"

#include "krel/compile/gpu_compiler_configuration.h"
#include "krel/compile/src_file_compiler_builder.h"
#include "krel/passes/scheduler/omp_scheduler.h"
#include "krel/passes/scheduler/vectorize_scheduler.h"
#include "krel/passes/visitor_pass.h"
#include "krel/targets/cuda/cuda_scheduler.h"
#include "krel/targets/gpu/passes/gpu_expansion_passes.h"
#include "krel/targets/gpu/passes/library_node_rewriters.h"
#include "krel/targets/rocm/rocm_scheduler.h"

namespace vexo::target {

namespace {

// The CPU records' vectorised loops call the C-math functions in their vector forms from glibc's vector
// math library, which the compiler may do only where a call need not set errno. Nothing else about
// floating point is relaxed beyond the fixed options. The loop pragmas are the schedulers' requests:
// where clang cannot follow one (a loop it cannot vectorise on this processor), it would say so on the
// user's standard error about code the user never wrote.
bool configure_sequential_compiler(compile::SrcFileCompilerBuilder& builder) {
    builder.add_compile_option("-fno-math-errno")
        .add_compile_option("-fveclib=libmvec")
        .add_compile_option("-Wno-pass-failed");
    return true;
}

// OpenMP is needed by the compile and by the link, so it is a common option.
bool configure_openmp_compiler(compile::SrcFileCompilerBuilder& builder) {
    configure_sequential_compiler(builder);
    builder.add_common_option("-fopenmp");
    return true;
}

// Fresh schedulers on every call: a list is used by one scheduling run and holds no state of another.
std::vector<std::shared_ptr<krel::passes::scheduler::LoopScheduler>>
sequential_schedulers(const TargetOptions&) {
    return {std::make_shared<krel::passes::scheduler::VectorizeScheduler>()};
}

std::vector<std::shared_ptr<krel::passes::scheduler::LoopScheduler>> openmp_schedulers(const TargetOptions&) {
    return {std::make_shared<krel::passes::scheduler::OMPScheduler>(),
            std::make_shared<krel::passes::scheduler::VectorizeScheduler>()};
}

std::vector<std::shared_ptr<krel::passes::scheduler::LoopScheduler>> cuda_schedulers(const TargetOptions&) {
    return {std::make_shared<krel::passes::scheduler::CUDAScheduler>()};
}

std::vector<std::shared_ptr<krel::passes::scheduler::LoopScheduler>> rocm_schedulers(const TargetOptions&) {
    return {std::make_shared<krel::passes::scheduler::ROCMScheduler>()};
}

// The GPU records' expansions hand convolutions, batched products and concatenations to the vendor's
// expanders before the generic expansion runs; what they refuse is expanded by its own expansion.
bool expand_for_cuda(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                     const TargetOptions&) {
    return krel::passes::VisitorPass<krel::passes::CudaExpansion>().run(builder, manager, false);
}

bool expand_for_rocm(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                     const TargetOptions&) {
    return krel::passes::VisitorPass<krel::passes::RocmExpansion>().run(builder, manager, false);
}

// The GPU records' library-node hooks give the nodes a device library runs the vendor's with-transfers
// type before loops are scheduled.
bool rewrite_for_cuda(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                      const TargetOptions&) {
    return krel::cuda::CudaLibraryNodeRewriterPass().run(builder, manager, false);
}

bool rewrite_for_rocm(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                      const TargetOptions&) {
    return krel::rocm::RocmLibraryNodeRewriterPass().run(builder, manager, false);
}

}  // namespace

const VexoTarget cuda_target{kVexoTargetVersion, "cuda",          &configure_cuda_compiler, &expand_for_cuda,
                             &rewrite_for_cuda,  &cuda_schedulers};
const VexoTarget rocm_target{kVexoTargetVersion, "rocm",          &configure_rocm_compiler, &expand_for_rocm,
                             &rewrite_for_rocm,  &rocm_schedulers};
const VexoTarget sequential_target{
    kVexoTargetVersion,    "sequential", &configure_sequential_compiler, nullptr, nullptr,
    &sequential_schedulers};
const VexoTarget openmp_target{kVexoTargetVersion, "openmp", &configure_openmp_compiler, nullptr, nullptr,
                               &openmp_schedulers};

void register_builtin_targets(krel::plugins::Context& context) {
    for (const VexoTarget* record : {&cuda_target, &rocm_target, &sequential_target, &openmp_target}) {
        context.targets[record->name] = record;
    }
}

}  // namespace vexo::target
