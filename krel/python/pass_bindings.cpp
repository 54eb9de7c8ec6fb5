// The Python pass classes: Pass, the common interface, which has no constructor, and the passes a Python
// user may run on a program that a builder edits. Each Python object owns its native pass; a Python
// subclass cannot stand in for a native one.
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/passes/pass.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/python/bindings.h"
#include "krel/python/py_transformations.h"
#include "krel/targets/gpu/passes/sync_condition_propagation.h"
#include "krel/transformations/recorder.h"

namespace py = pybind11;

namespace krel::python {

namespace {

using passes::scheduler::LoopSchedulingPass;

constexpr const char* symbol_propagation_doc = R"(Create a symbol propagation pass.

Propagates symbolic assignments through the KREL, replacing symbol
uses with their assigned values where appropriate.)";

constexpr const char* symbol_promotion_doc = R"(Create a symbol promotion pass.

Promotes symbols from dataflow to symbolic expressions.)";

constexpr const char* sync_condition_propagation_doc = R"(Create a synchronization condition propagation pass.

Propagates synchronization conditions into GPU-scheduled maps.)";

constexpr const char* loop_scheduling_doc = R"(Create a loop-scheduling pass for the given targets.

Applies each target's standard loop scheduler (e.g. 'openmp',
'cuda', 'rocm', 'vectorize') to the KREL's loop nests -- the same
schedulers the compiler uses, i.e. the default schedule / baseline.)";

// "<Name name='Name'>" for a pass whose Python class carries its native name.
template <class P> std::string named_pass_repr(const P& pass) {
    return "<" + pass.name() + " name='" + pass.name() + "'>";
}

void bind_loop_scheduling_pass(py::module_& m) {
    py::class_<LoopSchedulingPass, passes::Pass>(m, "LoopSchedulingPass")
        .def(py::init([](const std::vector<std::string>& targets, bool offload_unknown_sizes) {
                 // Every name is resolved before the pass exists: an unknown one builds nothing.
                 return std::make_unique<LoopSchedulingPass>(
                     passes::scheduler::resolve_loop_schedulers(targets), offload_unknown_sizes);
             }),
             // A flag takes True or False only: None or a number would pass for one unseen.
             py::arg("targets"), py::arg("offload_unknown_sizes").noconvert() = false, loop_scheduling_doc)
        .def(
            "set_recorder",
            [](LoopSchedulingPass& pass, transformations::Recorder& recorder) {
                pass.set_recorder(&recorder);
            },
            // The pass keeps only the native recorder's address: the Python Recorder must live as long.
            py::arg("recorder"), py::keep_alive<1, 2>(),
            "Attach a Recorder to capture the scheduling transformations.")
        .def("__repr__", [](const LoopSchedulingPass&) { return std::string("<LoopSchedulingPass>"); });
}

}  // namespace

void register_pass_bindings(py::module_& m) {
    py::class_<passes::Pass>(m, "Pass")
        .def_property_readonly("name", &passes::Pass::name, "Get the pass name")
        .def("run", &run_python_pass, py::arg("builder"), py::arg("analysis_manager"),
             "Run the pass, returning True if the KREL was modified");
    py::class_<passes::SymbolPropagation, passes::Pass>(m, "SymbolPropagation")
        .def(py::init<>(), symbol_propagation_doc)
        .def("__repr__", &named_pass_repr<passes::SymbolPropagation>);
    py::class_<passes::SymbolPromotion, passes::Pass>(m, "SymbolPromotion")
        .def(py::init<>(), symbol_promotion_doc)
        .def("__repr__", &named_pass_repr<passes::SymbolPromotion>);
    py::class_<passes::SyncConditionPropagation, passes::Pass>(m, "SyncConditionPropagation")
        .def(py::init<>(), sync_condition_propagation_doc)
        .def("__repr__", &named_pass_repr<passes::SyncConditionPropagation>);
    bind_loop_scheduling_pass(m);
}

}  // namespace krel::python
