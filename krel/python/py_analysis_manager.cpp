/*
 * Answers Python's analysis queries through one gate, PyAnalysisManager::native. A handle method
 * calls analysis(), which reaches native() through the manager's get. There a program that is gone
 * or claimed raises, and a moved revision empties the cache before the query runs. Size queries
 * take one more step, in which python_size turns a symbolic result into a value Python can hold.
 */
#include "krel/python/py_analysis_manager.h"

#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/symbolic/simplification.h"
#include "symcore/integer.h"

namespace krel::python {

namespace {

namespace scf = structured_control_flow;

PySizeTable python_sizes(const std::unordered_map<std::string, symbolic::Expression>& sizes) {
    PySizeTable table;
    table.reserve(sizes.size());
    for (const auto& [name, size] : sizes) {
        table.emplace_back(name, python_size(size));
    }
    return table;
}

}  // namespace

// A size that simplifies to 40 leaves as the integer 40, one that still contains a symbol N leaves
// as text, and a null one as monostate. Null is tested first because the code below dereferences
// the expression.
PySize python_size(const symbolic::Expression& size) {
    if (size.is_null()) {
        return std::monostate();
    }
    const symbolic::Expression simplified = symbolic::simplify(size);
    if (symcore::is_a<symcore::Integer>(*simplified)) {
        return static_cast<std::int64_t>(symcore::down_cast<const symcore::Integer&>(*simplified).as_int());
    }
    return simplified->__str__();
}

// ---- Handles ----

PySizeTable PyArgumentsAnalysis::argument_sizes(scf::ControlFlowNode& node, bool allow_dynamic_sizes) const {
    // analysis() and owner().native() both pass the revision check. The first brings current_at_
    // up to date, so the second does not drop the analysis just fetched.
    return python_sizes(analysis().argument_sizes(owner().native(), node, allow_dynamic_sizes));
}

PySizeTable PyArgumentsAnalysis::argument_element_sizes(scf::ControlFlowNode& node,
                                                        bool allow_dynamic_sizes) const {
    return python_sizes(analysis().argument_element_sizes(owner().native(), node, allow_dynamic_sizes));
}

std::map<std::string, analysis::RegionArgument>
PyArgumentsAnalysis::arguments(scf::ControlFlowNode& node) const {
    return analysis().arguments(owner().native(), node);
}

std::vector<PyLoopAnalysis::Node*> PyLoopAnalysis::loops() const {
    return analysis().loops();
}

analysis::LoopInfo PyLoopAnalysis::loop_info(Node* loop) const {
    return analysis().loop_info(loop);
}

scf::StructuredLoop* PyLoopAnalysis::find_loop_by_indvar(const std::string& indvar) const {
    return analysis().find_loop_by_indvar(indvar);
}

PyLoopAnalysis::Node* PyLoopAnalysis::parent_loop(Node* loop) const {
    return analysis().parent_loop(loop);
}

std::vector<PyLoopAnalysis::Node*> PyLoopAnalysis::outermost_loops() const {
    return analysis().outermost_loops();
}

bool PyLoopAnalysis::is_outermost_loop(Node* loop) const {
    return analysis().is_outermost_loop(loop);
}

std::vector<scf::Map*> PyLoopAnalysis::outermost_maps() const {
    return analysis().outermost_maps();
}

std::vector<PyLoopAnalysis::Node*> PyLoopAnalysis::children(Node* node) const {
    return analysis().children(node);
}

std::vector<PyLoopAnalysis::Node*> PyLoopAnalysis::descendants(Node* loop) const {
    const auto below = analysis().descendants(loop);
    return {below.begin(), below.end()};
}

std::vector<std::vector<PyLoopAnalysis::Node*>> PyLoopAnalysis::loop_tree_paths(Node* loop) const {
    const auto paths = analysis().loop_tree_paths(loop);
    return {paths.begin(), paths.end()};
}

// The address comes out as a plain number, so later uses of it pass none of the checks that
// analysis() makes here.
std::uint64_t PyUsers::ptr() const {
    return reinterpret_cast<std::uintptr_t>(&analysis());
}

// ---- Manager ----

PyAnalysisManager::PyAnalysisManager(StructuredKREL& krel, std::shared_ptr<ProgramWatch> watch)
    : manager_(std::make_unique<analysis::AnalysisManager>(krel)), watch_(std::move(watch)),
      current_at_(watch_->revision()) {}

PyAnalysisManager::PyAnalysisManager(PyStructuredKREL& program)
    : PyAnalysisManager(program.unclaimed().krel(), program.watch()) {}

namespace {

// Hands its argument back so that the check fits into the delegating constructor's argument and
// runs before subject() is asked for the IR.
PyStructuredKRELBuilder& unmoved(PyStructuredKRELBuilder& builder) {
    if (builder.emptied()) {
        throw Traced<std::runtime_error>("AnalysisManager: the builder holds no KREL, it was moved out; "
                                         "create the manager from the StructuredKREL that move returned");
    }
    return builder;
}

}  // namespace

PyAnalysisManager::PyAnalysisManager(PyStructuredKRELBuilder& builder)
    : PyAnalysisManager(unmoved(builder).subject(), builder.watch()) {}

analysis::AnalysisManager& PyAnalysisManager::native() {
    if (!watch_->is_open()) {
        throw Traced<std::runtime_error>("AnalysisManager: its program is gone");
    }
    watch_->refuse_while_in_use();
    // Read once, so that the value compared is also the value stored. With current_at_ at 3 and
    // the watch at 4, the cache is emptied and 4 is kept; the next call at 4 keeps the cache.
    const std::uint64_t now = watch_->revision();
    if (now != current_at_) {
        // Emptied before current_at_ moves: if this throws, the next call tries again.
        manager_->invalidate_all();
        current_at_ = now;
    }
    return *manager_;
}

void PyAnalysisManager::invalidate_all() {
    native().invalidate_all();
}

}  // namespace krel::python
