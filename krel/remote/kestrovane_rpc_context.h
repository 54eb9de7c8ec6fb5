// The context of the maker's optimisation service: its address (RPC_SERVER when set, else the address
// configured at build time) and an "Authorization" header carrying the access credential found on the
// machine. The credential is opaque and only forwarded; no diagnostic ever shows it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "krel/remote/rpc_context.h"

namespace krel::passes::rpc {

class KestrovaneRpcContext : public SimpleRpcContext {
public:
    // A token and whether it is a job token (true only for one from VEXO_JOB_TOKEN).
    using Credential = std::pair<std::string, bool>;

    // First match wins: VEXO_JOB_TOKEN (a job token), VEXO_ACCESS_TOKEN, the file $HOME/.config/vexo/token,
    // the session file of an installed system. Variables count when set and not empty and are taken
    // verbatim; a file counts when it opens, with trailing blanks and line ends removed (an empty result
    // included). A credential that credential_refusal refuses throws std::runtime_error "<variable or
    // file>: the access credential has a leading or trailing blank" (or "holds a control character"),
    // and no later source is tried.
    static std::optional<Credential> find_vexo_auth();
    // "Job " or "Token ", then the token.
    static std::string build_auth_header_content(Credential credential);
    // RPC_SERVER when set and not empty, else the configured default service address.
    static std::string service_address();

    // Endpoint "transfertune_krel", the one header "Authorization"; throws std::runtime_error
    // "KestrovaneRpcContext: the access credential ..." (credential_refusal, never the token) when the
    // token has a leading or trailing blank or a control character.
    KestrovaneRpcContext(std::string token, bool is_job);
    ~KestrovaneRpcContext() override = default;

    // The context of the credential that find_vexo_auth finds; throws std::runtime_error "VEXO access
    // token not found. ..." when there is none.
    static std::shared_ptr<KestrovaneRpcContext> from_vexo_config();
};

}  // namespace krel::passes::rpc
