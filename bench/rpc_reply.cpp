// Reading one large answer of the remote optimisation service: the reader over a body of about 50 MB that
// carries a returned program (maps of one statement each, A[i] = B[i] + C[i]), and over one of the same size
// that carries a sequence of transformation descriptions. The answer is built once; only the reading is
// timed, from the body text to the response record (the returned program rebuilt by the IR reader), for a
// request that carried a credential. The masking of an error page of the diagnostics' 4 kB is timed too,
// and that of the start of a large page that echoes a long token.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/rpc/http_transport.h"
#include "krel/passes/rpc/rpc_node_transform.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using nlohmann::json;

constexpr std::size_t kReplyBytes = std::size_t{50} * 1000 * 1000;

// A program of `maps` maps, each A[i] = B[i] + C[i] over i < N.
std::unique_ptr<krel::StructuredKREL> program_of(std::size_t maps) {
    const krel::types::Scalar index(krel::types::PrimitiveType::Int64);
    const krel::types::Scalar real(krel::types::PrimitiveType::Double);
    krel::builder::StructuredKRELBuilder builder("f", krel::FunctionType_CPU);
    builder.add_container("N", index, true);
    for (const char* name : {"A", "B", "C"}) {
        builder.add_container(name, krel::types::Pointer(real), true);
    }
    builder.add_container("i", index);
    const auto condition = symcore::rcp_static_cast<const symcore::Boolean>(sym::parse("i < N"));
    for (std::size_t m = 0; m < maps; ++m) {
        scf::Map& map =
            builder.add_map(builder.subject().root(), sym::symbol("i"), condition, sym::integer(0),
                            sym::parse("i + 1"), scf::ScheduleType_Sequential::create());
        scf::Block& block = builder.add_block(map.root());
        auto& tasklet = builder.add_tasklet(block, krel::data_flow::TaskletCode::fp_add, "out", {"x", "y"});
        builder.add_computational_memlet(block, builder.add_access(block, "B"), tasklet, "x",
                                         {sym::symbol("i")});
        builder.add_computational_memlet(block, builder.add_access(block, "C"), tasklet, "y",
                                         {sym::symbol("i")});
        builder.add_computational_memlet(block, tasklet, "out", builder.add_access(block, "A"),
                                         {sym::symbol("i")});
    }
    return builder.move();
}

json document_of(const krel::StructuredKREL& program) {
    return krel::serializer::JSONSerializer().serialize(program, nullptr, nullptr);
}

// An answer of about kReplyBytes holding the program of as many maps as fit.
std::string program_reply() {
    const std::size_t probe = 100;
    const std::size_t bytes_per_map = document_of(*program_of(probe)).dump().size() / probe;
    const json answer = {{"krel_result", {{"krel", document_of(*program_of(kReplyBytes / bytes_per_map))}}},
                         {"session_id", "s-1"}};
    return answer.dump();
}

// An answer of about kReplyBytes holding a sequence of loop-tiling descriptions, each naming its loop.
std::string sequence_reply() {
    const json description = {{"transformation_type", "LoopTiling"},
                              {"parameters", {{"tile_size", 32}}},
                              {"subgraph", {{"0", {{"element_id", 7}, {"type", "map"}}}}}};
    json sequence = json::array();
    const std::size_t count = kReplyBytes / description.dump().size();
    for (std::size_t k = 0; k < count; ++k) {
        sequence.push_back(description);
    }
    return json{{"local_replay", {{"sequence", std::move(sequence)}}}}.dump();
}

// The reader looks for the request's credential in every text of the answer; the service's requests
// carry one, a request to another service may not.
void read_reply(benchmark::State& state, const std::string& body, bool credential = true) {
    const std::unordered_map<std::string, std::string> headers = {
        {"Authorization", "Token 3f9c2a7e1b6d4f8a0c5e9b2d7a1f6c3e8b4d0a9f"}};
    const std::vector<std::string> secrets =
        credential ? krel::passes::rpc::credential_forms(headers) : std::vector<std::string>();
    for (auto _ : state) {
        krel::passes::rpc::HttpResult result;
        result.http_status = 200;
        result.body = body;
        result.secrets = secrets;
        auto outcome = krel::transformations::RPCNodeTransform::parse_rpc_response(std::move(result));
        if (!std::holds_alternative<std::unique_ptr<krel::passes::rpc::RpcOptResponse>>(outcome)) {
            throw std::runtime_error("the answer was not read: " + std::get<std::string>(outcome));
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
}

void BM_ReplyWithAProgram(benchmark::State& state) {
    static const std::string body = program_reply();
    read_reply(state, body);
}

void BM_ReplyWithASequence(benchmark::State& state) {
    static const std::string body = sequence_reply();
    read_reply(state, body);
}

void BM_ReplyWithASequenceToARequestWithoutCredential(benchmark::State& state) {
    static const std::string body = sequence_reply();
    read_reply(state, body, false);
}

// An error page of 4 kB as diagnostics show it: each line holds JSON, percent and HTML escapes and blanks,
// so that every reading of it is made, and one line echoes the credential percent-encoded.
void BM_MaskAnErrorPage(benchmark::State& state) {
    const std::vector<std::string> secrets =
        krel::passes::rpc::credential_forms(std::unordered_map<std::string, std::string>{
            {"Authorization", "Token Sk9+3f9c2a7e1b6d4f8a/0c5e9b2d7a=="}});
    const std::string line = R"(<p>{"path":"\/vexo\/q\u002B","q":"a%2Bb+c"} &amp; retry &#43; later</p>)"
                             "\n";
    std::string page;
    for (int k = 0; page.size() < 4096; ++k) {
        page += k == 20 ? "<p>retry at /login?token=Sk9%2B3f9c2a7e1b6d4f8a%2F0c5e9b2d7a%3D%3D</p>\n" : line;
    }
    page.resize(4096);
    if (krel::passes::rpc::shown_reply_text(page, secrets).find("[credential]") == std::string::npos) {
        throw std::runtime_error("the echo was not masked");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(krel::passes::rpc::shown_reply_text(page, secrets));
    }
}

// An error page of 8 MB of HTML, a reference in every tenth line, that echoes a token of 2 kB near its
// start, shown as diagnostics show it: only what an echo in the shown part can reach is read.
void BM_MaskALongTokenOnALargePage(benchmark::State& state) {
    std::string token;
    while (token.size() < 2048) {
        token += "3f9c2a7e1b6d4f8a0c5e9b2d7a1f6c3e";
    }
    const std::vector<std::string> secrets = krel::passes::rpc::credential_forms(
        std::unordered_map<std::string, std::string>{{"Authorization", "Token " + token}});
    std::string page = "<p>denied: Token " + token + "</p>\n";
    for (int k = 0; page.size() < std::size_t{8} * 1000 * 1000; ++k) {
        page += k % 10 == 0 ? "<p>see the status page &amp; retry later</p>\n"
                            : "<p>The request could not be handled; retry in a minute.</p>\n";
    }
    if (krel::passes::rpc::shown_reply_text(page, secrets).find("[credential]") == std::string::npos) {
        throw std::runtime_error("the echo was not masked");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(krel::passes::rpc::shown_reply_text(page, secrets));
    }
}

BENCHMARK(BM_ReplyWithAProgram)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReplyWithASequence)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReplyWithASequenceToARequestWithoutCredential)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MaskAnErrorPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskALongTokenOnALargePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
