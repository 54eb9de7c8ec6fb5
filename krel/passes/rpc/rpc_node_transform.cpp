#include "krel/passes/rpc/rpc_node_transform.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/reference.h"
#include "krel/passes/rpc/returned_accesses.h"
#include "krel/remote/bounded_json.h"
#include "krel/serializer/json_serializer.h"
#include "krel/transformations/replayer.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;
using passes::rpc::shown_reply_text;
using ElementIds = std::unordered_set<std::uint64_t>;

// The ids of every element of the subtree (control-flow nodes, data-flow nodes and memlets), leaving out
// the subtree of `skipped`.
void collect_element_ids(const scf::ControlFlowNode& top, const scf::ControlFlowNode* skipped,
                         ElementIds& ids) {
    std::vector<const scf::ControlFlowNode*> pending{&top};
    while (!pending.empty()) {
        const scf::ControlFlowNode* node = pending.back();
        pending.pop_back();
        if (node == skipped) {
            continue;
        }
        ids.insert(node->element_id());
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(node)) {
            for (std::size_t i = 0; i < sequence->size(); ++i) {
                pending.push_back(&sequence->at(i));
            }
        } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(node)) {
            for (std::size_t i = 0; i < if_else->size(); ++i) {
                pending.push_back(&if_else->at(i).first);
            }
        } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
            pending.push_back(&loop->root());
        } else if (const auto* while_loop = dynamic_cast<const scf::While*>(node)) {
            pending.push_back(&while_loop->root());
        } else if (const auto* block = dynamic_cast<const scf::Block*>(node)) {
            for (const data_flow::DataFlowNode& data_node : block->dataflow().nodes()) {
                ids.insert(data_node.element_id());
            }
            for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
                ids.insert(memlet.element_id());
            }
        }
    }
}

// The control-flow node of the tree with that id, or null.
scf::ControlFlowNode* find_control_flow_node(scf::Sequence& root, std::uint64_t id) {
    std::vector<scf::ControlFlowNode*> pending{&root};
    while (!pending.empty()) {
        scf::ControlFlowNode* node = pending.back();
        pending.pop_back();
        if (node->element_id() == id) {
            return node;
        }
        if (auto* sequence = dynamic_cast<scf::Sequence*>(node)) {
            for (std::size_t i = 0; i < sequence->size(); ++i) {
                pending.push_back(&sequence->at(i));
            }
        } else if (auto* if_else = dynamic_cast<scf::IfElse*>(node)) {
            for (std::size_t i = 0; i < if_else->size(); ++i) {
                pending.push_back(&if_else->at(i).first);
            }
        } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(node)) {
            pending.push_back(&loop->root());
        } else if (auto* while_loop = dynamic_cast<scf::While*>(node)) {
            pending.push_back(&while_loop->root());
        }
    }
    return nullptr;
}

// Types compared in full, storage and alignment included, as the file format writes them.
bool same_type(const types::IType& a, const types::IType& b) {
    const serializer::JSONSerializer serializer;
    nlohmann::json first;
    nlohmann::json second;
    serializer.type_to_json(first, a);
    serializer.type_to_json(second, b);
    return first == second;
}

// A return spliced in returns as the program does: the returned IR must declare the same return type.
std::optional<std::string> return_type_refusal(const StructuredKREL& edited, const StructuredKREL& returned,
                                               const std::vector<std::string>& secrets) {
    if (same_type(edited.return_type(), returned.return_type())) {
        return std::nullopt;
    }
    return "its return type " + shown_reply_text(returned.return_type().print(), secrets) +
           " is not the program's (" + edited.return_type().print() + ")";
}

// The program's counter rises to the returned one, which must lie at or above every id the returned IR
// brings (the counter is the last id handed out) and within the ids that never wrap.
std::optional<std::string> element_counter_refusal(const StructuredKREL& returned, const ElementIds& moved) {
    const std::uint64_t counter = returned.element_counter();
    if (counter > largest_element_id) {
        return "its element_counter " + std::to_string(counter) + " is above the largest element id " +
               std::to_string(largest_element_id);
    }
    std::uint64_t highest = returned.root().element_id();
    for (const std::uint64_t id : moved) {
        highest = std::max(highest, id);
    }
    if (counter < highest) {
        return "its element_counter " + std::to_string(counter) + " is below its element id " +
               std::to_string(highest);
    }
    return std::nullopt;
}

