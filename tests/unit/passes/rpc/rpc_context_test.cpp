// RPC contexts: the four compositions of the Python entries over every kind of configuration file and
// extra header (address, headers, the verbose line, or the message that stops them); the credential
// lookup in its order; the header checks that keep a value from injecting lines into a request.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/remote/kestrovane_rpc_context.h"
#include "krel/remote/simple_rpc_context_builder.h"
#include "krel/testing/thrown_message.h"
#include "rpc_fixture.h"

namespace krel::passes::rpc::testing {

namespace {

using krel::testing::thrown_message;
using Headers = std::map<std::string, std::string>;

// Copies into an ordered map, so that two header sets compare equal whatever order HeaderMap keeps
// its entries in.
Headers sorted(const HeaderMap& headers) {
    return Headers(headers.begin(), headers.end());
}

// What a composition ends with: the context's address and headers, or the message that stopped it.
struct BuildOutcome {
    std::string address;
    Headers headers;
    // Empty when the composition succeeds.
    std::string error;
    // The server as the verbose line shows it.
    std::string shown_server{};
};

// The servers of the table as the verbose line shows them: scheme, host and port.
const std::map<std::string, std::string> kShownServer = {
    {"http://localhost:8080/vexo", "http://localhost:8080"},
    {"https://config.test/vexo", "https://config.test:443"},
};

// The builder's state as the steps of one composition change it.
struct BuilderState {
    std::string server;
    std::string endpoint;
    Headers headers;
    std::string error;
};

// A value of KREL_RPC_CONFIG (a file written for the case, a missing one, or none) and what reading it
// does to a builder.
struct ConfigCase {
    const char* name;
    std::optional<std::string> file_text;  // nothing: the path names no file
    bool variable_set;
    // Models the reading by hand instead of calling the builder, so that the expectation does not
    // depend on the code under test. It runs just for cases with variable_set; the path is passed
    // in because the error messages quote it.
    std::function<void(BuilderState&, const std::string& path)> effect;
};

// A value of RPC_HEADER and what from_header_env does with it.
struct HeaderCase {
    const char* name;
    std::optional<std::string> value;
    std::function<void(BuilderState&)> effect;
};

// Each effect changes just what its file names. The values it leaves alone show whether an entry
// began with a server of its own.
std::vector<ConfigCase> config_cases() {
    return {
        {"unset", std::nullopt, false,
         [](BuilderState&, const std::string&) {
         }},
        {"only HEADERS", R"({"HEADERS": {"X-Team": "compilers"}})", true,
         [](BuilderState& state, const std::string&) {
             // Sets no server: build_from_file and build_from_env then end with "No server
             // configured", while build_auto keeps its local address and gains the header.
             state.headers["X-Team"] = "compilers";
         }},
        {"an array", R"([{"SERVER": "https://array.test/vexo"}])", true,
         [](BuilderState&, const std::string&) {
         }},
        {"an object followed by text",
         R"({"SERVER": "https://config.test/vexo", "ENDPOINT": "tune"} and more)", true,
         [](BuilderState& state, const std::string&) {
             state.server = "https://config.test/vexo";
             state.endpoint = "tune";
         }},
        {"SERVER as a number", R"({"SERVER": 8080, "HEADERS": {"X-Team": "compilers"}})", true,
         [](BuilderState& state, const std::string& path) {
             // The file also has a valid X-Team header, but the wrong type of SERVER stops the
             // composition, so no context with that header comes out.
             state.error = "Config file " + path + ": \"SERVER\" must be a string, not a number";
         }},
        {"an unreadable path", std::nullopt, true,
         [](BuilderState& state, const std::string& path) {
             // The variable does name a path here, but the test has removed the file. This differs
             // from "unset", where build_auto and build_from_env carry on without a file.
             state.error = "Config file not readable: " + path;
         }},
    };
}

// The value is split at its first colon. The "CR LF" row has a second colon in "Injected: yes",
// yet the name in its message is still 'a'.
std::vector<HeaderCase> header_cases() {
    return {
        {"unset", std::nullopt,
         [](BuilderState&) {
         }},
        {"a:b", "a:b",
         [](BuilderState& state) {
             state.headers["a"] = "b";
         }},
        {"a: b", "a: b",
         [](BuilderState& state) {
             // The blank after the colon stays part of the value; trimming it would make this row
             // equal to "a:b".
             state.headers["a"] = " b";
         }},
        {"no colon", "hint text",
         [](BuilderState& state) {
             // Without a colon the whole text becomes the value of a fixed header name, so free
             // text is not an error.
             state.headers["RPC-Hint"] = "hint text";
         }},
        {":x", ":x",
         [](BuilderState& state) {
             // A colon in first place leaves nothing before it, which is refused, unlike a value
             // with no colon at all.
             state.error = "RPC_HEADER: RPC header with an empty name";
         }},
        {"CR LF", "a:b\r\nInjected: yes",
         [](BuilderState& state) {
             // Sent as it stands, the value "b\r\nInjected: yes" would end its own line and start
             // a second header.
             state.error = "RPC_HEADER: RPC header 'a' has a value with a line break or NUL character";
         }},
    };
}

// The Python entries: what they run, where they start and which variables they read.
struct Entry {
    const char* name;
    // build_from_file alone uses the argument. The other entries take a path, if they need one,
    // from KREL_RPC_CONFIG, which the tests set to match.
    std::function<std::shared_ptr<RpcContext>(const std::string& config_path)> run;
    bool starts_local;
    bool reads_config;
    bool reads_header;
};

std::vector<Entry> entries() {
    return {
        {"build_local", [](const std::string&) { return build_local_context(); }, true, false, false},
        {"build_from_file", [](const std::string& path) { return build_context_from_file(path); }, false,
         true, false},
        {"build_from_env", [](const std::string&) { return build_context_from_env(); }, false, true, false},
        {"build_auto", [](const std::string&) { return build_auto_context(); }, true, true, true},
    };
}

BuildOutcome expected_outcome(const Entry& entry, const ConfigCase& config, const std::string& config_path,
                              const HeaderCase& header) {
    BuilderState state;
    if (entry.starts_local) {
        state.server = "http://localhost:8080/vexo";
        state.endpoint = "transfertune_krel";
    }
    // build_from_file reads the path it is given, also when the variable is unset (an empty path).
    const bool is_file_entry = std::string(entry.name) == "build_from_file";
    // With the variable unset, build_from_env and build_auto skip the file. build_from_file still
    // tries to open the empty path it was handed, so it alone fails at this step.
    if (entry.reads_config && (config.variable_set || is_file_entry)) {
        if (!config.variable_set) {
            // The path is empty, so the message ends right after the colon and blank.
            state.error = "Config file not readable: ";
        } else {
            config.effect(state, config_path);
        }
    }
    // A configuration error comes before a header error: "SERVER as a number" together with ":x"
    // reports the SERVER message.
    if (state.error.empty() && entry.reads_header && header.value) {
        header.effect(state);
    }
    // Checked last, because any earlier step may supply the server. build_from_env with "an array"
    // gets here with nothing set.
    if (state.error.empty() && state.server.empty()) {
        state.error = "No server configured";
    }
    if (!state.error.empty()) {
        // Headers collected before the failure are dropped, since a throwing entry returns no
        // context that could carry them.
        return {"", {}, state.error, ""};
    }
    // at() throws for a server that kShownServer does not list, so a new configuration case with
    // another server needs a row there as well.
    return {state.server + "/" + state.endpoint, state.headers, "", kShownServer.at(state.server)};
}

class BuilderTable : public RpcTest {};

// Runs 4 entries over 6 configurations and 6 headers, 144 compositions in all, and compares each
// with the model in expected_outcome.
TEST_F(BuilderTable, EveryEntryOverEveryConfigurationAndHeader) {
    for (const Entry& entry : entries()) {
        for (const ConfigCase& config : config_cases()) {
            const std::string path = (home_ / "config.json").string();
            // The path is the same for all cases. Without the removal, "an unreadable path" would
            // find the file that the case before it wrote.
            std::filesystem::remove(path);
            if (config.file_text) {
                write_text(path, *config.file_text);
            }
            // Gives build_from_file the same path that the other entries read from the variable,
            // or an empty one when the variable is unset.
            const std::string path_argument = config.variable_set ? path : "";
            // A null pointer stands for an unset variable, which is a different case from an empty
            // value. The setting holds for the whole header loop below.
            ScopedEnv config_variable("KREL_RPC_CONFIG", config.variable_set ? path.c_str() : nullptr);
            for (const HeaderCase& header : header_cases()) {
                SCOPED_TRACE(std::string(entry.name) + " / " + config.name + " / RPC_HEADER " + header.name);
                ScopedEnv header_variable("RPC_HEADER", header.value ? header.value->c_str() : nullptr);
                const BuildOutcome expected = expected_outcome(entry, config, path, header);

                ::testing::internal::CaptureStderr();
                BuildOutcome actual;
                // Collected in the context's own iteration order, not the sorted one, because the
                // verbose line is expected to list the names in that order.
                std::string names;
                // The exception has to be caught here, so that the capture of standard error is
                // closed before the next round opens another.
                try {
                    const auto context = entry.run(path_argument);
                    // shown_server stays empty in actual. The server as shown is checked through
                    // the verbose line instead.
                    actual = {context->remote_address(), sorted(context->headers()), ""};
                    for (const auto& item : context->headers()) {
                        names += item.first + ", ";
                    }
                } catch (const std::exception& error) {
                    actual.error = error.what();
                }
                const std::string verbose = ::testing::internal::GetCapturedStderr();

                EXPECT_EQ(actual.error, expected.error);
                EXPECT_EQ(actual.address, expected.address);
                EXPECT_EQ(actual.headers, expected.headers);
                // Each name is followed by a comma and a blank, the last one too: one header a
                // gives "headers: [a, ]" and none gives "headers: []". A composition that fails
                // must print nothing.
                const std::string expected_line =
                    expected.error.empty()
                        ? "[INFO] Using RPC target " + expected.shown_server + ", headers: [" + names + "]\n"
                        : "";
                EXPECT_EQ(verbose, expected_line);
            }
        }
    }
}

// Each from_file call below fails on a file that also holds something valid or follows a builder
// with state, so a step that applied values before checking all of them would show in the contexts
// built at the end.
TEST_F(BuilderTable, StepsChainAndAFailedStepChangesNothing) {
    // In the raw string \n is a JSON escape, so the file itself parses and the line break appears
    // in the decoded value. SERVER and X-Ok are valid and must still not be taken over.
    write_text(home_ / "bad_header.json",
               R"({"SERVER": "https://changed.test/vexo", "HEADERS": {"X-Ok": "1", "X-Bad": "a\nb"}})");
    write_text(home_ / "bad_type.json",
               R"({"SERVER": "https://changed.test/vexo", "HEADERS": {"X-Num": 1}})");
    write_text(home_ / "headers_array.json", R"({"HEADERS": ["X-Team"]})");
    SimpleRpcContextBuilder builder;
    // Adding a name a second time replaces its value and neither appends nor fails.
    builder.initialize_local_default().add_header("X-Keep", "kept").add_header("X-Keep", "replaced");

    // Errors from a file carry this prefix. The same header checks reached through add_header give
    // the bare message.
    const auto in = [this](const char* name) {
        return "Config file " + (home_ / name).string() + ": ";
    };
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.from_file(home_ / "bad_header.json"); }),
              in("bad_header.json") + "RPC header 'X-Bad' has a value with a line break or NUL character");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.from_file(home_ / "bad_type.json"); }),
              in("bad_type.json") + "header 'X-Num' must be a string, not a number");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.from_file(home_ / "headers_array.json"); }),
              in("headers_array.json") + "\"HEADERS\" must be an object, not an array");
    // Character 4 of the 8 in "Bad Name" is the blank. Positions count from 1, and the name itself
    // is not quoted.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.add_header("Bad Name", "v"); }),
              "RPC header name is not an HTTP token: character 4 of 8 is neither a letter, a digit nor one "
              "of !#$%&'*+-.^_`|~");
    // The explicit length 3 keeps the NUL and the b; built from the bare literal the string would
    // end after "a" and be accepted.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { builder.add_header("X-Nul", std::string("a\0b", 3)); }),
        "RPC header 'X-Nul' has a value with a line break or NUL character");

    ::testing::internal::CaptureStderr();
    // Building twice shows that build does not use up the builder's state: the two contexts are
    // distinct objects with equal headers. The argument false keeps the verbose line away.
    const auto first = builder.build(false);
    const auto second = builder.build(false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(first, second);
    EXPECT_EQ(first->remote_address(), "http://localhost:8080/vexo/transfertune_krel");
    EXPECT_EQ(sorted(first->headers()), (Headers{{"X-Keep", "replaced"}}));
    EXPECT_EQ(sorted(second->headers()), sorted(first->headers()));
}

