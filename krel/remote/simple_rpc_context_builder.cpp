#include "krel/remote/simple_rpc_context_builder.h"

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "krel/ir/traced_exception.h"
#include "krel/remote/bounded_json.h"
#include "krel/remote/http_transport.h"
#include "krel/remote/kestrovane_rpc_context.h"
#include "krel/remote/rpc_client_settings.h"

namespace krel::passes::rpc {

namespace {

constexpr const char* kLocalExampleServer = "http://localhost:8080/vexo";
// The variables the Python entries read: the configuration file's path and one extra header.
constexpr const char* kConfigVariable = "KREL_RPC_CONFIG";
constexpr const char* kHeaderVariable = "RPC_HEADER";
// A configuration file holds an address and a few headers; a larger one is refused before it is read
// whole.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

using nlohmann::json;

// The whole configuration file. Its failures name the file, never any of its text.
std::string config_text(const std::filesystem::path& path) {
    std::error_code ignored;
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open() || std::filesystem::is_directory(path, ignored)) {
        krel::fail("Config file not readable: " + path.string());
    }
    std::string text(kMaxConfigBytes + 1, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (stream.bad()) {
        krel::fail("Config file not readable: " + path.string());
    }
    text.resize(static_cast<std::size_t>(stream.gcount()));
    if (text.size() > kMaxConfigBytes) {
        krel::fail("Config file " + path.string() + ": larger than " + std::to_string(kMaxConfigBytes) +
                   " bytes");
    }
    return text;
}

// "a number", "an object", ...: what a member of the wrong type holds, without its value.
std::string kind_of(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a Boolean";
    case json::value_t::string:
        return "a string";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    default:
        return "a number";
    }
}

// The text of a member that must be a string.
std::string string_member(const json& value, const std::string& member, const std::string& where) {
    if (!value.is_string()) {
        krel::fail(where + member + " must be a string, not " + kind_of(value));
    }
    return value.get<std::string>();
}

}  // namespace

SimpleRpcContextBuilder& SimpleRpcContextBuilder::initialize_local_default() {
    server_ = kLocalExampleServer;
    endpoint_ = "transfertune_krel";
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::add_header(const std::string& name,
                                                             const std::string& value) {
    check_header(name, value);
    headers_[name] = value;
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_header_env(const std::string& variable_name) {
    const auto value = set_environment_value(variable_name.c_str());
    if (!value) {
        return *this;
    }
    const std::size_t colon = value->find(':');
    const std::string name = colon == std::string::npos ? "RPC-Hint" : value->substr(0, colon);
    const std::string text = colon == std::string::npos ? *value : value->substr(colon + 1);
    if (const auto refusal = header_refusal(name, text)) {
        krel::fail(variable_name + ": " + *refusal);
    }
    headers_[name] = text;
    return *this;
}

SimpleRpcContextBuilder& SimpleRpcContextBuilder::from_file(std::filesystem::path path) {
    const std::string where = "Config file " + path.string() + ": ";
    auto read = read_bounded_json(config_text(path), /*whole=*/false);
    if (const auto* failure = std::get_if<JsonTextFailure>(&read)) {
        // The library's message would quote the text near the fault, a cut-off credential perhaps.
        krel::fail(where + failure->textless());
    }
    const json& config = std::get<json>(read);
    if (!config.is_object()) {
        return *this;
    }
    // Everything is read and checked before anything changes.
    std::string server = server_;
    std::string endpoint = endpoint_;
    HeaderMap headers = headers_;
    if (const auto entry = config.find("SERVER"); entry != config.end()) {
        server = string_member(*entry, "\"SERVER\"", where);
    }
    if (const auto entry = config.find("ENDPOINT"); entry != config.end()) {
        endpoint = string_member(*entry, "\"ENDPOINT\"", where);
    }
    if (const auto entry = config.find("HEADERS"); entry != config.end()) {
        if (!entry->is_object()) {
            krel::fail(where + "\"HEADERS\" must be an object, not " + kind_of(*entry));
        }
        for (const auto& [name, value] : entry->items()) {
            // The name is checked first: only a token is shown.
            if (const auto refusal = header_refusal(name, "")) {
                krel::fail(where + *refusal);
            }
            const std::string text = string_member(value, "header '" + name + "'", where);
            if (const auto refusal = header_refusal(name, text)) {
                krel::fail(where + *refusal);
            }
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
        std::string names;
        for (const auto& entry : headers_) {
            names += entry.first + ", ";
        }
        // The address may carry user information or a query: only where it leads is shown, and nothing of
        // the line may spell a credential value.
        std::cerr << shown_reply_text("[INFO] Using RPC target " + shown_address(server_ + "/" + endpoint_) +
                                          ", headers: [" + names + "]",
                                      credential_forms(headers_))
                  << std::endl;
    }
    return std::make_shared<SimpleRpcContext>(server_, endpoint_, headers_);
}

std::shared_ptr<RpcContext> build_local_context() {
    return SimpleRpcContextBuilder().initialize_local_default().build(true);
}

std::shared_ptr<RpcContext> build_context_from_file(const std::filesystem::path& path) {
    return SimpleRpcContextBuilder().from_file(path).build(true);
}

std::shared_ptr<RpcContext> build_context_from_env() {
    return SimpleRpcContextBuilder().from_env(kConfigVariable).build(true);
}

std::shared_ptr<RpcContext> build_auto_context() {
    return SimpleRpcContextBuilder()
        .initialize_local_default()
        .from_env(kConfigVariable)
        .from_header_env(kHeaderVariable)
        .build(true);
}

}  // namespace krel::passes::rpc
