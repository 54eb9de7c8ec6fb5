#include "krel/remote/http_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "krel/remote/bounded_json.h"
#include "krel/remote/rpc_client_settings.h"

namespace krel::passes::rpc {

namespace {

constexpr std::size_t kShownReplyBytes = 4096;
// Of an error reply that is no JSON object naming its error, this many bytes of its start are shown.
constexpr std::size_t kReplyExcerptBytes = 512;
// The variable whose value "1" shows the whole body of an error reply instead.
constexpr const char* kShowReplyVariable = "KREL_RPC_SHOW_REPLY";
// The members a service or a gateway before it names its error with, in the order they are looked for.
const std::vector<std::string_view> kErrorMembers{"error", "message", "detail"};

// The variable that names a CA file to trust instead of libcurl's default store.
constexpr const char* kCaFileVariable = "KREL_RPC_CA_FILE";

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address, or nothing when the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    curl_free(text);
    return value;
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, as the URL parser wrote the host
// (it turns every numeric IPv4 form into the dotted one).
bool is_loopback_host(const std::string& host) {
    if (lower_case(host) == "localhost") {
        return true;
    }
    in_addr ipv4{};
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        return (ntohl(ipv4.s_addr) >> 24) == 127;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr ipv6{};
        const std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &ipv6) == 1 && IN6_IS_ADDR_LOOPBACK(&ipv6);
    }
    return false;
}

// An address that passed the policy, written back by the parser, so that libcurl connects to exactly
// what was checked.
struct CheckedAddress {
    std::string url;
    std::string scheme;
    bool loopback = false;
};

std::string scheme_and_host(const std::string& scheme, const std::string& host) {
    return "(scheme " + shown_reply_text(scheme) + (host.empty() ? "" : ", host " + shown_reply_text(host)) +
           ")";
}

// The address as libcurl's URL parser reads it, or null when it is not a URL.
std::unique_ptr<CURLU, UrlCleanup> parsed_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed || url.find('\0') != std::string::npos ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    return parsed;
}

std::variant<CheckedAddress, std::string> check_address(const std::string& url, bool carries_credential) {
    const std::unique_ptr<CURLU, UrlCleanup> parsed = parsed_url(url);
    if (!parsed) {
        return std::string("the address is not a valid URL");
    }
    const std::string scheme = lower_case(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    const std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
    const std::string where = scheme_and_host(scheme, host);
    if (scheme != "https" && scheme != "http") {
        return "only https and http addresses are allowed " + where;
    }
    if (host.empty()) {
        return "the address names no host " + where;
    }
    if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
        url_part(parsed.get(), CURLUPART_OPTIONS)) {
        return "the address holds user information " + where;
    }
    const bool loopback = is_loopback_host(host);
    if (scheme == "http" && !loopback) {
        return "plain http reaches only a loopback host " + where;
    }
    if (scheme == "http" && carries_credential) {
        return "a credential header travels only over https " + where;
    }
    auto written = url_part(parsed.get(), CURLUPART_URL);
    if (!written) {
        return std::string("the address is not a valid URL");
    }
    return CheckedAddress{std::move(*written), scheme, loopback};
}

// Where the write callback collects the reply, and the cap it stops at.
struct ReplySink {
    std::string* body;
    std::size_t cap;
    bool overflowed = false;
};

