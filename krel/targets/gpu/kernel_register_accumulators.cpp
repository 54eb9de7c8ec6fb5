/*
 * Prints loops that fold into fixed array elements so that each thread works on locals, loading
 * the elements ahead of the loop and storing them after it. print_reduction is registered as a
 * sequence printer and declines unless a RegisterAccumulation scope is open on the calling thread,
 * so the scope must be alive while the kernel body is printed. It asks register_accumulators which
 * containers qualify, which prints nothing itself, and hands the result to print_in_registers for
 * the text. The loop itself still goes through its usual dispatcher, with the containers' names
 * redirected to the locals.
 */
#include "krel/targets/gpu/kernel_register_accumulators.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/type.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Head of this thread's chain of open scopes, linked through enclosing_, and null when none is
// open. It does not own the scope it points at.
thread_local RegisterAccumulation* innermost_scope = nullptr;

// A return would leave before the stores that follow the loop and lose the local's value; a break
// or continue could skip the block that touches the slot, so the load and store would reach an
// element the program had not touched.
bool leaves_early(const scf::ControlFlowNode& node) {
    return dynamic_cast<const scf::Break*>(&node) != nullptr ||
           dynamic_cast<const scf::Continue*>(&node) != nullptr ||
           dynamic_cast<const scf::Return*>(&node) != nullptr;
}

bool block_touches(const scf::Block& block, const std::string& container) {
    for (const data_flow::AccessNode* access : block.dataflow().data_nodes()) {
        if (access->data() == container) {
            return true;
        }
    }
    return false;
}

bool is_access_of(const data_flow::DataFlowNode& node, const std::string& container) {
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
    return access != nullptr && access->data() == container;
}

// The element type of a pointer to a scalar, the only kind of container whose one element a local stands for.
std::optional<types::PrimitiveType> scalar_pointee(const types::IType& type) {
    if (type.type_id() != types::TypeID::Pointer) {
        return std::nullopt;
    }
    // The cast is unchecked and relies on the type_id test above.
    const auto& pointer = static_cast<const types::Pointer&>(type);
    if (!pointer.has_pointee_type() || pointer.pointee_type().type_id() != types::TypeID::Scalar) {
        return std::nullopt;
    }
    return pointer.pointee_type().primitive_type();
}

// The one index at which every memlet of the body reaches the container as an element of its own type,
// into or out of a tasklet; none where one reaches it otherwise, at another index, or not at all.
std::optional<sym::Expression> only_index(const std::vector<const scf::ControlFlowNode*>& body,
                                          const std::string& container, types::PrimitiveType element) {
    // Empty until the first access is found; each later access must then match it. Two accesses at
    // i + N * j give that index, while a further one at 0 gives none.
    std::optional<sym::Expression> index;
    for (const scf::ControlFlowNode* node : body) {
        const auto* block = dynamic_cast<const scf::Block*>(node);
        if (block == nullptr) {
            continue;
        }
        for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
            if (!is_access_of(memlet.src(), container) && !is_access_of(memlet.dst(), container)) {
                continue;
            }
            // A library node may take the element's address for a span of its own; a tasklet reads or
            // writes the one element.
            const data_flow::DataFlowNode& other =
                is_access_of(memlet.src(), container) ? memlet.dst() : memlet.src();
            // The type this memlet reaches the container through. An array of double read as float
            // gives float here and is refused, and an empty result also differs from the element,
            // so a base type that is no pointer to a scalar is refused too.
            const std::optional<types::PrimitiveType> through = scalar_pointee(memlet.base_type());
            // A copy from the container to itself fails the tasklet test, since its other end is
            // an access node. The index is tested for presence before it is dereferenced, so the
            // first access sets it without a comparison.
            if (dynamic_cast<const data_flow::Tasklet*>(&other) == nullptr ||
                memlet.type() != data_flow::MemletType::Computational || memlet.subset().size() != 1 ||
                through != element || (index && !sym::eq(*index, memlet.subset().front()))) {
                return std::nullopt;
            }
            index = memlet.subset().front();
        }
    }
    return index;
}

// The index is printed for the load, for the pointer's shift and again for the store after the
// loop, so it must have one value throughout or the store would hit another element. With k as the
// loop variable, i + N * j may qualify and i + k cannot.
bool slot_is_fixed(const scf::StructuredLoop& reduce, const sym::Expression& index) {
    if (sym::uses(index, reduce.indvar())) {
        return false;
    }
    for (const InnerSymbol& inner : symbols_set_inside(reduce.root())) {
        if (sym::uses(index, inner.symbol)) {
            return false;
        }
    }
    return true;
}

// Every iteration runs the block straight in the body that touches the container.
bool touched_each_iteration(const scf::StructuredLoop& reduce, const std::string& container) {
    const scf::Sequence& body = reduce.root();
    for (std::size_t k = 0; k < body.size(); ++k) {
        // A block nested in a branch or an inner loop does not count, because an iteration may
        // pass it by. The load and store would then touch an element the program leaves alone, and
        // could overwrite what another thread put there.
        const auto* block = dynamic_cast<const scf::Block*>(&body.at(k));
        if (block != nullptr && block_touches(*block, container)) {
            return true;
        }
    }
    return false;
}

