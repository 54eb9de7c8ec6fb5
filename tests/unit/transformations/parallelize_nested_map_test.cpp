// Nested-map parallelisation for both runtimes and the pass over a list of loops: the applicability table
// (loop kinds, schedules, parents and their dimensions, triangular bounds, arrays of the host shared with
// the code beside, reduction containers, block sizes and block products, grid counts), each refusal
// leaving the IR unchanged; the schedules apply writes; the JSON forms and from_json's refusals; the pass's
// candidates, once each, one level per run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/targets/gpu/passes/gpu_nested_parallelization_pass.h"
#include "krel/targets/gpu/transformations/parallelize_nested_map.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::parallelize_nested_map_checks {
namespace {

using krel::testing::thrown_message;

const types::Pointer kReals(kReal);

struct Runtime {
    std::string value;  // "CUDA"
    std::string name;   // "CUDAParallelizeNestedMap"
    int default_x;      // 32
};

const std::vector<Runtime>& runtimes() {
    static const std::vector<Runtime> all{{"CUDA", "CUDAParallelizeNestedMap", 32},
                                          {"ROCM", "ROCMParallelizeNestedMap", 64}};
    return all;
}

scf::ScheduleType kernel(const std::string& value, const std::string& dimension, int block_size = 0) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", dimension);
    if (block_size != 0) {
        schedule.set_property("block_size", std::to_string(block_size));
    }
    return schedule;
}

std::unique_ptr<Transformation> make(const Runtime& runtime, scf::StructuredLoop& loop, std::uint64_t block) {
    if (runtime.value == "CUDA") {
        return std::make_unique<CUDAParallelizeNestedMap>(loop, block);
    }
    return std::make_unique<ROCMParallelizeNestedMap>(loop, block);
}

// f(N, M, A): map i < N (the runtime's kernel, X, 32 threads) { map j < M (sequential) { A[M*i + j] = N } }
// (A is written and not read, so that a loop beside the inner one runs safely in parallel with it).
class Nest : public LoopProgram {
public:
    explicit Nest(const Runtime& runtime) : LoopProgram({"N", "M"}, {"i", "j", "k"}) {
        builder().add_container("A", kReals, true);
        outer = &add_map("i", "0", "i < N", "i + 1");
        builder().update_schedule_type(*outer, kernel(runtime.value, "0", 32));
        inner = &add_map("j", "0", "j < M", "j + 1", &outer->root());
        statement(builder(), inner->root(), data_flow::TaskletCode::assign, "A", "M*i + j", {{"N", ""}});
    }
    scf::Map* outer;
    scf::StructuredLoop* inner;
};

struct Case {
    const char* name;
    // Changes the nest and returns the loop to parallelise (nest.inner unless it says otherwise).
    std::function<scf::StructuredLoop*(Nest&, const Runtime&)> change;
    std::uint64_t block_size;
    bool expected;
    // When ROCm answers otherwise (its default X block is 64 threads).
    std::optional<bool> rocm_expected = std::nullopt;
};

