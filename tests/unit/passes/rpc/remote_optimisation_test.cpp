// The remote optimisation client against the HTTPS test server: the request as the server received it,
// the reader over every kind of answer (outcome, fields, the line on standard error), and the node
// transformation with its pass: which loops lead to a query, a splice at a child of a sequence, the
// checks that refuse a returned program, the replay of a returned sequence, the session id, the
// description, and a credential that never shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../transformations/loop_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/passes/rpc/rpc_node_transform.h"
#include "krel/passes/scheduler/rpc_optimization_pass.h"
#include "krel/remote/rpc_messages.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/thrown_message.h"
#include "rpc_fixture.h"

namespace krel::passes::rpc::testing {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using krel::testing::HttpsTestServer;
using krel::testing::thrown_message;
using nlohmann::json;
using transformations::RPCNodeTransform;

// The tests compare types through their printed form, so this one shows up in expected texts as
// Scalar(Int64).
const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);
// Built from kDouble and therefore declared after it: objects at namespace scope in one source
// file are initialised in the order in which they are written.
const types::Pointer kDoubles(kDouble);

// Each loop built here starts at 0, steps by 1 and runs while the variable is below N, so a caller
// declares both the variable and N as containers beforehand, as the program builders below do. The
// reference returned is to the map the builder has just put at the end of `parent`, which lets a
// test fill the loop's body.
scf::Map& add_map(builder::StructuredKRELBuilder& builder, scf::Sequence& parent, const std::string& var) {
    return builder.add_map(parent, sym::symbol(var), transformations::testing::cond(var + " < N"),
                           sym::integer(0), sym::parse(var + " + 1"), scf::ScheduleType_Sequential::create());
}

// Appends one block holding a single assignment. Both sides travel as text and the value is parsed
// into an expression, which is how a test can plant something like "N/2 + 0.5" in an integer
// container.
void assign(builder::StructuredKRELBuilder& builder, scf::Sequence& parent, const std::string& target,
            const std::string& value) {
    builder.add_assignments(parent, {{sym::symbol(target), sym::parse(value)}});
}

// f(N, A): j = 0; j = N; map i < N {}; j = 2. The map is the third child of the root.
std::unique_ptr<StructuredKREL> edited_program() {
    // The order of construction matters to the tests: they address the map as root().at(2), expect
    // two children before it and one after it, and one expected message names element id 5, which
    // follows from the number of nodes created here.
    builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
    builder.add_container("N", kInt64, true);
    builder.add_container("A", kDoubles, true);
    builder.add_container("i", kInt64);
    builder.add_container("j", kInt64);
    scf::Sequence& root = builder.subject().root();
    assign(builder, root, "j", "0");
    assign(builder, root, "j", "N");
    add_map(builder, root, "i");
    assign(builder, root, "j", "2");
    return builder.move();
}

// What the service sends back in place of the map: map k < N {}; k = 3 (or `k_value`), with ids from
// `first_id` on, a reference container and the element counter at least `counter`.
std::unique_ptr<StructuredKREL> returned_program(std::size_t first_id, const types::IType& a_type = kDoubles,
                                                 const types::IType& i_type = kInt64,
                                                 const std::string& k_value = "3") {
    // The name, the argument list and the container types match edited_program by default, so the
    // result fits; each parameter lets a test spoil one of these properties and leave the others
    // intact.
    builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
    builder.add_container("N", kInt64, true);
    builder.add_container("A", a_type, true);
    // The returned loop runs over k and does not use i. The container is declared all the same
    // because its type is compared with the program's container of that name.
    builder.add_container("i", i_type);
    builder.add_container("k", kInt64);
    builder.add_container("ref", codegen::Reference(kDoubles));
    // Set before the first node is created, since nodes draw their ids from this counter at
    // creation. With 1000 the assignment to k ends up as #1003, the id that the validation
    // messages further down quote.
    builder.set_element_counter(first_id);
    scf::Sequence& root = builder.subject().root();
    add_map(builder, root, "k");
    assign(builder, root, "k", k_value);
    return builder.move();
}

// The same serializer output serves as the payload of scripted answers and, as text, as the
// measure of whether a program changed.
json document(const StructuredKREL& program) {
    return serializer::JSONSerializer().serialize(program, nullptr, nullptr);
}

// The json type keeps object keys sorted, so two programs with equal documents give equal text.
// Comparing this text before and after a call therefore covers the whole serialised program,
// including metadata, ids and the element counter.
std::string text(const StructuredKREL& program) {
    return document(program).dump();
}

// Wraps the document the way the reader looks for it, under "krel_result" and then "krel". Tests
// add further members such as "local_replay" or "session_id" beside it.
json krel_answer(const StructuredKREL& program) {
    return {{"krel_result", {{"krel", document(program)}}}};
}

// The script entry that answers with the JSON value.
json answering(const json& answer) {
    // The body is stored as dumped text, so the server sends exactly these bytes. Rows that need
    // broken JSON bypass this helper and write the "body" text themselves.
    return {{"body", answer.dump()}};
}

// Collects the direct children in order and does not descend into loops. Since a returned node
// keeps its id when it is spliced in, the list shows both which nodes are present and where they
// ended up.
std::vector<std::uint64_t> child_ids(const scf::Sequence& sequence) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        ids.push_back(sequence.at(i).element_id());
    }
    return ids;
}

// GoogleTest constructs a new fixture object for each test, so the serializers are registered
// before any test body can write or read a program. The helper below gives each test a client
// context whose header carries the marker, which the reader test then searches for in standard
// error.
class RemoteOptimisation : public RpcTest {
protected:
    // The IR writer needs the serializers of the library nodes (a free node below).
    RemoteOptimisation() { serializer::register_default_serializers(); }

    // A context of the server with the marker credential, posting to /vexo/<endpoint>.
    SimpleRpcContext context(const HttpsTestServer& server, const std::string& endpoint) const {
        // The base URL and the endpoint are passed separately; an endpoint of "row3" reaches the
        // script entry "/vexo/row3".
        return SimpleRpcContext(server.url("/vexo"), endpoint, {{"Authorization", "Token " + kMarkerToken}});
    }
};

