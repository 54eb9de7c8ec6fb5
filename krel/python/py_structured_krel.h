// The object behind every Python StructuredKREL: it owns one finished IR, answers the accessors of the
// Python class and runs the program's pipeline stages in a common frame. It needs no interpreter, so
// it lives beside the module's start-up in a library that unit tests link as well.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/passes/target_options.h"
#include "krel/python/program_watch.h"
#include "krel/targets/plugin_context.h"

namespace krel::analysis {
class AnalysisManager;
}
namespace krel::builder {
class StructuredKRELBuilder;
}

namespace krel::passes::rpc {
class RpcContext;
}
namespace krel::passes::scheduler {
class LoopScheduler;
}
namespace vexo::target {
class VexoTarget;
}

namespace krel::python {

class PyStructuredKREL {
public:
    // The work of one pipeline stage, run with the stage's builder and analysis manager.
    using StageWork = std::function<void(builder::StructuredKRELBuilder&, analysis::AnalysisManager&)>;

    // Takes ownership of a finished IR: the one entry point of every creator (loading, the builder's
    // move, cut-outs). std::invalid_argument for a null IR.
    // The context is the process-wide one unless a caller (a test) brings its own, which must outlive
    // the object.
    explicit PyStructuredKREL(std::unique_ptr<StructuredKREL> krel,
                              plugins::Context& context = plugins::global_plugin_context());
    PyStructuredKREL(const PyStructuredKREL&) = delete;
    PyStructuredKREL& operator=(const PyStructuredKREL&) = delete;
    // Closes the watch: every view into the IR raises from then on.
    ~PyStructuredKREL();

    // The IR of a JSON document, read from a file or from text. Every failure of the reading (the file,
    // the JSON syntax, the document's content) leaves with the reader's message as an exception that
    // Python raises as RuntimeError (none of the logic, range or overflow errors, which it maps to other
    // classes), and nothing is returned.
    static std::unique_ptr<PyStructuredKREL> from_file(const std::string& file_path);
    static std::unique_ptr<PyStructuredKREL> parse(const std::string& krel_text);

    StructuredKREL& krel() { return *krel_; }
    const StructuredKREL& krel() const { return *krel_; }

    // ---- Accessors: none changes the IR ----
    std::string name() const { return krel_->name(); }
    // The IR's address, for native plug-ins that reach the IR directly.
    std::uintptr_t ptr() const { return reinterpret_cast<std::uintptr_t>(krel_.get()); }
    structured_control_flow::Sequence& root() { return krel_->root(); }
    const types::IType& return_type() const { return krel_->return_type(); }
    // InvalidKRELException "Type: Container <name> not found" for a name that is no container.
    const types::IType& type(const std::string& name) const { return krel_->type(name); }
    bool exists(const std::string& name) const { return krel_->exists(name); }
    bool is_argument(const std::string& name) const { return krel_->is_argument(name); }
    bool is_transient(const std::string& name) const { return krel_->is_transient(name); }
    std::vector<std::string> arguments() const { return krel_->arguments(); }
    // Every container with its type, by name.
    std::map<std::string, const types::IType*> containers() const;
    // Throws the IR's first violation.
    void validate() const { krel_->validate(); }

    // ---- Metadata ----
    // The empty text for an absent key.
    std::string metadata(const std::string& key) const;
    void add_metadata(const std::string& key, const std::string& value) { krel_->add_metadata(key, value); }
    // The folder of the stage dumps, the metadata entry "output_dir".
    std::string output_dir() const { return metadata(output_dir_key); }
    void set_output_dir(const std::string& folder) { add_metadata(output_dir_key, folder); }

    // ---- Pipeline stages ----
    // Runs `work` with a builder borrowing the IR and a fresh analysis manager over it (made in this
    // order, gone when the stage ends). While statistics are enabled the stage is one scope of category
    // "Stage" named `stage`, closed however the work ends.
    void run_stage(const std::string& stage, const StageWork& work);

    // Lowers what can be lowered: the target's own expansion (when its record has one), then every math
    // library node into loops and tasklets, then tensors into pointers. Without arguments the target is
    // "none"; the two strings are the target and the category.
    void expand();
    void expand(const std::string& target, const std::string& category);
    void expand(const vexo::target::TargetOptions& options);

    // The fixed simplification sequence: symbol promotion, the clean-up pipelines between the phases,
    // common-assignment elimination and condition elimination to a fixed point, while-to-for, iterator
    // to induction variable, type minimization, the stage dumps around loop fusion, block, tasklet and
    // map fusion. Steps whose passes are not built yet are left out where they stand.
    void simplify();

