#include "krel/passes/rpc/rpc_messages.h"

#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "krel/ir/traced_exception.h"
#include "krel/passes/rpc/bounded_json.h"
#include "krel/passes/rpc/http_transport.h"
#include "krel/passes/rpc/rpc_node_transform.h"
#include "krel/serializer/json_serializer.h"

namespace krel::passes::rpc {

namespace {

using nlohmann::json;

// The number of a member that must be a JSON number: anything else (a Boolean included, which the
// library would convert) fails with the library's own type error.
const json& json_number(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                       &value);
    }
    return value;
}

// An element id: any JSON number, a fractional one truncated toward zero, that fits a signed 64-bit
// integer (a hostile number must not reach an undefined conversion).
std::int64_t element_id_of(const json& value) {
    json_number(value);
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto unsigned_id = value.get<std::uint64_t>();
        if (unsigned_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(unsigned_id);
        }
    } else {
        const double truncated = std::trunc(value.get<double>());
        // 2^63 is exactly representable; every double below it and at least -2^63 converts.
        if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
            return static_cast<std::int64_t>(truncated);
        }
    }
    throw json::out_of_range::create(406, "element_id " + value.dump() + " is out of range", &value);
}

// The "sequence" of a "local_replay" object, moved out of the answer.
json replay_sequence(json& local_replay) {
    return std::move(local_replay.at("sequence"));
}

RpcRegionMetadata region_metadata(const json& value) {
    RpcRegionMetadata metadata;
    if (!value.is_object()) {
        return metadata;
    }
    if (const auto entry = value.find("region_id"); entry != value.end() && !entry->is_null()) {
        metadata.region_id = entry->get<std::string>();
    }
    if (const auto entry = value.find("speedup"); entry != value.end() && !entry->is_null()) {
        metadata.speedup = json_number(*entry).get<double>();
    }
    if (const auto entry = value.find("vector_distance"); entry != value.end() && !entry->is_null()) {
        metadata.vector_distance = json_number(*entry).get<double>();
    }
    return metadata;
}

RpcRegionResult region_result(json& value) {
    RpcRegionResult region;
    if (!value.is_object()) {
        return region;
    }
    if (const auto entry = value.find("element_id"); entry != value.end() && !entry->is_null()) {
        region.element_id = element_id_of(*entry);
    }
    if (const auto entry = value.find("local_replay"); entry != value.end() && !entry->is_null()) {
        region.local_replay = replay_sequence(*entry);
    }
    if (const auto entry = value.find("metadata"); entry != value.end()) {
        region.metadata = region_metadata(*entry);
    }
    return region;
}

// At most kMaxSessionIdLength characters from ' ' to '~'.
bool is_acceptable_session_id(const std::string& id) {
    if (id.size() > kMaxSessionIdLength) {
        return false;
    }
    for (const char c : id) {
        if (c < ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// The members of an answer that is an object, moved out of it rather than copied (those kAnswerMembers
// names: the reader builds no other). The service's "error"
// ends the reading: the text is returned and nothing else is looked at.
std::optional<std::string> read_answer(json& answer, RpcOptResponse& response) {
    if (const auto error = answer.find("error"); error != answer.end()) {
        return error->get<std::string>();
    }
    if (const auto result = answer.find("krel_result"); result != answer.end()) {
        const json document = std::move(result->at("krel"));
        response.krel_result = serializer::JSONSerializer().deserialize(document);
    }
    if (const auto replay = answer.find("local_replay"); replay != answer.end()) {
        response.local_replay = replay_sequence(*replay);
    }
    if (const auto session = answer.find("session_id"); session != answer.end() && session->is_string()) {
        const auto& id = session->get_ref<const std::string&>();
        if (is_acceptable_session_id(id)) {
            response.session_id = id;
        } else {
            // The id would reach the IR's metadata and generated records: it is not shown either.
            std::cerr << "[WARNING] RPC optimization response: session id ignored (more than "
                      << kMaxSessionIdLength << " characters or not printable ASCII)" << std::endl;
        }
    }
    if (const auto results = answer.find("results"); results != answer.end() && results->is_array()) {
        for (json& entry : *results) {
            response.results.push_back(region_result(entry));
        }
    } else if (const auto metadata = answer.find("metadata"); metadata != answer.end()) {
        RpcRegionResult region;
        region.local_replay = response.local_replay;
        region.metadata = region_metadata(*metadata);
        response.results.push_back(std::move(region));
    }
    return std::nullopt;
}

}  // namespace

std::string rpc_request_text(const RpcOptRequest& request) {
    json body = json::object();
    body["krel"] = serializer::JSONSerializer().serialize(request.krel, nullptr, nullptr);
    body["category"] = request.category;
    body["target"] = request.target;
    body["enable_fusion"] = request.enable_fusion;
    body["normalize"] = request.normalize;
    body["schedule_loops"] = request.schedule_loops;
    if (request.session_id) {
        body["session_id"] = *request.session_id;
    }
    return body.dump();
}

}  // namespace krel::passes::rpc

namespace krel::transformations {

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
