// What the remote optimisation client knows of one service: the address the optimisation query is posted
// to, the extra headers of every request, and how to open a tuning session. The query sees only the
// abstract RpcContext; contexts are built by their factories, held by std::shared_ptr and never change
// afterwards, so one context may be read from several places at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace krel::passes::rpc {

using HeaderMap = std::unordered_map<std::string, std::string>;

class RpcContext {
public:
    // The full address of the optimisation query.
    virtual std::string remote_address() const = 0;
    // A copy of the extra request headers.
    virtual HeaderMap headers() const = 0;
    // Opens a tuning session on the service: its id, or nothing (with one "[RPC]" line on standard
    // error when the exchange or the answer failed).
    virtual std::optional<std::string> start_session() const = 0;
    virtual ~RpcContext() = default;
};

// A context of fixed values: server (scheme, host, optional port and base path), the endpoint of the
// query under it and the headers. The session endpoint is always "transfertune_session".
class SimpleRpcContext : public RpcContext {
public:
    // Throws std::runtime_error naming the first header that check_header refuses.
    SimpleRpcContext(std::string server, std::string endpoint, HeaderMap headers);

    // server + "/" + endpoint, joined as they stand.
    std::string remote_address() const override;
    HeaderMap headers() const override;
    // Posts "{}" to server + "/transfertune_session" and returns the reply's string "session_id", unless it
    // holds a credential form of the request (a "[RPC]" line then says so, without it).
    std::optional<std::string> start_session() const override;

private:
    std::string server_;
    std::string endpoint_;
    std::string session_endpoint_;
    HeaderMap headers_;
};

// Why a header would change the request beyond itself, or nothing: the name must be a non-empty HTTP
// token and the value free of carriage returns, line feeds and NUL characters. The reason names a header
// whose name is a token, never its value (which may be a credential) nor a name that is not a token.
std::optional<std::string> header_refusal(const std::string& name, const std::string& value);
// Throws the header_refusal as std::runtime_error.
void check_header(const std::string& name, const std::string& value);

// Why a credential may not be sent, or nothing: "has a leading or trailing blank" (a space or a tab, which
// a peer's echo may drop and so escape the masking) or "holds a control character". Never shows it.
std::optional<std::string> credential_refusal(std::string_view credential);

}  // namespace krel::passes::rpc
