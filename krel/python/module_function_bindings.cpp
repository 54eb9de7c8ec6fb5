// The module functions that belong to no class: the plugin context for native plug-ins, the statistics
// switch and reports, the statistics setting of the environment, and the library search paths of the
// compile driver. They hold no state: each works on a process-wide object.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/compile/vexo_paths.h"
#include "krel/python/bindings.h"
#include "krel/python/released_call.h"
#include "krel/statistics/codegen_statistics.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/targets/plugin_context.h"

namespace py = pybind11;

namespace krel::python {

void register_module_functions(py::module_& m) {
    m.def(
        "_plugin_context", [] { return reinterpret_cast<std::uintptr_t>(&plugins::global_plugin_context()); },
        "Get native pointer to the global plugin context");
    // Nothing switches collection off again: a compiler made before this call keeps recording nothing. It
    // waits for the calls running without the interpreter lock to end.
    m.def("_enable_statistics", &enable_statistics_between_calls,
          "Enable pass, pipeline, and analysis statistics collection");
    m.def("_statistics_enabled_by_env", &passes::statistics_enabled_env,
          "Check if VEXO_STATISTICS envvar is set to 1");
    // std::stoi's failures arrive as ValueError (no number) and IndexError (beyond int), text "stoi".
    m.def("_statistics_mode_by_env", &passes::statistics_mode_env,
          "Return int value of VEXO_STATISTICS env var");
    // Any 32-bit int is a level; CompileStatistics says how those other than 0, 1 and 2 print.
    m.def(
        "_statistics_report",
        [](int level) {
            return passes::CompileStatistics::instance().report(
                       static_cast<passes::CompileStatistics::ReportLevel>(level)) +
                   passes::CodegenStatistics::instance().summary();
        },
        "Get pass and pipeline statistics summary");
    m.def(
        "_statistics_summary",
        [] {
            return passes::CompileStatistics::instance().summary() +
                   passes::CodegenStatistics::instance().summary();
        },
        "Get pass and pipeline statistics summary");
    // The very list the compile driver passes to the linker as search paths; empty for a layout it does
    // not recognise.
    m.def(
        "_default_library_paths",
        [] {
            const auto paths =
                vexo::util::DefaultVexoPaths::from_lib_location(vexo::util::find_lib_location());
            std::vector<std::string> texts;
            for (const std::filesystem::path& path : paths->get_default_library_paths()) {
                texts.push_back(path.native());
            }
            return texts;
        },
        "Default runtime library search paths, matching the native compiler driver");
}

}  // namespace krel::python
