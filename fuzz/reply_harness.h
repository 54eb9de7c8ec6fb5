// The property the reply harness checks, shared by its libFuzzer entry point (fuzz/reply_fuzzer.cpp) and
// the unit test that replays the checked-in corpus in every build. The bytes are the body of an answer of
// the optimisation service (status 200): the client's reader reads it, and the remote node transformation
// applies what it holds at the root of each of the replayer harness's fixed programs (fuzz/programs/). An
// answer is a peer's work, so nothing may throw; the program afterwards is either byte-identical to what
// it was, or holds the answer applied whole (the returned code, or the returned sequence replayed, and
// the answer's session id), validates and reads back from its JSON into the same JSON. The request
// carried a credential, and a service may echo it: it shows in no line of standard error, no error text
// and no program or description JSON, whatever form the answer spells it in.
#pragma once

#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/harnesses.h"
#include "fuzz/replayer_harness.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/passes/rpc/rpc_node_transform.h"
#include "krel/remote/http_transport.h"
#include "krel/remote/rpc_context.h"
#include "krel/serializer/json_serializer.h"
#include "krel/transformations/replayer.h"

namespace fuzz {

namespace reply_detail {

using krel::transformations::RPCNodeTransform;

// The context the transformation is built with; no query is made, so it is never asked.
inline krel::passes::rpc::SimpleRpcContext& unused_context() {
    static krel::passes::rpc::SimpleRpcContext context("https://127.0.0.1:9/vexo", "transfertune_krel", {});
    return context;
}

// The credential of the requests the answers reply to.
inline const std::string kCredential = "SECRET-MARKER-7f3a";

// The body as the client receives it from a service that answered with status 200 a request that carried
// the credential.
inline krel::passes::rpc::HttpResult answer_of(std::string_view bytes) {
    static const std::vector<std::string> secrets = krel::passes::rpc::credential_forms(
        std::unordered_map<std::string, std::string>{{"Authorization", "Token " + kCredential}});
    krel::passes::rpc::HttpResult result;
    result.http_status = 200;
    result.body = std::string(bytes);
    result.secrets = secrets;
    return result;
}

// What the client writes to std::cerr while it lives, passed on to the stream's own buffer (if any) at
// the end; that buffer comes back also when the client throws.
class CapturedErrorLines {
public:
    CapturedErrorLines() : previous_(std::cerr.rdbuf(captured_.rdbuf())) {}
    ~CapturedErrorLines() {
        std::cerr.rdbuf(previous_);
        if (previous_ != nullptr) {
            const std::string lines = captured_.str();
            previous_->sputn(lines.data(), static_cast<std::streamsize>(lines.size()));
        }
    }
    CapturedErrorLines(const CapturedErrorLines&) = delete;
    CapturedErrorLines& operator=(const CapturedErrorLines&) = delete;
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

inline void check_hidden(const std::string& text, const char* where) {
    if (text.find(kCredential) != std::string::npos) {
        throw Finding(std::string("the request's credential shows in ") + where);
    }
}

// A program the answer changed must hold the answer applied whole: the returned code in place of the
// root's children, or the program that replaying the returned sequence on a fresh copy gives, and the
// answer's session id.
inline void check_applied(const nlohmann::json& document, const krel::passes::rpc::RpcOptResponse& response,
                          const std::string& after) {
    using krel::serializer::JSONSerializer;
    const nlohmann::json changed = nlohmann::json::parse(after);
    if (response.session_id) {
        const auto metadata = changed.find("metadata");
        if (metadata == changed.end() ||
            metadata->value("transfer_tuning_session_id", "") != *response.session_id) {
            throw Finding("an applied answer's session id is not the program's");
        }
    }
    if (response.krel_result != nullptr) {
        const nlohmann::json returned = JSONSerializer().serialize(*response.krel_result, nullptr, nullptr);
        if (changed.at("root").at("children") != returned.at("root").at("children")) {
            throw Finding("a changed program does not hold the returned code");
        }
        return;
    }
    if (!response.local_replay) {
        throw Finding("an answer with nothing to apply changed the program");
    }
    const std::unique_ptr<krel::StructuredKREL> fresh = JSONSerializer().deserialize(document);
    try {
        krel::builder::StructuredKRELBuilder builder(*fresh);
        krel::analysis::AnalysisManager manager(*fresh);
        krel::transformations::Replayer().replay(builder, manager, *response.local_replay, false, 0);
    } catch (const std::exception& error) {
        throw Finding(std::string("a sequence the replayer refuses changed the program (") + error.what() +
                      ")");
    }
    if (response.session_id) {
        fresh->add_metadata("transfer_tuning_session_id", *response.session_id);
    }
    if (replay_detail::written(*fresh) != after) {
        throw Finding("a changed program is not the returned sequence replayed");
    }
}

// Whether the answer changed the program read from the document; throws Finding when the client broke a
// promise on the way.
inline bool answered(const nlohmann::json& document, std::string_view bytes) {
    using krel::passes::rpc::RpcOptResponse;
    using krel::serializer::JSONSerializer;
    const std::unique_ptr<krel::StructuredKREL> program = JSONSerializer().deserialize(document);
    const std::string before = replay_detail::written(*program);
    bool changed = false;
    // The answer read a second time, to judge what the transformation made of the first reading.
    krel::passes::rpc::RpcOptResult inspected;
    CapturedErrorLines error_lines;
    try {
        inspected = RPCNodeTransform::parse_rpc_response(answer_of(bytes));
        if (const auto* error = std::get_if<std::string>(&inspected)) {
            check_hidden(*error, "an error text");
        }
        krel::builder::StructuredKRELBuilder builder(*program);
        krel::analysis::AnalysisManager manager(*program);
        RPCNodeTransform transformation(program->root(), "openmp", "", unused_context(), false, true, true);
        if (transformation.take_answer(RPCNodeTransform::parse_rpc_response(answer_of(bytes)))) {
            transformation.apply(builder, manager);
            changed = transformation.applied_change();
        }
        nlohmann::json description;
        transformation.to_json(description);
        check_hidden(description.dump(), "the transformation's description");
    } catch (const Finding&) {
        throw;
    } catch (const std::exception& error) {
        throw Finding(std::string("an answer made the client throw (") + typeid(error).name() +
                      "): " + error.what());
    }
    check_hidden(error_lines.text(), "standard error");
    const std::string after = replay_detail::written(*program);
    check_hidden(after, "the program's JSON");
    if (after == before) {
        return changed;
    }
    // No JSON text holds a NUL byte, but the JSON library's reader takes one for the end of the text.
    if (bytes.find('\0') != std::string_view::npos) {
        throw Finding("an answer with a NUL byte after its value changed the program");
    }
    const auto* response = std::get_if<std::unique_ptr<RpcOptResponse>>(&inspected);
    if (response == nullptr || !changed) {
        throw Finding("an answer that was refused or changed nothing changed the program");
    }
    check_applied(document, **response, after);
    replay_detail::check_sound(*program, "an answered program");
    return true;
}

}  // namespace reply_detail

inline void reply_round_trip(std::string_view bytes, const std::vector<nlohmann::json>& programs) {
    for (const nlohmann::json& document : programs) {
        reply_detail::answered(document, bytes);
    }
}

}  // namespace fuzz