TEST_F(BuilderTable, AddressesJoinAsTheyStandAndBadHeadersAreRefusedByTheConstructors) {
    // The constructor accepts an empty server and joins with one slash regardless. "No server
    // configured" comes from the builder, not from here.
    EXPECT_EQ(SimpleRpcContext("", "", {}).remote_address(), "/");
    // A slash that ends the server is kept, which gives two in a row; nothing is normalized.
    EXPECT_EQ(SimpleRpcContext("https://a.test/", "q", {}).remote_address(), "https://a.test//q");
    EXPECT_EQ(SimpleRpcContext("https://a.test", "", {}).remote_address(), "https://a.test/");
    // A carriage return alone counts as a line break, without a line feed after it.
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  SimpleRpcContext("s", "e", {{"X", "1\r2"}});
              }),
              "RPC header 'X' has a value with a line break or NUL character");
    // A colon inside a name would move the point where a reader of the request splits name from
    // value.
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  SimpleRpcContext("s", "e", {{"X:Y", "1"}});
              }),
              "RPC header name is not an HTTP token: character 2 of 3 is neither a letter, a digit nor one "
              "of !#$%&'*+-.^_`|~");
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  SimpleRpcContext("s", "e", {{std::string("X\0Y", 3), "1"}});
              }),
              "RPC header name is not an HTTP token: character 2 of 3 is neither a letter, a digit nor one "
              "of !#$%&'*+-.^_`|~");
    // The credential is checked before it becomes a header value: the message speaks of the access
    // credential and not of the Authorization header.
    const std::string refused =
        thrown_message<std::runtime_error>([] { KestrovaneRpcContext(kMarkerToken + "\nX: 1", false); });
    EXPECT_EQ(refused, "KestrovaneRpcContext: the access credential holds a control character");
}

