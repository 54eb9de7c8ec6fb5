/*
 * Prints sequences of nodes, braced bodies, while loops and the statements that leave them. At
 * each position a sequence first offers its children to the registered run dispatchers, which may
 * print several at once; otherwise it makes a dispatcher for the single child and wraps it in its
 * guard, if it has one. Bodies go back through SequenceDispatcher, so nesting is handled by
 * recursion. A return also prints the teardown lines held by the snippet factory and frees the
 * containers that the function manages, all ahead of the return statement itself.
 */
#include "krel/codegen/dispatchers/sequence_dispatcher.h"

#include <algorithm>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/while.h"
#include "krel/symbolic/symbolic.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

// Frees the containers whose storage is marked as managed. Externals are skipped, and so is the
// container named by kept, which lets a return spare the one it hands back.
void print_container_frees(PrettyPrinter& out, const Function& function, const std::string& externals_prefix,
                           std::string_view kept) {
    std::vector<std::string> names;
    for (const auto& entry : function.containers()) {
        names.push_back(entry.first);
    }
    // Sorting makes the order of the frees independent of the order in which containers() yields
    // its entries, so the same function gives the same text.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (function.is_external(name) || name == kept) {
            continue;
        }
        const types::StorageType& storage = function.type(name).storage_type();
        if (storage.deallocation() != types::AllocationType::Managed) {
            continue;
        }
        // Only these two storage values lead to a free; managed storage with another value prints
        // nothing here.
        if (storage.value() == "CPU_Heap") {
            out << externals_prefix << "free(" << name << ");" << std::endl;
        } else if (storage.value() == "NV_Generic") {
            // Device 0 is made current before each free, so the call does not depend on the device
            // that earlier generated code selected.
            out << "cudaSetDevice(0);" << std::endl;
            out << "cudaFree(" << name << ");" << std::endl;
        }
    }
}

void NodeDispatcher::dispatch_body(structured_control_flow::Sequence& body, PrettyPrinter& main,
                                   PrettyPrinter& globals, CodeSnippetFactory& factory,
                                   const std::string& opening) {
    main << "{" << std::endl;
    main.changeIndent(4);
    // Hands each line of the opening to the printer separately. For "a\nb" the first pass prints
    // "a" and moves start to 2; the second finds no line end, so min turns npos into the size 3,
    // prints "b" and sets start to 4, which ends the loop. A trailing line end adds no blank line,
    // and an empty opening prints nothing.
    for (std::size_t start = 0; start < opening.size();) {
        const std::size_t end = std::min(opening.find('\n', start), opening.size());
        main << opening.substr(start, end - start) << std::endl;
        start = end + 1;
    }
    SequenceDispatcher(language_extension_, function_, analysis_manager_, body, instrumentation_plan_,
                       capture_plan_)
        .dispatch(main, globals, factory);
    main.changeIndent(-4);
    main << "}" << std::endl;
}

SequenceDispatcher::SequenceDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                       analysis::AnalysisManager& analysis_manager,
                                       structured_control_flow::Sequence& node,
                                       InstrumentationPlan& instrumentation_plan,
                                       ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      sequence_(node) {}

void SequenceDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                       CodeSnippetFactory& factory) {
    const std::vector<SequenceRunDispatcher> runs =
        SequenceRunDispatcherRegistry::instance().run_dispatchers();
    for (std::size_t i = 0; i < sequence_.size(); ++i) {
        std::size_t taken = 0;
        // The run dispatchers are tried in the registry's order and the first to return more than
        // zero wins. Zero means declined, and a run that declines must not have printed anything,
        // because the same child is then offered to the next one or printed below.
        for (const SequenceRunDispatcher& run : runs) {
            taken = run(language_extension_, function_, analysis_manager_, sequence_, i,
                        instrumentation_plan_, capture_plan_, main, globals, factory);
            if (taken > 0) {
                break;
            }
        }
        // With i at 2 and three children taken, i becomes 4 and the loop's own increment goes on
        // at 5. The continue also skips the preceding line and the guard below, so a run has to
        // take care of those for the children it takes.
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        structured_control_flow::ControlFlowNode& child = sequence_.at(i);
        // This line is printed outside the guard, so it applies even when the guard's condition
        // turns out false at run time.
        if (const std::string* line = StatementGuards::line_before(child)) {
            main << *line << std::endl;
        }
        // A null pointer means that the child is unguarded. The answer is kept in a local, so the
        // closing brace is printed exactly when the opening one was.
        const std::string* guard = StatementGuards::condition_of(child);
        if (guard != nullptr) {
            main << "if (" << *guard << ") {" << std::endl;
            main.changeIndent(4);
        }
        create_dispatcher(language_extension_, function_, analysis_manager_, child, instrumentation_plan_,
                          capture_plan_)
            ->dispatch(main, globals, factory);
        if (guard != nullptr) {
            main.changeIndent(-4);
            main << "}" << std::endl;
        }
    }
}

