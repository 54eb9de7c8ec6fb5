// The Python class StructuredKREL: one finished IR owned by a Python object. The tree, the return type
// and the container types are handed out as views tied to the object, so the IR lives as long as
// anything points into it. There is no constructor: objects come from loading and, later, from the
// builder and the cut-out.
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/passes/rpc/http_transport.h"
#include "krel/passes/target_options.h"
#include "krel/python/bindings.h"
#include "krel/python/py_structured_krel.h"
#include "krel/python/released_call.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// An accessor or a short call: it runs with the interpreter lock and is refused while a released call
// (released_call.h) works on the program.
template <class Result, class... Arguments> auto checked(Result (PyStructuredKREL::*method)(Arguments...)) {
    return [method](PyStructuredKREL& program, Arguments... arguments) -> Result {
        return (program.unclaimed().*method)(std::forward<Arguments>(arguments)...);
    };
}

template <class Result, class... Arguments>
auto checked(Result (PyStructuredKREL::*method)(Arguments...) const) {
    return [method](PyStructuredKREL& program, Arguments... arguments) -> Result {
        return (program.unclaimed().*method)(std::forward<Arguments>(arguments)...);
    };
}

// A long call: it runs without the interpreter lock on copies of its arguments, which a Python thread may
// change meanwhile (a TargetOptions object).
template <class Result, class... Arguments> auto released(Result (PyStructuredKREL::*method)(Arguments...)) {
    return [method](PyStructuredKREL& program, std::decay_t<Arguments>... arguments) -> Result {
        const ReleasedCall call(*program.watch(), program.name());
        return (program.*method)(arguments...);
    };
}

// Scheduling, released, with Ctrl-C ending an exchange of the remote tuning: the pending signals are read
// (with the lock, for that moment) between the exchange's waits, and their exception (KeyboardInterrupt)
// is what the call raises; the program is as it was before the call.
template <class... Arguments> void interruptible_schedule(PyStructuredKREL& program, Arguments... arguments) {
    try {
        const ReleasedCall call(*program.watch(), program.name());
        const passes::rpc::ExchangeInterruptScope interrupts(
            [] { return with_interpreter_lock([] { return PyErr_CheckSignals() != 0; }); });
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
        .def_property_readonly("_ptr", checked(&PyStructuredKREL::ptr),
                               "Get native pointer to StructuredKREL for external plugin use")
        .def_property_readonly("root", checked(&PyStructuredKREL::root), view_policy,
                               "Get the root sequence of the KREL")
        .def_property_readonly("return_type", checked(&PyStructuredKREL::return_type), view_policy)
        .def("type", checked(&PyStructuredKREL::type), view_policy, py::arg("name"))
        .def("exists", checked(&PyStructuredKREL::exists), py::arg("name"))
        .def("is_argument", checked(&PyStructuredKREL::is_argument), py::arg("name"))
        .def("is_transient", checked(&PyStructuredKREL::is_transient), py::arg("name"))
        .def_property_readonly("arguments", checked(&PyStructuredKREL::arguments))
        .def_property_readonly("containers", checked(&PyStructuredKREL::containers), view_policy)
        .def("validate", checked(&PyStructuredKREL::validate), "Validates the KREL")
        .def("einsum", checked(&PyStructuredKREL::einsum), "Performs Einsum detection")
        .def("expand", released(py::overload_cast<>(&PyStructuredKREL::expand)),
             "Expand step w/o target support for backwards compatibility")
        .def("expand",
             released(py::overload_cast<const std::string&, const std::string&>(&PyStructuredKREL::expand)),
             py::arg("target"), py::arg("category"), py::pos_only(), "Expand step")
        .def("expand",
             released(py::overload_cast<const vexo::target::TargetOptions&>(&PyStructuredKREL::expand)),
             py::arg("options"), "Expand step")
        .def("simplify", released(&PyStructuredKREL::simplify), "Simplify the KREL")
        .def("dump", checked(&PyStructuredKREL::dump), py::arg("path"), py::arg("type") = "",
             py::arg("dump_dot") = false, py::arg("dump_json") = true,
             py::arg("record_for_instrumentation") = false)
        .def("normalize", released(&PyStructuredKREL::normalize), "Normalize the KREL")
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
        .def("promote_device_residency", checked(&PyStructuredKREL::promote_device_residency),
             py::arg("is_rocm"), py::arg("verbose") = false,
             "Run the device-resident argument promotion pass; returns true if the KREL was promoted; "
             "verbose, say on standard error why where it was not")
        .def("_compile", released(&PyStructuredKREL::compile), py::arg("output_folder"), py::arg("target"),
             py::arg("instrumentation_mode") = "", py::arg("capture_args") = false,
             py::arg("debug_build") = false, py::arg("threads") = 0, py::arg("reuse_sources") = false);
    program.def("metadata", checked(&PyStructuredKREL::metadata), py::arg("key"), "Get metadata value")
        .def("add_metadata", checked(&PyStructuredKREL::add_metadata), py::arg("key"), py::arg("value"),
             "Set metadata value")
        .def_property("output_dir", checked(&PyStructuredKREL::output_dir),
                      checked(&PyStructuredKREL::set_output_dir), "Get or set the output directory metadata");
    program.def("loop_report", checked(&PyStructuredKREL::loop_report), "Get loop statistics from the KREL")
        .def("to_json", checked(&PyStructuredKREL::to_json), "Serialize the KREL to a JSON string")
        .def("to_dot", checked(&PyStructuredKREL::to_dot), "Serialize the KREL to a DOT graph string")
        .def("to_cpp", checked(&PyStructuredKREL::to_cpp), "Generate C++ code from the KREL");
}

}  // namespace krel::python
