// Where the OpenMP constructs of a loop stand, and the parallel regions that hold several loops.
//
// A "CPU_PARALLEL" loop at the top level opens a region of its own ("#pragma omp parallel for"). Adjacent
// children of a sequence that are such loops share one region instead: "#pragma omp parallel" around
// them, each a work-sharing loop ("#pragma omp for", whose closing barrier keeps the order the sequence
// gives), so that the threads are started once for the nest's initialising, walking and storing parts. A
// loop whose barrier orders nothing (the last of the region, or one that no later loop before the next
// barrier reaches what it touches under any name, as the scheduler recorded: region_barriers.h) ends with
// nowait instead.
// Inside the body of a work-sharing loop the top level holds again (a nested loop opens its own region).
// A region whose statements can be counted before it starts stands in a choice with its plain copy, the
// same loops without OpenMP, taken where the region is too small for its threads (omp_region_work.h).
//
// A parallel map whose body is one parallel Reduce (the loop over tiles of columns around the loop over
// rows that sums into one tile, analysis/partial_sums.h) runs one of the two in parallel, chosen when it
// runs: the tiles where there are at least as many tiles as threads, else the rows of each tile.
#pragma once

#include <cstddef>
#include <string>

#include "krel/passes/scheduler/region_barriers.h"

namespace krel::codegen {
class ArgCapturePlan;
class InstrumentationPlan;
}  // namespace krel::codegen

namespace krel::omp {

enum class OMPLevel {
    // No construct of ours around: a parallel loop opens its region.
    top,
    // Directly inside a parallel region: a parallel loop is a work-sharing loop of it.
    region,
    // Inside a loop that runs in parallel in place of the loops below: a parallel loop is a plain one.
    serial,
};

// The level of the loop being printed (the generating thread's, top at first).
OMPLevel omp_level();

// Sets the level for the printing of a body, and restores the one before when it ends.
class OMPLevelScope {
public:
    explicit OMPLevelScope(OMPLevel level);
    ~OMPLevelScope();
    OMPLevelScope(const OMPLevelScope&) = delete;
    OMPLevelScope& operator=(const OMPLevelScope&) = delete;

private:
    OMPLevel saved_;
};

// The loop is a work-sharing loop of the region being printed whose closing barrier orders nothing: the
// scheduler recorded so (region_barriers.h), or it is the region's last.
bool ends_without_barrier(structured_control_flow::ControlFlowNode& loop,
                          const codegen::InstrumentationPlan& instrumentation,
                          const codegen::ArgCapturePlan& capture);

// The declaration of omp_get_num_threads and omp_get_max_threads, where OpenMP is on.
extern const char* const kOpenMPHeader;

// The run printer of the parallel regions in the sequence-run registry.
void register_parallel_regions();

}  // namespace krel::omp
