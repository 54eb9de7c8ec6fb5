#include "krel/codegen/omp/omp_parallel_region.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/omp/omp_region_work.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/text/pretty_printer.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

thread_local OMPLevel omp_current_level = OMPLevel::top;

// A child that a shared region prints as one of its work-sharing loops: one that may share a region and
// that nothing prints code around (instrumentation, argument capture and statement guards run once, not
// once per thread). A branch between such loops (a choice of one nest's order): every thread evaluates its
// conditions over what the loops before it shared, and takes the same case.
bool shares_a_region(const scf::ControlFlowNode& node, const codegen::InstrumentationPlan& instrumentation,
                     const codegen::ArgCapturePlan& capture) {
    if (!may_share_a_region(node) || instrumentation.should_instrument(node) ||
        capture.should_instrument(node) || codegen::StatementGuards::line_before(node) != nullptr ||
        codegen::StatementGuards::condition_of(node) != nullptr) {
        return false;
    }
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            const scf::Sequence& body = branch->at(k).first;
            for (std::size_t c = 0; c < body.size(); ++c) {
                if (!shares_a_region(body.at(c), instrumentation, capture)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// The node is the last the region runs: nothing of the region follows it in its sequence, and the
// sequence is the region's own or a case of a branch that is the last. The rows a region's tiles share
// (their sequence the body of the tiles' parallel map) are not a child of the region.
bool ends_the_region(const scf::ControlFlowNode& node, const codegen::InstrumentationPlan& instrumentation,
                     const codegen::ArgCapturePlan& capture) {
    const auto* sequence = dynamic_cast<const scf::Sequence*>(node.get_parent());
    if (sequence == nullptr ||
        (sequence->get_parent() != nullptr && runs_as_omp_loop(*sequence->get_parent()))) {
        return false;
    }
    const int at = sequence->index(node);
    if (at < 0) {
        return false;
    }
    if (static_cast<std::size_t>(at) + 1 < sequence->size()) {
        return !shares_a_region(sequence->at(static_cast<std::size_t>(at) + 1), instrumentation, capture);
    }
    const auto* branch = dynamic_cast<const scf::IfElse*>(sequence->get_parent());
    return branch == nullptr || ends_the_region(*branch, instrumentation, capture);
}

// A plain work-sharing loop of a region drops its barrier where the scheduler found that it orders nothing
// (region_barriers.h), and where it is the region's last: the region's end is one.
bool drops_its_barrier(scf::ControlFlowNode& node, const codegen::InstrumentationPlan& instrumentation,
                       const codegen::ArgCapturePlan& capture) {
    return plain_work_sharing_loop(node) &&
           (recorded_without_barrier(node) || ends_the_region(node, instrumentation, capture));
}

// The barriers the region's threads meet at, its end included: those of its loops that keep theirs, in
// the case of a branch that holds the most.
std::size_t synchronisations(scf::Sequence& sequence, std::size_t first, std::size_t last,
                             const codegen::InstrumentationPlan& instrumentation,
                             const codegen::ArgCapturePlan& capture) {
    const auto fenced = [&](scf::ControlFlowNode& node) {
        return runs_as_omp_loop(node) && !drops_its_barrier(node, instrumentation, capture) ? 1 : 0;
    };
    std::size_t count = 1;
    for (std::size_t k = first; k < last; ++k) {
        if (auto* branch = dynamic_cast<scf::IfElse*>(&sequence.at(k))) {
            std::size_t most = 0;
            for (std::size_t c = 0; c < branch->size(); ++c) {
                scf::Sequence& body = branch->at(c).first;
                std::size_t in_case = 0;
                for (std::size_t l = 0; l < body.size(); ++l) {
                    in_case += fenced(body.at(l));
                }
                most = std::max(most, in_case);
            }
            count += most;
            continue;
        }
        count += fenced(sequence.at(k));
    }
    return count;
}

std::size_t print_parallel_region(codegen::LanguageExtension& language, StructuredKREL& function,
                                  analysis::AnalysisManager& manager, scf::Sequence& sequence,
                                  std::size_t first, codegen::InstrumentationPlan& instrumentation,
                                  codegen::ArgCapturePlan& capture, codegen::PrettyPrinter& main,
                                  codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory) {
    if (omp_level() != OMPLevel::top) {
        return 0;
    }
    std::size_t last = first;
    while (last < sequence.size() && shares_a_region(sequence.at(last), instrumentation, capture)) {
        ++last;
    }
    // One loop alone opens its own region.
    if (last - first < 2) {
        return 0;
    }
    std::vector<scf::ControlFlowNode*> nodes;
    for (std::size_t k = first; k < last; ++k) {
        nodes.push_back(&sequence.at(k));
    }
    const std::string worth = worth_threads_condition(
        language, manager, nodes, synchronisations(sequence, first, last, instrumentation, capture));
    const auto print_children = [&](OMPLevel level) {
        const OMPLevelScope children(level);
        for (std::size_t k = first; k < last; ++k) {
            codegen::create_dispatcher(language, function, manager, sequence.at(k), instrumentation, capture)
                ->dispatch(main, globals, factory);
        }
    };
    // The plain copy prints each body at the top level, as a work-sharing loop's is.
    print_worth_threads_choice(
        main, worth,
        [&] {
            main << "#pragma omp parallel" << std::endl;
            main << "{" << std::endl;
            main.changeIndent(4);
            print_children(OMPLevel::region);
            main.changeIndent(-4);
            main << "}" << std::endl;
        },
        [&] { print_children(OMPLevel::serial); });
    return last - first;
}

}  // namespace

bool ends_without_barrier(scf::ControlFlowNode& loop, const codegen::InstrumentationPlan& instrumentation,
                          const codegen::ArgCapturePlan& capture) {
    return omp_level() == OMPLevel::region && drops_its_barrier(loop, instrumentation, capture);
}

const char* const kOpenMPHeader = "#ifdef _OPENMP\n#include <omp.h>\n#endif";

OMPLevel omp_level() {
    return omp_current_level;
}

OMPLevelScope::OMPLevelScope(OMPLevel level) : saved_(omp_current_level) {
    omp_current_level = level;
}

OMPLevelScope::~OMPLevelScope() {
    omp_current_level = saved_;
}

void register_parallel_regions() {
    codegen::SequenceRunDispatcherRegistry::instance().register_run_dispatcher("openmp",
                                                                               print_parallel_region);
}

}  // namespace krel::omp