std::vector<Case> cases() {
    const auto same = [](Nest& n, const Runtime&) {
        return n.inner;
    };
    const auto reduce_into = [](const types::IType& type) {
        return [&type](Nest& n, const Runtime&) -> scf::StructuredLoop* {
            n.builder().add_container("acc", type);
            scf::Sequence& body = n.outer->root();
            scf::Reduce& reduce = n.builder().add_reduce(body, sym::symbol("k"), cond("k < M"), e("0"),
                                                         e("k + 1"), {{scf::ReductionOperation_Add, "acc"}},
                                                         scf::ScheduleType_Sequential::create());
            // The body sums into the one slot: a reduction whose body never touches its slot is refused
            // before its type is looked at.
            const bool pointer = dynamic_cast<const types::Pointer*>(&type) != nullptr;
            statement(n.builder(), reduce.root(), data_flow::TaskletCode::assign, "acc", pointer ? "0" : "",
                      {{"N", ""}});
            return &reduce;
        };
    };
    static const types::Pointer floats{types::Scalar(types::PrimitiveType::Float)};
    static const types::Pointer int64s{types::Scalar(types::PrimitiveType::Int64)};
    static const types::Pointer halves{types::Scalar(types::PrimitiveType::Half)};
    static const types::Pointer int16s{types::Scalar(types::PrimitiveType::Int16)};
    static const types::Scalar scalar{types::PrimitiveType::Double};
    static const types::Array stack_array{kReal, sym::integer(4)};
    const auto shares_t = [](const types::IType& type, bool argument) {
        return [&type, argument](Nest& n, const Runtime&) -> scf::StructuredLoop* {
            n.builder().add_container("T", type, argument);
            n.builder().add_container("B", kReals, true);
            n.builder().remove_child(n.inner->root(), 0);
            statement(n.builder(), n.inner->root(), data_flow::TaskletCode::assign, "A", "M*i + j",
                      {{"T", "0"}});
            scf::Map& beside = n.add_map("k", "0", "k < 1", "k + 1", &n.outer->root());
            statement(n.builder(), beside.root(), data_flow::TaskletCode::assign, "B", "i + k",
                      {{"T", "k + 1"}});
            return n.inner;
        };
    };
    const auto trip = [](const std::string& count) {
        return [count](Nest& n, const Runtime&) -> scf::StructuredLoop* {
            n.builder().update_loop(*n.inner, n.inner->indvar(), cond("j < " + count), n.inner->init(),
                                    n.inner->update());
            return n.inner;
        };
    };
    const auto parent_dimension = [](const std::string& dimension, int block = 0) {
        return [dimension, block](Nest& n, const Runtime& r) -> scf::StructuredLoop* {
            n.builder().update_schedule_type(*n.outer, kernel(r.value, dimension, block));
            return n.inner;
        };
    };
    return {
        {"a sequential map under an X kernel map", same, 8, true},
        {"a sequential map under a Y kernel map", parent_dimension("1"), 8, true},
        {"under a Z kernel map", parent_dimension("2"), 8, false},
        {"under a kernel map of dimension 7", parent_dimension("7"), 8, false},
        {"already a kernel map",
         [](Nest& n, const Runtime& r) {
             n.builder().update_schedule_type(*n.inner, kernel(r.value, "1"));
             return n.inner;
         },
         8, false},
        {"a for loop",
         [](Nest& n, const Runtime&) -> scf::StructuredLoop* {
             return &n.add_for("k", "0", "k < M", "k + 1", &n.outer->root());
         },
         8, false},
        {"a sequential parent",
         [](Nest& n, const Runtime&) {
             n.builder().update_schedule_type(*n.outer, scf::ScheduleType_Sequential::create());
             return n.inner;
         },
         8, false},
        {"the other runtime's kernel parent",
         [](Nest& n, const Runtime& r) {
             n.builder().update_schedule_type(*n.outer, kernel(r.value == "CUDA" ? "ROCM" : "CUDA", "0"));
             return n.inner;
         },
         8, false},
        {"an offload parent",
         [](Nest& n, const Runtime& r) {
             scf::ScheduleType offload(r.value + "_Offload", scf::ScheduleTypeCategory_Offloader);
             offload.set_property("dimension", "0");
             n.builder().update_schedule_type(*n.outer, offload);
             return n.inner;
         },
         8, false},
        {"a for loop between the kernel map and the map",
         [](Nest& n, const Runtime&) -> scf::StructuredLoop* {
             scf::For& middle = n.add_for("k", "0", "k < 4", "k + 1", &n.outer->root());
             return &n.add_map("j", "0", "j < M", "j + 1", &middle.root());
         },
         8, false},
        {"a triangular bound", trip("i"), 8, false},
        {"an init that reads the kernel's index",
         [](Nest& n, const Runtime&) {
             n.builder().update_loop(*n.inner, n.inner->indvar(), n.inner->condition(), e("i"),
                                     n.inner->update());
             return n.inner;
         },
         8, true},
        // Beside the loop, once it is a y map, a sequential map runs on the first y thread only: what it
        // writes the loop may not read, what it writes alone it may.
        {"a sequential map beside it writing what it reads",
         [](Nest& n, const Runtime&) {
             n.builder().add_container("B", kReals, true);
             n.builder().remove_child(n.inner->root(), 0);
             statement(n.builder(), n.inner->root(), data_flow::TaskletCode::assign, "A", "M*i + j",
                       {{"B", "i"}});
             scf::Map& beside = n.add_map("k", "0", "k < 1", "k + 1", &n.outer->root());
             statement(n.builder(), beside.root(), data_flow::TaskletCode::assign, "B", "i + k", {{"N", ""}});
             n.builder().move_child(n.outer->root(), 1, n.outer->root(), 0);
             return n.inner;
         },
         8, false},
        {"a sequential map beside it writing what it leaves alone",
         [](Nest& n, const Runtime&) {
             n.builder().add_container("B", kReals, true);
             scf::Map& beside = n.add_map("k", "0", "k < 1", "k + 1", &n.outer->root());
             statement(n.builder(), beside.root(), data_flow::TaskletCode::assign, "B", "i + k", {{"N", ""}});
             return n.inner;
         },
         8, true},
        // The loop reads T[0] and a map beside it reads T too: an array of the host is a buffer of
        // each thread, the caller's array one they share.
        {"a map sharing an array of the host with a map beside it", shares_t(stack_array, false), 8, false},
        {"a map sharing an argument with a map beside it", shares_t(kReals, true), 8, true},
        {"a reduce into floats", reduce_into(floats), 8, true},
        {"a reduce into 64-bit integers", reduce_into(int64s), 8, true},
        {"a reduce into halves", reduce_into(halves), 8, false},
        {"a reduce into 16-bit integers", reduce_into(int16s), 8, false},
        {"a reduce into a scalar", reduce_into(scalar), 8, false},
        // More blocks than a grid holds along the dimension: the launch comes in pieces.
        {"65535 x 32 + 1 iterations in blocks of 32", trip(std::to_string(65535 * 32 + 1)), 32, true},
        {"2^31 - 1 iterations", trip("2147483647"), 32, true},
        {"2^31 iterations, more than an int index holds", trip("2147483648"), 32, false},
        {"a symbolic trip count", same, 32, true},
        {"2^64 iterations", trip("18446744073709551616"), 32, false},
        {"block size 0", same, 0, false},
        {"block size 8", same, 8, true},
        {"block size 1024 under an X map of 1 thread", parent_dimension("0", 1), 1024, true},
        {"block size 1024 under the default X block", parent_dimension("0"), 1024, false},
        {"block size 32 under the default X block", parent_dimension("0"), 32, true, false},
        {"block size 1025", parent_dimension("0", 1), 1025, false},
        // Z under Y under X: 32 x 8 x 4 (64 x 8 x 4) threads. The statement moves into the third level:
        // beside it, every thread along Z would write its element.
        {"a third level of 4 under the default blocks",
         [](Nest& n, const Runtime& r) -> scf::StructuredLoop* {
             n.builder().update_schedule_type(*n.outer, kernel(r.value, "0"));
             n.builder().update_schedule_type(*n.inner, kernel(r.value, "1"));
             scf::Sequence& middle = static_cast<scf::Map*>(n.inner)->root();
             n.builder().remove_child(middle, 0);
             scf::Map& third = n.add_map("k", "0", "k < 4", "k + 1", &middle);
             statement(n.builder(), third.root(), data_flow::TaskletCode::assign, "A", "4*(M*i + j) + k",
                       {{"N", ""}});
             return &third;
         },
         4, true, false},
        // CUDA takes at most 64 threads along z, HIP 1024.
        {"a third level of 65 under 1 x 1",
         [](Nest& n, const Runtime& r) -> scf::StructuredLoop* {
             n.builder().update_schedule_type(*n.outer, kernel(r.value, "0", 1));
             n.builder().update_schedule_type(*n.inner, kernel(r.value, "1", 1));
             scf::Sequence& middle = static_cast<scf::Map*>(n.inner)->root();
             n.builder().remove_child(middle, 0);
             scf::Map& third = n.add_map("k", "0", "k < 4", "k + 1", &middle);
             statement(n.builder(), third.root(), data_flow::TaskletCode::assign, "A", "4*(M*i + j) + k",
                       {{"N", ""}});
             return &third;
         },
         65, false, true},
        {"a third level of 8 under 64 x 8",
         [](Nest& n, const Runtime& r) -> scf::StructuredLoop* {
             n.builder().update_schedule_type(*n.outer, kernel(r.value, "0", 64));
             n.builder().update_schedule_type(*n.inner, kernel(r.value, "1", 8));
             return &n.add_map("k", "0", "k < 4", "k + 1", &static_cast<scf::Map*>(n.inner)->root());
         },
         8, false},
    };
}

