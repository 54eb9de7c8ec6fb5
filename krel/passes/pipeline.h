// A named list of passes run to a fixed point: each pass is repeated while it reports a change, and the
// list is walked again from its first pass while any pass of the last walk changed something. Passes
// that undo each other would never settle, so both counts are capped and the pipeline fails with the
// names of the passes still reporting changes. With debug logging on and the function's metadata
// "output_dir" set, the IR is drawn as DOT before every pass run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "krel/passes/pass.h"

namespace krel::passes {

class Pipeline : public Pass {
public:
    // Caps of one run: walks of the whole list, and runs in a row of one pass within a walk. Real
    // pipelines settle within a handful of both.
    static constexpr std::uint32_t max_iterations = 1000;
    static constexpr std::uint32_t max_repetitions = 1000;

    explicit Pipeline(const std::string& name);
    Pipeline(Pipeline&&) = default;
    Pipeline& operator=(Pipeline&&) = default;

    // Named simplification pipelines, built empty of state and run by their callers.
    static Pipeline dataflow_simplification(bool no_libnodes);
    static Pipeline symbolic_simplification();
    static Pipeline dead_code_elimination();
    static Pipeline expression_combine();
    static Pipeline controlflow_simplification();
    static Pipeline data_parallelism();
    static Pipeline memlet_combine();
    static Pipeline memory();
    static Pipeline constant_elimination();

    std::string name() const override { return name_; }
    std::size_t size() const { return passes_.size(); }
    void set_debug_logging(bool debug_logging) { debug_logging_ = debug_logging; }

    // Constructs a P from the arguments and appends it; the pipeline owns it.
    template <class P, class... Args> P& add_pass(Args&&... args) {
        auto pass = std::make_unique<P>(std::forward<Args>(args)...);
        P& result = *pass;
        passes_.push_back(std::move(pass));
        return result;
    }

    // True when any pass changed the function during this run. Records a "Pipeline" statistics scope
    // with the metric "pipeline_iterations" (at least 1, counting the final walk that changed nothing).
    // An exception from a pass passes on, as does std::runtime_error when a cap is reached; no metric
    // is added then. Pass::run on a pipeline throws "Not implemented": pipelines run through these.
    virtual bool run(builder::KRELBuilder& builder);
    virtual bool run(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    // Runs one pass through Pass::run, dumping before each run when dumps are on.
    template <class RunOnce> bool run_to_fixed_point(RunOnce run_once);

    std::vector<std::unique_ptr<Pass>> passes_;
    std::string name_;
    bool debug_logging_ = false;
};

}  // namespace krel::passes
