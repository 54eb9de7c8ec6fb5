// Source locations and target options as small Python value classes; each Python object owns one
// C++ value, and reading a field gives a fresh Python value.
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "krel/ir/debug_info.h"
#include "krel/passes/target_options.h"
#include "krel/python/bindings.h"

namespace py = pybind11;

namespace krel::python {

// pybind11 tries the two DebugInfo constructors with arguments in the order they are registered.
// DebugInfo("a.py", 3, 1, 3, 9) matches the first; DebugInfo("a.py", "main", 3, 1, 3, 9) fails
// there and matches the second, which takes the function right after the file name.
void register_debug_info_bindings(py::module_& m) {
    // The positions are unsigned, so a negative Python number matches no overload and raises
    // TypeError. Since the properties have no setter, a different location needs a new object.
    py::class_<DebugInfo>(m, "DebugInfo")
        .def(py::init<>())
        .def(py::init<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(),
             py::arg("filename"), py::arg("start_line"), py::arg("start_column"), py::arg("end_line"),
             py::arg("end_column"))
        .def(py::init<std::string, std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>(),
             py::arg("filename"), py::arg("function"), py::arg("start_line"), py::arg("start_column"),
             py::arg("end_line"), py::arg("end_column"))
        .def_property_readonly("filename", &DebugInfo::filename)
        .def_property_readonly("function", &DebugInfo::function)
        .def_property_readonly("start_line", &DebugInfo::start_line)
        .def_property_readonly("start_column", &DebugInfo::start_column)
        .def_property_readonly("end_line", &DebugInfo::end_line)
        .def_property_readonly("end_column", &DebugInfo::end_column);
}

// Unlike the locations above, these options stay editable: assigning a field in Python writes into
// the C++ object.
void register_target_options_bindings(py::module_& m) {
    using vexo::target::TargetOptions;
    py::class_<TargetOptions>(m, "TargetOptions")
        .def(py::init<>())
        .def(py::init(
                 [](std::string target, std::string category, bool remote_tuning, bool already_normalized) {
                     // The values are matched by position, so they must follow the field order of
                     // TargetOptions. Swapping the two strings or the two flags would still
                     // compile.
                     return TargetOptions{std::move(target), std::move(category), remote_tuning,
                                          already_normalized};
                 }),
             py::arg("target"), py::arg("category"), py::arg("remote_tuning") = false,
             py::arg("already_normalized") = false)
        .def_readwrite("target", &TargetOptions::target)
        .def_readwrite("category", &TargetOptions::category)
        .def_readwrite("remote_tuning", &TargetOptions::remote_tuning)
        .def_readwrite("already_normalized", &TargetOptions::already_normalized);
}

}  // namespace krel::python
