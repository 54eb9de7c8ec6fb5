#include "krel/compile/compile_entry.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/codegen_build_pool.h"
#include "krel/compile/offloading_instrumentation.h"
#include "krel/compile/src_file_compiler.h"
#include "krel/compile/vexo_paths.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/platform/process_runner.h"
#include "krel/targets/plugin_context.h"

namespace vexo::compile {

namespace {

namespace fs = std::filesystem;

// The files of a compile are named after its program in the output folder (header, sources, objects,
// library), so two compiles of programs of one name into one folder would write each other's files;
// compiles from several threads take turns per folder and name, and others run at once.
class FolderTurn {
public:
    explicit FolderTurn(fs::path key) : key_(std::move(key)) {
        std::unique_lock<std::mutex> lock(mutex());
        changed().wait(lock, [this] { return busy().count(key_) == 0; });
        busy().insert(key_);
    }
    ~FolderTurn() {
        {
            const std::lock_guard<std::mutex> lock(mutex());
            busy().erase(key_);
        }
        changed().notify_all();
    }
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex turns;
        return turns;
    }
    static std::condition_variable& changed() {
        static std::condition_variable condition;
        return condition;
    }
    static std::set<fs::path>& busy() {
        static std::set<fs::path> keys;
        return keys;
    }

    fs::path key_;
};

std::unique_ptr<krel::codegen::InstrumentationPlan> instrumentation_plan(krel::StructuredKREL& program,
                                                                         const std::string& mode) {
    if (mode.empty()) {
        return krel::codegen::InstrumentationPlan::none(program);
    }
    if (mode == "ols") {
        auto plan = krel::codegen::InstrumentationPlan::outermost_loops_plan(program);
        krel::auto_util::add_offloading_instrumentations(*plan, program);
        return plan;
    }
    throw krel::Traced<std::runtime_error>("Unsupported instrumentation plan: " + mode);
}

std::unique_ptr<krel::codegen::ArgCapturePlan> capture_plan(krel::StructuredKREL& program,
                                                            bool capture_args) {
    if (!capture_args) {
        return krel::codegen::ArgCapturePlan::none(program);
    }
    auto plan = krel::codegen::ArgCapturePlan::outermost_loops_plan(program);
    // The generated library opens its capture folder when it is loaded, so the folder must be known now;
    // refused here by name rather than as a bare failed lookup in the middle of generation.
    if (!plan->node_plans().empty() && program.metadata_if_exists("arg_capture_path") == nullptr) {
        throw krel::Traced<std::runtime_error>(
            "Argument capture needs the metadata \"arg_capture_path\": dump the program first or add it");
    }
    if (!plan->node_plans().empty()) {
        // Relative paths are taken from here, not from where the library runs: say where that is.
        std::cout << "Argument captures go to " << krel::codegen::capture_folder(program) << std::endl;
    }
    return plan;
}

}  // namespace

SrcFileCompilerBuilder host_compiler_builder(const CompileRequest& request,
                                             std::shared_ptr<util::DefaultVexoPaths> paths) {
    SrcFileCompilerBuilder builder;
    builder.set_compiler(fs::path(backend_compiler()))
        .set_from_paths(std::move(paths))
        .set_src_extension("cpp")
        .set_bin_extension("so")
        .set_output_dir(request.output_folder);
    // Full optimisation for this machine's own processor. Of the relaxed floating-point rules only the
    // contraction into fused multiply-adds holds for the whole file: a loop that carries a sum asks for
    // reassociation in its own body (LanguageExtension::reassociation_pragma), so that x - x and x * 0
    // keep NaN, infinities and signed zeros everywhere else.
    for (const char* option :
         {"-fPIC", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=3", "-O3", "-fno-strict-aliasing",
          "-march=native", "-mtune=native", "-ffp-contract=fast"}) {
        builder.add_common_option(option);
    }
    builder.add_compile_option("-funroll-loops").add_compile_option("-std=c++20");
    for (const char* option : {"-shared", "-ltavio_rtl", "-lm", "-lstdc++"}) {
        builder.add_link_option(option);
    }
    if (request.debug_build) {
        builder.add_common_option("-g");
    }
    builder.add_link_option("-lblas");
    return builder;
}

bool configure_for_target(SrcFileCompilerBuilder& builder, const krel::plugins::Context& context,
                          const std::string& target) {
    const auto found = context.targets.find(target);
    if (found == context.targets.end()) {
        return false;
    }
    const target::VexoTarget* record = found->second;
    if (record == nullptr || record->version < 1 || record->configure_compiler == nullptr) {
        return false;
    }
    record->configure_compiler(builder);
    return true;
}

fs::path compile_program(krel::StructuredKREL& program, const krel::plugins::Context& context,
                         const CompileRequest& request) {
    program.validate();

    const fs::file_status status = fs::status(request.output_folder);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        fs::create_directories(request.output_folder);
    }
    const FolderTurn turn(fs::weakly_canonical(request.output_folder) / program.name());

    krel::analysis::AnalysisManager manager(program);
    auto instrumentation = instrumentation_plan(program, request.instrumentation_mode);
    auto capture = capture_plan(program, request.capture_args);
    std::shared_ptr<util::DefaultVexoPaths> paths =
        util::DefaultVexoPaths::from_lib_location(util::find_lib_location());
    util::require_runtime_headers(*paths);

    SrcFileCompilerBuilder builder = host_compiler_builder(request, std::move(paths));
    configure_for_target(builder, context, request.target);
    std::unique_ptr<SrcFileCompiler> compiler = builder.build();

    krel::codegen::CPPCodeGenerator generator(program, manager, *instrumentation, *capture,
                                              compiler->create_snippet_factory(program), "",
                                              request.target == "cuda" ? 1 : 0);
    // Made after the generator so that it goes first: its workers may still be writing sources from the
    // generator when a failure leaves early, and they are joined before the generator is destroyed.
    const int threads =
        request.threads >= 1 ? request.threads : static_cast<int>(std::thread::hardware_concurrency());
    CodegenBuildPool pool(threads);
    return compiler->process(generator, pool, "lib" + program.name(), request.reuse_sources);
}

}  // namespace vexo::compile
