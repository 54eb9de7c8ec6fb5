// The Python class VexoMetrics: the front end fills a collector and appends it to a properties file.
#include <string>

#include <pybind11/pybind11.h>

#include "krel/python/bindings.h"
#include "krel/python/vexo_metrics.h"

namespace py = pybind11;

namespace krel::python {

void register_metrics_bindings(py::module_& m) {
    using vexo::metrics::VexoMetrics;
    py::class_<VexoMetrics>(m, "VexoMetrics")
        .def(py::init<>())
        .def("add_target_options", &VexoMetrics::add_target_options, py::arg("target_options"))
        .def("add_frontend_source_info", &VexoMetrics::add_frontend_source_info, py::arg("frontend"),
             "Add generic info on the source of the KREL and job, including capturing some env vars")
        .def("capture_env_vars", &VexoMetrics::capture_env_vars,
             "Capture some env vars relevant to vexo. For example VEXO_CI, TAVIO_CI_RUN_NAME, TAVIO_CI_STAGE "
             "that "
             "help in identifying the outputs")
        .def(
            "add_metric",
            [](VexoMetrics& self, const std::string& key, const py::object& value,
               const std::string& section) {
                // str() of a str is the str itself; the text is converted before anything is added.
                const std::string text = py::str(value).cast<std::string>();
                self.add_metric(key, text, section);
            },
            py::arg("key"), py::arg("value"), py::arg("section") = "",
            "Add a metric. Optionally assign it to a [section].")
        .def("append_to", &VexoMetrics::append_to, py::arg("output_dir"),
             py::arg("file_name") = "vexo_metrics.properties",
             "Append the collected metrics to a .properties file and return the written file path.");
}

}  // namespace krel::python