// Compares the raw body byte for byte instead of parsing it, so an added member, another key order
// or a changed number format is noticed. The same program is sent twice, without and with a
// session id.
TEST_F(RemoteOptimisation, TheRequestAsTheServerReceivedIt) {
    HttpsTestServer server(json{{"/vexo/q", answering(json::object())}});
    const auto program = edited_program();
    SimpleRpcContext query_context = context(server, "q");
    for (const std::optional<std::string>& session :
         {std::optional<std::string>(), std::optional<std::string>("s-9")}) {
        // The query takes the category first and the target second, while the RPCNodeTransform
        // constructor takes the target first. Both are strings, so swapping them compiles; the
        // expected bodies below, with "perf" as category and "openmp" as target, catch it here.
        RPCNodeTransform::query_rpc_server({*program, "perf", "openmp", true, false, true, session},
                                           query_context);
    }
    const auto requests = server.requests();
    // An assertion that ends the test, because the two requests are indexed right after it.
    ASSERT_EQ(requests.size(), 2u);
    // Taken before the program receives its unwritable metadata further down; from then on
    // serialising it throws.
    const std::string krel = text(*program);
    // The keys stand in alphabetical order because the json type sorts them, and an absent session
    // id leaves its key out altogether instead of sending null. With a session, "session_id" falls
    // between "schedule_loops" and "target".
    EXPECT_EQ(requests[0].body, R"({"category":"perf","enable_fusion":true,"krel":)" + krel +
                                    R"(,"normalize":false,"schedule_loops":true,"target":"openmp"})");
    EXPECT_EQ(requests[1].body,
              R"({"category":"perf","enable_fusion":true,"krel":)" + krel +
                  R"(,"normalize":false,"schedule_loops":true,"session_id":"s-9","target":"openmp"})");
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/vexo/q");
        // Keeps just the two headers the client is responsible for, since the HTTP library may add
        // others of its own. Calling rfind with position 0 tests whether the line starts with the
        // name. The comparison also fixes their order and that each occurs once.
        std::vector<std::string> own;
        for (const std::string& line : request.header_lines) {
            if (line.rfind("Content-Type:", 0) == 0 || line.rfind("Authorization:", 0) == 0) {
                own.push_back(line);
            }
        }
        EXPECT_EQ(own, (std::vector<std::string>{"Content-Type: application/json",
                                                 "Authorization: Token " + kMarkerToken}));
    }

    // Text the request cannot carry is the writer's exception, and nothing is sent.
    builder::StructuredKRELBuilder(*program).subject().add_metadata("note", "\xff");
    // The byte 0xFF cannot occur in UTF-8, and the JSON writer throws on it by default. The
    // exception reaches the caller unchanged and is not turned into an error string in the result.
    EXPECT_EQ(thrown_message<json::type_error>([&] {
                  RPCNodeTransform::query_rpc_server(
                      {*program, "", "openmp", false, false, false, std::nullopt}, query_context);
              }),
              "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
    // Still the two requests from the loop: the body is written in full before the server is
    // contacted.
    EXPECT_EQ(server.requests().size(), 2u);
}

// One answer body and what the reader makes of it.
struct ReaderRow {
    // Shown by SCOPED_TRACE when an expectation in this row fails, since all rows share the same
    // checking code.
    const char* name;
    // What the server replies for this row: a "body", and optionally a "status".
    json script_entry;
    std::string error;  // empty: a response
    // The complete expected output, compared for equality, so an empty string demands silence. It
    // is independent of `error`: an ignored session id prints a warning although the answer is
    // accepted.
    std::string standard_error;
    // Of a response: an IR, the replay sequence, the regions as text, the session id.
    bool has_krel = false;
    // Absent and empty are different results: std::nullopt means the answer had no replay,
    // json::array() means it had one with no steps. From has_krel on, the members have default
    // values so that short rows can stop early.
    std::optional<json> local_replay{};
    // One line per region in the form region_text produces; a row that stops earlier expects no
    // regions at all.
    std::vector<std::string> regions{};
    std::optional<std::string> session_id{};
};

// Flattens a region into one line so that a whole result list can be compared as strings. A dash
// stands for an absent field. For example, a region with element id 5 and speedup 2 becomes "id 5,
// name -, speedup 2.0, distance NaN, sequence -".
std::string region_text(const RpcRegionResult& region) {
    const auto number = [](double value) {
        // NaN is the value of a number the answer did not give. It is handled by hand because the
        // JSON writer would print it as null, and because NaN compares unequal to itself, which
        // rules out a direct comparison of the numbers.
        return std::isnan(value) ? std::string("NaN") : json(value).dump();
    };
    return "id " + (region.element_id ? std::to_string(*region.element_id) : std::string("-")) + ", name " +
           region.metadata.region_id.value_or("-") + ", speedup " + number(region.metadata.speedup) +
           ", distance " + number(region.metadata.vector_distance) + ", sequence " +
           (region.local_replay ? region.local_replay->dump() : std::string("-"));
}

// The edited program as an answer, its element counter replaced.
json with_counter(std::uint64_t counter) {
    // The counter is changed in the finished document, so it can contradict the ids beside it.
    // With 0 it lies below id 5, and new nodes would reuse ids; with 18446744073709551615, the
    // largest 64-bit value, the next increment would wrap round to 0.
    json answer = krel_answer(*edited_program());
    answer["krel_result"]["krel"]["element_counter"] = counter;
    return answer;
}

