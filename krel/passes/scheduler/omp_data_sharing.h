// How each container a parallel map's body uses is shared between its threads. Iterations of an OpenMP
// loop run in any order and at once, so a scalar that more than one of them writes must be each
// iteration's own (private), and then only when no iteration reads a value another one left; where the
// program reads it after the loop, the sequentially last iteration's value is copied out (lastprivate),
// which is sound only where that iteration surely wrote it. Anything else written would be a race and is
// refused instead of printed. Containers the body only reads are handed to each thread as copies
// (firstprivate): shared ones are reached through the region's captured references, which the compiler
// must reload after every store once strict aliasing is off.
#pragma once

#include <string>
#include <vector>

namespace krel {
class StructuredKREL;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::omp {

// Each list in ascending name order, no name in two lists.
struct MapDataSharing {
    // The body's own transients that it writes or moves, and the scalars every iteration writes before it
    // reads them and that nothing reads after the map.
    std::vector<std::string> privates;
    // The body's own transients among `privates`: the ones whose storage each iteration allocates.
    std::vector<std::string> local_privates;
    // The scalars of `privates`' kind that the program reads after the map.
    std::vector<std::string> lastprivates;
    // The scalars the body reads and never writes, and the pointers it never re-points.
    std::vector<std::string> firstprivates;
};

// std::runtime_error "Scalar container <name> is written by several iterations of the parallel map
// #<id>: ..." ("parallel reduce" for a Reduce) for a scalar that cannot be made private; nothing of the
// function changes. Of a Reduce, the arrays it sums into are among the firstprivates.
MapDataSharing map_data_sharing(StructuredKREL& function, analysis::AnalysisManager& manager,
                                structured_control_flow::StructuredLoop& map);

}  // namespace krel::omp
