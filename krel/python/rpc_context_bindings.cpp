// The RPC context classes: RpcContext with its static builders, SimpleRpcContext and KestrovaneRpcContext.
// Contexts are shared with C++ (a std::shared_ptr holder), and a built context reaches Python as an object
// of its dynamic class whatever the declared return class. No member shows a header value.
//
// Every entry takes its arguments as *args and **kwargs and checks them itself: pybind11's own message for
// arguments that match no signature lists them ("Invoked with: '<token>', 1"), and these arguments are
// credentials. A wrong argument is a TypeError (ValueError for a str that is no UTF-8 text) naming the
// entry, the parameter and the expected type, never a value.
#include <Python.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "krel/python/bindings.h"
#include "krel/remote/kestrovane_rpc_context.h"
#include "krel/remote/rpc_context.h"
#include "krel/remote/simple_rpc_context_builder.h"

namespace py = pybind11;

namespace krel::python {

namespace {

std::string type_name(const py::handle& value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// The arguments of one call, matched to the entry's parameters by position, then by keyword.
class CallArguments {
public:
    // The first `required` parameters must be given.
    CallArguments(std::string entry, std::vector<const char*> parameters, std::size_t required,
                  const py::args& args, const py::kwargs& kwargs)
        : entry_(std::move(entry)), parameters_(std::move(parameters)), values_(parameters_.size()) {
        if (args.size() > parameters_.size()) {
            throw py::type_error(entry_ + " takes " + count_text() + ", " + std::to_string(args.size()) +
                                 " given");
        }
        for (std::size_t i = 0; i < args.size(); ++i) {
            values_[i] = args[i];
        }
        for (const auto& item : kwargs) {
            // A keyword that is no parameter is not shown: `**{token: ...}` would show the token.
            const std::size_t index = parameter_index(item.first);
            if (index == parameters_.size()) {
                throw py::type_error(entry_ + " got an unexpected keyword argument; it takes " +
                                     count_text());
            }
            if (values_[index]) {
                throw py::type_error(entry_ + " got multiple values for argument '" + parameters_[index] +
                                     "'");
            }
            values_[index] = py::reinterpret_borrow<py::object>(item.second);
        }
        for (std::size_t i = 0; i < required; ++i) {
            if (!values_[i]) {
                throw py::type_error(entry_ + " missing required argument '" + parameters_[i] + "'");
            }
        }
    }

    // The argument of the parameter, or null when the call left it out.
    const py::object& operator[](std::size_t index) const { return values_[index]; }

    // The text of a required str, bytes or bytearray argument.
    std::string text(std::size_t index) const {
        return text_of(values_[index], "'" + std::string(parameters_[index]) + "'", "str");
    }

    // A str (also bytes or bytearray, as pybind11's conversion took them) as UTF-8 bytes. A str that
    // cannot be written as UTF-8 (a lone surrogate) is a ValueError; Python's own UnicodeEncodeError is
    // not let through, since it holds the whole text.
    std::string text_of(const py::handle& value, const std::string& what, const std::string& expected) const {
        if (PyUnicode_Check(value.ptr())) {
            Py_ssize_t size = 0;
            const char* bytes = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
            if (bytes == nullptr) {
                PyErr_Clear();
                throw py::value_error(entry_ + ": " + what +
                                      " is not valid text (it holds a lone surrogate)");
            }
            return std::string(bytes, static_cast<std::size_t>(size));
        }
        if (PyBytes_Check(value.ptr())) {
            return std::string(PyBytes_AS_STRING(value.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
        }
        if (PyByteArray_Check(value.ptr())) {
            return std::string(PyByteArray_AS_STRING(value.ptr()),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(value.ptr())));
        }
        throw py::type_error(entry_ + ": " + what + " must be " + expected + ", not " + type_name(value));
    }

    // A bool argument (True, False or a NumPy Boolean; no other value converts), or the default.
    bool flag(std::size_t index, bool default_value) const {
        const py::object& value = values_[index];
        if (!value) {
            return default_value;
        }
        const std::string tp_name = Py_TYPE(value.ptr())->tp_name;
        if (PyBool_Check(value.ptr()) || tp_name == "numpy.bool_" || tp_name == "numpy.bool") {
            return PyObject_IsTrue(value.ptr()) == 1;
        }
        throw py::type_error(entry_ + ": '" + parameters_[index] + "' must be bool, not " + type_name(value));
    }

    const std::string& entry() const { return entry_; }

private:
    std::size_t parameter_index(const py::handle& keyword) const {
        if (PyUnicode_Check(keyword.ptr())) {
            const char* name = PyUnicode_AsUTF8(keyword.ptr());
            if (name == nullptr) {
                PyErr_Clear();
                return parameters_.size();
            }
            for (std::size_t i = 0; i < parameters_.size(); ++i) {
                if (std::string(name) == parameters_[i]) {
                    return i;
                }
            }
        }
        return parameters_.size();
    }

    // "no arguments" or "at most 2 arguments (license_token, is_job_token)".
    std::string count_text() const {
        if (parameters_.empty()) {
            return "no arguments";
        }
        std::string names;
        for (const char* name : parameters_) {
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
        return "at most " + std::to_string(parameters_.size()) + " argument" +
               (parameters_.size() == 1 ? "" : "s") + " (" + names + ")";
    }

    std::string entry_;
    std::vector<const char*> parameters_;
    std::vector<py::object> values_;
};

// A dict, or any other mapping of str to str, as a header map; anything else is a TypeError.
passes::rpc::HeaderMap header_map_of(const CallArguments& call, std::size_t index) {
    const py::object& headers = call[index];
    const py::object mapping_class = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(headers, mapping_class)) {
        throw py::type_error(call.entry() + ": 'headers' must be a mapping of str to str, not " +
                             type_name(headers));
    }
    passes::rpc::HeaderMap map;
    for (const auto& item : py::dict(headers)) {
        if (!py::isinstance<py::str>(item.first) || !py::isinstance<py::str>(item.second)) {
            throw py::type_error(call.entry() + ": header names and values must be str");
        }
        std::string name = call.text_of(item.first, "a header name", "str");
        map[std::move(name)] = call.text_of(item.second, "a header value", "str");
    }
    return map;
}

// The path of a str, bytes or os.PathLike argument, as pybind11's path conversion reads it.
std::filesystem::path path_of(const CallArguments& call, std::size_t index) {
    const py::object& value = call[index];
    PyObject* native = PyOS_FSPath(value.ptr());
    if (native == nullptr) {
        PyErr_Clear();
        throw py::type_error(call.entry() + ": 'path' must be a str or a path object, not " +
                             type_name(value));
    }
    const py::object path = py::reinterpret_steal<py::object>(native);
    if (PyBytes_Check(path.ptr())) {
        return std::filesystem::path(call.text_of(path, "'path'", "a str or a path object"));
    }
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        throw py::value_error(call.entry() + ": 'path' is not valid text (it holds a lone surrogate)");
    }
    return std::filesystem::path(call.text_of(py::reinterpret_steal<py::object>(encoded), "'path'", "str"));
}

// A static builder of no arguments.
template <class Build> auto without_arguments(const char* entry, Build build) {
    return [entry, build](const py::args& args, const py::kwargs& kwargs) {
        const CallArguments none(entry, {}, 0, args, kwargs);
        return build();
    };
}

}  // namespace

void register_rpc_context_bindings(py::module_& m) {
    using passes::rpc::KestrovaneRpcContext;
    using passes::rpc::RpcContext;
    using passes::rpc::SimpleRpcContext;

    py::class_<RpcContext, std::shared_ptr<RpcContext>>(m, "RpcContext")
        .def_static(
            "build_from_file",
            [](const py::args& args, const py::kwargs& kwargs) {
                const CallArguments call("RpcContext.build_from_file()", {"path"}, 1, args, kwargs);
                return passes::rpc::build_context_from_file(path_of(call, 0));
            },
            "build_from_file(path)\n\nRead Server Context from JSON file")
        .def_static("build_from_env",
                    without_arguments("RpcContext.build_from_env()", &passes::rpc::build_context_from_env),
                    "Read from the file pointed to by $KREL_RPC_CONFIG")
        .def_static("build_auto",
                    without_arguments("RpcContext.build_auto()", &passes::rpc::build_auto_context),
                    "Use whatever config you can find to build a context. Default to local server")
        .def_static("build_local",
                    without_arguments("RpcContext.build_local()", &passes::rpc::build_local_context),
                    "Use the example server on the local machine at port 8080 under the path /vexo");

    py::class_<SimpleRpcContext, RpcContext, std::shared_ptr<SimpleRpcContext>>(m, "SimpleRpcContext")
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                 const CallArguments call("SimpleRpcContext()", {"host", "endpoint", "headers"}, 3, args,
                                          kwargs);
                 std::string host = call.text(0);
                 std::string endpoint = call.text(1);
                 return std::make_shared<SimpleRpcContext>(std::move(host), std::move(endpoint),
                                                           header_map_of(call, 2));
             }),
             "__init__(host, endpoint, headers)");

    py::class_<KestrovaneRpcContext, SimpleRpcContext, std::shared_ptr<KestrovaneRpcContext>>(
        m, "KestrovaneRpcContext")
        .def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                 const CallArguments call("KestrovaneRpcContext()", {"license_token", "is_job_token"}, 1,
                                          args, kwargs);
                 std::string token = call.text(0);
                 return std::make_shared<KestrovaneRpcContext>(std::move(token), call.flag(1, false));
             }),
             "__init__(license_token, is_job_token=False)")
        .def_static("from_vexo_config",
                    without_arguments("KestrovaneRpcContext.from_vexo_config()",
                                      &KestrovaneRpcContext::from_vexo_config),
                    "Read license config from an already setup VEXO");
}

}  // namespace krel::python
