// Entry point of vexo._krel. pybind11 2.10 has no helper for multi-phase initialisation, so the
// PyModuleDef is written by hand: PyInit__krel only checks the interpreter and hands back the
// definition; the exec slot runs the module body and binds through pybind11.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>

namespace py = pybind11;

namespace {

constexpr const char* module_doc =
    "A JIT compiler for Numpy-based Python programs targeting various hardware backends.";

int exec_krel(PyObject* raw) {
    try {
        auto module = py::reinterpret_borrow<py::module_>(raw);
        module.doc() = module_doc;
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

PyModuleDef_Slot krel_slots[] = {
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

// The module is built against the 3.11 ABI; any other interpreter must refuse it before touching it.
bool is_python_311() {
    const char* version = Py_GetVersion();
    return std::strncmp(version, "3.11", 4) == 0 && (version[4] < '0' || version[4] > '9');
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__krel() {
    if (!is_python_311()) {
        PyErr_Format(PyExc_ImportError, "vexo._krel needs CPython 3.11, but this interpreter is %s",
                     Py_GetVersion());
        return nullptr;
    }
    return PyModuleDef_Init(&krel_module);
}