// Why the returned IR may not replace `node` of the edited IR, judged without changing either: it must
// validate, keep the return type, the arguments (names, order, types) and the type of every container both
// hold, count its element ids soundly, and bring no element id that stays in the edited IR. Texts of the
// returned IR in the reason are shown with the request's credential forms `secrets` masked.
std::optional<std::string> splice_refusal(const StructuredKREL& edited, const scf::ControlFlowNode& node,
                                          const StructuredKREL& returned,
                                          const std::vector<std::string>& secrets) {
    try {
        returned.validate();
    } catch (const std::exception& error) {
        return "the returned program does not validate: " + shown_reply_text(error.what(), secrets);
    }
    if (std::optional<std::string> refusal = return_type_refusal(edited, returned, secrets)) {
        return refusal;
    }
    const std::vector<std::string>& arguments = edited.arguments();
    if (returned.arguments() != arguments) {
        return std::string("its arguments are not the program's (names and order)");
    }
    for (const auto& [name, type] : returned.containers()) {
        if (edited.exists(name) && !same_type(edited.type(name), type)) {
            return (edited.is_argument(name) ? "argument " : "container ") + shown_reply_text(name, secrets) +
                   " has another type (" + shown_reply_text(type.print(), secrets) + " for " +
                   edited.type(name).print() + ")";
        }
    }
    ElementIds moved;
    const scf::Sequence& returned_root = returned.root();
    for (std::size_t i = 0; i < returned_root.size(); ++i) {
        collect_element_ids(returned_root.at(i), nullptr, moved);
    }
    if (std::optional<std::string> refusal = element_counter_refusal(returned, moved)) {
        return refusal;
    }
    ElementIds staying;
    if (node.get_parent() == nullptr) {
        staying.insert(node.element_id());
    } else {
        collect_element_ids(edited.root(), &node, staying);
    }
    std::optional<std::uint64_t> collision;
    for (const std::uint64_t id : moved) {
        if (staying.count(id) != 0 && (!collision || id < *collision)) {
            collision = id;
        }
    }
    if (collision) {
        return "its element id " + std::to_string(*collision) +
               " is used by the program outside the replaced node";
    }
    return std::nullopt;
}

// The children of the returned root take the place of `node` (or, for a root, of its children); the
// element counter rises to the returned one, and containers only the returned IR has are added, a
// reference as the type it refers to.
void splice_returned_program(builder::StructuredKRELBuilder& builder, scf::ControlFlowNode& node,
                             StructuredKREL& returned) {
    scf::Sequence& returned_root = returned.root();
    if (auto* parent = dynamic_cast<scf::Sequence*>(node.get_parent())) {
        const auto index = static_cast<std::size_t>(parent->index(node));
        const std::size_t count = returned_root.size();
        builder.move_children(returned_root, *parent, index);
        builder.remove_child(*parent, index + count);
    } else {
        auto& sequence = static_cast<scf::Sequence&>(node);
        builder.remove_children(sequence);
        builder.move_children(returned_root, sequence);
    }
    if (builder.subject().element_counter() < returned.element_counter()) {
        builder.set_element_counter(returned.element_counter());
    }
    for (const auto& [name, type] : returned.containers()) {
        if (builder.subject().exists(name)) {
            continue;
        }
        const types::IType& added = type.type_id() == types::TypeID::Reference
                                        ? static_cast<const codegen::Reference&>(type).reference_type()
                                        : type;
        builder.add_container(name, added, false, false);
    }
}

// The splice made on copies of both IRs must give a program that validates.
std::optional<std::string> trial_splice_refusal(const StructuredKREL& edited,
                                                const scf::ControlFlowNode& node,
                                                const StructuredKREL& returned,
                                                const std::vector<std::string>& secrets) {
    try {
        std::unique_ptr<StructuredKREL> edited_copy = edited.clone();
        std::unique_ptr<StructuredKREL> returned_copy = returned.clone();
        builder::StructuredKRELBuilder copy_builder(*edited_copy);
        copy_builder.copy_assumptions(edited);
        scf::ControlFlowNode* copy_node = find_control_flow_node(edited_copy->root(), node.element_id());
        if (copy_node == nullptr) {
            return std::string("its node is missing from a copy of the program");
        }
        splice_returned_program(copy_builder, *copy_node, *returned_copy);
        edited_copy->validate();
    } catch (const std::exception& error) {
        return "the spliced program does not validate: " + shown_reply_text(error.what(), secrets);
    }
    return std::nullopt;
}

