// Whether a parallel region is worth its threads: a region costs its start and each barrier the same
// whatever it computes, and a small nest (a 64 x 64 matrix-vector product, a 32 x 32 covariance) computes
// in less time on one thread than the threads take to meet. The region then runs on the thread that
// reaches it, as plain loops: a copy of the region without OpenMP beside it, since Debian's OpenMP run
// time spends about a microsecond on each work-sharing loop even of a region that runs on one thread. The
// threshold is the run-time library's, so that a test can run every region on its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace krel {
namespace analysis {
class AnalysisManager;
}
namespace codegen {
class LanguageExtension;
class PrettyPrinter;
}  // namespace codegen
namespace structured_control_flow {
class ControlFlowNode;
}
}  // namespace krel

namespace krel::omp {

// "__tavio_omp_worth_threads(statements, synchronisations)" for the region of these nodes with
// `synchronisations` barriers (its end included), the statements counted from the extents of their loops;
// the run-time library compares them with its statements per barrier (tavio_rtl.h). "" where the count is
// not known before the nodes run (a while loop, a library node, a bound the region computes).
std::string worth_threads_condition(codegen::LanguageExtension& language, analysis::AnalysisManager& manager,
                                    const std::vector<structured_control_flow::ControlFlowNode*>& nodes,
                                    std::size_t synchronisations);

// `if (condition) { region } else { plain }`, each printed by its callback one level in; the region alone
// where the condition is empty.
void print_worth_threads_choice(codegen::PrettyPrinter& main, const std::string& condition,
                                const std::function<void()>& region, const std::function<void()>& plain);

}  // namespace krel::omp
