// The property the reply harness checks, shared by its libFuzzer entry point (fuzz/reply_fuzzer.cpp) and
// the unit test that replays the checked-in corpus in every build. The bytes are the body of an answer of
// the optimisation service (status 200): the client's reader reads it, and the remote node transformation
// applies what it holds at the root of each of the replayer harness's fixed programs (fuzz/programs/). An
// answer is a peer's work, so nothing may throw; the program afterwards is either byte-identical to what
// it was, or holds the answer applied whole (the returned code, or the returned sequence replayed, and
// the answer's session id), validates and reads back from its JSON into the same JSON.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/harnesses.h"
#include "fuzz/replayer_harness.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/passes/rpc/http_transport.h"
#include "krel/passes/rpc/rpc_context.h"
#include "krel/passes/rpc/rpc_node_transform.h"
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

// The body as the client receives it from a service that answered with status 200.
inline krel::passes::rpc::HttpResult answer_of(std::string_view bytes) {
    krel::passes::rpc::HttpResult result;
    result.http_status = 200;
    result.body = std::string(bytes);
    return result;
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
    try {
        inspected = RPCNodeTransform::parse_rpc_response(answer_of(bytes));
        krel::builder::StructuredKRELBuilder builder(*program);
        krel::analysis::AnalysisManager manager(*program);
        RPCNodeTransform transformation(program->root(), "openmp", "", unused_context(), false, true, true);
        if (transformation.take_answer(RPCNodeTransform::parse_rpc_response(answer_of(bytes)))) {
            transformation.apply(builder, manager);
            changed = transformation.applied_change();
        }
        nlohmann::json description;
        transformation.to_json(description);
        description.dump();
    } catch (const std::exception& error) {
        throw Finding(std::string("an answer made the client throw (") + typeid(error).name() +
                      "): " + error.what());
    }
    const std::string after = replay_detail::written(*program);
    if (after == before) {
        return changed;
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