// The analyses that bound the accesses read a peer's program: whatever they cannot read refuses it too.
std::optional<std::string> hull_refusal(StructuredKREL& edited, StructuredKREL& returned,
                                        const std::vector<std::string>& secrets) {
    try {
        return access_hull_refusal(edited, returned, secrets);
    } catch (const std::exception& error) {
        return "its accesses cannot be bounded: " + shown_reply_text(error.what(), secrets);
    }
}

}  // namespace

RPCNodeTransform::RPCNodeTransform(scf::ControlFlowNode& node, const std::string& target,
                                   const std::string& category, passes::rpc::RpcContext& context,
                                   bool enable_fusion, bool normalize, bool schedule_loops)
    : node_(&node), node_id_(node.element_id()), target_(target), category_(category), context_(context),
      enable_fusion_(enable_fusion), normalize_(normalize), schedule_loops_(schedule_loops) {
    const bool root_sequence = node.get_parent() == nullptr && dynamic_cast<scf::Sequence*>(&node) != nullptr;
    if (!root_sequence && dynamic_cast<scf::Sequence*>(node.get_parent()) == nullptr) {
        throw Traced<std::invalid_argument>("RPCNodeTransform: node #" + get_node_id_str() +
                                            " is neither a root sequence nor a child of a sequence");
    }
}

std::string RPCNodeTransform::name() const {
    return "RPCNodeTransform";
}

std::string RPCNodeTransform::get_node_id_str() const {
    return std::to_string(node_id_);
}

bool RPCNodeTransform::holds_work() const {
    return response_ != nullptr && (response_->krel_result != nullptr || response_->local_replay.has_value());
}

bool RPCNodeTransform::can_be_applied(builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& manager) {
    auto& loops = manager.get<analysis::LoopAnalysis>();
    const std::vector<analysis::LoopAnalysis::Node*> outermost = loops.outermost_loops();
    for (analysis::LoopAnalysis::Node* loop : outermost) {
        if (loops.loop_info(loop).has_side_effects) {
            continue;
        }
        // One query for the whole IR, whatever the node: only the existence of such a loop matters.
        passes::rpc::RpcOptRequest request{builder.subject(), category_,       target_,    enable_fusion_,
                                           normalize_,        schedule_loops_, session_id_};
        return take_answer(query_rpc_server(std::move(request), context_));
    }
    if (report != nullptr) {
        report->transform_impossible(this, "No applicable loop (" + get_node_id_str() + ")");
    }
    return false;
}

bool RPCNodeTransform::take_answer(passes::rpc::RpcOptResult outcome) {
    if (auto* answer = std::get_if<std::unique_ptr<passes::rpc::RpcOptResponse>>(&outcome)) {
        response_ = std::move(*answer);
    }
    return holds_work();
}

void RPCNodeTransform::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    if (!holds_work()) {
        krel::fail("RPCNodeTransform: No KREL result or replay to apply.");
    }
    applied_change_ = false;
    const std::optional<std::string> session = session_id_ ? session_id_ : response_->session_id;
    const bool applied =
        response_->krel_result != nullptr ? splice(builder, manager) : replay(builder, manager);
    // A refused answer leaves the program as it was, so its session is not the program's either.
    if (applied && session) {
        record_session(builder, *session);
    }
}

void RPCNodeTransform::record_session(builder::StructuredKRELBuilder& builder, const std::string& session) {
    const std::string* held = builder.subject().metadata_if_exists("transfer_tuning_session_id");
    if (held == nullptr || *held != session) {
        builder.subject().add_metadata("transfer_tuning_session_id", session);
        applied_change_ = true;
    }
}

bool RPCNodeTransform::splice(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    // The returned IR is consumed whether it is taken or refused.
    const std::unique_ptr<StructuredKREL> returned = std::move(response_->krel_result);
    std::optional<std::string> refusal;
    if (node_ == nullptr) {
        refusal = "node #" + get_node_id_str() + " was replaced by an earlier answer";
    } else {
        refusal = splice_refusal(builder.subject(), *node_, *returned, response_->secrets);
        if (!refusal) {
            refusal = trial_splice_refusal(builder.subject(), *node_, *returned, response_->secrets);
        }
        if (!refusal) {
            refusal = hull_refusal(builder.subject(), *returned, response_->secrets);
        }
    }
    if (refusal) {
        std::cerr << "[ERROR] RPC optimization result rejected: " << *refusal << std::endl;
        return false;
    }
    const bool node_goes = node_->get_parent() != nullptr;
    splice_returned_program(builder, *node_, *returned);
    if (node_goes) {
        node_ = nullptr;
    }
    manager.invalidate_all();
    applied_change_ = true;
    return true;
}