// Each row has an endpoint of its own on one server, and the loop queries them in turn. Three
// outcomes are told apart: a response, an error text sent by the service or made from the HTTP
// status, and one of two fixed codes: "InvalidJsonResp" for text that is not JSON and
// "RpcRespParseError" for JSON of the wrong shape.
TEST_F(RemoteOptimisation, TheReaderOverEveryKindOfAnswer) {
    // Begins the line printed for JSON that parses but has a member of the wrong type or out of
    // range; the library's own message follows it.
    const std::string parse_error = "[ERROR] Failed to parse RPC optimization response: ";
    // 300 characters, over the limit of 256 but otherwise acceptable, so the length alone causes
    // the warning.
    const std::string long_id(300, 's');
    const std::string warning = "[WARNING] RPC optimization response: session id ignored (more than 256 "
                                "characters or not printable ASCII)\n";
    // Some choices to keep: an "error" text wins over an IR beside it, and that IR is not
    // examined; a bare array or number reads as an empty response; an entry in "results" that is
    // no object still yields a region without fields; element id 6.9 is cut to 6. The NUL row has
    // 21 characters of valid JSON, so the NUL is at column 22; the parser takes a NUL for the end
    // of its input, and the text behind it would otherwise go unnoticed.
    const std::vector<ReaderRow> rows = {
        {"empty object", answering(json::object()), "", ""},
        {"array", answering(json::array({1, 2})), "", ""},
        {"number", answering(42), "", ""},
        {"error with an IR", answering({{"error", "busy"}, {"krel_result", {{"krel", json::object()}}}}),
         "busy", ""},
        {"error null", answering({{"error", nullptr}}), "RpcRespParseError",
         parse_error + "[json.exception.type_error.302] type must be string, but is null\n"},
        {"replay without sequence", answering({{"local_replay", json::object()}}), "RpcRespParseError",
         parse_error + "[json.exception.out_of_range.403] key 'sequence' not found\n"},
        {"krel_result a number", answering({{"krel_result", 5}}), "RpcRespParseError",
         parse_error + "[json.exception.type_error.304] cannot use at() with number\n"},
        {"session id a number", answering({{"session_id", 7}}), "", ""},
        {"session id too long", answering({{"session_id", long_id}}), "", warning},
        {"session id with a line feed", answering({{"session_id", "a\nb"}}), "", warning},
        {"session id",
         answering({{"session_id", "s-1 \"q\" \\"}}),
         "",
         "",
         false,
         std::nullopt,
         {},
         "s-1 \"q\" \\"},
        {"results",
         answering({{"results", json::array({{{"element_id", 5}, {"metadata", {{"speedup", 2}}}}})}}),
         "",
         "",
         false,
         std::nullopt,
         {"id 5, name -, speedup 2.0, distance NaN, sequence -"}},
        {"null fields",
         answering({{"results",
                     json::array(
                         {{{"element_id", nullptr}, {"local_replay", nullptr}, {"metadata", nullptr}}, 7})}}),
         "",
         "",
         false,
         std::nullopt,
         {"id -, name -, speedup NaN, distance NaN, sequence -",
          "id -, name -, speedup NaN, distance NaN, sequence -"}},
        {"fractional element id",
         answering({{"results", json::array({{{"element_id", 6.9}}})}}),
         "",
         "",
         false,
         std::nullopt,
         {"id 6, name -, speedup NaN, distance NaN, sequence -"}},
        {"element id a string", answering({{"results", json::array({{{"element_id", "5"}}})}}),
         "RpcRespParseError",
         parse_error + "[json.exception.type_error.302] type must be number, but is string\n"},
        {"element id out of range", answering({{"results", json::array({{{"element_id", 1e30}}})}}),
         "RpcRespParseError",
         parse_error + "[json.exception.out_of_range.406] element_id 1e+30 is out of range\n"},
        {"speedup a Boolean", answering({{"results", json::array({{{"metadata", {{"speedup", true}}}}})}}),
         "RpcRespParseError",
         parse_error + "[json.exception.type_error.302] type must be number, but is boolean\n"},
        {"top-level metadata",
         answering({{"metadata", {{"region_id", "r1"}}}, {"local_replay", {{"sequence", json::array()}}}}),
         "",
         "",
         false,
         json::array(),
         {"id -, name r1, speedup NaN, distance NaN, sequence []"}},
        {"trailing text",
         {{"body", "{} and more"}},
         "InvalidJsonResp",
         "[ERROR] RPC optimization response failed to parse: [json.exception.parse_error.101] parse error at "
         "line "
         "1, column 4: syntax error while parsing value - invalid literal; last read: '{} a'; expected end "
         "of input\n"},
        {"empty body",
         {{"body", ""}},
         "InvalidJsonResp",
         "[ERROR] RPC optimization response failed to parse: [json.exception.parse_error.101] parse error at "
         "line "
         "1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal\n"},
        {"a broken reply that echoes the credential",
         {{"body", "\"Token " + kMarkerToken}},
         "InvalidJsonResp",
         "[ERROR] RPC optimization response failed to parse: [json.exception.parse_error.101] parse error at "
         "line 1, column 28: syntax error while parsing value - invalid string: missing closing quote; last "
         "read: '\"[credential]'\n"},
        {"a NUL after the value",
         {{"body", std::string(R"({"session_id": "s-1"})") + '\0' + "garbage"}},
         "InvalidJsonResp",
         "[ERROR] RPC optimization response failed to parse: parse error at line 1, column 22: a NUL "
         "character "
         "follows the value\n"},
        {"an IR", answering(krel_answer(*edited_program())), "", "", true},
        {"an IR whose counter would wrap", answering(with_counter(18446744073709551615ull)),
         "RpcRespParseError",
         parse_error + "JSON document: \"element_counter\" 18446744073709551615 is above the largest element "
                       "id 9223372036854775807\n"},
        {"an IR whose counter is below its ids", answering(with_counter(0)), "RpcRespParseError",
         parse_error + "JSON document: \"element_counter\" 0 is below element id 5, so new elements would "
                       "repeat ids in use\n"},
        {"HTTP failure",
         {{"status", 500}, {"body", "down\x1b[0m"}},
         "HTTP error: 500, body: down\\x1B[0m",
         "HTTP error: 500, body: down\\x1B[0m\n"},
    };
    json script;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Indexing the null `script` by a key turns it into an object on first use. The row's
        // index is the link between its script entry and the query below.
        script["/vexo/row" + std::to_string(i)] = rows[i].script_entry;
    }
    HttpsTestServer server(script);
    const auto program = edited_program();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ReaderRow& row = rows[i];
        SCOPED_TRACE(row.name);
        SimpleRpcContext service = context(server, "row" + std::to_string(i));
        ::testing::internal::CaptureStderr();
        // The program sent is the same for each row and the server does not look at it; the
        // scripted entry alone decides the outcome.
        RpcOptResult outcome = RPCNodeTransform::query_rpc_server(
            {*program, "", "openmp", false, true, true, std::nullopt}, service);
        // Fetched before the first ASSERT. An ASSERT returns from the test at once, and with the
        // capture still open the next CaptureStderr in the process would abort.
        const std::string standard_error = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(standard_error, row.standard_error);
        // Matters most for the row whose broken reply repeats the credential: the parser quotes
        // the text it read last, so the marker would reach the log if it were not replaced.
        EXPECT_EQ(standard_error.find(kMarkerToken), std::string::npos);
        // A row with an error holds a string in the variant, so there is no response to look at.
        if (!row.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            EXPECT_EQ(std::get<std::string>(outcome), row.error);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RpcOptResponse>>(outcome));
        // A reference into the object that `outcome` owns, usable as long as `outcome` lives.
        const RpcOptResponse& response = *std::get<std::unique_ptr<RpcOptResponse>>(outcome);
        EXPECT_EQ(response.krel_result != nullptr, row.has_krel);
        if (row.has_krel) {
            // The answer was edited_program serialised, so an equal text shows that reading a
            // program and writing it again loses nothing.
            EXPECT_EQ(text(*response.krel_result), text(*program));
        }
        // Compares the optionals themselves, so a missing replay does not pass for an empty one.
        EXPECT_EQ(response.local_replay, row.local_replay);
        std::vector<std::string> regions;
        for (const RpcRegionResult& region : response.results) {
            regions.push_back(region_text(region));
        }
        EXPECT_EQ(regions, row.regions);
        EXPECT_EQ(response.session_id, row.session_id);
    }
}

// An answer with a value nested `levels` deep between prefix and suffix: arrays, or objects of one member.
struct DeepAnswer {
    // The prefix opens the surrounding brackets and the suffix closes them; `levels` counts the
    // generated ones alone. The total depth is therefore `levels` plus the brackets in the prefix.
    const char* name;
    std::string prefix;
    std::size_t levels;
    std::string suffix;
    // Arrays cost one character per opened level and objects five, which the computation of the
    // expected column takes into account.
    bool objects = false;
};

// Writes all opening brackets, then as many closing ones. The innermost object is left with a key
// and no value, so object rows suit answers that are refused for their depth before the parser
// gets that far.
std::string deep_body(const DeepAnswer& row) {
    std::string body = row.prefix;
    // An upper bound that avoids regrowing a string of up to millions of characters: an object
    // level takes six characters, `{"a":` and the closing brace, and an array level takes two.
    body.reserve(row.prefix.size() + row.levels * 8 + row.suffix.size());
    for (std::size_t level = 0; level < row.levels; ++level) {
        body += row.objects ? R"({"a":)" : "[";
    }
    for (std::size_t level = 0; level < row.levels; ++level) {
        body += row.objects ? '}' : ']';
    }
    return body + row.suffix;
}

