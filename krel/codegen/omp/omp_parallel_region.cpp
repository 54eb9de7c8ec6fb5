#include "krel/codegen/omp/omp_parallel_region.h"

#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/text/pretty_printer.h"

namespace krel::omp {

namespace {

namespace scf = structured_control_flow;

thread_local OMPLevel omp_current_level = OMPLevel::top;

bool runs_as_omp_loop(const scf::ControlFlowNode& node) {
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node);
    return loop != nullptr &&
           (loop->element_type() == ElementType_Map || loop->element_type() == ElementType_Reduce) &&
           loop->schedule_type().value() == "CPU_PARALLEL";
}

// A child that a shared region prints as one of its work-sharing loops: a parallel loop whose thread
// count is the region's and which nothing prints code around (instrumentation, argument capture and
// statement guards run once, not once per thread).
bool shares_a_region(const scf::ControlFlowNode& node, const codegen::InstrumentationPlan& instrumentation,
                     const codegen::ArgCapturePlan& capture) {
    if (instrumentation.should_instrument(node) || capture.should_instrument(node) ||
        codegen::StatementGuards::line_before(node) != nullptr ||
        codegen::StatementGuards::condition_of(node) != nullptr) {
        return false;
    }
    // A branch between such loops (a choice of one nest's order): every thread evaluates its conditions
    // over what the loops before it shared, and takes the same case.
    if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branch->size(); ++k) {
            const scf::Sequence& body = branch->at(k).first;
            for (std::size_t c = 0; c < body.size(); ++c) {
                if (!shares_a_region(body.at(c), instrumentation, capture)) {
                    return false;
                }
            }
        }
        return true;
    }
    if (!runs_as_omp_loop(node)) {
        return false;
    }
    const auto& properties = static_cast<const scf::StructuredLoop&>(node).schedule_type().properties();
    return properties.find("num_threads") == properties.end();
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
    main << "#pragma omp parallel" << std::endl;
    main << "{" << std::endl;
    main.changeIndent(4);
    {
        const OMPLevelScope in_region(OMPLevel::region);
        for (std::size_t k = first; k < last; ++k) {
            codegen::create_dispatcher(language, function, manager, sequence.at(k), instrumentation, capture)
                ->dispatch(main, globals, factory);
        }
    }
    main.changeIndent(-4);
    main << "}" << std::endl;
    return last - first;
}

}  // namespace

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

scf::StructuredLoop* parallel_rows_inside(scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_Map || !runs_as_omp_loop(loop) || loop.root().size() != 1) {
        return nullptr;
    }
    scf::ControlFlowNode& child = loop.root().at(0);
    return child.element_type() == ElementType_Reduce && runs_as_omp_loop(child)
               ? static_cast<scf::StructuredLoop*>(&child)
               : nullptr;
}

scf::Map* parallel_tiles_around(scf::StructuredLoop& loop) {
    if (loop.element_type() != ElementType_Reduce) {
        return nullptr;
    }
    auto* body = dynamic_cast<scf::Sequence*>(loop.get_parent());
    auto* map = body == nullptr ? nullptr : dynamic_cast<scf::Map*>(body->get_parent());
    return map != nullptr && &map->root() == body && parallel_rows_inside(*map) == &loop ? map : nullptr;
}

void register_parallel_regions() {
    codegen::SequenceRunDispatcherRegistry::instance().register_run_dispatcher("openmp",
                                                                               print_parallel_region);
}

}  // namespace krel::omp
