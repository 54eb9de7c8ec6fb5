// The Python classes of the analysis API. A manager keeps the program (or builder) it was made from
// alive, every handle keeps its manager alive, and every node a handle returns keeps the handle alive,
// so no sequence of Python calls can reach an IR or an analysis that is gone. Handles ask the manager
// for their analysis on every call (py_analysis_manager.h).
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/python/bindings.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

namespace scf = structured_control_flow;
using analysis::LoopInfo;

py::dict size_dict(const PySizeTable& sizes) {
    py::dict dict;
    for (const auto& [name, size] : sizes) {
        dict[py::str(name)] = py::cast(size);
    }
    return dict;
}

py::dict argument_dict(const std::map<std::string, analysis::RegionArgument>& arguments) {
    py::dict dict;
    for (const auto& [name, argument] : arguments) {
        py::dict flags;
        flags["is_scalar"] = argument.is_scalar;
        flags["is_ptr"] = argument.is_ptr;
        flags["is_input"] = argument.is_input;
        flags["is_output"] = argument.is_output;
        flags["is_explicit_input"] = argument.is_explicit_input;
        dict[py::str(name)] = flags;
    }
    return dict;
}

// The fixed representation of a handle without visible state.
template <class Handle> void def_fixed_repr(py::class_<Handle>& handle, const char* text) {
    handle.def("__repr__", [text](const Handle&) { return std::string(text); });
}

template <class Handle> void bind_opaque_handle(py::module_& m, const char* name, const char* text) {
    py::class_<Handle> handle(m, name);
    def_fixed_repr(handle, text);
}

void bind_manager(py::module_& m) {
    py::class_<PyAnalysisManager>(m, "AnalysisManager")
        .def(py::init<PyStructuredKREL&>(), py::keep_alive<1, 2>(), py::arg("krel"),
             "Create an AnalysisManager for the given KREL")
        .def(py::init<PyStructuredKRELBuilder&>(), py::keep_alive<1, 2>(), py::arg("builder"),
             "Create an AnalysisManager for the KREL being built")
        .def("invalidate_all", &PyAnalysisManager::invalidate_all, "Invalidate all cached analyses")
        .def("arguments_analysis", &PyAnalysisManager::arguments_analysis, view_policy,
             "Get the ArgumentsAnalysis")
        .def("assumptions_analysis", &PyAnalysisManager::assumptions_analysis, view_policy,
             "Get the AssumptionsAnalysis")
        .def("control_flow_analysis", &PyAnalysisManager::control_flow_analysis, view_policy,
             "Get the ControlFlowAnalysis")
        .def("dominance_analysis", &PyAnalysisManager::dominance_analysis, view_policy,
             "Get the DominanceAnalysis")
        .def("flop_analysis", &PyAnalysisManager::flop_analysis, view_policy, "Get the FlopAnalysis")
        .def("loop_analysis", &PyAnalysisManager::loop_analysis, view_policy, "Get the LoopAnalysis")
        .def("type_analysis", &PyAnalysisManager::type_analysis, view_policy, "Get the TypeAnalysis")
        .def("users", &PyAnalysisManager::users, view_policy, "Get the Users analysis")
        .def("__repr__", [](const PyAnalysisManager&) { return std::string("<AnalysisManager>"); });
}

void bind_arguments_analysis(py::module_& m) {
    py::class_<PyArgumentsAnalysis> handle(m, "ArgumentsAnalysis");
    handle
        .def(
            "argument_sizes",
            [](const PyArgumentsAnalysis& self, scf::ControlFlowNode& node, bool allow_dynamic_sizes) {
                return size_dict(self.argument_sizes(node, allow_dynamic_sizes));
            },
            py::arg("node"), py::arg("allow_dynamic_sizes") = false,
            "Total size in bytes of every argument at the given region (dict name -> int)")
        .def(
            "argument_element_sizes",
            [](const PyArgumentsAnalysis& self, scf::ControlFlowNode& node, bool allow_dynamic_sizes) {
                return size_dict(self.argument_element_sizes(node, allow_dynamic_sizes));
            },
            py::arg("node"), py::arg("allow_dynamic_sizes") = false,
            "Element size in bytes of every argument at the given region (dict name -> int)")
        .def(
            "arguments",
            [](const PyArgumentsAnalysis& self, scf::ControlFlowNode& node) {
                return argument_dict(self.arguments(node));
            },
            py::arg("node"), "Read/write classification of every argument at the given region");
    def_fixed_repr(handle, "<ArgumentsAnalysis>");
}

