// Lets the remote optimisation service tune the whole IR: one RPCNodeTransform over the root, tested
// (which sends the IR and waits for the answer) and applied when the answer holds an IR or a replay
// sequence. `schedule` runs it with remote tuning, after the CPU clean-up and before loop scheduling,
// with the context of the service credential. Every run makes a fresh transformation and query.
#pragma once

#include <memory>
#include <string>

#include "krel/passes/pass.h"
#include "krel/passes/target_options.h"
#include "krel/remote/rpc_context.h"
#include "krel/transformations/pass_report_consumer.h"

namespace krel::passes::scheduler {

class RpcOptimizationPass : public Pass {
public:
    // The request names the options' target and category, asks for normalisation unless the options say
    // the IR is normalised already, and carries the two flags.
    RpcOptimizationPass(std::shared_ptr<rpc::RpcContext> context, vexo::target::TargetOptions options,
                        bool enable_fusion, bool schedule_loops);

    std::string name() const override { return "RpcOptimizationPass"; }
    // Handed to the transformation; null (nothing reported) unless set.
    void set_report(PassReportConsumer* report) { report_ = report; }

    // True when the answer changed the code: a spliced IR, or a replayed sequence that was not empty.
    // A refused answer, a failed replay and a failed exchange change no code and give false.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    std::shared_ptr<rpc::RpcContext> context_;
    vexo::target::TargetOptions options_;
    PassReportConsumer* report_ = nullptr;
    bool enable_fusion_;
    bool schedule_loops_;
};

}  // namespace krel::passes::scheduler
