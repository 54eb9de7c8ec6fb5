// Lets the remote optimisation service tune the IR: the test sends the whole IR with the target to the
// service and keeps its answer; the application applies that answer at one node, either splicing in the
// optimised IR the service returned or replaying locally the transformation descriptions it returned.
// A returned IR is a peer's work: before anything changes it must validate, keep the edited IR's
// arguments and container types and bring no element id that stays, and the splice is tried on a clone
// first, so a refused answer leaves the code as it was. It lives beside the client it calls; the namespace
// is that of the transformations. It has no from_json: a recorded description cannot be replayed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "krel/ir/structured/control_flow_node.h"
#include "krel/remote/http_transport.h"
#include "krel/remote/rpc_context.h"
#include "krel/remote/rpc_messages.h"
#include "krel/transformations/transformation.h"

namespace krel::transformations {

class RPCNodeTransform : public Transformation {
public:
    // `node` is a root sequence or a direct child of a sequence (std::invalid_argument otherwise); node and
    // context must outlive the transformation. No answer and no session id are held.
    RPCNodeTransform(structured_control_flow::ControlFlowNode& node, const std::string& target,
                     const std::string& category, passes::rpc::RpcContext& context, bool enable_fusion,
                     bool normalize, bool schedule_loops);

    std::string name() const override;
    // The element id of the node in decimal.
    std::string get_node_id_str() const;

    // When an outermost loop nest without side effects exists, queries the service once (blocking for
    // the whole exchange) and keeps a successful answer in place of the held one; true when the held
    // answer has an IR or a replay sequence. Without such a loop: reports "No applicable loop (<id>)" and
    // is false. Writes nothing into the IR.
    bool can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;
    // Keeps the answer of a successful outcome in place of the held one (a failed outcome leaves the held
    // answer); true when the held answer has an IR or a replay sequence. can_be_applied hands it the
    // outcome of its query.
    bool take_answer(passes::rpc::RpcOptResult outcome);
    // Splices the held IR (which it consumes) or, without one, replays the held sequence; once the answer
    // is applied, records the session id in the metadata "transfer_tuning_session_id". A refused IR or a
    // failed replay is one "[ERROR]" line on standard error and leaves the IR as it was, metadata
    // included. std::runtime_error "RPCNodeTransform: No KREL result or replay to apply." when nothing is
    // held.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;
    // Whether the last apply changed the IR (its code or its session id).
    bool applied_change() const { return applied_change_; }
    // "transformation_type" and "parameters" ("target", "category", "results" of the held answer).
    void to_json(nlohmann::json& description) const override;

    // One exchange: writes the request, posts it to the context's address with its headers, reads the
    // answer. Every failure of the service, the transport and the answer is an error text with the line
    // the reader prints; exceptions of the request writer pass to the caller.
    static passes::rpc::RpcOptResult query_rpc_server(passes::rpc::RpcOptRequest request,
                                                      passes::rpc::RpcContext& context);
    static passes::rpc::RpcOptResult parse_rpc_response(passes::rpc::HttpResult result);

private:
    bool holds_work() const;
    // Each applies the answer or refuses it; false when refused.
    bool splice(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager);
    bool replay(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager);
    void record_session(builder::StructuredKRELBuilder& builder, const std::string& session);

    // Null once a splice replaced the node (a child of a sequence) with the returned code.
    structured_control_flow::ControlFlowNode* node_;
    std::uint64_t node_id_;
    std::string target_;
    std::string category_;
    passes::rpc::RpcContext& context_;
    std::unique_ptr<passes::rpc::RpcOptResponse> response_;
    bool enable_fusion_;
    bool normalize_;
    bool schedule_loops_;
    std::optional<std::string> session_id_;
    bool applied_change_ = false;
};

}  // namespace krel::transformations
