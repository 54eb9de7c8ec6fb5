// Assembles an RPC context from the local example server, a JSON configuration file, environment
// variables and explicit headers, each step overriding what the earlier ones set. Every step either
// applies whole or throws and leaves the builder as it was; build is const. The four compositions at the
// end are the static builders of the Python class RpcContext.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "krel/remote/rpc_context.h"

namespace krel::passes::rpc {

class SimpleRpcContextBuilder {
public:
    // server := the local example server "http://localhost:8080/vexo", endpoint := "transfertune_krel".
    SimpleRpcContextBuilder& initialize_local_default();
    // headers[name] := value, after check_header.
    SimpleRpcContextBuilder& add_header(const std::string& name, const std::string& value);
    // One header from the variable: "name:value" split at the first colon (nothing trimmed), a value
    // without a colon as "RPC-Hint"; an unset or empty variable changes nothing. A refused header is an
    // error naming the variable.
    SimpleRpcContextBuilder& from_header_env(const std::string& variable_name);
    // Reads one JSON value from the start of the file; when it is an object, a string "SERVER" and a string
    // "ENDPOINT" replace server and endpoint, and the string members of an object "HEADERS" are added.
    // Other keys are ignored. Throws "Config file not readable: <path>" when the file does not open, and
    // "Config file <path>: ..." when it is larger than 1 MiB, is not JSON or nested too deeply (with the
    // line and column), or one of those keys has another type (with the key): no message shows any of
    // the file's text, which holds a credential.
    SimpleRpcContextBuilder& from_file(std::filesystem::path path);
    // from_file with the variable's value as the path, when it is set and not empty.
    SimpleRpcContextBuilder& from_env(const std::string& variable_name);
    // The service credential's server, endpoint and "Authorization" header (KestrovaneRpcContext); nothing
    // when no credential is found.
    SimpleRpcContextBuilder& from_vexo_config();

    // A new SimpleRpcContext; throws "No server configured" without a server. Verbose: one line
    // "[INFO] Using RPC target <scheme>://<host>:<port>, headers: [<name>, ...]" on standard error, header
    // names only, masked like a reply (shown_reply_text).
    std::shared_ptr<RpcContext> build(bool verbose) const;

private:
    std::string server_;
    std::string endpoint_;
    HeaderMap headers_;
};

// Each on a fresh builder, ending in build(true):
// initialize_local_default.
std::shared_ptr<RpcContext> build_local_context();
// from_file(path).
std::shared_ptr<RpcContext> build_context_from_file(const std::filesystem::path& path);
// from_env("KREL_RPC_CONFIG").
std::shared_ptr<RpcContext> build_context_from_env();
// initialize_local_default, from_env("KREL_RPC_CONFIG"), from_header_env("RPC_HEADER").
std::shared_ptr<RpcContext> build_auto_context();

}  // namespace krel::passes::rpc