bool RPCNodeTransform::replay(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    const nlohmann::json& sequence = *response_->local_replay;
    try {
        // The replayer checks the whole sequence and tries it on a clone first: a failure changes nothing.
        Replayer().replay(builder, manager, sequence, /*skip_if_not_applicable=*/false, 0);
        applied_change_ = !sequence.empty();
        return true;
    } catch (const std::exception& error) {
        std::cerr << "[ERROR] Failed to replay rpc optimization: "
                  << shown_reply_text(error.what(), response_->secrets) << std::endl;
        return false;
    }
}

void RPCNodeTransform::to_json(nlohmann::json& description) const {
    nlohmann::json results = nlohmann::json::array();
    if (response_ != nullptr) {
        for (const passes::rpc::RpcRegionResult& region : response_->results) {
            nlohmann::json entry = nlohmann::json::object();
            if (region.element_id) {
                entry["element_id"] = *region.element_id;
            }
            nlohmann::json metadata = {{"speedup", region.metadata.speedup},
                                       {"vector_distance", region.metadata.vector_distance}};
            if (region.metadata.region_id) {
                metadata["region_id"] = *region.metadata.region_id;
            }
            entry["metadata"] = std::move(metadata);
            if (region.local_replay) {
                entry["local_replay"] = {{"sequence", *region.local_replay}};
            }
            results.push_back(std::move(entry));
        }
    }
    description["transformation_type"] = name();
    description["parameters"] = {
        {"target", target_}, {"category", category_}, {"results", std::move(results)}};
}

using passes::rpc::RpcOptResponse;
using passes::rpc::RpcOptResult;

RpcOptResult RPCNodeTransform::query_rpc_server(passes::rpc::RpcOptRequest request,
                                                passes::rpc::RpcContext& context) {
    passes::rpc::EasyHandle handle = passes::rpc::new_easy_handle();
    passes::rpc::HeaderList header_list =
        handle ? passes::rpc::request_header_list(context.headers()) : nullptr;
    if (!handle || !header_list) {
        std::cerr << "[ERROR] Could not initialize CURL!" << std::endl;
        return std::string("CurlInit");
    }
    const std::string text = passes::rpc::rpc_request_text(request);
    RpcOptResult outcome = parse_rpc_response(
        passes::rpc::post_json(handle.get(), context.remote_address(), text, header_list.get()));
    header_list.reset();
    handle.reset();
    return outcome;
}

RpcOptResult RPCNodeTransform::parse_rpc_response(passes::rpc::HttpResult result) {
    if (result.interrupted) {
        // Not an answer to report: the caller's whole stage ends.
        throw Traced<passes::rpc::ExchangeInterrupted>(result.error);
    }
    if (!result.error.empty()) {
        std::cerr << result.error << std::endl;
        return result.error;
    }
    auto response = std::make_unique<RpcOptResponse>();
    // Every text is looked at as it is read, escapes undone, so that no spelling of it escapes the forms.
    const passes::rpc::CredentialCheck check(result.secrets);
    auto read = passes::rpc::read_bounded_json(
        result.body, /*whole=*/true,
        result.secrets.empty() ? std::function<bool(std::string_view)>()
                               : [&check](std::string_view text) { return check.holds(text); },
        &passes::rpc::kAnswerMembers);
    if (const auto* failure = std::get_if<passes::rpc::JsonTextFailure>(&read)) {
        if (failure->refused_text) {
            // A peer that echoes the request: its session id, names and texts would carry the credential
            // into the program and every file written of it.
            std::cerr << "[ERROR] RPC optimization response refused: it quotes the request's credential"
                      << std::endl;
            return std::string("RpcRespQuotesCredential");
        }
        // The parser quotes what it read: shown like the reply itself.
        std::cerr << "[ERROR] RPC optimization response failed to parse: "
                  << passes::rpc::shown_reply_text(failure->message(), result.secrets) << std::endl;
        return std::string("InvalidJsonResp");
    }
    nlohmann::json& answer = std::get<nlohmann::json>(read);
    response->secrets = std::move(result.secrets);
    if (!answer.is_object()) {
        return response;
    }
    try {
        if (auto error = passes::rpc::read_answer(answer, *response)) {
            return std::move(*error);
        }
    } catch (const std::exception& error) {
        std::cerr << "[ERROR] Failed to parse RPC optimization response: "
                  << passes::rpc::shown_reply_text(error.what(), response->secrets) << std::endl;
        return std::string("RpcRespParseError");
    }
    return response;
}

}  // namespace krel::transformations