// A configuration file that does not read, holding the marker credential, and the message after
// "Config file <path>: ": where the fault is, never any of the file's text.
struct BrokenConfig {
    const char* name;
    std::string text;
    std::string message;
    // The size the file is then extended to (sparse), when not zero.
    std::uintmax_t size = 0;
};

// Lines and columns count from 1. header is 37 characters and the marker credential 20, so a file
// cut off after it fails at column 58, one past the end. A raw NUL after "marker-7f3a" stands at
// 37 + 11 + 1 = 49. Without the colon the fault is noticed once the second string has been read,
// at its closing quote, column 57. A change to the marker or to header moves these numbers.
std::vector<BrokenConfig> broken_configs() {
    const std::string header = R"({"HEADERS": {"Authorization": "Token )";
    // For the row with the credential in a header name: "Authorization: Token " is 21 characters
    // and the marker 20, which makes 41, and the colon is the 14th.
    const std::string token_error = "RPC header name is not an HTTP token: character 14 of 41 is neither a "
                                    "letter, a digit nor one of !#$%&'*+-.^_`|~";
    std::string long_token;
    // Whole copies are appended, so the loop ends above 65536: 3277 copies of 20 characters are
    // 65540, and 37 + 65540 + 1 gives the expected column 65578.
    while (long_token.size() < 64 * 1024) {
        long_token += kMarkerToken;
    }
    // In the nested row 66 characters come before the first bracket. The outer object is level 1,
    // so the 512th bracket opens level 513, at column 66 + 512 = 578. The 1 GB row is also an
    // unterminated string, but the size message is expected, so the limit of 1048576 bytes has to
    // be applied before parsing. In the UTF-8 row the literal is split after \xff because the hex
    // escape would otherwise take in the digits 9 and 1.
    return {
        {"cut off inside the credential", header + kMarkerToken, "not valid JSON at line 1, column 58"},
        {"a line feed inside the credential",
         "{\n  \"HEADERS\": {\n    \"Authorization\": \"Token marker-7f3a\n91-secret\"\n  }\n}\n",
         "not valid JSON at line 3, column 40"},
        {"a NUL byte inside the credential", header + std::string("marker-7f3a\0", 12) + "91-secret\"}}",
         "not valid JSON at line 1, column 49"},
        {"an escaped NUL in the credential", header + "marker-7f3a\\u000091-secret\"}}",
         "RPC header 'Authorization' has a value with a line break or NUL character"},
        {"an escaped line feed in the credential", header + "marker-7f3a\\n91-secret\"}}",
         "RPC header 'Authorization' has a value with a line break or NUL character"},
        {"no colon after the name", R"({"HEADERS": {"Authorization" "Token )" + kMarkerToken + "\"}}",
         "not valid JSON at line 1, column 57"},
        {"the credential not quoted", R"({"HEADERS": {"Authorization": Token )" + kMarkerToken + "}}",
         "not valid JSON at line 1, column 31"},
        {"an invalid UTF-8 byte in the credential",
         header + "marker-7f3a\xff"
                  "91-secret\"}}",
         "not valid JSON at line 1, column 49"},
        {"the credential in an array", R"({"HEADERS": {"Authorization": ["Token )" + kMarkerToken + "\"]}}",
         "header 'Authorization' must be a string, not an array"},
        {"HEADERS a whole header line", R"({"HEADERS": "Authorization: Token )" + kMarkerToken + "\"}",
         "\"HEADERS\" must be an object, not a string"},
        {"the credential in a header name",
         R"({"HEADERS": {"Authorization: Token )" + kMarkerToken + "\": \"\"}}", token_error},
        {"SERVER an object", R"({"SERVER": {"token": ")" + kMarkerToken + "\"}}",
         "\"SERVER\" must be a string, not an object"},
        {"a cut-off credential of 64 kB", header + long_token, "not valid JSON at line 1, column 65578"},
        {"nested 10^5 levels after the credential",
         header + kMarkerToken + R"("}, "X": )" + std::string(100000, '['),
         "nested deeper than 512 levels at line 1, column 578"},
        {"1 GB", header + kMarkerToken + R"("}, "pad": ")", "larger than 1048576 bytes",
         std::uintmax_t{1} << 30},
    };
}