void bind_loop_info(py::module_& m) {
    py::class_<LoopInfo>(m, "LoopInfo")
        .def_readonly("loopnest_index", &LoopInfo::loopnest_index, "Index of the loop nest (-1 if none)")
        .def_readonly("element_id", &LoopInfo::element_id, "Element ID of the loop")
        .def_readonly("num_loops", &LoopInfo::num_loops, "Total number of loops in the nest")
        .def_readonly("num_maps", &LoopInfo::num_maps, "Number of Map nodes in the nest")
        .def_readonly("num_fors", &LoopInfo::num_fors, "Number of For nodes in the nest")
        .def_readonly("num_whiles", &LoopInfo::num_whiles, "Number of While nodes in the nest")
        .def_readonly("max_depth", &LoopInfo::max_depth, "Maximum depth of the loop nest")
        .def_readonly("is_perfectly_nested", &LoopInfo::is_perfectly_nested,
                      "Whether the loop is perfectly nested")
        .def_readonly("is_perfectly_parallel", &LoopInfo::is_perfectly_parallel,
                      "Whether the loop is perfectly parallel")
        .def_readonly("is_elementwise", &LoopInfo::is_elementwise, "Whether the loop is elementwise")
        .def_readonly("has_side_effects", &LoopInfo::has_side_effects, "Whether the loop has side effects")
        .def_readonly("loop_level", &LoopInfo::loop_level, "Nesting level of the loop (0 == outermost)")
        .def_readonly("map_stack_depth", &LoopInfo::map_stack_depth,
                      "Layers deep (including this loop) that are perfectly parallel & nested Maps")
        .def("__repr__", &loop_info_repr);
}

void bind_loop_analysis(py::module_& m) {
    using Loops = PyLoopAnalysis;
    py::class_<Loops> handle(m, "LoopAnalysis");
    handle.def("loops", &Loops::loops, view_policy, "Get all loops in the KREL in DFS order")
        .def("loop_info", &Loops::loop_info, py::arg("loop"), "Get loop information for a specific loop")
        .def("find_loop_by_indvar", &Loops::find_loop_by_indvar, view_policy, py::arg("indvar"),
             "Find a loop by its induction variable name")
        .def("parent_loop", &Loops::parent_loop, view_policy, py::arg("loop"),
             "Get the parent loop of a given loop (None if outermost)")
        .def("outermost_loops", &Loops::outermost_loops, view_policy,
             "Get all outermost loops (loops with no parent loop)")
        .def("is_outermost_loop", &Loops::is_outermost_loop, py::arg("loop"),
             "Check if a loop is an outermost loop")
        .def("outermost_maps", &Loops::outermost_maps, view_policy, "Get all outermost Map nodes")
        .def("children", &Loops::children, view_policy, py::arg("node"),
             "Get the immediate child loops of a given loop")
        .def("descendants", &Loops::descendants, view_policy, py::arg("loop"),
             "Get all descendant loops of a given loop")
        .def("loop_tree_paths", &Loops::loop_tree_paths, view_policy, py::arg("loop"),
             "Get all paths from the given loop to leaf loops in the loop tree");
    def_fixed_repr(handle, "<LoopAnalysis>");
}

void bind_users(py::module_& m) {
    py::class_<PyUsers> handle(m, "Users");
    handle.def_property_readonly("_ptr", &PyUsers::ptr,
                                 "Get native pointer to Users analysis for external plugin use");
    def_fixed_repr(handle, "<Users>");
}

}  // namespace

void register_analysis_bindings(py::module_& m) {
    bind_manager(m);
    bind_arguments_analysis(m);
    bind_opaque_handle<PyAssumptionsAnalysis>(m, "AssumptionsAnalysis", "<AssumptionsAnalysis>");
    bind_opaque_handle<PyControlFlowAnalysis>(m, "ControlFlowAnalysis", "<ControlFlowAnalysis>");
    bind_opaque_handle<PyDominanceAnalysis>(m, "DominanceAnalysis", "<DominanceAnalysis>");
    bind_opaque_handle<PyFlopAnalysis>(m, "FlopAnalysis", "<FlopAnalysis>");
    bind_loop_info(m);
    bind_loop_analysis(m);
    bind_opaque_handle<PyTypeAnalysis>(m, "TypeAnalysis", "<TypeAnalysis>");
    bind_users(m);
}

}  // namespace krel::python
