#include "krel/remote/kestrovane_rpc_context.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/remote/rpc_client_settings.h"
// Configured into the build tree; only this file includes it.
#include "rpc_default_server.h"

namespace krel::passes::rpc {

namespace {

// The credential as read from its source, or the failure that names the source: a blank a peer's echo
// may drop, or a control character, is refused rather than trimmed or sent.
std::string checked_credential(std::string credential, const std::string& source) {
    if (const auto refusal = credential_refusal(credential)) {
        krel::fail(source + ": the access credential " + *refusal);
    }
    return credential;
}

// The whole content of a credential file without its trailing blanks and line ends, or nothing when the
// file does not open.
std::optional<std::string> read_credential_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream.is_open()) {
        return std::nullopt;
    }
    std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    content.erase(content.find_last_not_of(" \t\n\r") + 1);
    // Editors on some systems save a byte-order mark first: it is no part of the token.
    if (content.starts_with("\xEF\xBB\xBF")) {
        content.erase(0, 3);
    }
    return checked_credential(std::move(content), "the credential file " + path.string());
}

std::optional<std::string> credential_variable(const char* name) {
    if (auto token = set_environment_value(name)) {
        return checked_credential(std::move(*token), name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<KestrovaneRpcContext::Credential> KestrovaneRpcContext::find_vexo_auth() {
    if (auto token = credential_variable("VEXO_JOB_TOKEN")) {
        return Credential{std::move(*token), true};
    }
    if (auto token = credential_variable("VEXO_ACCESS_TOKEN")) {
        return Credential{std::move(*token), false};
    }
    if (const auto home = set_environment_value("HOME")) {
        if (auto token = read_credential_file(std::filesystem::path(*home) / ".config" / "vexo" / "token")) {
            return Credential{std::move(*token), false};
        }
    }
    if (auto token = read_credential_file(rpc_client_settings().session_file)) {
        return Credential{std::move(*token), false};
    }
    return std::nullopt;
}

std::string KestrovaneRpcContext::build_auth_header_content(Credential credential) {
    return (credential.second ? "Job " : "Token ") + credential.first;
}

std::string KestrovaneRpcContext::service_address() {
    return set_environment_value("RPC_SERVER").value_or(configured::kDefaultServiceAddress);
}

KestrovaneRpcContext::KestrovaneRpcContext(std::string token, bool is_job)
    : SimpleRpcContext(
          service_address(), "transfertune_krel",
          {{"Authorization", build_auth_header_content(
                                 {checked_credential(std::move(token), "KestrovaneRpcContext"), is_job})}}) {}

std::shared_ptr<KestrovaneRpcContext> KestrovaneRpcContext::from_vexo_config() {
    auto credential = find_vexo_auth();
    if (!credential) {
        krel::fail("VEXO access token not found. Please set VEXO_JOB_TOKEN or VEXO_ACCESS_TOKEN, or place a "
                   "token in $HOME/.config/vexo/token");
    }
    return std::make_shared<KestrovaneRpcContext>(std::move(credential->first), credential->second);
}

}  // namespace krel::passes::rpc
