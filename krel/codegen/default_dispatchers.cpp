#include "krel/codegen/default_dispatchers.h"

#include <memory>
#include <typeindex>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/block_dispatchers.h"
#include "krel/codegen/dispatchers/map_dispatchers.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/library_nodes/blas/blas_registration.h"
#include "krel/library_nodes/cmath/cmath_registration.h"
#include "krel/library_nodes/core/core_registration.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"

namespace krel::codegen {

namespace {

// The registry hands a factory only nodes of the class it was registered for.
template <class Node, class Dispatcher> void register_node() {
    NodeDispatcherRegistry::instance().register_dispatcher(
        typeid(Node),
        [](LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::ControlFlowNode& node, InstrumentationPlan& instrumentation,
           ArgCapturePlan& capture) -> std::unique_ptr<NodeDispatcher> {
            return std::make_unique<Dispatcher>(language, function, manager, static_cast<Node&>(node),
                                                instrumentation, capture);
        });
}

template <class Dispatcher, class Loop>
std::unique_ptr<NodeDispatcher> make_loop_dispatcher(LanguageExtension& language, StructuredKREL& function,
                                                     analysis::AnalysisManager& manager, Loop& loop,
                                                     InstrumentationPlan& instrumentation,
                                                     ArgCapturePlan& capture) {
    return std::make_unique<Dispatcher>(language, function, manager, loop, instrumentation, capture);
}

}  // namespace

void register_default_dispatchers() {
    namespace scf = structured_control_flow;
    register_node<scf::Block, BlockDispatcher>();
    register_node<scf::AssignmentBlock, AssignmentDispatcher>();
    register_node<scf::Sequence, SequenceDispatcher>();
    register_node<scf::IfElse, IfElseDispatcher>();
    register_node<scf::While, WhileDispatcher>();
    register_node<scf::For, ForDispatcher>();
    register_node<scf::Map, SchedTypeMapDispatcher>();
    register_node<scf::Reduce, SchedTypeReduceDispatcher>();
    register_node<scf::Return, ReturnDispatcher>();
    register_node<scf::Break, BreakDispatcher>();
    register_node<scf::Continue, ContinueDispatcher>();

    MapDispatcherRegistry::instance().register_map_dispatcher(
        "SEQUENTIAL", make_loop_dispatcher<SequentialMapDispatcher, scf::Map>);
    ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        "SEQUENTIAL", make_loop_dispatcher<SequentialReduceDispatcher, scf::Reduce>);

    // The host dispatchers of the library-node families (krel/library_nodes/registration.h), in this
    // order: standard library, core nodes (call, invoke, barrier, metadata, load-constant), C math, BLAS.
    stdlib::register_stdlib_dispatchers();
    data_flow::register_core_dispatchers();
    math::cmath::register_cmath_dispatchers();
    math::blas::register_blas_dispatchers();
}

}  // namespace krel::codegen