// The depth limit applies to the text as a whole, so it holds equally for members the reader uses,
// for members it ignores and for the top-level value. Each answer is tried twice, by a direct
// query and through the pass, and the pass has to leave the program as it was.
TEST_F(RemoteOptimisation, AnAnswerNestedTooDeeplyIsAFailedReadUnderEveryMember) {
    // The last row marks the boundary: 512 arrays inside one object make 513 levels, one more than
    // is read. The rows with 100000 levels and more are far beyond it, and must fail in the same
    // way instead of exhausting the stack.
    const std::vector<DeepAnswer> rows = {
        {"krel_result krel", R"({"krel_result": {"krel": )", 100000, "}}"},
        {"local_replay sequence", R"({"local_replay": {"sequence": )", 100000, "}}"},
        {"local_replay sequence, objects", R"({"local_replay": {"sequence": )", 100000, "}}", true},
        {"local_replay sequence, 10^6 levels", R"({"local_replay": {"sequence": )", 1000000, "}}"},
        {"a region's sequence", R"({"results": [{"local_replay": {"sequence": )", 100000, "}}]}"},
        {"a region's metadata", R"({"results": [{"metadata": )", 100000, "}]}"},
        {"top-level metadata", R"({"metadata": )", 100000, "}"},
        {"error", R"({"error": )", 100000, "}"},
        {"session_id", R"({"session_id": )", 100000, "}"},
        {"a member nobody reads", R"({"other": )", 100000, "}"},
        {"the answer itself", "", 100000, ""},
        {"one level too many", R"({"other": )", 512, "}"},
    };
    json script;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        script["/vexo/row" + std::to_string(i)] = {{"body", deep_body(rows[i])}};
    }
    // The deepest answer that is read: 512 levels, the outer object included.
    script["/vexo/deepest"] = {{"body", deep_body({"", R"({"other": )", 511, "}"})}};
    HttpsTestServer server(script);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DeepAnswer& row = rows[i];
        SCOPED_TRACE(row.name);
        SimpleRpcContext service = context(server, "row" + std::to_string(i));
        auto program = edited_program();
        const std::string before = text(*program);
        ::testing::internal::CaptureStderr();
        // The first of two requests to this endpoint. The direct call shows the error code, which
        // the pass reduces to "nothing changed".
        RpcOptResult outcome = RPCNodeTransform::query_rpc_server(
            {*program, "", "openmp", false, true, true, std::nullopt}, service);
        builder::StructuredKRELBuilder builder(*program);
        analysis::AnalysisManager manager(*program);
        // The second request, through the pass. It runs on the same program that was just sent, so
        // the comparison at the end of the loop covers both calls.
        const bool changed = scheduler::RpcOptimizationPass(std::make_shared<SimpleRpcContext>(service),
                                                            {"openmp", "", true, false}, false, true)
                                 .run(builder, manager, false);
        // The bracket that opens level 513, counted from 1 along the only line.
        const std::size_t open_in_prefix = std::count(row.prefix.begin(), row.prefix.end(), '{') +
                                           std::count(row.prefix.begin(), row.prefix.end(), '[');
        // The last bracket inside the limit is followed by the one reported. For `{"other": ` the
        // prefix has 10 characters and one bracket, so 511 arrays precede the offending one and
        // the column is 10 + 511 + 1 = 522. For the objects row it is 30 + 510 * 5 + 1 = 2581.
        const std::size_t column = row.prefix.size() + (513 - open_in_prefix - 1) * (row.objects ? 5 : 1) + 1;
        const std::string line = "[ERROR] RPC optimization response failed to parse: nested deeper than 512 "
                                 "levels at line 1, column " +
                                 std::to_string(column) + "\n";
        // Twice the same line, once from the direct query and once from the pass; anything further
        // on standard error would fail the comparison.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
        ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
        EXPECT_EQ(std::get<std::string>(outcome), "InvalidJsonResp");
        EXPECT_FALSE(changed);
        EXPECT_EQ(text(*program), before);
    }
    // The counterpart of the last row: 511 arrays and the outer object make exactly 512 levels.
    // The member is one the reader ignores, so the answer counts as an empty response and not as a
    // failure.
    SimpleRpcContext deepest = context(server, "deepest");
    const auto program = edited_program();
    RpcOptResult outcome = RPCNodeTransform::query_rpc_server(
        {*program, "", "openmp", false, true, true, std::nullopt}, deepest);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RpcOptResponse>>(outcome));
}

// The check can_be_applied is where the query is sent, so it decides beforehand whether the
// program is worth sending. The test walks from no loop, through a loop that frees memory, to a
// second loop without side effects, and counts the server's requests on the way.
TEST_F(RemoteOptimisation, OnlyALoopNestWithoutSideEffectsLeadsToOneQuery) {
    HttpsTestServer server(json{{"/vexo/q", answering(json::object())}});
    SimpleRpcContext service = context(server, "q");

    // Contains an assignment but no loop, which is the first reason not to ask the service.
    builder::StructuredKRELBuilder loopless("f", FunctionType_CPU);
    loopless.add_container("j", kInt64);
    assign(loopless, loopless.subject().root(), "j", "1");
    analysis::AnalysisManager loopless_manager(loopless.subject());
    // Declared before the transformation that is given its address, so it is destroyed after it.
    transformations::testing::RecordingConsumer reports;
    RPCNodeTransform at_root(loopless.subject().root(), "openmp", "", service, false, true, true);
    // Set before can_be_applied, which is the call that files the report.
    at_root.set_report(&reports);
    EXPECT_FALSE(at_root.can_be_applied(loopless, loopless_manager));
    EXPECT_EQ(reports.reports,
              (std::vector<std::string>{"impossible RPCNodeTransform: No applicable loop (0)"}));
    const auto shared = std::make_shared<SimpleRpcContext>(service);
    // The pass reaches the same decision as the transformation and returns false, with no request
    // of its own.
    EXPECT_FALSE(scheduler::RpcOptimizationPass(shared, {"openmp", "", true, false}, false, true)
                     .run(loopless, loopless_manager, false));

    builder::StructuredKRELBuilder nests("f", FunctionType_CPU);
    nests.add_container("N", kInt64, true);
    nests.add_container("A", kDoubles, true);
    nests.add_container("i", kInt64);
    nests.add_container("k", kInt64);
    // The free node placed in this loop's body is a side effect, which rules the nest out although
    // it is a loop.
    scf::Map& freeing = add_map(nests, nests.subject().root(), "i");
    nests.add_library_node<stdlib::FreeNode>(nests.add_block(freeing.root()), DebugInfo());
    analysis::AnalysisManager nests_manager(nests.subject());
    RPCNodeTransform only_side_effects(nests.subject().root(), "openmp", "", service, false, true, true);
    EXPECT_FALSE(only_side_effects.can_be_applied(nests, nests_manager));
    // Covers all the checks so far, the two on the program without a loop and the one on the
    // freeing loop.
    EXPECT_TRUE(server.requests().empty());

    add_map(nests, nests.subject().root(), "k");
    // The manager has already analysed this program while it held one loop. Without the
    // invalidation the next check could work from those results and miss the loop just added.
    nests_manager.invalidate_all();
    const std::string before = text(nests.subject());
    RPCNodeTransform second_nest(nests.subject().root(), "openmp", "", service, false, true, true);
    // False for a different reason than before: this time the service was asked, but its empty
    // object brings neither an IR nor a replay.
    EXPECT_FALSE(second_nest.can_be_applied(nests, nests_manager));
    // One request for the whole root, although it now holds two loops; the loop with the side
    // effect does not keep the other from being sent.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(text(nests.subject()), before);
    // Applying without a successful check is an error of the caller and throws; it is not treated
    // as a change of nothing.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { second_nest.apply(nests, nests_manager); }),
              "RPCNodeTransform: No KREL result or replay to apply.");
}

