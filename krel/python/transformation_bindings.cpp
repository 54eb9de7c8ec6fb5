// The Python base class Transformation, the Recorder and the two exception types of the transformation
// layer (the concrete classes: transformation_class_bindings.cpp). Transformation has no constructor: only
// the concrete classes make objects, and a Python subclass cannot stand in for a native one. The exception
// types are made once per process, since their translations outlive any one module object; a second module
// body only adds the same types to itself.
#include <filesystem>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include "krel/python/bindings.h"
#include "krel/python/py_transformations.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/transformation.h"
#include "krel/transformations/transformation_exceptions.h"

namespace py = pybind11;

namespace krel::python {

namespace {

using transformations::Recorder;
using transformations::Transformation;

constexpr const char* recorder_apply_doc = R"(Apply a transformation and record it.

Args:
    transformation: The transformation to apply
    builder: The KREL builder
    analysis_manager: The analysis manager
    skip_if_not_applicable: If True, skip if transformation cannot be applied

Returns:
    True if the transformation was applied, False if skipped)";

void bind_transformation(py::module_& m) {
    py::class_<Transformation>(m, "Transformation")
        .def_property_readonly("name", &Transformation::name, "Get the transformation name")
        .def("can_be_applied", &can_apply_transformation, py::arg("builder"), py::arg("analysis_manager"),
             "Check if this transformation can be applied")
        .def("apply", &apply_transformation, py::arg("builder"), py::arg("analysis_manager"),
             "Apply the transformation")
        .def("try_apply", &try_apply_transformation, py::arg("builder"), py::arg("analysis_manager"),
             "Try to apply the transformation, returning True if successful")
        .def("to_json", &transformation_json, "Serialize the transformation to a JSON string");
}

void bind_recorder(py::module_& m) {
    py::class_<Recorder>(m, "Recorder")
        .def(py::init<>(), "Create an empty transformation recorder")
        .def("apply", &record_transformation, py::arg("transformation"), py::arg("builder"),
             py::arg("analysis_manager"), py::arg("skip_if_not_applicable").noconvert() = false,
             recorder_apply_doc)
        .def(
            "save", [](const Recorder& recorder, const std::filesystem::path& path) { recorder.save(path); },
            py::arg("path"), "Save the recorded transformation history to a file")
        .def(
            "get_history", [](const Recorder& recorder) { return compact_json(recorder.history()); },
            "Get the transformation history as a JSON string")
        .def_property_readonly(
            "history", [](const Recorder& recorder) { return compact_json(recorder.history()); },
            "Get the transformation history as a JSON string")
        .def("__repr__", &recorder_repr);
}

// Process-wide, as their translations are; never destroyed, since the translations may run until the
// process ends.
py::object* invalid_transformation_type = nullptr;
py::object* invalid_description_type = nullptr;

void bind_exceptions(py::module_& m) {
    static std::once_flag made;
    std::call_once(made, [&m] {
        invalid_transformation_type =
            new py::object(py::register_exception<transformations::InvalidTransformationException>(
                m, "InvalidTransformationException", PyExc_Exception));
        invalid_description_type =
            new py::object(py::register_exception<transformations::InvalidTransformationDescriptionException>(
                m, "InvalidTransformationDescriptionException", PyExc_Exception));
    });
    if (!py::hasattr(m, "InvalidTransformationException")) {
        m.attr("InvalidTransformationException") = *invalid_transformation_type;
        m.attr("InvalidTransformationDescriptionException") = *invalid_description_type;
    }
}

}  // namespace

void register_transformation_bindings(py::module_& m) {
    bind_transformation(m);
    register_transformation_classes(m);
    bind_recorder(m);
    bind_exceptions(m);
}

}  // namespace krel::python
