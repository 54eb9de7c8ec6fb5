// The fixed values of the remote optimisation client in one record, so that tests can point the
// credential lookup at a file of their own and make the time-outs and the response cap small enough to
// be reached in milliseconds. Production code only reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace krel::passes::rpc {

struct RpcClientSettings {
    // The credential file of an installed system, read when $HOME has no token file.
    std::filesystem::path session_file = "/var/lib/kestrovane/session";
    // A reply longer than this many bytes ends the transfer with an error.
    std::size_t response_cap = std::size_t{256} * 1024 * 1024;
    // Time allowed to establish the connection, and for the whole exchange: the service may tune for an
    // hour before it answers.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds transfer_timeout = std::chrono::seconds(3900);
};

// The settings of the process.
inline RpcClientSettings& rpc_client_settings() {
    static RpcClientSettings settings;
    return settings;
}

// The value of an environment variable that is set and not empty: the client treats an empty variable as
// unset.
inline std::optional<std::string> set_environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace krel::passes::rpc