TEST(ParallelizeNestedMap, ApplicabilityTableForBothRuntimes) {
    for (const Runtime& runtime : runtimes()) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(runtime.value + ": " + c.name);
            Nest nest(runtime);
            scf::StructuredLoop* loop = c.change(nest, runtime);
            const std::string before = nest.json();
            std::unique_ptr<Transformation> transformation = make(runtime, *loop, c.block_size);
            const bool expected = runtime.value == "ROCM" ? c.rocm_expected.value_or(c.expected) : c.expected;
            EXPECT_EQ(transformation->can_be_applied(nest.builder(), nest.manager()), expected);
            EXPECT_EQ(nest.json(), before);
        }
    }
}

TEST(ParallelizeNestedMap, ApplyGivesTheNextDimensionAndTheBlockSizeOnly) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        for (const auto& [parent, child] : {std::pair<std::string, std::string>{"0", "1"}, {"1", "2"}}) {
            Nest nest(runtime);
            nest.builder().update_schedule_type(*nest.outer, kernel(runtime.value, parent));
            std::unique_ptr<Transformation> transformation = make(runtime, *nest.inner, 16);
            EXPECT_EQ(transformation->name(), runtime.name);
            ASSERT_TRUE(transformation->try_apply(nest.builder(), nest.manager()));
            const scf::ScheduleType& schedule = nest.inner->schedule_type();
            EXPECT_EQ(schedule.value(), runtime.value);
            EXPECT_EQ(schedule.category(), scf::ScheduleTypeCategory_Offloader);
            EXPECT_EQ(schedule.properties(), (std::unordered_map<std::string, std::string>{
                                                 {"dimension", child}, {"block_size", "16"}}));
            EXPECT_EQ(nest.outer->schedule_type().properties().at("dimension"), parent);
            // No longer sequential.
            EXPECT_FALSE(make(runtime, *nest.inner, 16)->can_be_applied(nest.builder(), nest.manager()));
        }
        Nest z(runtime);
        z.builder().update_schedule_type(*z.outer, kernel(runtime.value, "2"));
        const std::string before = z.json();
        EXPECT_EQ(thrown_message<InvalidKRELException>(
                      [&] { make(runtime, *z.inner, 8)->apply(z.builder(), z.manager()); }),
                  "Parent loop is Z dimension, cannot parallelize nested map.");
        EXPECT_EQ(z.json(), before);
    }
}

