#include "krel/passes/rpc/rpc_context.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "krel/ir/traced_exception.h"
#include "krel/passes/rpc/http_transport.h"

namespace krel::passes::rpc {

namespace {

// The characters of an HTTP token besides letters and digits.
constexpr const char* kTokenPunctuation = "!#$%&'*+-.^_`|~";

bool is_http_token(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && std::strchr(kTokenPunctuation, c) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

void check_header(const std::string& name, const std::string& value) {
    if (name.empty()) {
        krel::fail("RPC header with an empty name");
    }
    if (!is_http_token(name)) {
        krel::fail("RPC header name '" + shown_reply_text(name) + "' is not an HTTP token");
    }
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        krel::fail("RPC header '" + name + "' has a value with a line break or NUL character");
    }
}

SimpleRpcContext::SimpleRpcContext(std::string server, std::string endpoint, HeaderMap headers)
    : server_(std::move(server)), endpoint_(std::move(endpoint)), session_endpoint_("transfertune_session"),
      headers_(std::move(headers)) {
    for (const auto& [name, value] : headers_) {
        check_header(name, value);
    }
}

std::string SimpleRpcContext::remote_address() const {
    return server_ + "/" + endpoint_;
}

HeaderMap SimpleRpcContext::headers() const {
    return headers_;
}

std::optional<std::string> SimpleRpcContext::start_session() const {
    EasyHandle handle = new_easy_handle();
    HeaderList header_list = handle ? request_header_list(headers_) : nullptr;
    if (!handle || !header_list) {
        std::cerr << "[RPC] start_session: could not initialize CURL" << std::endl;
        return std::nullopt;
    }
    const HttpResult result =
        post_json(handle.get(), server_ + "/" + session_endpoint_, "{}", header_list.get());
    header_list.reset();
    handle.reset();
    if (!result.error.empty()) {
        std::cerr << "[RPC] start_session failed: " << result.error << std::endl;
        return std::nullopt;
    }
    try {
        const nlohmann::json answer = nlohmann::json::parse(result.body);
        if (answer.is_object()) {
            const auto id = answer.find("session_id");
            if (id != answer.end() && id->is_string()) {
                return id->get<std::string>();
            }
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        // The parser quotes what it read: shown like the reply itself.
        std::cerr << "[RPC] start_session: failed to parse response: " << shown_reply_text(error.what())
                  << std::endl;
        return std::nullopt;
    }
}

}  // namespace krel::passes::rpc
