// The Python class Replayer. It holds nothing: each apply replays one description text on the builder's
// program (py_transformations.h).
#include <string>

#include <pybind11/pybind11.h>

#include "krel/python/bindings.h"
#include "krel/python/py_transformations.h"

namespace py = pybind11;

namespace krel::python {

void register_replayer_bindings(py::module_& m) {
    py::class_<PyReplayer>(m, "Replayer")
        .def(py::init<>(), "Create a Replayer")
        .def(
            "apply",
            // A str only: a list or a dict is no description text, and bytes would be decoded unchecked.
            [](PyReplayer& replayer, PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager,
               const py::str& desc) { replayer.apply(builder, analysis_manager, std::string(desc)); },
            py::arg("builder"), py::arg("analysis_manager"), py::arg("desc"),
            "Apply a transformation described by the given JSON description to the KREL using the provided "
            "builder and analysis manager")
        .def("__repr__", [](const PyReplayer&) { return std::string("<Replayer>"); });
}

}  // namespace krel::python
