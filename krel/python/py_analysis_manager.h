// The objects behind the Python analysis API: a manager that owns the analysis cache of one program, and
// one handle per kind of analysis through which Python queries it. A handle holds no analysis: it asks
// its manager on every call, so it can never reach an analysis that the manager has dropped, and after
// an invalidation it answers from a new computation. The manager in turn drops what it cached once the
// IR has changed (ProgramWatch::revision: a pipeline stage), so answers describe
// the program as it is after the change rather than pointing at nodes the change removed.
//
// The native manager refers to the IR by reference: the IR must outlive the manager (the Python layer
// ties their lifetimes). Nothing here needs an interpreter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/control_flow_analysis.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/flop_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/python/program_watch.h"
#include "krel/symbolic/symbolic.h"

namespace krel::python {

class PyAnalysisManager;
class PyStructuredKREL;
class PyStructuredKRELBuilder;

// One kind of analysis of a manager, as Python holds it.
template <class T> class PyAnalysisHandle {
public:
    explicit PyAnalysisHandle(PyAnalysisManager& owner) : owner_(&owner) {}

    // The manager's current analysis of class T, computed when the manager holds none.
    T& analysis() const;
    PyAnalysisManager& owner() const { return *owner_; }

private:
    PyAnalysisManager* owner_;
};

using PyAssumptionsAnalysis = PyAnalysisHandle<analysis::AssumptionsAnalysis>;
using PyControlFlowAnalysis = PyAnalysisHandle<analysis::ControlFlowAnalysis>;
using PyDominanceAnalysis = PyAnalysisHandle<analysis::DominanceAnalysis>;
using PyFlopAnalysis = PyAnalysisHandle<analysis::FlopAnalysis>;
using PyTypeAnalysis = PyAnalysisHandle<analysis::TypeAnalysis>;

// A byte size as Python receives it: unknown, a number, or the default printer's text of an expression.
using PySize = std::variant<std::monostate, std::int64_t, std::string>;
// Sizes by argument name, in the iteration order of the analysis's map.
using PySizeTable = std::vector<std::pair<std::string, PySize>>;

// The size after simplification. SymEngineException "as_int: Integer larger than int" for a number
// outside the signed 64-bit range.
PySize python_size(const symbolic::Expression& size);

class PyArgumentsAnalysis : public PyAnalysisHandle<analysis::ArgumentsAnalysis> {
public:
    using PyAnalysisHandle::PyAnalysisHandle;

    // The analysis's answers for the region `node`; its failures pass on.
    PySizeTable argument_sizes(structured_control_flow::ControlFlowNode& node,
                               bool allow_dynamic_sizes) const;
    PySizeTable argument_element_sizes(structured_control_flow::ControlFlowNode& node,
                                       bool allow_dynamic_sizes) const;
    std::map<std::string, analysis::RegionArgument>
    arguments(structured_control_flow::ControlFlowNode& node) const;
};

// Node arguments may be null, which the loop tree takes for its top level. std::out_of_range for a node
// that is no loop of the analysis, where the analysis raises it.
class PyLoopAnalysis : public PyAnalysisHandle<analysis::LoopAnalysis> {
public:
    using Node = structured_control_flow::ControlFlowNode;
    using PyAnalysisHandle::PyAnalysisHandle;

    std::vector<Node*> loops() const;
    analysis::LoopInfo loop_info(Node* loop) const;
    structured_control_flow::StructuredLoop* find_loop_by_indvar(const std::string& indvar) const;
    Node* parent_loop(Node* loop) const;
    std::vector<Node*> outermost_loops() const;
    bool is_outermost_loop(Node* loop) const;
    std::vector<structured_control_flow::Map*> outermost_maps() const;
    std::vector<Node*> children(Node* node) const;
    // In the iteration order of the analysis's set.
    std::vector<Node*> descendants(Node* loop) const;
    std::vector<std::vector<Node*>> loop_tree_paths(Node* loop) const;
};

class PyUsers : public PyAnalysisHandle<analysis::Users> {
public:
    using PyAnalysisHandle::PyAnalysisHandle;

    // The address of the native analysis, for native extensions that work on it directly. Valid until the
    // manager drops its analyses.
    std::uint64_t ptr() const;
};

class PyAnalysisManager {
public:
    // Over the IR that the program holds.
    explicit PyAnalysisManager(PyStructuredKREL& program);
    // Over the IR being built; it stays the same IR once move has handed it to a program.
    // std::runtime_error for a builder whose IR has been moved out already.
    explicit PyAnalysisManager(PyStructuredKRELBuilder& builder);
    PyAnalysisManager(const PyAnalysisManager&) = delete;
    PyAnalysisManager& operator=(const PyAnalysisManager&) = delete;

    // The native manager, first emptied when the IR has changed since it last cached (a pipeline stage,
    // ProgramWatch::revision). std::runtime_error once the IR is gone.
    analysis::AnalysisManager& native();
    template <class T> T& get() { return native().template get<T>(); }
    const std::shared_ptr<ProgramWatch>& watch() const { return watch_; }
    StructuredKREL& krel() { return manager_->function(); }
    void invalidate_all();

    // Each getter computes its analysis (when the manager holds none) and returns the handle of its kind,
    // which has one fixed place in the manager. A failing computation passes its exception on.
    PyArgumentsAnalysis& arguments_analysis() { return fetch(arguments_); }
    PyAssumptionsAnalysis& assumptions_analysis() { return fetch(assumptions_); }
    PyControlFlowAnalysis& control_flow_analysis() { return fetch(control_flow_); }
    PyDominanceAnalysis& dominance_analysis() { return fetch(dominance_); }
    PyFlopAnalysis& flop_analysis() { return fetch(flop_); }
    PyLoopAnalysis& loop_analysis() { return fetch(loop_); }
    PyTypeAnalysis& type_analysis() { return fetch(type_); }
    PyUsers& users() { return fetch(users_); }

private:
    PyAnalysisManager(StructuredKREL& krel, std::shared_ptr<ProgramWatch> watch);

    template <class Handle> Handle& fetch(Handle& handle) {
        handle.analysis();
        return handle;
    }

    std::unique_ptr<analysis::AnalysisManager> manager_;
    // The program's watch, and its revision when the cache was last known to be current.
    std::shared_ptr<ProgramWatch> watch_;
    std::uint64_t current_at_;

    PyArgumentsAnalysis arguments_{*this};
    PyAssumptionsAnalysis assumptions_{*this};
    PyControlFlowAnalysis control_flow_{*this};
    PyDominanceAnalysis dominance_{*this};
    PyFlopAnalysis flop_{*this};
    PyLoopAnalysis loop_{*this};
    PyTypeAnalysis type_{*this};
    PyUsers users_{*this};
};

template <class T> T& PyAnalysisHandle<T>::analysis() const {
    return owner_->template get<T>();
}

}  // namespace krel::python