WhileDispatcher::WhileDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                 analysis::AnalysisManager& analysis_manager,
                                 structured_control_flow::While& node,
                                 InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      loop_(node) {}

// A while loop has no count to report, so it gets no "flop" metric.
InstrumentationInfo WhileDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(TargetType_SEQUENTIAL, false);
}

void WhileDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                    CodeSnippetFactory& factory) {
    // The header tests nothing, so leaving the loop is up to statements in its body, such as a
    // break or a return.
    main << "while (1)" << std::endl;
    dispatch_body(loop_.root(), main, globals, factory);
}

BreakDispatcher::BreakDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                 analysis::AnalysisManager& analysis_manager,
                                 structured_control_flow::Break& node,
                                 InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      break_(node) {}

// A guard printed around this statement is an if, which break passes through, so it still leaves
// the enclosing loop.
void BreakDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter&, CodeSnippetFactory&) {
    main << "break;" << std::endl;
}

ContinueDispatcher::ContinueDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                       analysis::AnalysisManager& analysis_manager,
                                       structured_control_flow::Continue& node,
                                       InstrumentationPlan& instrumentation_plan,
                                       ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      continue_(node) {}

void ContinueDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter&, CodeSnippetFactory&) {
    main << "continue;" << std::endl;
}

ReturnDispatcher::ReturnDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                                   analysis::AnalysisManager& analysis_manager,
                                   structured_control_flow::Return& node,
                                   InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      return_(node) {}

// Builds the text without printing it, for a container, an external or a constant, and throws when
// the constant is not valid for the return type.
std::string ReturnDispatcher::return_statement() const {
    const std::string& data = return_.data();
    if (return_.is_data()) {
        // An external is returned by its address and under its prefixed name: with the prefix "p_"
        // and the data "x" the result is "return &p_x;". Other containers are returned by plain
        // name.
        if (!data.empty() && function_.is_external(data)) {
            return "return &" + language_extension_.externals_prefix() + data + ";";
        }
        return "return " + data + ";";
    }
    // The literal is pasted into the source as it stands: only a complete literal of its type may be.
    if (const std::string problem = data_flow::literal_problem(data, *return_.type()); !problem.empty()) {
        throw InvalidKRELException("Return " + std::to_string(return_.element_id()) + ": constant " + data +
                                   problem);
    }
    // The null pointer is spelled by language: "C" gets NULL and every other language gets
    // nullptr. The test follows the literal check, so a null constant too must first be accepted
    // for the return type.
    if (symbolic::is_nullptr(symbolic::symbol(data))) {
        return language_extension_.language() == "C" ? "return NULL;" : "return nullptr;";
    }
    return "return " + c_family_literal(data, *return_.type()) + ";";
}

void ReturnDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter&, CodeSnippetFactory& factory) {
    // Built before anything is printed, so an invalid constant throws without leaving teardown
    // lines or frees in the output.
    const std::string statement = return_statement();
    // The snippets are copied, so the factory keeps them for further returns in the same function.
    // Sorting orders them by their text, not by when they were added, so one teardown line must
    // not rely on running before another.
    std::vector<std::string> teardown(factory.teardown_snippets().begin(), factory.teardown_snippets().end());
    std::sort(teardown.begin(), teardown.end());
    for (const std::string& line : teardown) {
        main << line << std::endl;
    }
    // The container handed back must outlive the function: freeing it here would return a dangling
    // pointer.
    print_container_frees(main, function_, language_extension_.externals_prefix(),
                          return_.is_data() ? std::string_view(return_.data()) : std::string_view());
    // The return goes last because generated statements after it would never run; teardown and
    // frees therefore have to be complete by now.
    main << statement << std::endl;
}

}  // namespace krel::codegen