size_t collect_reply_bytes(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<ReplySink*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = sink->cap - std::min(sink->cap, sink->body->size());
    if (bytes > room) {
        sink->body->append(data, room);
        sink->overflowed = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

bool is_cookie_header(std::string_view name) {
    return lower_case(std::string(name)) == "cookie";
}

// The value of a header line ("Name: value", or "Name;" for an empty one) that carries a credential, or
// nothing for any other line.
std::optional<CredentialValue> credential_value(std::string_view line) {
    const std::size_t end = std::min(line.find_first_of(":;"), line.size());
    const std::string_view name = line.substr(0, end);
    if (!is_credential_header(name)) {
        return std::nullopt;
    }
    std::string_view value = line.substr(std::min(end + 1, line.size()));
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    return CredentialValue{value, is_cookie_header(name)};
}

// Every byte outside printable ASCII as "\xHH".
std::string escaped_text(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto printable = [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E;
    };
    std::string shown;
    shown.reserve(text.size());
    // Runs of printable bytes are copied whole.
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t end = at;
        while (end < text.size() && printable(text[end])) {
            ++end;
        }
        shown.append(text.substr(at, end - at));
        if (end == text.size()) {
            break;
        }
        // Escaped, never dropped: a terminal acts on none of it, and a person sees every byte there is.
        const auto byte = static_cast<unsigned char>(text[end]);
        shown += "\\x";
        shown += kDigits[byte >> 4];
        shown += kDigits[byte & 15];
        at = end;
    }
    return shown;
}

// The name and the text of the first string member of kErrorMembers of a reply that is one JSON object,
// or nothing. The other members are not built.
std::optional<std::pair<std::string_view, std::string>> error_member(std::string_view body) {
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{') {
        return std::nullopt;
    }
    auto read = read_bounded_json(body, /*whole=*/true, nullptr, &kErrorMembers);
    const auto* answer = std::get_if<nlohmann::json>(&read);
    if (answer == nullptr || !answer->is_object()) {
        return std::nullopt;
    }
    for (const std::string_view name : kErrorMembers) {
        const auto member = answer->find(name);
        if (member != answer->end() && member->is_string()) {
            return std::make_pair(name, member->get<std::string>());
        }
    }
    return std::nullopt;
}

// A text of an error reply as "<label>: <text>", masked and escaped: whole, or the first
// kReplyExcerptBytes bytes with the label saying how long the text is.
std::string shown_part(std::string_view label, std::string_view text, const std::vector<std::string>& forms,
                       bool whole) {
    if (whole || text.size() <= kReplyExcerptBytes) {
        return std::string(label) + ": " + escaped_text(masked_credentials(text, forms, text.size()));
    }
    return std::string(label) + " (first " + std::to_string(kReplyExcerptBytes) + " of " +
           std::to_string(text.size()) +
           " bytes): " + escaped_text(masked_credentials(text, forms, kReplyExcerptBytes));
}

// What a person needs of an error reply, and nothing that may hold the credential unmasked: the error
// member of a JSON object, else an excerpt of the body; the whole body where the user asks for it.
std::string shown_error_reply(std::string_view body, const std::vector<std::string>& forms) {
    if (set_environment_value(kShowReplyVariable) == "1") {
        return shown_part("body", body, forms, /*whole=*/true);
    }
    if (const auto member = error_member(body)) {
        return shown_part(member->first, member->second, forms, /*whole=*/false);
    }
    return shown_part("body", body, forms, /*whole=*/false);
}

// Status 200 to 203 succeed; every other status is an error text that shows what a person needs of the
// reply, without the request's credentials.
std::string status_error(const HttpResult& exchange) {
    const long status = exchange.http_status;
    if (status >= 200 && status <= 203) {
        return "";
    }
    const std::string shown = shown_error_reply(exchange.body, exchange.secrets);
    if (status == 401) {
        return "[ERROR] RPC optimization query authentication issue: 401, " + shown;
    }
    return "HTTP error: " + std::to_string(status) + ", " + shown;
}

void set_transfer_options(CURL* curl, const CheckedAddress& address, const std::string& body,
                          curl_slist* header_list, ReplySink& sink) {
    const RpcClientSettings& settings = rpc_client_settings();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_reply_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_URL, address.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (header_list != nullptr) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    }
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.transfer_timeout.count()));
    // The peer is verified however libcurl was built, only the checked scheme is spoken, and a redirect
    // (which could lead the credential elsewhere) is an answer like any other.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, address.scheme.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    if (const auto ca_file = set_environment_value(kCaFileVariable)) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    }
    // Traffic to this machine never passes a proxy; other hosts keep libcurl's proxy variables, and the
    // TLS tunnel keeps the headers from the proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, address.loopback ? "*" : nullptr);
}

// The check of the innermost ExchangeInterruptScope of this thread, or null.
thread_local const std::function<bool()>* interrupt_check = nullptr;

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The transfer of the prepared handle, waiting at most 100 ms at a time so that the interruption check is
// asked between waits; `interrupted` is set when it ended the transfer. Without a check, libcurl's own
// blocking transfer.
CURLcode perform_interruptibly(CURL* curl, bool& interrupted) {
    if (interrupt_check == nullptr) {
        return curl_easy_perform(curl);
    }
    const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
    for (int running = 1; running != 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running != 0 && (*interrupt_check)()) {
            interrupted = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (running != 0 && curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
    }
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl && !interrupted) {
            code = message->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), curl);
    return code;
}