TEST_F(BuilderTable, ABrokenConfigurationNamesTheFileAndThePlaceButShowsNoneOfItsText) {
    const std::string path = (home_ / "rpc.json").string();
    // Set to the same path that run receives, so that one expected message fits the entries that
    // read the variable and the one that reads its argument.
    ScopedEnv config_variable("KREL_RPC_CONFIG", path.c_str());
    for (const BrokenConfig& row : broken_configs()) {
        SCOPED_TRACE(row.name);
        write_text(path, row.text);
        if (row.size != 0) {
            // Must follow write_text, which puts the short text in place; the added bytes read as
            // zeros.
            std::filesystem::resize_file(path, row.size);
        }
        for (const Entry& entry : entries()) {
            // build_local opens no file, so a broken one cannot stop it.
            if (!entry.reads_config) {
                continue;
            }
            SCOPED_TRACE(entry.name);
            ::testing::internal::CaptureStderr();
            // build_auto has its local server by then and must fail all the same, not fall back to
            // it.
            const std::string message = thrown_message<std::runtime_error>([&] { entry.run(path); });
            const std::string standard_error = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(message, "Config file " + path + ": " + row.message);
            EXPECT_EQ(standard_error, "");
            // The search is case-sensitive, so "HTTP token" in a message does not match "Token".
            // The path is part of the message too, so the test directory's name must contain none
            // of these words.
            for (const std::string& part :
                 {std::string("marker"), std::string("secret"), std::string("Token")}) {
                EXPECT_EQ(message.find(part), std::string::npos) << message;
            }
        }
    }
}

