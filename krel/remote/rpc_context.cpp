#include "krel/remote/rpc_context.h"

#include <cctype>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "krel/ir/traced_exception.h"
#include "krel/remote/bounded_json.h"
#include "krel/remote/http_transport.h"

namespace krel::passes::rpc {

namespace {

// The characters of an HTTP token besides letters and digits.
constexpr const char* kTokenPunctuation = "!#$%&'*+-.^_`|~";

// The position (from 1) of the first character of the name that an HTTP token may not hold, or 0.
std::size_t first_non_token_character(const std::string& name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && (c == '\0' || std::strchr(kTokenPunctuation, c) == nullptr)) {
            return i + 1;
        }
    }
    return 0;
}

}  // namespace

std::optional<std::string> header_refusal(const std::string& name, const std::string& value) {
    if (name.empty()) {
        return std::string("RPC header with an empty name");
    }
    // A name that is no token is not shown: it may be a whole "Authorization: Token ..." line.
    if (const std::size_t position = first_non_token_character(name); position != 0) {
        return "RPC header name is not an HTTP token: character " + std::to_string(position) + " of " +
               std::to_string(name.size()) + " is neither a letter, a digit nor one of " + kTokenPunctuation;
    }
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return "RPC header '" + name + "' has a value with a line break or NUL character";
    }
    return std::nullopt;
}

void check_header(const std::string& name, const std::string& value) {
    if (auto refusal = header_refusal(name, value)) {
        krel::fail(*refusal);
    }
}

std::optional<std::string> credential_refusal(std::string_view credential) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t';
    };
    if (!credential.empty() && (blank(credential.front()) || blank(credential.back()))) {
        return std::string("has a leading or trailing blank");
    }
    for (const char c : credential) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return std::string("holds a control character");
        }
    }
    // What a reader of .env files or a quoting shell left around the token: it would travel as part of
    // it, and a service that echoes the bare token would show it unmasked.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (credential.starts_with(byte_order_mark) || credential.ends_with(byte_order_mark)) {
        return std::string("begins or ends with a byte-order mark (U+FEFF)");
    }
    // A list's or a cookie's separator, wherever it stands.
    if (const std::size_t separator = credential.find_first_of(",;"); separator != std::string_view::npos) {
        return std::string("holds the character ") + credential[separator] + " (character " +
               std::to_string(separator + 1) + " of " + std::to_string(credential.size()) + ")";
    }
    constexpr std::string_view kept_punctuation = "\"'";
    for (const bool first : {true, false}) {
        if (!credential.empty() &&
            kept_punctuation.find(first ? credential.front() : credential.back()) != std::string_view::npos) {
            return std::string(first ? "begins" : "ends") + " with the character " +
                   (first ? credential.front() : credential.back());
        }
    }
    // base64 pads with '=' at the end only; an '=' after a word and before more text is a "name=" prefix.
    for (std::size_t i = 1; i + 1 < credential.size(); ++i) {
        const auto word = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        };
        if (credential[i] == '=' && word(credential[i - 1]) && credential[i + 1] != '=') {
            return "holds the character = after a word (character " + std::to_string(i + 1) + " of " +
                   std::to_string(credential.size()) + ")";
        }
    }
    return std::nullopt;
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
    if (result.interrupted) {
        throw Traced<ExchangeInterrupted>(result.error);
    }
    if (!result.error.empty()) {
        std::cerr << "[RPC] start_session failed: " << result.error << std::endl;
        return std::nullopt;
    }
    auto read = read_bounded_json(result.body, /*whole=*/true);
    if (const auto* failure = std::get_if<JsonTextFailure>(&read)) {
        // The parser quotes what it read: shown like the reply itself.
        std::cerr << "[RPC] start_session: failed to parse response: "
                  << shown_reply_text(failure->message(), result.secrets) << std::endl;
        return std::nullopt;
    }
    const nlohmann::json& answer = std::get<nlohmann::json>(read);
    if (answer.is_object()) {
        const auto id = answer.find("session_id");
        if (id != answer.end() && id->is_string()) {
            // The id goes into requests and programs: an echo of the credential must not.
            if (holds_credential(id->get_ref<const std::string&>(), result.secrets)) {
                std::cerr << "[RPC] start_session: session id refused: it quotes the request's credential"
                          << std::endl;
                return std::nullopt;
            }
            return id->get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace krel::passes::rpc
