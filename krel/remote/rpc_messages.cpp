#include "krel/remote/rpc_messages.h"

#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <utility>

#include "krel/ir/traced_exception.h"
#include "krel/remote/bounded_json.h"
#include "krel/remote/http_transport.h"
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

}  // namespace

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
