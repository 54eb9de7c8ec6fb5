// Deletes host/device transfers that the data-transfer elimination analysis proves unnecessary: the copy
// of a host buffer fresh from malloc into a new device buffer (the allocation stays), the copy back of a
// device buffer unchanged since it was filled from the host (the free stays), and the second copy of the
// same host data to the device (the second device container becomes a reference to the first buffer,
// whose life is stretched to the later of the two frees).
//
// Runs in the "cuda" and "rocm" schedule road after the transfer extractions have made every copy an
// explicit offloading node, and in the device-residency clean-up. It builds, runs and drops its own
// analysis; a pair it cannot prove safe is left as it was, with the IR untouched.
#pragma once

#include <string>

#include "krel/analysis/data_transfer_elimination.h"
#include "krel/passes/pass.h"

namespace krel::analysis {
class ControlFlowAnalysis;
class DominanceAnalysis;
class Users;
}  // namespace krel::analysis

namespace krel::passes {

class DataTransferMinimizationPass : public Pass {
public:
    DataTransferMinimizationPass() = default;

    std::string name() const override { return "DataTransferMinimization"; }
    using Pass::run_pass;
    // Malloc-first copies, then redundant copies back, then transfer pairs, each list in its order.
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;

    // Runs the three eliminations over the candidates of an analysis that has run on the builder's IR
    // (run_pass's steps after the analysis). Each candidate is taken once, and one whose nodes an earlier
    // elimination removed is skipped.
    bool eliminate_candidates(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                              analysis::DataTransferEliminationAnalysis& analysis);

    // The copy of a fresh host buffer goes from the allocating copy-in `transfer`; the allocation stays.
    bool eliminate_malloc_first_transfer(builder::StructuredKRELBuilder& builder,
                                         analysis::OffloadHolder& malloc_holder,
                                         analysis::OffloadHolder& transfer);
    // The copy back `transfer` of a buffer unchanged since `allocation` filled it goes; its free stays.
    bool eliminate_redundant_d2h(builder::StructuredKRELBuilder& builder, analysis::OffloadHolder& allocation,
                                 analysis::OffloadHolder& transfer);
    // `first` copied a device buffer back (or freed one filled from the host), `second` copies the same
    // host data in again. Taken only where the first buffer's life provably covers every use through the
    // second name; `users` and `dominance` describe the IR as it was before this run changed it.
    bool eliminate_transfer_pair(builder::StructuredKRELBuilder& builder, analysis::OffloadHolder& first,
                                 analysis::OffloadHolder& second,
                                 const analysis::DataTransferEliminationAnalysis& analysis,
                                 analysis::ControlFlowAnalysis& control_flow, analysis::Users& users,
                                 analysis::DominanceAnalysis& dominance, bool remove_first);
};

}  // namespace krel::passes
