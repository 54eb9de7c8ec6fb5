// The RPC context classes: RpcContext with its static builders, SimpleRpcContext and KestrovaneRpcContext.
// Contexts are shared with C++ (a std::shared_ptr holder), and a built context reaches Python as an object
// of its dynamic class whatever the declared return class. No member shows a header value.
#include <filesystem>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "krel/passes/rpc/kestrovane_rpc_context.h"
#include "krel/passes/rpc/rpc_context.h"
#include "krel/passes/rpc/simple_rpc_context_builder.h"
#include "krel/python/bindings.h"

namespace py = pybind11;

namespace krel::python {

namespace {

// A dict, or any other mapping of str to str, as a header map; anything else is a TypeError.
passes::rpc::HeaderMap header_map_of(const py::object& headers) {
    const py::object mapping_class = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(headers, mapping_class)) {
        throw py::type_error("SimpleRpcContext(): headers must be a mapping of str to str, not " +
                             py::str(py::type::of(headers).attr("__name__")).cast<std::string>());
    }
    passes::rpc::HeaderMap map;
    for (const auto& item : py::dict(headers)) {
        if (!py::isinstance<py::str>(item.first) || !py::isinstance<py::str>(item.second)) {
            throw py::type_error("SimpleRpcContext(): header names and values must be str");
        }
        map[item.first.cast<std::string>()] = item.second.cast<std::string>();
    }
    return map;
}

}  // namespace

void register_rpc_context_bindings(py::module_& m) {
    using passes::rpc::KestrovaneRpcContext;
    using passes::rpc::RpcContext;
    using passes::rpc::SimpleRpcContext;

    py::class_<RpcContext, std::shared_ptr<RpcContext>>(m, "RpcContext")
        .def_static(
            "build_from_file",
            [](const std::filesystem::path& path) { return passes::rpc::build_context_from_file(path); },
            py::arg("path"), "Read Server Context from JSON file")
        .def_static("build_from_env", &passes::rpc::build_context_from_env,
                    "Read from the file pointed to by $KREL_RPC_CONFIG")
        .def_static("build_auto", &passes::rpc::build_auto_context,
                    "Use whatever config you can find to build a context. Default to local server")
        .def_static("build_local", &passes::rpc::build_local_context,
                    "Use the example server on the local machine at port 8080 under the path /vexo");

    py::class_<SimpleRpcContext, RpcContext, std::shared_ptr<SimpleRpcContext>>(m, "SimpleRpcContext")
        .def(py::init([](const std::string& host, const std::string& endpoint, const py::object& headers) {
                 return std::make_shared<SimpleRpcContext>(host, endpoint, header_map_of(headers));
             }),
             py::arg("host"), py::arg("endpoint"), py::arg("headers"));

    py::class_<KestrovaneRpcContext, SimpleRpcContext, std::shared_ptr<KestrovaneRpcContext>>(
        m, "KestrovaneRpcContext")
        .def(py::init<std::string, bool>(), py::arg("license_token"),
             py::arg("is_job_token").noconvert() = false)
        .def_static("from_vexo_config", &KestrovaneRpcContext::from_vexo_config,
                    "Read license config from an already setup VEXO");
}

}  // namespace krel::python
