// Maps scheduled "CPU_PARALLEL" as OpenMP work-sharing loops: a "#pragma omp parallel for" line with the
// schedule, the optional thread count and the data-sharing clauses of omp_data_sharing.h (private,
// lastprivate, firstprivate), and per-iteration storage for the body's own containers that the generated
// code allocates.
#pragma once

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class Map;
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
                     analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                     codegen::InstrumentationPlan& instrumentation_plan,
                     codegen::ArgCapturePlan& capture_plan);
    codegen::InstrumentationInfo instrumentation_info() const override;
    // std::runtime_error "Unsupported OpenMP schedule type" for an "omp_schedule" outside 0 to 2, and,
    // before anything is printed, for a scalar that the iterations would race on (map_data_sharing).
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

private:
    structured_control_flow::Map& map_;
};

// "CPU_PARALLEL" in the map-dispatcher registry.
void register_omp_plugin();

}  // namespace krel::omp
