// One HTTP POST of a JSON text, answered by a JSON text: all traffic of the remote optimisation client.
// The request carries a credential and the answer comes from a peer we do not control, so every request
// first passes one address policy (HTTPS, or plain HTTP to this machine without a credential), TLS peers
// are always verified, and the reply is bounded in size and shown only in a sanitised, shortened form.
// Failures are values, never exceptions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "krel/passes/rpc/credential_forms.h"

struct curl_slist;

namespace krel::passes::rpc {

// The outcome of post_json. Callers decide success by `error` alone.
struct HttpResult {
    int curl_code = 0;     // libcurl's result of the transfer; 0 when it completed
    long http_status = 0;  // the response status, filled only when the transfer completed
    std::string body;      // every byte of the response body that arrived, also on failure
    std::string error;     // empty exactly when the exchange succeeded
    // The credential forms of the request (credential_forms): every message that quotes the reply shows
    // "[credential]" in their place, since a service may echo what it was sent, and no text of the reply
    // that holds one is kept.
    std::vector<std::string> secrets;
    // The exchange was ended by the interruption check (ExchangeInterruptScope) before it completed.
    bool interrupted = false;
};

// While one lives on a thread, every exchange that thread runs asks `check` about every 100 ms whether to
// stop, and one it answers true ends at once as interrupted. The Python layer installs one that reads the
// interpreter's pending signals, so that Ctrl-C ends an exchange that may otherwise last an hour. Scopes
// nest; the innermost one asks.
class ExchangeInterruptScope {
public:
    explicit ExchangeInterruptScope(std::function<bool()> check);
    ~ExchangeInterruptScope();
    ExchangeInterruptScope(const ExchangeInterruptScope&) = delete;
    ExchangeInterruptScope& operator=(const ExchangeInterruptScope&) = delete;

private:
    std::function<bool()> check_;
    const std::function<bool()>* outer_;
};

// What the client throws when an exchange was interrupted: the caller ends its work, changing nothing.
class ExchangeInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Owners of a libcurl easy handle and of a header list.
struct EasyHandleCleanup {
    void operator()(void* handle) const;
};
using EasyHandle = std::unique_ptr<void, EasyHandleCleanup>;
struct HeaderListCleanup {
    void operator()(curl_slist* list) const;
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// A new easy handle, after libcurl's one-time global set-up; null when libcurl cannot make one.
EasyHandle new_easy_handle();

// The request header list: "Content-Type: application/json", then "name: value" for every header in the
// map's iteration order. Null only when libcurl cannot allocate it.
HeaderList request_header_list(const std::unordered_map<std::string, std::string>& headers);

// Why the address may not be posted to, or nothing when it may: the scheme (as libcurl's URL parser reads
// it) must be https, or http to a loopback host ("localhost", 127.0.0.0/8, ::1) when the request carries
// no credential header; user information in the address is refused. The reason names scheme and host
// only, never the rest of the address.
std::optional<std::string> address_refusal(const std::string& url, bool carries_credential);

// Where an address leads, as diagnostics show it: "scheme://host:port" (the scheme's default port when the
// address names none), without user information, path or query; "(not a valid URL)" when libcurl's URL
// parser does not read it.
std::string shown_address(const std::string& url);

// Whether a header of that name carries a credential: "Authorization", "Proxy-Authorization" or "Cookie",
// in any case.
bool is_credential_header(std::string_view name);
// Whether a header list holds such a header.
bool carries_credential(const curl_slist* header_list);

// The credential forms (credential_forms.h) of the credential headers (is_credential_header) of a header
// list, or of a header map.
std::vector<std::string> credential_forms(const curl_slist* header_list);
std::vector<std::string> credential_forms(const std::unordered_map<std::string, std::string>& headers);

// Text of a reply as diagnostics show it: at most the first 4096 bytes, each byte outside printable ASCII
// shown as "\xHH" (escaped, never dropped), so that a reply cannot write terminal escapes or break a
// one-line message, and a person sees every byte there is.
std::string shown_reply_text(std::string_view text);
// The same, of a text that may quote a request (a reply, a parser's or the replayer's message about one,
// a verbose line): every span that reads as a credential form, in whatever encoding, is replaced by
// "[credential]" first (masked_credentials), read as far past the cut as an echo can reach, so that no
// form survives half cut at the end. Every message of the client that quotes a reply goes through here.
std::string shown_reply_text(std::string_view text, const std::vector<std::string>& forms);

// Posts body to url with the headers of header_list (which may be null) on the easy handle (owned and
// freed by the caller; the options stay set on it). Status 200 to 203 succeed; 401 and every other status
// give the texts "[ERROR] RPC optimization query authentication issue: 401, <reply>" and
// "HTTP error: <status>, <reply>", where the reply shows what a person needs of it and no credential:
// "error: <text>" (or "message: ", "detail: ") for a JSON object with such a string member, else
// "body: <text>", the text's first 512 bytes when it is longer ("body (first 512 of <size> bytes): ..."),
// the whole body when KREL_RPC_SHOW_REPLY is "1"; each with "[credential]" in place of every credential
// form of the request and every byte outside printable ASCII as "\xHH". A transfer that fails gives
// libcurl's text; an address the policy refuses gives "RPC address refused: <reason>" and sends nothing.
HttpResult post_json(void* handle, const std::string& url, const std::string& body, curl_slist* header_list);

}  // namespace krel::passes::rpc
