// Maps scheduled "CPU_PARALLEL" as OpenMP work-sharing loops: a "#pragma omp parallel for" line with the
// schedule, the optional thread count and the data-sharing clauses of omp_data_sharing.h (private,
// lastprivate, firstprivate), and per-iteration storage for the body's own containers that the generated
// code allocates. A Reduce scheduled "CPU_PARALLEL" is printed the same way with a reduction clause for
// each operation over the array sections it combines into (analysis/partial_sums.h), which gives every
// thread a copy that starts from the operation's identity.
// Inside a shared region (omp_parallel_region.h) the loop is a "#pragma omp for"; a map over tiles
// around parallel rows runs the one of the two levels in parallel that fills the threads.
#pragma once

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/omp/omp_parallel_region.h"
#include "krel/passes/scheduler/omp_data_sharing.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class StructuredLoop;
class ScheduleType;
}  // namespace krel::structured_control_flow

namespace krel::omp {

// The two properties that tune the schedule.
class ScheduleType_OMP {
public:
    // "num_threads" parsed as an expression; null when absent.
    static symbolic::Expression num_threads(const structured_control_flow::ScheduleType& schedule);
    // "omp_schedule" read as a decimal integer (std::stoi: std::invalid_argument, std::out_of_range);
    // 0 (static) when absent, 1 dynamic, 2 guided.
    static int omp_schedule(const structured_control_flow::ScheduleType& schedule);
};

class OMPMapDispatcher final : public codegen::NodeDispatcher {
public:
    OMPMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                     analysis::AnalysisManager& analysis_manager,
                     structured_control_flow::StructuredLoop& map,
                     codegen::InstrumentationPlan& instrumentation_plan,
                     codegen::ArgCapturePlan& capture_plan);
    codegen::InstrumentationInfo instrumentation_info() const override;
    // std::runtime_error "Unsupported OpenMP schedule type" for an "omp_schedule" outside 0 to 2, and,
    // before anything is printed, for a scalar that the iterations would race on (map_data_sharing) and
    // for a Reduce whose arrays are no partial sums ("Reduce #<id> cannot run in parallel: <why>").
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

private:
    // The loop with its OpenMP construct (`opening` and `clauses`), or the choice between its tiles and
    // the rows of each tile.
    void print_parallel(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                        codegen::CodeSnippetFactory& factory, const MapDataSharing& sharing,
                        const std::string& opening, const std::string& clauses);
    // A Reduce's reduction clauses, one per operation over the array sections it combines into, which
    // leave the firstprivate list; the refusals of dispatch_node.
    std::string reduction_clauses(MapDataSharing& sharing, codegen::CodeSnippetFactory& factory);
    // The loop's header and body, the body at the given level, with the storage of its own containers.
    void print_loop(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                    codegen::CodeSnippetFactory& factory, const MapDataSharing& sharing, OMPLevel body_level);

    structured_control_flow::StructuredLoop& map_;
};

// "CPU_PARALLEL" in the map- and reduce-dispatcher registries.
void register_omp_plugin();

}  // namespace krel::omp