TEST(ParallelizeNestedMap, DescriptionsRoundTripAndFromJsonRefusesWhatNamesNoLoop) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        nlohmann::json j;
        make(runtime, *nest.inner, 16)->to_json(j);
        EXPECT_EQ(j["transformation_type"], runtime.name);
        EXPECT_EQ(j["parameters"], (nlohmann::json{{"block_size", 16}}));
        EXPECT_EQ(j["subgraph"]["0"]["element_id"], nest.inner->element_id());
        const auto read = [&](const nlohmann::json& description) {
            if (runtime.value == "CUDA") {
                const auto t = CUDAParallelizeNestedMap::from_json(nest.builder(), description);
                return std::make_pair(&t.loop(), t.block_size());
            }
            const auto t = ROCMParallelizeNestedMap::from_json(nest.builder(), description);
            return std::make_pair(&t.loop(), t.block_size());
        };
        EXPECT_EQ(read(j), std::make_pair(static_cast<scf::StructuredLoop*>(nest.inner), std::uint64_t{16}));
        nlohmann::json unknown = j;
        unknown["subgraph"]["0"]["element_id"] = 9999;
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>([&] { read(unknown); }),
                  "Element with ID 9999 is not a loop.");
        nlohmann::json block = j;
        const std::size_t block_id = nest.inner->root().at(0).element_id();
        block["subgraph"]["0"]["element_id"] = block_id;
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>([&] { read(block); }),
                  "Element with ID " + std::to_string(block_id) + " is not a loop.");
        nlohmann::json missing = j;
        missing["parameters"].erase("block_size");
        EXPECT_ANY_THROW(read(missing));
        nlohmann::json text = j;
        text["parameters"]["block_size"] = "16";
        EXPECT_THROW(read(text), nlohmann::json::type_error);
    }
}