// A guard or a line of the kernel's own inside the body: the statements would run on fewer threads than
// the load and the store around them.
bool kernel_marks_inside(const scf::StructuredLoop& reduce) {
    // Looks at the body alone; a guard or line on the loop itself is no obstacle, as
    // print_reduction writes those around the whole construct.
    for (const scf::ControlFlowNode* node : nodes_within(reduce.root())) {
        if (codegen::StatementGuards::condition_of(*node) != nullptr ||
            codegen::StatementGuards::line_before(*node) != nullptr) {
            return true;
        }
    }
    return false;
}

// A sequential reduction's containers in its order; the containers a For's body writes, by name (a slot it
// only reads gains nothing from a local, and storing it back would write what the program does not).
std::vector<std::string> accumulator_candidates(const scf::StructuredLoop& loop,
                                                const std::vector<const scf::ControlFlowNode*>& body) {
    std::vector<std::string> names;
    if (const auto* reduce = dynamic_cast<const scf::Reduce*>(&loop)) {
        // A reduction of another schedule yields an empty list here and does not fall through to
        // the For case below.
        if (reduce->schedule_type().value() == scf::ScheduleType_Sequential::value) {
            for (const scf::ReductionInfo& reduction : reduce->reductions()) {
                names.push_back(reduction.container);
            }
        }
        return names;
    }
    if (dynamic_cast<const scf::For*>(&loop) == nullptr) {
        return names;
    }
    // The set keeps a container once however many memlets write it, and its sorted order keeps the
    // printed text the same from run to run.
    std::set<std::string> written;
    for (const scf::ControlFlowNode* node : body) {
        if (const auto* block = dynamic_cast<const scf::Block*>(node)) {
            // Outputs of library nodes are collected here as well; only_index turns those
            // containers down later.
            for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
                if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
                    written.insert(access->data());
                }
            }
        }
    }
    return {written.begin(), written.end()};
}

std::string local_name(const std::string& container) {
    return "__tavio_register_" + container;
}

// The text uses the container's own name, so it means the array only where that name has not been
// redirected to the local.
std::string element_of(codegen::LanguageExtension& language, const RegisterAccumulator& slot) {
    return "(reinterpret_cast<" + language.primitive_type(slot.element) + " *>(" + slot.container + "))[" +
           language.expression(slot.index) + "]";
}

// The loads (or stores) of the slots, under `runs` where the loop may run no time.
void move_slots(codegen::PrettyPrinter& out, codegen::LanguageExtension& language,
                const std::vector<RegisterAccumulator>& slots, const std::string& runs, bool load) {
    // An empty name means the first iteration is known to run, so the moves need no condition.
    if (!runs.empty()) {
        out << "if (" << runs << ") {" << std::endl;
        out.changeIndent(4);
    }
    for (const RegisterAccumulator& slot : slots) {
        if (load) {
            out << local_name(slot.container) << " = " << element_of(language, slot) << ";" << std::endl;
        } else {
            out << element_of(language, slot) << " = " << local_name(slot.container) << ";" << std::endl;
        }
    }
    if (!runs.empty()) {
        out.changeIndent(-4);
        out << "}" << std::endl;
    }
}

// The reduction in braces: the locals, their loads where the loop runs, the loop with the containers'
// names on the locals, the stores.
void print_in_registers(codegen::LanguageExtension& language, StructuredKREL& function,
                        analysis::AnalysisManager& manager, scf::StructuredLoop& reduce,
                        const std::vector<RegisterAccumulator>& slots,
                        codegen::InstrumentationPlan& instrumentation, codegen::ArgCapturePlan& capture,
                        codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                        codegen::CodeSnippetFactory& factory) {
    main << "{" << std::endl;
    main.changeIndent(4);
    // The loop condition at the starting value tells whether there is a first iteration. For k = 0
    // and k < N it becomes 0 < N and is tested at run time; for k < 16 it becomes 0 < 16, which is
    // true, and no flag is printed.
    const sym::Condition first = sym::subs(reduce.condition(), reduce.indvar(), reduce.init());
    std::string runs;
    if (!sym::is_true(first)) {
        runs = "__tavio_register_runs_" + std::to_string(reduce.element_id());
        // Kept in a constant so that the store follows the same answer as the load, even if the
        // body changes something the condition uses.
        main << "const bool " << runs << " = " << language.expression(first) << ";" << std::endl;
    }
    for (const RegisterAccumulator& slot : slots) {
        // Declared outside the conditional load so that the loop and the store can name them; the
        // empty initializer gives them a value when the load is skipped.
        main << language.primitive_type(slot.element) << " " << local_name(slot.container) << " = {};"
             << std::endl;
    }
    move_slots(main, language, slots, runs, true);
    // The second pair of braces limits the redirected names to the loop. The loads above and the
    // stores below lie outside it, where the name still means the array; inside it a store would
    // only copy the local onto itself.
    main << "{" << std::endl;
    main.changeIndent(4);
    for (const RegisterAccumulator& slot : slots) {
        // Shifting the pointer back by the index lets the body keep its subscripts: with index 5
        // the name is &local - 5, so element 5 is the local. No other subscript would land on it,
        // which is why only_index insists on a single one.
        main << "[[maybe_unused]] " << language.primitive_type(slot.element) << " *" << slot.container
             << " = &" << local_name(slot.container);
        if (!sym::eq(slot.index, sym::zero())) {
            main << " - (" << language.expression(slot.index) << ")";
        }
        main << ";" << std::endl;
    }
    // The loop's own dispatcher is requested directly, as printing it through the sequence would
    // offer the same loop to print_reduction again.
    codegen::create_dispatcher(language, function, manager, reduce, instrumentation, capture)
        ->dispatch(main, globals, factory);
    main.changeIndent(-4);
    main << "}" << std::endl;
    move_slots(main, language, slots, runs, false);
    main.changeIndent(-4);
    main << "}" << std::endl;
}

