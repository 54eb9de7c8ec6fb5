/*
 * Gathers a server, an endpoint and a set of headers from several sources and turns them into an
 * RpcContext. Every source method writes into the same fields and returns the builder, so calls
 * chain and a later source overrides what an earlier one set. A source that yields nothing leaves
 * the fields as they are. build() comes last and fails while the server is empty.
 */
#include "krel/passes/rpc/simple_rpc_context_builder.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/ir/traced_exception.h"
#include "krel/passes/rpc/kestrovane_rpc_context.h"
#include "krel/passes/rpc/rpc_client_settings.h"

namespace krel::passes::rpc {

namespace {

constexpr const char* kLocalExampleServer = "http://localhost:8080/vexo";
// The variables the Python entries read: the configuration file's path and one extra header.
constexpr const char* kConfigVariable = "KREL_RPC_CONFIG";
constexpr const char* kHeaderVariable = "RPC_HEADER";

}  // namespace

SimpleRpcContextBuilder& SimpleRpcContextBuilder::initialize_local_default() {
    server_ = kLocalExampleServer;
    endpoint_ = "transfertune_krel";
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::add_header(const std::string& name,
                                                             const std::string& value) {
    // The check comes before the store, so a header it throws on is never kept. A name given twice
    // keeps the later value.
    check_header(name, value);
    headers_[name] = value;
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_header_env(const std::string& variable_name) {
    const auto value = set_environment_value(variable_name.c_str());
    if (!value) {
        return *this;
    }
    // Only the first colon splits: "A:b:c" becomes header "A" with value "b:c". Text without a
    // colon is stored whole under "RPC-Hint".
    const std::size_t colon = value->find(':');
    if (colon == std::string::npos) {
        return add_header("RPC-Hint", *value);
    }
    return add_header(value->substr(0, colon), value->substr(colon + 1));
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_file(std::filesystem::path path) {
    std::ifstream stream(path);
    if (!stream.is_open()) {
        krel::fail("Config file not readable: " + path.string());
    }
    nlohmann::json config;
    stream >> config;  // one value from the start; what follows it is not read
    if (!config.is_object()) {
        return *this;
    }
    // Everything is read and checked before anything changes.
    std::string server = server_;
    std::string endpoint = endpoint_;
    HeaderMap headers = headers_;
    // An absent key keeps the value the builder already holds. A value of the wrong JSON type
    // makes get throw while only the local copies have been touched.
    if (const auto entry = config.find("SERVER"); entry != config.end()) {
        server = entry->get<std::string>();
    }
    if (const auto entry = config.find("ENDPOINT"); entry != config.end()) {
        endpoint = entry->get<std::string>();
    }
    if (const auto entry = config.find("HEADERS"); entry != config.end()) {
        for (const auto& [name, value] : entry->get<nlohmann::json::object_t>()) {
            const std::string text = value.get<std::string>();
            check_header(name, text);
            headers[name] = text;
        }
    }
    server_ = std::move(server);
    endpoint_ = std::move(endpoint);
    headers_ = std::move(headers);
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_env(const std::string& variable_name) {
    if (const auto path = set_environment_value(variable_name.c_str())) {
        return from_file(*path);
    }
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_vexo_config() {
    const auto credential = KestrovaneRpcContext::find_vexo_auth();
    if (!credential) {
        return *this;
    }
    const std::string content = KestrovaneRpcContext::build_auth_header_content(*credential);
    // Checked before the three assignments, so a throw here cannot leave the new server paired
    // with the old endpoint or headers.
    check_header("Authorization", content);
    server_ = KestrovaneRpcContext::service_address();
    endpoint_ = "transfertune_krel";
    headers_["Authorization"] = content;
    return *this;
}

std::shared_ptr<RpcContext> SimpleRpcContextBuilder::build(bool verbose) const {
    if (server_.empty()) {
        krel::fail("No server configured");
    }
    if (verbose) {
        // Only the header names are logged, because a value such as that of Authorization is a
        // credential.
        std::string names;
        for (const auto& entry : headers_) {
            names += entry.first + ", ";
        }
        std::cerr << "[INFO] Using RPC target " << server_ << "/" << endpoint_ << ", headers: [" << names
                  << "]" << std::endl;
    }
    return std::make_shared<SimpleRpcContext>(server_, endpoint_, headers_);
}

std::shared_ptr<RpcContext> build_local_context() {
    return SimpleRpcContextBuilder().initialize_local_default().build(true);
}

std::shared_ptr<RpcContext> build_context_from_file(const std::filesystem::path& path) {
    return SimpleRpcContextBuilder().from_file(path).build(true);
}

// No local default is set first, so build() fails if the variable leads to no server.
std::shared_ptr<RpcContext> build_context_from_env() {
    return SimpleRpcContextBuilder().from_env(kConfigVariable).build(true);
}

// The call order is the precedence. A file that holds only "SERVER" replaces the default server
// but keeps the default endpoint, and the header variable overrides a header of the same name from
// the file.
std::shared_ptr<RpcContext> build_auto_context() {
    return SimpleRpcContextBuilder()
        .initialize_local_default()
        .from_env(kConfigVariable)
        .from_header_env(kHeaderVariable)
        .build(true);
}

}  // namespace krel::passes::rpc