// map i < N (kernel X) { map j < M { map k < 4 { D[..] = N } }; map l < M { C[..] = N } }: the pass gives
// j and l the Y dimension in its first run, k the Z dimension in its second, and nothing in a third. (A
// statement of j beside k would keep k from Z: every thread along Z would run it.)
TEST(GPUNestedParallelizationPass, OneLevelPerRunEachCandidateOnce) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        nest.builder().add_container("l", kIndex);
        // Each loop writes an array of its own, so that none conflicts with the code beside it.
        nest.builder().add_container("C", kReals, true);
        nest.builder().add_container("D", kReals, true);
        nest.builder().remove_child(static_cast<scf::Map*>(nest.inner)->root(), 0);
        scf::Map& k = nest.add_map("k", "0", "k < 4", "k + 1", &static_cast<scf::Map*>(nest.inner)->root());
        statement(nest.builder(), k.root(), data_flow::TaskletCode::assign, "D", "4*(M*i + j) + k",
                  {{"N", ""}});
        scf::Map& l = nest.add_map("l", "0", "l < M", "l + 1", &nest.outer->root());
        statement(nest.builder(), l.root(), data_flow::TaskletCode::assign, "C", "M*i + l", {{"N", ""}});
        // Listed twice: still one candidate each.
        const std::vector<scf::StructuredLoop*> loops{nest.outer, nest.outer};
        const passes::GPUTarget target =
            runtime.value == "CUDA" ? passes::GPUTarget::CUDA : passes::GPUTarget::ROCM;
        passes::GPUNestedParallelizationPass pass(loops, target, 4);
        EXPECT_EQ(pass.name(), "GPUNestedParallelizationPass");
        EXPECT_TRUE(pass.run(nest.builder(), nest.manager(), false));
        EXPECT_EQ(nest.inner->schedule_type().value(), runtime.value);
        EXPECT_EQ(nest.inner->schedule_type().properties().at("dimension"), "1");
        EXPECT_EQ(l.schedule_type().properties().at("dimension"), "1");
        EXPECT_EQ(k.schedule_type().value(), "SEQUENTIAL");
        EXPECT_TRUE(pass.run(nest.builder(), nest.manager(), false));
        EXPECT_EQ(k.schedule_type().properties().at("dimension"), "2");
        EXPECT_EQ(k.schedule_type().properties().at("block_size"), "4");
        const std::string before = nest.json();
        EXPECT_FALSE(pass.run(nest.builder(), nest.manager(), false));
        EXPECT_EQ(nest.json(), before);

        const std::vector<scf::StructuredLoop*> none;
        EXPECT_FALSE(
            passes::GPUNestedParallelizationPass(none, target, 8).run(nest.builder(), nest.manager(), false));
    }
}

}  // namespace
}  // namespace krel::transformations::testing::parallelize_nested_map_checks