// Returns 0 to decline and 1 once the child at `first` has been printed. Every refusal comes
// before the first write to `main`, so declining leaves the output as it was.
std::size_t print_reduction(codegen::LanguageExtension& language, StructuredKREL& function,
                            analysis::AnalysisManager& manager, scf::Sequence& sequence, std::size_t first,
                            codegen::InstrumentationPlan& instrumentation, codegen::ArgCapturePlan& capture,
                            codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                            codegen::CodeSnippetFactory& factory) {
    if (!RegisterAccumulation::open()) {
        return 0;
    }
    auto* reduce = dynamic_cast<scf::StructuredLoop*>(&sequence.at(first));
    if (reduce == nullptr || kernel_marks_inside(*reduce)) {
        return 0;
    }
    const std::vector<RegisterAccumulator> slots = register_accumulators(function, *reduce);
    if (slots.empty()) {
        return 0;
    }
    // The kernel's own line and guard of the reduction, as the sequence would write them.
    if (const std::string* line = codegen::StatementGuards::line_before(*reduce)) {
        main << *line << std::endl;
    }
    const std::string* guard = codegen::StatementGuards::condition_of(*reduce);
    // The guard encloses the load and the store along with the loop, so threads it leaves out do
    // not touch the element.
    if (guard != nullptr) {
        main << "if (" << *guard << ") {" << std::endl;
        main.changeIndent(4);
    }
    print_in_registers(language, function, manager, *reduce, slots, instrumentation, capture, main, globals,
                       factory);
    if (guard != nullptr) {
        main.changeIndent(-4);
        main << "}" << std::endl;
    }
    return 1;
}

}  // namespace

// A jump in the body rules out the whole loop, while the later tests drop single containers: one
// that fails stays on the array and the others still get locals.
std::vector<RegisterAccumulator> register_accumulators(const Function& function,
                                                       const scf::StructuredLoop& loop) {
    std::vector<RegisterAccumulator> slots;
    const std::vector<const scf::ControlFlowNode*> body = nodes_within(loop.root());
    const std::vector<std::string> candidates = accumulator_candidates(loop, body);
    if (std::any_of(body.begin(), body.end(),
                    [](const scf::ControlFlowNode* node) { return leaves_early(*node); })) {
        return slots;
    }
    for (const std::string& container : candidates) {
        // A container listed twice among the reductions must give one slot, or its local would be
        // declared twice in the same braces.
        const bool seen = std::any_of(slots.begin(), slots.end(), [&](const RegisterAccumulator& slot) {
            return slot.container == container;
        });
        // Existence is checked first because the type is looked up by name just below.
        if (seen || !function.exists(container)) {
            continue;
        }
        const std::optional<types::PrimitiveType> element = scalar_pointee(function.type(container));
        if (!element || !touched_each_iteration(loop, container)) {
            continue;
        }
        const std::optional<sym::Expression> index = only_index(body, container, *element);
        if (index && slot_is_fixed(loop, *index)) {
            slots.push_back({container, *index, *element});
        }
    }
    return slots;
}

// Remembers the scope that was open before, so that nested scopes form a chain.
RegisterAccumulation::RegisterAccumulation() : enclosing_(innermost_scope) {
    innermost_scope = this;
}

// Scopes must close in reverse order on the thread that opened them. With B opened inside A,
// closing B makes A current again and closing A restores what preceded it; another order would
// leave the head pointing at a destroyed scope.
RegisterAccumulation::~RegisterAccumulation() {
    innermost_scope = enclosing_;
}

bool RegisterAccumulation::open() {
    return innermost_scope != nullptr;
}

void register_kernel_register_accumulators() {
    // Registering alone changes no output, since print_reduction returns 0 until a scope is open.
    codegen::SequenceRunDispatcherRegistry::instance().register_run_dispatcher("gpu_register_accumulators",
                                                                               print_reduction);
}

}  // namespace krel::gpu
