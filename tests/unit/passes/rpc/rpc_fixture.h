// The surroundings of every RPC client test: HOME is an empty temporary folder, no variable of the client
// is set, the session file is a path of the test's own, the client trusts the test server's certificate,
// and an environment proxy points at a closed loopback port (traffic to 127.0.0.1 must never use it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "krel/passes/rpc/rpc_client_settings.h"
#include "krel/testing/https_test_server.h"

namespace krel::passes::rpc::testing {

using vexo::compile::testing::read_text;
using vexo::compile::testing::ScopedEnv;
using vexo::compile::testing::TempDir;
using vexo::compile::testing::write_text;

// A credential that must never appear in any output.
inline const std::string kMarkerToken = "marker-7f3a91-secret";

class RpcTest : public ::testing::Test {
protected:
    RpcTest() {
        for (const char* name : {"VEXO_JOB_TOKEN", "VEXO_ACCESS_TOKEN", "RPC_SERVER", "KREL_RPC_CONFIG",
                                 "RPC_HEADER", "KREL_RPC_SHOW_REPLY", "no_proxy", "NO_PROXY"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        }
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().c_str()));
        env_.push_back(std::make_unique<ScopedEnv>("KREL_RPC_CA_FILE",
                                                   krel::testing::HttpsTestServer::ca_file().c_str()));
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            env_.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:9"));
        }
        rpc_client_settings().session_file = home_ / "session";
    }

    ~RpcTest() override { rpc_client_settings() = RpcClientSettings(); }

    // Writes the token file under HOME.
    void write_token_file(const std::string& content) {
        std::filesystem::create_directories(home_.path() / ".config" / "vexo");
        write_text(home_.path() / ".config" / "vexo" / "token", content);
    }

    TempDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace krel::passes::rpc::testing