// Replaces the map alone and checks what surrounds it: the siblings, the element counter, the
// containers and the next fresh id. The second round adds an empty replay to the answer, which
// shows that the IR is applied first and what remains for a second call.
TEST_F(RemoteOptimisation, ASpliceAtTheThirdChildOfASequence) {
    const auto returned = returned_program(1000);
    // Copies the plain answer and adds a replay without steps, so that both forms of result are
    // present at once.
    json both = krel_answer(*returned);
    both["local_replay"] = {{"sequence", json::array()}};
    HttpsTestServer server(
        json{{"/vexo/only", answering(krel_answer(*returned))}, {"/vexo/both", answering(both)}});
    for (const bool with_replay : {false, true}) {
        SCOPED_TRACE(with_replay ? "an IR and a sequence" : "an IR");
        // Built anew for each round, because the splice changes it.
        auto program = edited_program();
        builder::StructuredKRELBuilder builder(*program);
        analysis::AnalysisManager manager(*program);
        SimpleRpcContext service = context(server, with_replay ? "both" : "only");
        scf::Sequence& root = program->root();
        // Recorded before the splice, when the root has four children; the map is at index 2.
        const std::vector<std::uint64_t> before = child_ids(root);
        RPCNodeTransform transformation(root.at(2), "openmp", "", service, false, true, true);
        // Sends the query and keeps the answer in the transformation; the program is still
        // untouched at this point. An assertion, since apply throws when there is no answer to
        // work with.
        ASSERT_TRUE(transformation.can_be_applied(builder, manager));
        EXPECT_EQ(program->metadata_if_exists("transfer_tuning_session_id"), nullptr);
        transformation.apply(builder, manager);
        EXPECT_TRUE(transformation.applied_change());
        const std::vector<std::uint64_t> returned_ids = child_ids(returned->root());
        // The map's id gives way to the ids of the returned loop and assignment, in that order.
        // The two children before it stay in place, and the last one moves from index 3 to index
        // 4.
        EXPECT_EQ(child_ids(root), (std::vector<std::uint64_t>{before[0], before[1], returned_ids[0],
                                                               returned_ids[1], before[3]}));
        // The counter rises to that of the returned program, which numbers from 1000, far above
        // the program's own few nodes.
        EXPECT_EQ(program->element_counter(), returned->element_counter());
        // A container that exists in the returned program alone is taken over with its type.
        EXPECT_EQ(program->type("k").print(), "Scalar(Int64)");
        // Declared as a reference in the returned program and held as a pointer after the splice.
        EXPECT_EQ(program->type("ref").print(), "Pointer(Scalar(Double))");
        // The reverse case: a container the returned program does not have survives, because the
        // remaining siblings still assign to it.
        EXPECT_EQ(program->type("j").print(), "Scalar(Int64)");
        program->validate();
        // A fresh id lands above every id of both programs.
        builder.add_block(root);
        // Tested through a newly added block, since a counter left too low would show up only when
        // the next node is created and repeats an id.
        EXPECT_GT(root.at(root.size() - 1).element_id(), returned->element_counter() - 1);
        // The first apply used up the IR. With a replay at hand the second call finds the empty
        // sequence and changes nothing; without one it has nothing left and throws.
        if (with_replay) {
            transformation.apply(builder, manager);
            EXPECT_FALSE(transformation.applied_change());
        } else {
            EXPECT_EQ(thrown_message<std::runtime_error>([&] { transformation.apply(builder, manager); }),
                      "RPCNodeTransform: No KREL result or replay to apply.");
        }
    }
}

// The opposite of the splice above in two respects: the program's counter is the higher one, and
// the pass works on the root, so every child is replaced. Lowering the counter to the returned
// value would let later nodes repeat ids that were already given out.
TEST_F(RemoteOptimisation, ALowerElementCounterIsKeptAndTheRootTakesTheReturnedChildren) {
    auto returned = returned_program(5);
    HttpsTestServer server(json{{"/vexo/q", answering(krel_answer(*returned))}});
    auto program = edited_program();
    builder::StructuredKRELBuilder builder(*program);
    // Raised by hand, well above what the returned program's few nodes can reach when they start
    // from 5.
    builder.set_element_counter(5000);
    analysis::AnalysisManager manager(*program);
    SimpleRpcContext service = context(server, "q");
    const auto shared = std::make_shared<SimpleRpcContext>(service);
    EXPECT_TRUE(scheduler::RpcOptimizationPass(shared, {"openmp", "", true, true}, false, false)
                    .run(builder, manager, false));
    EXPECT_EQ(program->element_counter(), 5000u);
    // Only the returned children are left, in their order; nothing of the original four remains.
    EXPECT_EQ(child_ids(program->root()), child_ids(returned->root()));
    // The flags given to the pass leave no trace in the program, so the body the server received
    // is where they can be observed.
    const json request = json::parse(server.requests().at(0).body);
    EXPECT_EQ(request["normalize"], false);
    EXPECT_EQ(request["schedule_loops"], false);
}