// Address and display part ways here: the context keeps the full address, while the printed line
// leaves out user information, path, query and fragment, where a credential may stand.
TEST_F(BuilderTable, TheVerboseLineShowsSchemeHostAndPortOnly) {
    struct Row {
        std::string server;
        std::string endpoint;
        std::string shown;
    };
    // A port that is not given is filled in from the scheme, 443 for https and 21 for ftp, and the
    // scheme is put in lower case. A server with an escape character in its host, or with no
    // scheme, is replaced by a fixed text, so no piece of it reaches the terminal.
    const std::vector<Row> rows = {
        {"https://user:" + kMarkerToken + "@tuning.test:8443/vexo", "q?token=" + kMarkerToken,
         "https://tuning.test:8443"},
        {"https://" + kMarkerToken + "@tuning.test/vexo", "q", "https://tuning.test:443"},
        {"http://localhost:8080/vexo", "transfertune_krel", "http://localhost:8080"},
        {"HTTPS://tuning.test/vexo", "q", "https://tuning.test:443"},
        {"https://[::1]/vexo", "q", "https://[::1]:443"},
        {"https://127.0.0.1:9/vexo#" + kMarkerToken, "q", "https://127.0.0.1:9"},
        {"ftp://files.test/vexo", "q", "ftp://files.test:21"},
        {"https://tuning\x1b[31m.test/vexo", "q", "(not a valid URL)"},
        {"tuning.test/vexo", "q", "(not a valid URL)"},
    };
    const std::string path = (home_ / "rpc.json").string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        // dump() writes the escape character of one row as a JSON escape, so the file is valid and
        // the server comes back with the raw character in it.
        write_text(path, nlohmann::json{{"SERVER", row.server}, {"ENDPOINT", row.endpoint}}.dump());
        SimpleRpcContextBuilder builder;
        // The file has no HEADERS, so the header added before it survives. The line printed below
        // then has a name to show and a value to withhold.
        builder.add_header("Authorization", "Token " + kMarkerToken).from_file(path);
        ::testing::internal::CaptureStderr();
        const auto context = builder.build(true);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[INFO] Using RPC target " + row.shown + ", headers: [Authorization, ]\n");
        // Holds for the rows shown as "(not a valid URL)" too: build does not refuse such a
        // server.
        EXPECT_EQ(context->remote_address(), row.server + "/" + row.endpoint);
    }
}