HttpResult perform_post(CURL* curl, const std::string& url, const std::string& body,
                        curl_slist* header_list) {
    HttpResult result;
    result.secrets = credential_forms(header_list);
    auto checked = check_address(url, carries_credential(header_list));
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        result.curl_code = CURLE_UNSUPPORTED_PROTOCOL;
        result.error = "RPC address refused: " + *refusal;
        return result;
    }
    ReplySink sink{&result.body, rpc_client_settings().response_cap};
    set_transfer_options(curl, std::get<CheckedAddress>(checked), body, header_list, sink);
    const CURLcode code = perform_interruptibly(curl, result.interrupted);
    result.curl_code = code;
    if (result.interrupted) {
        result.error = "RPC exchange interrupted";
        return result;
    }
    if (code != CURLE_OK) {
        result.error = sink.overflowed ? "RPC response larger than " + std::to_string(sink.cap) + " bytes"
                                       : std::string(curl_easy_strerror(code));
        return result;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
    result.error = status_error(result);
    return result;
}

}  // namespace

void EasyHandleCleanup::operator()(void* handle) const {
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

void HeaderListCleanup::operator()(curl_slist* list) const {
    curl_slist_free_all(list);
}

EasyHandle new_easy_handle() {
    // libcurl's global state is set up once, before the first handle, and never torn down: other threads
    // and libraries of the process may still use it at exit.
    static std::once_flag curl_initialised;
    std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return EasyHandle(curl_easy_init());
}

HeaderList request_header_list(const std::unordered_map<std::string, std::string>& headers) {
    HeaderList list(curl_slist_append(nullptr, "Content-Type: application/json"));
    for (const auto& [name, value] : headers) {
        if (!list) {
            break;
        }
        curl_slist* longer = curl_slist_append(list.get(), (name + ": " + value).c_str());
        if (longer == nullptr) {
            list.reset();
        } else {
            list.release();
            list.reset(longer);
        }
    }
    return list;
}

std::optional<std::string> address_refusal(const std::string& url, bool carries_credential) {
    auto checked = check_address(url, carries_credential);
    if (auto* refusal = std::get_if<std::string>(&checked)) {
        return *refusal;
    }
    return std::nullopt;
}

std::string shown_address(const std::string& url) {
    const std::unique_ptr<CURLU, UrlCleanup> parsed = parsed_url(url);
    const auto host = parsed ? url_part(parsed.get(), CURLUPART_HOST) : std::nullopt;
    if (!host) {
        return "(not a valid URL)";
    }
    const std::string scheme = lower_case(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    const auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return shown_reply_text(scheme) + "://" + shown_reply_text(*host) +
           (port ? ":" + shown_reply_text(*port) : "");
}

bool carries_credential(const curl_slist* header_list) {
    for (const curl_slist* line = header_list; line != nullptr; line = line->next) {
        if (credential_value(line->data != nullptr ? line->data : "")) {
            return true;
        }
    }
    return false;
}

bool is_credential_header(std::string_view name) {
    const std::string lower = lower_case(std::string(name));
    return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie";
}

std::vector<std::string> credential_forms(const curl_slist* header_list) {
    std::vector<CredentialValue> values;
    for (const curl_slist* line = header_list; line != nullptr; line = line->next) {
        if (const auto value = credential_value(line->data != nullptr ? line->data : "")) {
            values.push_back(*value);
        }
    }
    return credential_forms(values);
}

std::vector<std::string> credential_forms(const std::unordered_map<std::string, std::string>& headers) {
    std::vector<CredentialValue> values;
    for (const auto& [name, value] : headers) {
        if (is_credential_header(name)) {
            values.push_back({value, is_cookie_header(name)});
        }
    }
    return credential_forms(values);
}

std::string shown_reply_text(std::string_view text, const std::vector<std::string>& forms) {
    return shown_reply_text(masked_credentials(text, forms, kShownReplyBytes));
}

std::string shown_reply_text(std::string_view text) {
    return escaped_text(text.substr(0, kShownReplyBytes));
}

ExchangeInterruptScope::ExchangeInterruptScope(std::function<bool()> check)
    : check_(std::move(check)), outer_(interrupt_check) {
    interrupt_check = &check_;
}

ExchangeInterruptScope::~ExchangeInterruptScope() {
    interrupt_check = outer_;
}

HttpResult post_json(void* handle, const std::string& url, const std::string& body, curl_slist* header_list) {
    try {
        return perform_post(static_cast<CURL*>(handle), url, body, header_list);
    } catch (const std::exception& error) {
        // Only an allocation can fail here; the exchange is reported like any other failure.
        HttpResult result;
        result.curl_code = CURLE_OUT_OF_MEMORY;
        result.error = std::string("RPC transport failed: ") + error.what();
        return result;
    }
}

}  // namespace krel::passes::rpc