// Every row gets a well-formed answer that the reader accepts; the refusal comes when the program
// is compared with the one to be changed. The check must be complete before the first edit,
// because the program has to stay equal down to its text.
TEST_F(RemoteOptimisation, AReturnedProgramThatDoesNotFitIsRefusedAndChangesNothing) {
    struct Refusal {
        const char* name;
        // Owning the program makes a Refusal movable but not copyable, so the vector is filled
        // with push_back; an initializer list would have to copy its elements.
        std::unique_ptr<StructuredKREL> returned;
        // Chooses between replacing the map alone and replacing the whole root through the pass. A
        // clash with an id that stays needs the former, since replacing the root leaves no other
        // children.
        bool at_third_child;
        std::string line;
    };
    const types::Pointer floats{types::Scalar(types::PrimitiveType::Float)};
    std::vector<Refusal> refusals;
    // The argument keeps its name and position and differs in the pointee, so a comparison of
    // names alone would let it through.
    refusals.push_back({"an argument of another type", returned_program(1000, floats), false,
                        "argument A has another type (Pointer(Scalar(Float)) for Pointer(Scalar(Double)))"});
    // The returned code does not use i, yet the mismatch is refused: the program would otherwise
    // hold one container under two types.
    refusals.push_back({"a container of another type", returned_program(1000, kDoubles, kDouble), false,
                        "container i has another type (Scalar(Double) for Scalar(Int64))"});
    // Numbering from 1 makes the returned nodes collide with the small ids of the children around
    // the map. The other rows number from 1000 to keep clear of this.
    refusals.push_back({"an element id that stays", returned_program(1), true,
                        "its element id 2 is used by the program outside the replaced node"});
    // Gets both the type and a matching return statement, so that the return type is what the
    // refusal is about.
    auto other_return = returned_program(1000);
    builder::StructuredKRELBuilder(*other_return).set_return_type(kInt64);
    builder::StructuredKRELBuilder(*other_return).add_constant_return(other_return->root(), "0", kInt64);
    refusals.push_back({"another return type", std::move(other_return), false,
                        "its return type Scalar(Int64) is not the program's (Scalar(Void))"});
    // An additional argument at the end; N and A still agree in name, order and type.
    auto other_arguments = returned_program(1000);
    builder::StructuredKRELBuilder(*other_arguments).add_container("extra", kInt64, true);
    refusals.push_back({"another argument list", std::move(other_arguments), false,
                        "its arguments are not the program's (names and order)"});
    // Its integer texts are held to the rules of the builder's: what C computes otherwise or not at all.
    const std::string not_valid =
        "the returned program does not validate: AssignmentBlock #1003: Value of k ";
    // The message prints the parsed expression, whose terms may be ordered differently from the
    // text sent: "N/2 + 0.5" comes back as "0.5 + N/2", and "M + 1" further down as "1 + M".
    refusals.push_back(
        {"a half in an integer text", returned_program(1000, kDoubles, kInt64, "N/2 + 0.5"), false,
         not_valid + "0.5 + N/2 holds the floating-point number 0.5; an integer expression holds "
                     "integers only"});
    // The name parses as a call without complaint, so it is the validation of the returned program
    // that has to know which functions exist.
    refusals.push_back({"a call of no function of the IR",
                        returned_program(1000, kDoubles, kInt64, "floor(N)"), false,
                        not_valid + "floor(N) holds the call floor(N), and floor is no function of integer "
                                    "expressions (idiv, imod, min, max)"});
    // Neither the returned program nor the original declares M, so the splice cannot supply it.
    refusals.push_back({"a name no container declares", returned_program(1000, kDoubles, kInt64, "M + 1"),
                        false, not_valid + "1 + M holds the name M, which is no container of the program"});
    json script;
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        // The session of a refused answer is not recorded either.
        json answer = krel_answer(*refusals[i].returned);
        answer["session_id"] = "s-refused";
        script["/vexo/r" + std::to_string(i)] = answering(answer);
    }
    HttpsTestServer server(script);
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        const Refusal& refusal = refusals[i];
        SCOPED_TRACE(refusal.name);
        auto program = edited_program();
        builder::StructuredKRELBuilder builder(*program);
        analysis::AnalysisManager manager(*program);
        SimpleRpcContext service = context(server, "r" + std::to_string(i));
        const std::string before = text(*program);
        ::testing::internal::CaptureStderr();
        // Starts as true so that the expectation below fails unless one of the two branches really
        // stores false.
        bool changed = true;
        if (refusal.at_third_child) {
            RPCNodeTransform transformation(program->root().at(2), "openmp", "", service, false, true, true);
            // True although the answer will be refused: this step establishes that there is
            // something to apply, and apply decides whether it fits.
            ASSERT_TRUE(transformation.can_be_applied(builder, manager));
            transformation.apply(builder, manager);
            changed = transformation.applied_change();
        } else {
            // The pass runs the check and the application in one call and reports the refusal as
            // "no change", without throwing.
            changed = scheduler::RpcOptimizationPass(std::make_shared<SimpleRpcContext>(service),
                                                     {"openmp", "", true, false}, false, true)
                          .run(builder, manager, false);
        }
        // Both branches have to print the same single line, which gives the reason and nothing
        // else.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[ERROR] RPC optimization result rejected: " + refusal.line + "\n");
        EXPECT_FALSE(changed);
        EXPECT_EQ(text(*program), before);
        // The answer carried a session id, and storing it would tie the program to a result it did
        // not take.
        EXPECT_EQ(program->metadata_if_exists("transfer_tuning_session_id"), nullptr);
    }
}

// A replay is validated when it is applied, not when the answer is read, so a "sequence" of 5
// passes the reader and fails here. The order to keep is replay first, session id second: recorded
// earlier, the id would remain after a failure.
TEST_F(RemoteOptimisation, AReplayThatFailsChangesNothingNotEvenTheSession) {
    const json missing_element = json::array(
        {json::object(),
         {{"transformation_type", "OMPTransform"}, {"subgraph", {{"0", {{"element_id", 999}}}}}}});
    // The two failing answers carry a session id that must not appear in the program. Of the two
    // empty replays one has an id and one has not, which isolates the effect of recording it.
    HttpsTestServer server(json{
        {"/vexo/not_array", answering({{"local_replay", {{"sequence", 5}}}, {"session_id", "s-7"}})},
        {"/vexo/unknown",
         answering(
             {{"local_replay", {{"sequence", json::array({{{"transformation_type", "RPCNodeTransform"}}})}}},
              {"session_id", "s-7"}})},
        {"/vexo/empty", answering({{"local_replay", {{"sequence", json::array()}}}})},
        {"/vexo/empty_with_session",
         answering({{"local_replay", {{"sequence", json::array()}}}, {"session_id", "s-8"}})},
        {"/vexo/regions",
         answering({{"results", json::array({{{"element_id", 5}, {"metadata", {{"speedup", 2}}}},
                                             {{"metadata", {{"region_id", "r"}}},
                                              {"local_replay", {{"sequence", json::array()}}}}})}})},
    });
    // Only the expected output and session are listed; whether the pass reports a change follows
    // from the session, as no row alters the code itself.
    struct Row {
        const char* endpoint;
        std::string standard_error;
        // The session id the program then holds; an accepted answer that records one changes the program.
        std::optional<std::string> session;
    };
    // The "unknown" row names this very transformation, which a replay does not accept as a step.
    // The "regions" row is silent: results for single regions are information and no failure.
    for (const Row& row : std::vector<Row>{
             {"not_array",
              "[ERROR] Failed to replay rpc optimization: Transformation data must be an array.\n",
              std::nullopt},
             {"unknown",
              "[ERROR] Failed to replay rpc optimization: Unknown transformation: RPCNodeTransform\n",
              std::nullopt},
             {"empty", "", std::nullopt},
             {"empty_with_session", "", "s-8"},
             {"regions", "", std::nullopt}}) {
        SCOPED_TRACE(row.endpoint);
        auto program = edited_program();
        builder::StructuredKRELBuilder builder(*program);
        analysis::AnalysisManager manager(*program);
        SimpleRpcContext service = context(server, row.endpoint);
        const std::string before = text(*program);
        ::testing::internal::CaptureStderr();
        // The return value has to be true exactly when a session id was stored, since metadata is
        // part of the program too.
        EXPECT_EQ(scheduler::RpcOptimizationPass(std::make_shared<SimpleRpcContext>(service),
                                                 {"openmp", "cpu", true, false}, true, true)
                      .run(builder, manager, false),
                  row.session.has_value());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.standard_error);
        const std::string* session = program->metadata_if_exists("transfer_tuning_session_id");
        // The lookup yields a null pointer when the entry is missing, turned here into an empty
        // optional so that one comparison serves both cases.
        EXPECT_EQ(session != nullptr ? std::optional<std::string>(*session) : std::nullopt, row.session);
        // With a recorded session the metadata differs, so the texts cannot be equal and the
        // comparison is left out.
        if (!row.session) {
            EXPECT_EQ(text(*program), before);
        }
    }

    // A region-only answer: nothing to apply, but the description lists the regions.
    auto program = edited_program();
    builder::StructuredKRELBuilder builder(*program);
    analysis::AnalysisManager manager(*program);
    SimpleRpcContext service = context(server, "regions");
    RPCNodeTransform transformation(program->root(), "openmp", "cpu", service, false, true, true);
    json description;
    // Described before any query, when the list of results is still empty.
    transformation.to_json(description);
    EXPECT_EQ(
        description.dump(),
        R"({"parameters":{"category":"cpu","results":[],"target":"openmp"},"transformation_type":"RPCNodeTransform"})");
    // False even though one region brings a replay of its own: a sequence inside "results" is
    // listed but not applied. The answer is kept nevertheless, as the next description shows.
    EXPECT_FALSE(transformation.can_be_applied(builder, manager));
    // Writes into the same object as before; the expected text shows that the earlier empty list
    // is replaced and not extended.
    transformation.to_json(description);
    EXPECT_EQ(
        description.dump(),
        R"({"parameters":{"category":"cpu","results":[{"element_id":5,"metadata":{"speedup":2.0,)"
        R"("vector_distance":null}},{"local_replay":{"sequence":[]},"metadata":{"region_id":"r","speedup":null,)"
        R"("vector_distance":null}}],"target":"openmp"},"transformation_type":"RPCNodeTransform"})");
    // The description names no node, so it carries the parameters alone.
    EXPECT_EQ(description.count("subgraph"), 0u);
}