// One arrangement of the credential sources and what the lookup makes of it.
struct CredentialCase {
    const char* name;
    // No value means that the variable is unset; an empty string means that it is set to nothing.
    // The lookup has to pass over both.
    std::optional<std::string> job_token;
    std::optional<std::string> access_token;
    std::optional<std::string> token_file;
    std::optional<std::string> session_file;
    bool home_set;
    // The flag in Credential is true for a job token and false for the other sources; it selects
    // "Job" or "Token" in the header. No value means that no source counted.
    std::optional<KestrovaneRpcContext::Credential> expected;
};

class CredentialLookup : public RpcTest {};

TEST_F(CredentialLookup, FirstSourceThatCountsWins) {
    using Credential = KestrovaneRpcContext::Credential;
    // The order is job token, access token, token file, session file. An empty variable is passed
    // over, but a token file that exists ends the search even when stripping leaves nothing: the
    // file of blanks yields an empty credential although a session file is there. Stripping takes
    // blanks, tabs and line ends off the end.
    const std::vector<CredentialCase> cases = {
        {"job token", "J1", std::nullopt, "file", "session", true, Credential{"J1", true}},
        {"access token", std::nullopt, "A1", "file", "session", true, Credential{"A1", false}},
        {"empty job token", "", "A1", std::nullopt, std::nullopt, true, Credential{"A1", false}},
        {"both tokens", "J1", "A1", std::nullopt, std::nullopt, true, Credential{"J1", true}},
        {"empty access token", std::nullopt, "", "from-file", std::nullopt, true,
         Credential{"from-file", false}},
        {"token file with a line feed", std::nullopt, std::nullopt, "tok\n", "session", true,
         Credential{"tok", false}},
        {"token file of blanks", std::nullopt, std::nullopt, " \t\r\n", "session", true,
         Credential{"", false}},
        {"trailing blanks and line ends go", std::nullopt, std::nullopt, "lead \t\r\n", std::nullopt, true,
         Credential{"lead", false}},
        {"no token file", std::nullopt, std::nullopt, std::nullopt, "sess\r\n", true,
         Credential{"sess", false}},
        {"HOME unset", std::nullopt, std::nullopt, "file", "sess", false, Credential{"sess", false}},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
    };
    for (const CredentialCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Removes the files of the previous row, which would otherwise answer for a row that has
        // none.
        std::filesystem::remove_all(home_.path() / ".config");
        std::filesystem::remove(rpc_client_settings().session_file);
        if (row.token_file) {
            write_token_file(*row.token_file);
        }
        if (row.session_file) {
            write_text(rpc_client_settings().session_file, *row.session_file);
        }
        // Takes the optional by reference because the returned pointer points into it. A parameter
        // by value would be destroyed on return and leave the pointer dangling.
        const auto value = [](const std::optional<std::string>& text) {
            return text ? text->c_str() : nullptr;
        };
        ScopedEnv job("VEXO_JOB_TOKEN", value(row.job_token));
        ScopedEnv access("VEXO_ACCESS_TOKEN", value(row.access_token));
        // The token file is still on disk in the "HOME unset" row, but cannot be located without
        // HOME, so the session file answers.
        ScopedEnv home("HOME", row.home_set ? home_.path().c_str() : nullptr);
        EXPECT_EQ(KestrovaneRpcContext::find_vexo_auth(), row.expected);
    }
}

