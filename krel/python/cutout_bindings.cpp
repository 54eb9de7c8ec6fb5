// The module function cutout: one loop nest (or any child of a sequence) of a program as a program of its
// own, which Python can compile, run and measure alone. The source and its manager stay as they were.
#include <memory>

#include <pybind11/pybind11.h>

#include "krel/cutout/cutout.h"
#include "krel/ir/structured/block.h"
#include "krel/python/bindings.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel.h"

namespace py = pybind11;

namespace krel::python {

namespace {

constexpr const char* cutout_doc = R"(
Create a cutout of a control flow node from an KREL.

A cutout extracts a specific control flow node (e.g., a loop) from an KREL
and creates a new standalone KREL containing just that node with all
necessary data dependencies resolved.

Args:
    krel: The StructuredKREL to use for constructing the cutout KREL.
    analysis_manager: The AnalysisManager for the source KREL.
    node: The control flow node to extract (e.g., a For loop, Map, or While).

Returns:
    A new StructuredKREL containing the cutout.

Example:
    >>> krel = StructuredKREL.from_file("program.krel")
    >>> analysis = AnalysisManager(krel)
    >>> loop_analysis = analysis.loop_analysis()
    >>> loops = loop_analysis.loops()
    >>> # Create a cutout of the first loop
    >>> cutout_krel = cutout(krel, analysis, loops[0])
)";

}  // namespace

void register_cutout_function(py::module_& m) {
    const auto cut = [](PyStructuredKREL& program, PyAnalysisManager& manager,
                        structured_control_flow::ControlFlowNode& node) {
        // The root, a node of another program and a node that is no child of a sequence are refused
        // (std::invalid_argument, a ValueError) before anything is copied.
        return std::make_unique<PyStructuredKREL>(
            util::cutout(program.unclaimed().krel(), manager.native(), node), program.context());
    };
    m.def("cutout", cut, py::arg("krel"), py::arg("analysis_manager"), py::arg("node"), cutout_doc);
    // An assignment block has no Python base, so it would not match the node above; it is a child of a
    // sequence like any other and is cut out the same way.
    m.def(
        "cutout",
        [cut](PyStructuredKREL& program, PyAnalysisManager& manager,
              structured_control_flow::AssignmentBlock& node) { return cut(program, manager, node); },
        py::arg("krel"), py::arg("analysis_manager"), py::arg("node"));
}

}  // namespace krel::python
