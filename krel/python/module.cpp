// Entry point of vexo._krel. pybind11 2.10 has no helper for multi-phase initialisation, so the
// PyModuleDef is written by hand: PyInit__krel only checks the interpreter and hands back the
// definition; the create slot makes (or finds) the module, the exec slot runs the module body once
// per interpreter and binds through pybind11.
#include <pybind11/pybind11.h>

#include <exception>
#include <iostream>
#include <mutex>

#include "krel/python/bindings.h"
#include "krel/python/module_startup.h"

namespace py = pybind11;

namespace {

constexpr const char* module_doc =
    "A JIT compiler for Numpy-based Python programs targeting various hardware backends.";

// Key of the interpreter-state dict entry that maps a module name to the module whose body has run.
constexpr const char* completed_modules_key = "vexo._krel.completed_modules";

void run_module_body(py::module_& m) {
    m.doc() = module_doc;

    krel::python::fill_plugin_registries();

    // The translator list is the extension's, not the interpreter's: a second run of the body (another
    // interpreter) must not log every exception twice.
    static std::once_flag translator_registered;
    std::call_once(translator_registered, [] {
        py::register_local_exception_translator(
            [](std::exception_ptr exception) { krel::python::log_uncaught_exception(exception, std::cerr); });
    });

    krel::python::register_type_bindings(m);
    krel::python::register_data_flow_node_bindings(m);
    krel::python::register_code_node_bindings(m);
    krel::python::register_tasklet_code_enum(m);
    krel::python::register_memlet_bindings(m);
    krel::python::register_data_flow_graph_bindings(m);
    // The schedule types are registered inside, between For and Map.
    krel::python::register_control_flow_bindings(m);
    krel::python::register_cmath_function_enum(m);
    krel::python::register_analysis_bindings(m);
    krel::python::register_replayer_bindings(m);
    krel::python::register_transformation_bindings(m);
    krel::python::register_pass_bindings(m);

    krel::python::register_cutout_function(m);
    krel::python::register_metrics_bindings(m);
    krel::python::register_rpc_context_bindings(m);
    krel::python::register_debug_info_bindings(m);
    krel::python::register_target_options_bindings(m);
    krel::python::register_structured_krel_bindings(m);
    krel::python::register_structured_krel_builder_bindings(m);

    krel::python::register_module_functions(m);
}

// Modules of this definition whose body has run in the current interpreter, by name.
py::dict completed_modules() {
    auto state = py::reinterpret_borrow<py::dict>(PyInterpreterState_GetDict(PyInterpreterState_Get()));
    if (!state.contains(completed_modules_key)) {
        state[completed_modules_key] = py::dict();
    }
    return state[completed_modules_key].cast<py::dict>();
}

// Import failures of every kind reach Python as ImportError.
void set_import_error(py::error_already_set& error) {
    py::raise_from(error, PyExc_ImportError, "initialization failed");
}

void set_import_error(const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
}

// Importing the name again in the same interpreter (after it left sys.modules) hands back the module
// built before, so the body never runs twice against one set of bound classes.
PyObject* create_krel(PyObject* spec, PyModuleDef*) {
    try {
        py::object name = py::getattr(spec, "name", py::none());
        if (name.is_none()) {
            PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
            return nullptr;
        }
        py::dict completed = completed_modules();
        if (completed.contains(name)) {
            return py::object(completed[name]).release().ptr();
        }
        return PyModule_NewObject(name.ptr());
    } catch (py::error_already_set& error) {
        set_import_error(error);
    } catch (const std::exception& error) {
        set_import_error(error);
    }
    return nullptr;
}

int exec_krel(PyObject* raw) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(raw);
        py::object name = m.attr("__spec__").attr("name");
        py::dict completed = completed_modules();
        if (completed.contains(name) && py::object(completed[name]).is(m)) {
            return 0;
        }
        run_module_body(m);
        completed[name] = m;
        return 0;
    } catch (py::error_already_set& error) {
        set_import_error(error);
    } catch (const std::exception& error) {
        set_import_error(error);
    }
    return -1;
}

PyModuleDef_Slot krel_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_krel)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_krel)},
    {0, nullptr},
};

PyModuleDef krel_module = {
    PyModuleDef_HEAD_INIT,
    "_krel",  // m_name
    nullptr,  // m_doc: set by the body
    0,        // m_size
    nullptr,  // m_methods
    krel_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__krel() {
    // The module is built against the 3.11 ABI; any other interpreter must refuse it before touching it.
    if (const auto mismatch = krel::python::interpreter_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals();
        return PyModuleDef_Init(&krel_module);
    } catch (py::error_already_set& error) {
        set_import_error(error);
    } catch (const std::exception& error) {
        set_import_error(error);
    }
    return nullptr;
}