TEST_F(CredentialLookup, ContextsCarryTheHeaderAndTheServiceAddress) {
    EXPECT_EQ(KestrovaneRpcContext::build_auth_header_content({"t", true}), "Job t");
    EXPECT_EQ(KestrovaneRpcContext::build_auth_header_content({"", false}), "Token ");
    const std::string service = KestrovaneRpcContext::service_address();
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(service.rfind("https://", 0), 0u);
    EXPECT_EQ(service.substr(service.size() - 5), "/vexo");

    // Relies on no credential source being filled at this point; the access token is first set in
    // the loop further down.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([] { KestrovaneRpcContext::from_vexo_config(); }),
        "VEXO access token not found. Please set VEXO_JOB_TOKEN or VEXO_ACCESS_TOKEN, or place a token in "
        "$HOME/.config/vexo/token");
    // With no credential the builder's step does not throw, unlike the static function above. It
    // leaves the builder as it was, and the lack of a server shows when build is called.
    SimpleRpcContextBuilder unchanged;
    unchanged.from_vexo_config();
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { unchanged.build(false); }), "No server configured");

    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* server : {static_cast<const char*>(nullptr), "", "https://other.test:8443/vexo"}) {
        SCOPED_TRACE(server ? server : "RPC_SERVER unset");
        ScopedEnv variable("RPC_SERVER", server);
        // An empty RPC_SERVER counts as unset and gives the service address.
        const std::string expected_server = server != nullptr && *server != '\0' ? server : service;
        ScopedEnv access("VEXO_ACCESS_TOKEN", "A1");
        const auto found = KestrovaneRpcContext::from_vexo_config();
        EXPECT_EQ(found->remote_address(), expected_server + "/transfertune_krel");
        EXPECT_EQ(sorted(found->headers()), (Headers{{"Authorization", "Token A1"}}));
        // The credential passed in is used although VEXO_ACCESS_TOKEN is set, but the server still
        // follows RPC_SERVER.
        const KestrovaneRpcContext direct("J2", true);
        EXPECT_EQ(direct.remote_address(), expected_server + "/transfertune_krel");
        EXPECT_EQ(sorted(direct.headers()), (Headers{{"Authorization", "Job J2"}}));

        SimpleRpcContextBuilder builder;
        // The step replaces the earlier Authorization value and leaves unrelated headers in place.
        builder.add_header("Authorization", "old").add_header("X-Team", "compilers").from_vexo_config();
        const auto built = builder.build(false);
        EXPECT_EQ(built->remote_address(), expected_server + "/transfertune_krel");
        EXPECT_EQ(sorted(built->headers()),
                  (Headers{{"Authorization", "Token A1"}, {"X-Team", "compilers"}}));
    }
}

