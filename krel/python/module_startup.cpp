#include "krel/python/module_startup.h"

#include <memory>

#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/compile/tenstorrent_plugin.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/traced_exception.h"
#include "krel/passes/scheduler/omp_scheduler.h"
#include "krel/passes/scheduler/vectorize_scheduler.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/cuda/cuda_plugin.h"
#include "krel/targets/gpu/gpu_replay_rows.h"
#include "krel/targets/plugin_context.h"
#include "krel/targets/rocm/rocm_plugin.h"

namespace krel::python {

namespace {

constexpr std::string_view supported_python = "3.11";

}  // namespace

std::optional<std::string> interpreter_version_mismatch(std::string_view version) {
    const bool matches = version.substr(0, supported_python.size()) == supported_python &&
                         (version.size() == supported_python.size() ||
                          version[supported_python.size()] < '0' || version[supported_python.size()] > '9');
    if (matches) {
        return std::nullopt;
    }
    return "Python version mismatch: module was compiled for Python " + std::string(supported_python) +
           ", but the interpreter version is incompatible: " + std::string(version) + ".";
}

void fill_plugin_registries() {
    // The process-wide plugin context (the six registries, then the target records) is built first,
    // so that every registration below and every native plug-in later reaches the same registries.
    krel::plugins::Context& context = krel::plugins::global_plugin_context();

    // The built-in node, map, reduce and library-node dispatchers come first: no plug-in below can
    // take over one of their keys.
    codegen::register_default_dispatchers();

    serializer::register_default_serializers();

    // The OpenMP plug-in (map dispatcher "CPU_PARALLEL", loop scheduler "openmp"), then the vectorize
    // plug-in (map and reduce dispatcher "VECTORIZE", loop scheduler "vectorize").
    krel::passes::scheduler::LoopSchedulerRegistry& schedulers = *context.loop_scheduler_registry;
    omp::register_omp_plugin();
    schedulers.register_loop_scheduler("openmp", std::make_unique<krel::passes::scheduler::OMPScheduler>());
    vectorize::register_vectorize_plugin();
    schedulers.register_loop_scheduler("vectorize",
                                       std::make_unique<krel::passes::scheduler::VectorizeScheduler>());

    // The replay rows of the GPU transformations, which the replayer's own table cannot name.
    krel::gpu::register_gpu_replay_rows();

    // The CUDA, then the ROCm plug-in, through the context.
    krel::cuda::register_cuda_plugin(context);
    krel::rocm::register_rocm_plugin(context);

    // The target records "cuda", "rocm", "sequential" and "openmp" into the context's targets.
    vexo::target::register_builtin_targets(context);

    // The Tenstorrent plug-in, through the context.
    vexo::target::tenstorrent::register_plugin(context);
}

void log_uncaught_exception(std::exception_ptr exception, std::ostream& out) {
    if (!exception) {
        return;
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& error) {
        std::string trace;
        try {
            trace = stack_trace_text(error);
        } catch (...) {
            // Symbolising failed (out of memory, most likely): the record goes out without frames.
        }
        // Every frame line ends in a newline already; the record's own end of line closes the last.
        if (!trace.empty() && trace.back() == '\n') {
            trace.pop_back();
        }
        out << "Uncaught exception: '" << error.what() << "'";
        if (!trace.empty()) {
            out << ", trace:\n" << trace;
        }
        out << std::endl;
        throw;
    }
}

}  // namespace krel::python