// What a service that echoes the request answers, to a request with that "Authorization" value, and a
// part of standard error that shows the road the answer took.
struct EchoRow {
    // Identifies the row in failure output through SCOPED_TRACE.
    const char* name;
    // The complete header value, including blanks at the end or several words. What must be hidden
    // is derived from it, so the echo in a row may be the whole value or just a part of it.
    std::string credential;
    json script_entry;
    // Searched for within standard error, not compared with all of it. Without it a row could pass
    // because the answer took another path and printed nothing; the text proves that the intended
    // message was produced.
    std::string road;
    // Besides the marker, what may show nowhere: the parts of an echo that a wrapped line splits.
    std::vector<std::string> hidden = {};
    // Stands last because nearly all rows use the default; the cookie rows therefore have to spell
    // out an empty `hidden` before it.
    std::string header = "Authorization";
};

// Two ways of keeping the value out are tested. Text that is printed, such as an HTTP error body
// or a parse failure, has each echo replaced by "[credential]". A well-formed answer that quotes
// the value in a member is refused as a whole, because its content could end up in the program.
TEST_F(RemoteOptimisation, AServiceThatEchoesTheCredentialGetsItIntoNoMessageAndNoProgram) {
    const std::string marker = "SECRET-MARKER-7f3a";
    const std::string token = "Token " + marker;
    // The line is fixed and does not say which member held the quotation or repeat any of it.
    const std::string refused =
        "[ERROR] RPC optimization response refused: it quotes the request's credential\n";
    const auto body = [](const json& answer) {
        return json{{"body", answer.dump()}};
    };
    // Makes an answer otherwise acceptable: with this replay a session id would be recorded. The
    // refusal in those rows can then come from the quotation alone.
    const json empty_replay = {{"sequence", json::array()}};
    // The value sits in metadata of the returned program, from where an accepted answer could
    // carry it into the user's program.
    std::unique_ptr<StructuredKREL> noted = returned_program(100);
    noted->add_metadata("note", token);
    const std::string based = "Token Sk9+" + marker + "/Qw==";
    // The note is itself JSON text with escapes, and serialising the program escapes its
    // backslashes once more. The value becomes visible only after two rounds of decoding.
    std::unique_ptr<StructuredKREL> double_escaped = returned_program(100);
    double_escaped->add_metadata("note", R"({"t":"Sk9\u002B)" + marker + R"(\/Qw=="})");
    // The rows go from plain echoes to encoded ones and to echoes broken across lines. When the
    // first word of the value stands in front, it is replaced too; a later part that appears alone
    // is replaced by itself. In the Latin-1 row the byte E9 comes back as the UTF-8 pair C3 A9 and
    // still has to match. The wrapped rows list both halves in `hidden`, since neither contains
    // the whole marker.
    const std::vector<EchoRow> rows = {
        {"401 page quoting the header line",
         token,
         {{"status", 401}, {"body", "denied: Authorization: " + token + "!"}},
         "authentication issue: 401, body: denied: Authorization: [credential]!\n"},
        {"401 page quoting the value trimmed",
         token + " \t",
         {{"status", 401}, {"body", "Authorization: " + token}},
         "401, body: Authorization: [credential]\n"},
        {"an inner word",
         "Token " + marker + " second-part-2b",
         {{"status", 500}, {"body", marker + " unknown"}},
         "HTTP error: 500, body: [credential] unknown\n"},
        {"JSON-escaped",
         token + "\"\\",
         {{"status", 400}, {"body", json{{"echo", token + "\"\\"}}.dump()}},
         R"(HTTP error: 400, body: {"echo":"[credential]"})"},
        {"re-encoded from Latin-1",
         token + "\xe9",
         {{"status", 403}, {"body", token + "\xc3\xa9 refused"}},
         "HTTP error: 403, body: [credential] refused\n"},
        {"in the reply's headers",
         token,
         {{"status", 401},
          {"body", "denied"},
          {"headers", {{"WWW-Authenticate", token}, {"X-Echo", marker}}}},
         "401, body: denied\n"},
        {"in a parse failure", token, {{"body", R"({"a": ")" + token}}, "last read: '\"[credential]'\n"},
        {"in the service's error", token, body({{"error", "unknown " + token}}), refused},
        {"in a replay error", token,
         body({{"local_replay", {{"sequence", json::array({{{"transformation_type", marker}}})}}}}), refused},
        {"in a session id", token, body({{"local_replay", empty_replay}, {"session_id", marker}}), refused},
        {"in a session id spelt with an escape",
         token,
         {{"body", R"({"local_replay":{"sequence":[]},"session_id":"\u0053ECRET-MARKER-7f3a"})"}},
         refused},
        {"in a region name", token,
         body({{"local_replay", empty_replay},
               {"results", json::array({{{"metadata", {{"region_id", marker}}}}})}}),
         refused},
        {"in a returned program", token, body(krel_answer(*noted)), refused},
        // A base64-style token in each encoding a service or its proxy may echo it in.
        {"401 page, percent-encoded",
         based,
         {{"status", 401},
          {"body", "retry at https://127.0.0.1/login?token=Sk9%2B" + marker + "%2FQw%3D%3D"}},
         "401, body: retry at https://127.0.0.1/login?token=[credential]\n"},
        {"403 page, the whole value percent-encoded with '+' for the blank",
         based,
         {{"status", 403}, {"body", "Authorization=Token+Sk9%2B" + marker + "%2FQw%3D%3D denied"}},
         "HTTP error: 403, body: Authorization=[credential] denied\n"},
        {"500 page, percent-encoded in lower case",
         based,
         {{"status", 500}, {"body", "t=Sk9%2b" + marker + "%2fQw%3d%3d"}},
         "HTTP error: 500, body: t=[credential]\n"},
        {"302 page, percent-encoded",
         based,
         {{"status", 302},
          {"body", "<a href=\"/login?t=Sk9%2B" + marker + "%2FQw%3D%3D\">moved</a>"},
          {"headers", {{"Location", "https://127.0.0.1:9/login?t=Sk9%2B" + marker + "%2FQw%3D%3D"}}}},
         "HTTP error: 302, body: <a href=\"/login?t=[credential]\">moved</a>\n"},
        {"JSON with \\/ and \\u002B",
         based,
         {{"status", 400}, {"body", R"({"echo":"Sk9\u002B)" + marker + R"(\/Qw=="})"}},
         R"(HTTP error: 400, body: {"echo":"[credential]"})"},
        {"JSON with \\u002f and upper-case hex",
         based,
         {{"status", 500}, {"body", R"({"echo":"Sk9\u002b)" + marker + R"(\u002fQw\u003D\u003d"})"}},
         R"(HTTP error: 500, body: {"echo":"[credential]"})"},
        {"HTML references",
         based,
         {{"status", 401}, {"body", "<p>Sk9&#43;" + marker + "&#x2F;Qw&#61;&#X3D;</p>"}},
         "401, body: <p>[credential]</p>\n"},
        {"HTML &amp; and &lt;",
         "Token a&b<" + marker,
         {{"status", 403}, {"body", "<p>a&amp;b&lt;" + marker + "</p>"}},
         "HTTP error: 403, body: <p>[credential]</p>\n"},
        {"a wrapped line",
         based,
         {{"status", 500}, {"body", "token Sk9+SECRET-MAR\r\n  KER-7f3a/Qw== has expired"}},
         "HTTP error: 500, body: token [credential] has expired\n",
         {"SECRET-MAR", "KER-7f3a"}},
        {"percent-encoded inside JSON",
         based,
         {{"status", 400}, {"body", R"({"echo":"Sk9\u00252B)" + marker + R"(%2FQw%3D%3D"})"}},
         R"(HTTP error: 400, body: {"echo":"[credential]"})"},
        {"a cookie's value alone",
         "sid=" + marker + "; theme=dark",
         {{"status", 401}, {"body", "session " + marker + " has expired"}},
         "401, body: session [credential] has expired\n",
         {},
         "Cookie"},
        {"in a parse failure, percent-encoded",
         based,
         {{"body", R"({"a": "Sk9%2B)" + marker + "%2FQw%3D%3D"}},
         "last read: '\"[credential]'\n"},
        {"in the service's error, percent-encoded", based,
         body({{"error", "unknown Sk9%2B" + marker + "%2FQw%3D%3D"}}), refused},
        {"in a session id, HTML-escaped", based,
         body({{"local_replay", empty_replay}, {"session_id", "Sk9&#43;" + marker + "&#x2F;Qw=="}}), refused},
        {"in a region name, wrapped",
         based,
         body({{"local_replay", empty_replay},
               {"results", json::array({{{"metadata", {{"region_id", "Sk9+SECRET-MAR\nKER-7f3a/Qw=="}}}}})}}),
         refused,
         {"SECRET-MAR", "KER-7f3a"}},
        {"in a returned program, JSON-escaped twice", based, body(krel_answer(*double_escaped)), refused},
        {"a cookie's value in the service's error",
         "sid=" + marker + "; theme=dark",
         body({{"error", "session " + marker + " has expired"}}),
         refused,
         {},
         "Cookie"},
    };
    json script;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        script["/vexo/row" + std::to_string(i)] = rows[i].script_entry;
    }
    // One server for all rows, so the number of its requests can be compared with the number of
    // rows at the end.
    HttpsTestServer server(script);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const EchoRow& row = rows[i];
        SCOPED_TRACE(row.name);
        auto program = edited_program();
        builder::StructuredKRELBuilder builder(*program);
        analysis::AnalysisManager manager(*program);
        const std::string before = text(*program);
        // Built per row and not by the fixture's helper, because both the header's name and its
        // value vary.
        const auto service = std::make_shared<SimpleRpcContext>(
            server.url("/vexo"), "row" + std::to_string(i), HeaderMap{{row.header, row.credential}});
        // Gathers everything a user could get to see from the run: an exception's text, standard
        // error and the program afterwards.
        std::string seen;
        ::testing::internal::CaptureStderr();
        // An exception is a failure here, but its text is also a place where the value could show.
        // Catching it lets the search below include that text and lets the capture be closed
        // before the next row opens its own.
        try {
            EXPECT_FALSE(scheduler::RpcOptimizationPass(service, {"openmp", "cpu", true, false}, true, true)
                             .run(builder, manager, false));
        } catch (const std::exception& error) {
            seen += error.what();
            ADD_FAILURE() << "threw";
        }
        const std::string standard_error = ::testing::internal::GetCapturedStderr();
        // Prints the actual output on failure, as the expected part is often a single fragment of
        // a longer line.
        EXPECT_NE(standard_error.find(row.road), std::string::npos) << standard_error;
        const std::string after = text(*program);
        // Refused and failed answers alike leave the program untouched, metadata included.
        EXPECT_EQ(after, before);
        seen += standard_error + after;
        EXPECT_EQ(seen.find(marker), std::string::npos) << seen;
        // The halves of a wrapped echo need their own search: the one for the whole marker does
        // not find a text that is split by a line break.
        for (const std::string& part : row.hidden) {
            EXPECT_EQ(seen.find(part), std::string::npos) << part << " in " << seen;
        }
    }
    // One request per row: neither the redirect nor the authentication failures led to a second
    // request at this server.
    EXPECT_EQ(server.requests().size(), rows.size());
}

// Behind the refusal of an answer that quotes the credential, the messages about applying an answer mask
// the request's credential forms too.
TEST_F(RemoteOptimisation, TheReplayErrorMasksTheCredential) {
    // The answer is handed over directly, since a server's answer with this content would be
    // refused before it got as far as the replay. This reaches the masking in the replay's error
    // message by itself.
    const std::string marker = "SECRET-MARKER-7f3a";
    auto program = edited_program();
    builder::StructuredKRELBuilder builder(*program);
    analysis::AnalysisManager manager(*program);
    const std::string before = text(*program);
    // The context has no headers, so the forms to mask cannot come from it; they travel with the
    // response. No query is sent in this test.
    SimpleRpcContext service("https://127.0.0.1:9/vexo", "q", {});
    RPCNodeTransform transformation(program->root(), "openmp", "", service, false, true, true);
    auto response = std::make_unique<RpcOptResponse>();
    // An unknown step name is quoted in the error message, which makes it a way for the value to
    // reach standard error.
    response->local_replay = json::array({{{"transformation_type", marker}}});
    // The forms are computed from the header that a request would have carried, and replace the
    // marker in the message below.
    response->secrets = credential_forms(HeaderMap{{"Authorization", "Token " + marker}});
    // Takes ownership of the response and returns true because there is a replay to apply; whether
    // its steps are known is found out in apply.
    ASSERT_TRUE(transformation.take_answer(std::move(response)));
    ::testing::internal::CaptureStderr();
    transformation.apply(builder, manager);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] Failed to replay rpc optimization: Unknown transformation: [credential]\n");
    EXPECT_EQ(text(*program), before);
}

TEST_F(RemoteOptimisation, ANodeThatIsNoChildOfASequenceIsRefused) {
    auto program = edited_program();
    // The cast is unchecked and relies on edited_program placing the map at index 2.
    auto& map = static_cast<scf::Map&>(program->root().at(2));
    SimpleRpcContext service("https://127.0.0.1:9/vexo", "q", {});
    // The body of a loop is a sequence, but it belongs to the loop and is neither the program's
    // root nor an entry of another sequence, so there is no position to splice at. The constructor
    // refuses it at once, before any query, which is why the test needs no server.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { RPCNodeTransform(map.root(), "openmp", "", service, false, true, true); }),
              "RPCNodeTransform: node #" + std::to_string(map.root().element_id()) +
                  " is neither a root sequence nor a child of a sequence");
}

}  // namespace

}  // namespace krel::passes::rpc::testing