// Each credential source with a credential that a peer's echo could spell otherwise (a blank it drops) or
// that would change the request (a control character): refused where it is read, naming the source and
// never the credential, and no later source is tried.
TEST_F(CredentialLookup, ACredentialWithABlankAtAnEndOrAControlCharacterIsRefusedAtItsSource) {
    const std::string blank = "the access credential has a leading or trailing blank";
    const std::string control = "the access credential holds a control character";
    struct Row {
        std::string credential;
        // Comes after the name of the source in each message, so the same text is expected from a
        // variable, the file and the constructor.
        std::string reason;
        // Whether a token file of that content (which loses its trailing blanks) is refused too.
        bool file_refused;
    };
    // Positions follow from the 20 characters of the marker: an added comma is character 21, and
    // the equals sign after "token" is character 6 of 6 + 20 = 26. The trailing blank and tab
    // disappear when a file is read, as does a byte-order mark at its start, so those rows pass
    // from a file. A mark at the end is not stripped and is refused.
    const std::vector<Row> rows = {
        {kMarkerToken + " ", blank, false},
        {kMarkerToken + "\t", blank, false},
        {" " + kMarkerToken, blank, true},
        {"\t" + kMarkerToken, blank, true},
        {kMarkerToken + "\nInjected: yes", control, true},
        {kMarkerToken + std::string("\0", 1) + "x", control, true},
        {kMarkerToken + "\rX", control, true},
        {kMarkerToken + "\x1b[2J", control, true},
        {kMarkerToken + "\x7f", control, true},
        // What .env readers and quoting shells leave around a token; a file's byte-order mark is stripped.
        {"\"" + kMarkerToken + "\"", "the access credential begins with the character \"", true},
        {"'" + kMarkerToken + "'", "the access credential begins with the character '", true},
        {kMarkerToken + "'", "the access credential ends with the character '", true},
        {kMarkerToken + ",x", "the access credential holds the character , (character 21 of 22)", true},
        {kMarkerToken + ";", "the access credential holds the character ; (character 21 of 21)", true},
        {"token=" + kMarkerToken,
         "the access credential holds the character = after a word (character 6 of 26)", true},
        {"\xEF\xBB\xBF" + kMarkerToken,
         "the access credential begins or ends with a byte-order mark (U+FEFF)", false},
        {kMarkerToken + "\xEF\xBB\xBF",
         "the access credential begins or ends with a byte-order mark (U+FEFF)", true},
    };
    const std::string token_file = (home_.path() / ".config" / "vexo" / "token").string();
    for (const Row& row : rows) {
        // PrintToString escapes control characters, so a failing row does not send them raw to the
        // terminal.
        SCOPED_TRACE(::testing::PrintToString(row.credential));
        std::vector<std::string> messages;
        // A NUL cannot travel in a variable.
        if (row.credential.find('\0') == std::string::npos) {
            for (const char* variable : {"VEXO_JOB_TOKEN", "VEXO_ACCESS_TOKEN"}) {
                ScopedEnv set(variable, row.credential.c_str());
                // A valid source further down the order: a lookup that skipped the bad variable
                // would return this credential instead of throwing.
                write_token_file("good-token-file");
                const std::string message =
                    thrown_message<std::runtime_error>([] { KestrovaneRpcContext::find_vexo_auth(); });
                EXPECT_EQ(message, std::string(variable) + ": " + row.reason);
                messages.push_back(message);
            }
        }
        // Overwrites the good token file once the variables above are out of scope, so the file is
        // now the first source. The added line feed is stripped on reading and does not count as a
        // control character.
        write_token_file(row.credential + "\n");
        // Plays the part of the fallback again, this time behind the token file.
        write_text(rpc_client_settings().session_file, "good-session-file");
        ::testing::internal::CaptureStderr();
        if (row.file_refused) {
            const std::string from_config =
                thrown_message<std::runtime_error>([] { KestrovaneRpcContext::from_vexo_config(); });
            EXPECT_EQ(from_config, "the credential file " + token_file + ": " + row.reason);
            SimpleRpcContextBuilder builder;
            builder.initialize_local_default();
            // Finding no credential leaves the builder quietly unchanged, but a refused one must
            // throw here as well, with the same message.
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { builder.from_vexo_config(); }), from_config);
            // The failed step left the local server in place and, as the next check shows, added
            // no header.
            EXPECT_EQ(builder.build(false)->remote_address(), "http://localhost:8080/vexo/transfertune_krel");
            EXPECT_TRUE(builder.build(false)->headers().empty());
            messages.push_back(from_config);
        } else {
            // Comparing with the bare marker shows that the blank or the byte-order mark was
            // really removed and not just tolerated.
            EXPECT_EQ(KestrovaneRpcContext::find_vexo_auth(),
                      (KestrovaneRpcContext::Credential{kMarkerToken, false}));
        }
        // The constructor strips nothing, so it refuses every row, including those that a file
        // makes acceptable.
        const std::string from_constructor =
            thrown_message<std::runtime_error>([&] { KestrovaneRpcContext(row.credential, false); });
        EXPECT_EQ(from_constructor, "KestrovaneRpcContext: " + row.reason);
        messages.push_back(from_constructor);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // Looks for the whole marker, since a message may quote the single character it objects
        // to.
        for (const std::string& message : messages) {
            EXPECT_EQ(message.find(kMarkerToken), std::string::npos) << message;
        }
    }
}

}  // namespace

}  // namespace krel::passes::rpc::testing