    // Prepares the IR for one target: "none" does nothing; a name without a record warns on standard
    // error and runs as a target without hooks. Then the target's library-node rewriting, the clean-up of
    // the CPU targets, the remote tuning, and, when schedule_loops, the target's loop scheduling and the
    // transfer clean-up of the GPU targets. Remote tuning without a credential raises std::runtime_error
    // before the IR changes; an exchange the ExchangeInterruptScope of the caller ends puts the program
    // back as it was before the stage and passes::rpc::ExchangeInterrupted on. Verbose, the loop scheduling
    // writes a line on standard error for every loop nest its map-nest rule leaves as the front end gave it.
    void schedule(const vexo::target::TargetOptions& options, bool schedule_loops, bool verbose = false);
    void schedule(const std::string& target, const std::string& category, bool remote_tuning,
                  bool verbose = false);

    // The loop normalisation of passes::normalization::normalize with this object's enable_fusion switch.
    void normalize();

    void einsum();
    // passes::promote_device_residency in the stage scope "promote_device_residency"; true when an
    // argument was promoted; verbose, where none was, a line on standard error says why.
    bool promote_device_residency(bool is_rocm, bool verbose = false);

    // ---- Compilation ----
    // The shared library of the IR as it stands, through vexo::compile::compile_program with this
    // object's context; returns its path.
    std::string compile(const std::string& output_folder, const std::string& target,
                        const std::string& instrumentation_mode, bool capture_args, bool debug_build,
                        int threads, bool reuse_sources);

    // ---- Dumps and textual outputs ----
    // Into the folder `path` (created when absent): "<name>[.<type>].json" (indented by two) when
    // dump_json, then "<name>[.<type>].dot" when dump_dot. A recording dump of the JSON also stores in
    // the IR where an instrumented run leaves its data (four metadata entries, after the file was
    // written). A file that cannot be written raises std::runtime_error naming it. The IR is validated
    // first, so an invalid one leaves nothing behind.
    void dump(const std::string& path, const std::string& type, bool dump_dot, bool dump_json,
              bool record_for_instrumentation);
    // The JSON document in one line, the DOT drawing, and the generated C++ (header pieces, signature and
    // body, validated first; no snippet files).
    std::string to_json() const;
    std::string to_dot() const;
    std::string to_cpp();
    // Loops by kind and schedule, library nodes by code.
    std::unordered_map<std::string, unsigned long> loop_report();
    // A JSON and a DOT dump named after the stage into the output folder, when one is set.
    void dump_stage(const std::string& stage);

    plugins::Context& context() const { return *context_; }

    // What views, builders and analysis managers of this IR consult to know whether it changed or is gone
    // (program_watch.h). Every stage counts as a change; the builder that made the program hands on its
    // watch, so views taken from the builder stay valid while this object holds the IR.
    const std::shared_ptr<ProgramWatch>& watch() const { return watch_; }
    // This object, once ProgramWatch::refuse_while_in_use let it through: what reaches the IR from
    // Python with the interpreter lock goes through here or through the watch.
    PyStructuredKREL& unclaimed() {
        watch_->refuse_while_in_use();
        return *this;
    }

    // Switches of the fusion steps of the pipelines; always on.
    bool fuse_loops() const { return fuse_loops_; }
    bool enable_fusion() const { return enable_fusion_; }

    static constexpr const char* output_dir_key = "output_dir";

private:
    // The steps of schedule, which has looked up the service context, the record and the schedulers.
    void schedule_stage(const vexo::target::TargetOptions& options, bool schedule_loops, bool verbose,
                        const vexo::target::VexoTarget* record,
                        const std::shared_ptr<passes::rpc::RpcContext>& remote_service,
                        const std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>>& schedulers);
    // The builder whose move made the program hands on its watch.
    friend class PyStructuredKRELBuilder;
    // The record of a target name in the context, null for a name without one. Callers honour its version.
    const vexo::target::VexoTarget* target_record(const std::string& target) const;
    // The builder and analysis manager of a stage, without its statistics scope; counts as one change of
    // the watch, however the work ends.
    void run_in_frame(const StageWork& work);

    plugins::Context* context_;
    std::unique_ptr<StructuredKREL> krel_;
    std::shared_ptr<ProgramWatch> watch_;
    bool fuse_loops_ = true;
    bool enable_fusion_ = true;
};

}  // namespace krel::python
