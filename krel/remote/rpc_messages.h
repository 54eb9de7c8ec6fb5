// The question and the answer of one remote optimisation exchange. The request carries the whole IR and
// the target; the answer may hold an optimised IR, a sequence of transformation descriptions to replay,
// measurements per code region and a tuning session. Answers come from a peer we do not control: the
// reader trusts no member's type, shows the peer's texts only in sanitised form, and keeps no part of an
// answer it could not read whole. RPCNodeTransform (rpc_node_transform.h) sends and consumes them.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/structured/structured_krel.h"

namespace krel::passes::rpc {

// The question. The IR is always sent whole.
struct RpcOptRequest {
    const StructuredKREL& krel;
    std::string category;
    std::string target;
    bool enable_fusion = false;
    // True when the IR has not been normalised yet.
    bool normalize = false;
    // True when loop scheduling follows the answer.
    bool schedule_loops = false;
    std::optional<std::string> session_id;
};

// Measurements of one region; a number the answer leaves out is a quiet NaN.
struct RpcRegionMetadata {
    std::optional<std::string> region_id;
    double speedup = std::numeric_limits<double>::quiet_NaN();
    double vector_distance = std::numeric_limits<double>::quiet_NaN();
};

struct RpcRegionResult {
    std::optional<std::int64_t> element_id;
    // The region's "local_replay" "sequence", unchanged.
    std::optional<nlohmann::json> local_replay;
    RpcRegionMetadata metadata;
};

// The answer as read: every member optional.
struct RpcOptResponse {
    // Rebuilt by the IR reader from "krel_result" "krel"; null when the answer has none.
    std::unique_ptr<StructuredKREL> krel_result;
    // The "local_replay" "sequence", unchanged (the replayer expects an array of descriptions).
    std::optional<nlohmann::json> local_replay;
    std::vector<RpcRegionResult> results;
    // Only a string of at most kMaxSessionIdLength printable ASCII characters is kept.
    std::optional<std::string> session_id;
    // The credential forms of the request (http_transport.h), which every message about applying the
    // answer masks.
    std::vector<std::string> secrets;
};

// The answer, or the error text: "CurlInit", the transport's text, "InvalidJsonResp", the service's own
// "error" text, "RpcRespParseError", or "RpcRespQuotesCredential" for an answer any of whose texts (a
// string or a member name, anywhere) holds a credential form of the request: none of it is kept.
using RpcOptResult = std::variant<std::unique_ptr<RpcOptResponse>, std::string>;

// A session id travels into the IR's metadata and the generated instrumentation records.
inline constexpr std::size_t kMaxSessionIdLength = 256;
// The members of an answer the client reads; the reader builds none of the others.
inline const std::vector<std::string_view> kAnswerMembers{"error",      "krel_result", "local_replay",
                                                          "session_id", "results",     "metadata"};

// Reads the members of an answer that is an object into the response, moving them out of it rather than
// copying (those kAnswerMembers names: the reader builds no other). The service's "error" ends the
// reading: its text is returned and nothing else is looked at. Throws the JSON library's type and range
// errors for a member of another shape.
std::optional<std::string> read_answer(nlohmann::json& answer, RpcOptResponse& response);

// The request as posted: one compact JSON object, keys in ascending byte order, "session_id" only when the
// request has one. Throws what the IR writer and the JSON dump throw (text that is not UTF-8 above all).
std::string rpc_request_text(const RpcOptRequest& request);

}  // namespace krel::passes::rpc
