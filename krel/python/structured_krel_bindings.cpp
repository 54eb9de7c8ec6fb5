// The Python class StructuredKREL: one finished IR owned by a Python object. The tree, the return type
// and the container types are handed out as views tied to the object, so the IR lives as long as
// anything points into it. There is no constructor: objects come from loading and, later, from the
// builder and the cut-out.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/passes/target_options.h"
#include "krel/python/bindings.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/view_support.h"
#include "krel/remote/http_transport.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// Scheduling with Ctrl-C ending an exchange of the remote tuning: the interpreter lock is held for the
// whole exchange, so the pending signals are read between its waits, and their exception (KeyboardInterrupt)
// is what the call raises; the program is as it was before the call.
template <class... Arguments>
void interruptible_schedule(PyStructuredKREL& program, const Arguments&... arguments) {
    passes::rpc::ExchangeInterruptScope interrupts([] { return PyErr_CheckSignals() != 0; });
    try {
        program.schedule(arguments...);
    } catch (const passes::rpc::ExchangeInterrupted&) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        throw;
    }
}

}  // namespace

void register_structured_krel_bindings(py::module_& m) {
    py::class_<PyStructuredKREL> program(m, "StructuredKREL");
    program
        .def_static("from_file", &PyStructuredKREL::from_file, py::arg("file_path"),
                    "Load a StructuredKREL from file")
        .def_static("parse", &PyStructuredKREL::parse, py::arg("krel_text"),
                    "Parse a StructuredKREL from text")
        .def_property_readonly("name", &PyStructuredKREL::name)
        .def_property_readonly("_ptr", &PyStructuredKREL::ptr,
                               "Get native pointer to StructuredKREL for external plugin use")
        .def_property_readonly("root", &PyStructuredKREL::root, view_policy,
                               "Get the root sequence of the KREL")
        .def_property_readonly("return_type", &PyStructuredKREL::return_type, view_policy)
        .def("type", &PyStructuredKREL::type, view_policy, py::arg("name"))
        .def("exists", &PyStructuredKREL::exists, py::arg("name"))
        .def("is_argument", &PyStructuredKREL::is_argument, py::arg("name"))
        .def("is_transient", &PyStructuredKREL::is_transient, py::arg("name"))
        .def_property_readonly("arguments", &PyStructuredKREL::arguments)
        .def_property_readonly("containers", &PyStructuredKREL::containers, view_policy)
        .def("validate", &PyStructuredKREL::validate, "Validates the KREL")
        .def("einsum", &PyStructuredKREL::einsum, "Performs Einsum detection")
        .def("expand", py::overload_cast<>(&PyStructuredKREL::expand),
             "Expand step w/o target support for backwards compatibility")
        .def("expand", py::overload_cast<const std::string&, const std::string&>(&PyStructuredKREL::expand),
             py::arg("target"), py::arg("category"), py::pos_only(), "Expand step")
        .def("expand", py::overload_cast<const vexo::target::TargetOptions&>(&PyStructuredKREL::expand),
             py::arg("options"), "Expand step")
        .def("simplify", &PyStructuredKREL::simplify, "Simplify the KREL")
        .def("dump", &PyStructuredKREL::dump, py::arg("path"), py::arg("type") = "",
             py::arg("dump_dot") = false, py::arg("dump_json") = true,
             py::arg("record_for_instrumentation") = false)
        .def("normalize", &PyStructuredKREL::normalize, "Normalize the KREL")
        .def(
            "schedule",
            [](PyStructuredKREL& program, const std::string& target, const std::string& category,
               bool remote_tuning,
               bool verbose) { interruptible_schedule(program, target, category, remote_tuning, verbose); },
            py::arg("target"), py::arg("category"), py::arg("remote_tuning") = false,
            py::arg("verbose") = false,
            "Schedule the KREL; verbose, name on standard error each loop nest left as the front end gave it")
        .def(
            "schedule",
            [](PyStructuredKREL& program, const vexo::target::TargetOptions& options, bool schedule_loops,
               bool verbose) { interruptible_schedule(program, options, schedule_loops, verbose); },
            py::arg("options"), py::arg("schedule_loops") = true, py::arg("verbose") = false,
            "Schedule the KREL; verbose, name on standard error each loop nest left as the front end gave it")
        .def("promote_device_residency", &PyStructuredKREL::promote_device_residency, py::arg("is_rocm"),
             py::arg("verbose") = false,
             "Run the device-resident argument promotion pass; returns true if the KREL was promoted; "
             "verbose, say on standard error why where it was not")
        .def("_compile", &PyStructuredKREL::compile, py::arg("output_folder"), py::arg("target"),
             py::arg("instrumentation_mode") = "", py::arg("capture_args") = false,
             py::arg("debug_build") = false, py::arg("threads") = 0, py::arg("reuse_sources") = false);
    program.def("metadata", &PyStructuredKREL::metadata, py::arg("key"), "Get metadata value")
        .def("add_metadata", &PyStructuredKREL::add_metadata, py::arg("key"), py::arg("value"),
             "Set metadata value")
        .def_property("output_dir", &PyStructuredKREL::output_dir, &PyStructuredKREL::set_output_dir,
                      "Get or set the output directory metadata");
    program.def("loop_report", &PyStructuredKREL::loop_report, "Get loop statistics from the KREL")
        .def("to_json", &PyStructuredKREL::to_json, "Serialize the KREL to a JSON string")
        .def("to_dot", &PyStructuredKREL::to_dot, "Serialize the KREL to a DOT graph string")
        .def("to_cpp", &PyStructuredKREL::to_cpp, "Generate C++ code from the KREL");
}

}  // namespace krel::python
