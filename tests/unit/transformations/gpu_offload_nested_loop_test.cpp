// Nested-loop offload for both runtimes: the applicability table (loop kinds, parallel sizes at each
// level's limit, the enclosing levels and their nesting, the block product, warp widths, reductions), each
// refusal leaving the IR unchanged; the schedule apply writes; the JSON forms and from_json's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/targets/gpu/transformations/gpu_offload_nested_loop.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_offload_nested_loop_checks {
namespace {

using gpu::TargetLevel;
using krel::testing::thrown_message;

// Checks which nested loops of a small two-map program can be offloaded as one more level of a GPU
// kernel, and what that leaves in the IR. Nest builds the program, make wraps one of its loops in
// the CUDA or ROCm transformation, and the tests drive both through the common Transformation
// interface. The table from cases() changes a fresh Nest, asks can_be_applied and compares the
// IR's JSON before and after. The remaining tests cover malformed enclosing schedules, the
// schedule that apply writes, and the JSON description read back through from_json.
const types::Pointer kReals(kReal);

// The schedule value doubles as the runtime's identity: make and the tests compare this text to
// choose between the CUDA and the ROCm types.
struct Runtime {
    std::string value;  // "CUDA_Offload"
};

// The list is a function-local static, built on the first call and shared afterwards, so the
// returned reference stays valid across the tests.
const std::vector<Runtime>& runtimes() {
    static const std::vector<Runtime> all{{"CUDA_Offload"}, {"ROCM_Offload"}};
    return all;
}

// Builds the schedule of an enclosing level. Both properties are plain text and are not checked
// here, which lets the tests write malformed levels and sizes such as "x_block" or 2^64. An empty
// level leaves target_level out altogether, which is a different case from an unknown level name.
scf::ScheduleType offload(const std::string& value, const std::string& level, const std::string& size) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    if (!level.empty()) {
        schedule.set_property("target_level", level);
    }
    schedule.set_property("parallel_size", size);
    return schedule;
}

// The cast is static, so the text has to parse to an integer constant, as "-1" and
// "18446744073709551616" do; a symbol such as "N" must not be passed here. Sizes travel as
// symbolic integers, so a value beyond 64 bits reaches can_be_applied unclipped.
symcore::RCP<const symcore::Integer> size_of(const std::string& digits) {
    return symcore::rcp_static_cast<const symcore::Integer>(sym::parse(digits));
}

// Builds the transformation for one runtime behind the base pointer, so that the tests need no
// template. Level and size are not judged at this point: even level 9 can be constructed, and is
// met later by can_be_applied, apply or to_json. A runtime value other than "CUDA_Offload" selects
// ROCm.
std::unique_ptr<Transformation> make(const Runtime& runtime, scf::StructuredLoop& loop, TargetLevel level,
                                     const std::string& size) {
    if (runtime.value == "CUDA_Offload") {
        return std::make_unique<CUDAOffloadNestedLoop>(loop, level, size_of(size));
    }
    return std::make_unique<ROCMOffloadNestedLoop>(loop, level, size_of(size));
}

// f(N, M, A): map i < N (offloaded at X_GRID, 32) { map j < M (sequential) { A[M*i + j] = N } }.
class Nest : public LoopProgram {
public:
    // With N and M as sizes, element M*i + j is distinct for each pair i < N, j < M, so the
    // iterations of the inner map write different elements.
    explicit Nest(const Runtime& runtime)
        : LoopProgram({"N", "M"}, {"i", "j", "k", "l"}), value(runtime.value) {
        builder().add_container("A", kReals, true);
        outer = &add_map("i", "0", "i < N", "i + 1");
        builder().update_schedule_type(*outer, offload(value, "X_GRID", "32"));
        inner = &add_map("j", "0", "j < M", "j + 1", &outer->root());
        statement(builder(), inner->root(), data_flow::TaskletCode::assign, "A", "M*i + j", {{"N", ""}});
    }
    // A map k between the outer map and the inner one, offloaded at `level` with `size`; the inner map
    // moves into it.
    void add_middle(const std::string& level, const std::string& size) {
        // The new map goes in directly before the inner one, which shifts the inner map from index
        // 0 to index 1 of the outer body; the move below relies on that index. So this must be
        // called at most once, and before anything else is added to the outer body. The pointer
        // inner is used after the move and still denotes the same loop, now two levels down.
        scf::Map& middle = builder().add_map_before(outer->root(), *inner, sym::symbol("k"), cond("k < 4"),
                                                    e("0"), e("k + 1"), offload(value, level, size));
        builder().move_child(outer->root(), 1, middle.root());
    }
    std::string value;
    scf::Map* outer;
    scf::StructuredLoop* inner;
};

// One row of the table. change may alter the nest and returns the loop to offload, which need not
// be the inner map; level and size are those requested for that loop. A row without a sixth value
// expects the same answer from both runtimes.
struct Case {
    const char* name;
    std::function<scf::StructuredLoop*(Nest&)> change;
    TargetLevel level;
    std::string size;
    bool expected;
    // When ROCm answers otherwise (its warp is 64 wide).
    std::optional<bool> rocm_expected = std::nullopt;
};

// The helpers return closures that run later, once per fresh Nest, so they capture their arguments
// by value: references to the strings or functions passed in would dangle by then.
std::vector<Case> cases() {
    const auto same = [](Nest& n) {
        return n.inner;
    };
    const auto middle = [](const std::string& level, const std::string& size) {
        return [level, size](Nest& n) {
            n.add_middle(level, size);
            return n.inner;
        };
    };
    // Replaces the outer map's schedule. The maker receives the nest's runtime value, so that one
    // row can describe "the same runtime" or "the other runtime" for both.
    const auto outer_schedule =
        [](const std::function<scf::ScheduleType(const std::string&)>& make_schedule) {
            return [make_schedule](Nest& n) {
                n.builder().update_schedule_type(*n.outer, make_schedule(n.value));
                return n.inner;
            };
        };
    // The reduce is added beside the inner map, not in place of it, and becomes the loop under
    // test.
    const auto reduce = [](scf::ReductionOperation op) {
        return [op](Nest& n) -> scf::StructuredLoop* {
            n.builder().add_container("acc", kReals);
            return &n.builder().add_reduce(n.outer->root(), sym::symbol("l"), cond("l < M"), e("0"),
                                           e("l + 1"), {{op, "acc"}}, scf::ScheduleType_Sequential::create());
        };
    };
    // Rows come in pairs around a limit where possible. Block sizes multiply along the nest up to
    // 1024: 4 * 256 = 1024 is accepted and 4 * 512 = 2048 refused. Warp lanes count too: 32 * 32 =
    // 1024 passes on CUDA, 64 * 32 = 2048 does not, and on ROCm 16 * 64 = 1024 passes. Grid sizes
    // stay out of the product, so Y_GRID 100 below X_BLOCK 1024 is accepted. A block level needs
    // the grid level of its own axis above it: Y_GRID admits Y_BLOCK, but not Z_BLOCK.
    return {
        {"a map at X_BLOCK 256 in an X_GRID kernel", same, TargetLevel::X_BLOCK, "256", true},
        {"the outermost map", [](Nest& n) -> scf::StructuredLoop* { return n.outer; }, TargetLevel::X_GRID,
         "32", false},
        {"a for loop",
         [](Nest& n) -> scf::StructuredLoop* {
             // The inner map stays in place; the refusal concerns the added loop, which is a For
             // and not a Map or a Reduce.
             return &n.add_for("k", "0", "k < M", "k + 1", &n.outer->root());
         },
         TargetLevel::X_BLOCK, "32", false},
        {"size 0", same, TargetLevel::X_BLOCK, "0", false},
        {"size -1", same, TargetLevel::X_GRID, "-1", false},
        {"size 2^64", same, TargetLevel::X_GRID, "18446744073709551616", false},
        {"X_GRID 2^31 - 1", same, TargetLevel::X_GRID, "2147483647", true},
        {"X_GRID 2^31", same, TargetLevel::X_GRID, "2147483648", false},
        {"Y_GRID 65535", same, TargetLevel::Y_GRID, "65535", true},
        {"Y_GRID 65536", same, TargetLevel::Y_GRID, "65536", false},
        {"Z_GRID 65535", same, TargetLevel::Z_GRID, "65535", true},
        {"Z_GRID 65536", same, TargetLevel::Z_GRID, "65536", false},
        {"X_BLOCK 1024", same, TargetLevel::X_BLOCK, "1024", true},
        {"X_BLOCK 1025", same, TargetLevel::X_BLOCK, "1025", false},
        {"a level outside the seven", same, static_cast<TargetLevel>(9), "32", false},
        {"X_GRID stacked on X_GRID", same, TargetLevel::X_GRID, "8", true},
        {"Y_BLOCK with only X_GRID above", same, TargetLevel::Y_BLOCK, "8", false},
        {"Y_BLOCK below Y_GRID", middle("Y_GRID", "4"), TargetLevel::Y_BLOCK, "8", true},
        {"Z_BLOCK below X_GRID and Y_GRID", middle("Y_GRID", "4"), TargetLevel::Z_BLOCK, "8", false},
        // CUDA takes at most 64 threads along z, HIP 1024.
        {"Z_BLOCK 64 below Z_GRID", middle("Z_GRID", "4"), TargetLevel::Z_BLOCK, "64", true},
        {"Z_BLOCK 65 below Z_GRID", middle("Z_GRID", "4"), TargetLevel::Z_BLOCK, "65", false, true},
        {"WARP with no X_BLOCK above", same, TargetLevel::WARP, "32", false, false},
        {"WARP 32 below X_BLOCK 32", middle("X_BLOCK", "32"), TargetLevel::WARP, "32", true, false},
        {"WARP 32 below X_BLOCK 64", middle("X_BLOCK", "64"), TargetLevel::WARP, "32", false},
        {"WARP 64 below X_BLOCK 16", middle("X_BLOCK", "16"), TargetLevel::WARP, "64", false, true},
        {"WARP 16", middle("X_BLOCK", "32"), TargetLevel::WARP, "16", false},
        {"X_BLOCK 512 below X_BLOCK 4", middle("X_BLOCK", "4"), TargetLevel::X_BLOCK, "512", false},
        {"X_BLOCK 256 below X_BLOCK 4", middle("X_BLOCK", "4"), TargetLevel::X_BLOCK, "256", true},
        {"a grid level below X_BLOCK 1024", middle("X_BLOCK", "1024"), TargetLevel::Y_GRID, "100", true},
        {"anything below a WARP level", middle("WARP", "32"), TargetLevel::X_GRID, "8", false},
        {"an enclosing level of size 0", middle("X_BLOCK", "0"), TargetLevel::Y_GRID, "8", false},
        {"an enclosing offload without a level",
         outer_schedule([](const std::string& value) { return offload(value, "", "32"); }),
         TargetLevel::X_GRID, "8", false},
        {"the other runtime's offload above", outer_schedule([](const std::string& value) {
             // Swaps the runtime while keeping a valid level and size, so the foreign schedule
             // value is the one thing that differs from the accepted stacked X_GRID row.
             return offload(value == "CUDA_Offload" ? "ROCM_Offload" : "CUDA_Offload", "X_GRID", "32");
         }),
         TargetLevel::X_GRID, "8", false},
        {"a sequential loop above",
         outer_schedule([](const std::string&) { return scf::ScheduleType_Sequential::create(); }),
         TargetLevel::X_GRID, "8", false},
        {"a reduce with add", reduce(scf::ReductionOperation_Add), TargetLevel::X_BLOCK, "64", true},
        {"a reduce with max", reduce(scf::ReductionOperation_Max), TargetLevel::X_BLOCK, "64", true},
        {"a sibling reading what the map writes",
         [](Nest& n) {
             n.builder().add_container("B", kReals, true);
             // Appended after the inner map in the outer body. It reads A[M*i], the element the
             // inner map writes at j = 0 of the same outer iteration.
             statement(n.builder(), n.outer->root(), data_flow::TaskletCode::assign, "B", "i",
                       {{"A", "M*i"}});
             return n.inner;
         },
         TargetLevel::X_BLOCK, "64", false},
    };
}

TEST(GPUOffloadNestedLoop, ApplicabilityTableForBothRuntimes) {
    for (const Runtime& runtime : runtimes()) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(runtime.value + ": " + c.name);
            // Each row needs its own nest because change alters it, and the next row assumes the
            // original shape.
            Nest nest(runtime);
            scf::StructuredLoop* loop = c.change(nest);
            // Taken after change, so that the comparison below covers can_be_applied alone and not
            // the row's own edits.
            const std::string before = nest.json();
            // For example Z_BLOCK 65 expects false on CUDA, while ROCm takes the override true;
            // rows without an override fall back to expected.
            const bool expected =
                runtime.value == "ROCM_Offload" ? c.rocm_expected.value_or(c.expected) : c.expected;
            EXPECT_EQ(make(runtime, *loop, c.level, c.size)->can_be_applied(nest.builder(), nest.manager()),
                      expected);
            EXPECT_EQ(nest.json(), before);
        }
    }
}

// An enclosing level whose schedule texts are no level or no 32-bit size is a malformed schedule: the
// readers' errors reach the caller.
TEST(GPUOffloadNestedLoop, MalformedEnclosingLevelsRaiseTheReadersErrors) {
    // Contrast with the table: a size of 2^64 on the transformation itself gives the answer false,
    // whereas the same text on an enclosing level has to be converted to a machine integer and
    // throws. Level names are matched with their case, so "x_block" is unknown. Two nests are used
    // so that each holds a single malformed property.
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest level(runtime);
        level.add_middle("x_block", "8");
        EXPECT_EQ(thrown_message<InvalidKRELException>([&] {
                      make(runtime, *level.inner, TargetLevel::Y_GRID, "8")
                          ->can_be_applied(level.builder(), level.manager());
                  }),
                  "Invalid TargetLevel: x_block");
        Nest size(runtime);
        size.add_middle("X_BLOCK", "18446744073709551616");
        EXPECT_THROW(make(runtime, *size.inner, TargetLevel::Y_GRID, "8")
                         ->can_be_applied(size.builder(), size.manager()),
                     std::out_of_range);
    }
}

TEST(GPUOffloadNestedLoop, ApplyWritesExactlyTheLevelAndTheSize) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        scf::ScheduleType earlier = scf::ScheduleType_Sequential::create();
        // A property from before the apply. It must be gone afterwards, since the comparison below
        // is on the whole property map: apply replaces the schedule and does not merge into it.
        earlier.set_property("nested_sync", "true");
        nest.builder().update_schedule_type(*nest.inner, earlier);
        std::unique_ptr<Transformation> transformation =
            make(runtime, *nest.inner, TargetLevel::X_BLOCK, "128");
        EXPECT_EQ(transformation->name(), "GPUOffloadNestedLoop");
        ASSERT_TRUE(transformation->try_apply(nest.builder(), nest.manager()));
        const scf::ScheduleType& schedule = nest.inner->schedule_type();
        EXPECT_EQ(schedule.value(), runtime.value);
        EXPECT_EQ(schedule.category(), scf::ScheduleTypeCategory_Offloader);
        EXPECT_EQ(schedule.properties(), (std::unordered_map<std::string, std::string>{
                                             {"target_level", "X_BLOCK"}, {"parallel_size", "128"}}));
        // The loop's own schedule is not examined: the test still passes, a second apply writes the same.
        const std::string after = nest.json();
        EXPECT_TRUE(transformation->try_apply(nest.builder(), nest.manager()));
        EXPECT_EQ(nest.json(), after);

        const std::string before = nest.json();
        // Calling apply without can_be_applied reaches the conversion of the level to text, which
        // throws for 9. The JSON comparison at the end of the loop shows that the failing apply
        // wrote nothing first.
        std::unique_ptr<Transformation> invalid =
            make(runtime, *nest.inner, static_cast<TargetLevel>(9), "8");
        EXPECT_EQ(
            thrown_message<InvalidKRELException>([&] { invalid->apply(nest.builder(), nest.manager()); }),
            "Invalid TargetLevel");
        nlohmann::json j;
        EXPECT_EQ(thrown_message<InvalidKRELException>([&] { invalid->to_json(j); }), "Invalid TargetLevel");
        EXPECT_EQ(nest.json(), before);
    }
}

TEST(GPUOffloadNestedLoop, DescriptionsRoundTripAndFromJsonRefusesBadMembers) {
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        Nest nest(runtime);
        nlohmann::json j;
        make(runtime, *nest.inner, TargetLevel::Y_GRID, "100")->to_json(j);
        EXPECT_EQ(j["transformation_type"], "GPUOffloadNestedLoop");
        EXPECT_EQ(j["parameters"], (nlohmann::json{{"target_level", "Y_GRID"}, {"parallel_size", "100"}}));
        EXPECT_EQ(j["subgraph"]["0"]["element_id"], nest.inner->element_id());
        // The two from_json functions return different types; Read reduces both to the same three
        // values. The loop pointer refers into the nest's function, so it outlives the temporary
        // transformation t.
        struct Read {
            scf::StructuredLoop* loop;
            TargetLevel level;
            std::string size;
        };
        const auto read = [&](const nlohmann::json& description) {
            if (runtime.value == "CUDA_Offload") {
                const auto t = CUDAOffloadNestedLoop::from_json(nest.builder(), description);
                return Read{&t.loop(), t.target_level(), t.parallel_size()->__str__()};
            }
            const auto t = ROCMOffloadNestedLoop::from_json(nest.builder(), description);
            return Read{&t.loop(), t.target_level(), t.parallel_size()->__str__()};
        };
        const Read back = read(j);
        // Compares addresses, not contents: the element id has to lead back to the very loop that
        // was described.
        EXPECT_EQ(back.loop, nest.inner);
        EXPECT_EQ(back.level, TargetLevel::Y_GRID);
        EXPECT_EQ(back.size, "100");

        // Works on a copy, so each refused description differs from the good one in a single
        // member and j itself stays intact for the next.
        const auto with = [&j](const std::function<void(nlohmann::json&)>& change) {
            nlohmann::json changed = j;
            change(changed);
            return changed;
        };
        // The assignment block inside the inner map: an id that does exist but belongs to
        // something other than a loop. It gets the same message as an id that is not found.
        const std::size_t block_id = nest.inner->root().at(0).element_id();
        const struct {
            const char* name;
            nlohmann::json description;
            std::string message;
        } refused[] = {
            {"an unknown id", with([](nlohmann::json& d) { d["subgraph"]["0"]["element_id"] = 9999; }),
             "Element with ID 9999 is not a loop."},
            {"a block", with([&](nlohmann::json& d) { d["subgraph"]["0"]["element_id"] = block_id; }),
             "Element with ID " + std::to_string(block_id) + " is not a loop."},
            {"a symbolic size", with([](nlohmann::json& d) { d["parameters"]["parallel_size"] = "N"; }),
             "GPUOffloadNestedLoop: parallel_size is not an integer constant: N"},
            {"a size naming no container",
             with([](nlohmann::json& d) { d["parameters"]["parallel_size"] = "q"; }),
             "GPUOffloadNestedLoop: parallel_size names no container: q"},
            {"a missing size", with([](nlohmann::json& d) { d["parameters"].erase("parallel_size"); }),
             "GPUOffloadNestedLoop: description has no member \"parallel_size\""},
        };
        // N is a container of the function, so it passes the name check and fails for not being
        // constant; q fails already as an unknown name. The messages are compared in full to tell
        // these apart.
        for (const auto& r : refused) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>([&] { read(r.description); }),
                      r.message);
        }
        // Level names are matched exactly, with no trimming or change of case, and the failure is
        // the level reader's InvalidKRELException, not the description exception of the rows
        // above.
        for (const char* level : {"x_grid", "X_GRID ", ""}) {
            EXPECT_EQ(thrown_message<InvalidKRELException>([&] {
                          read(with([level](nlohmann::json& d) { d["parameters"]["target_level"] = level; }));
                      }),
                      std::string("Invalid TargetLevel: ") + level);
        }
        // The size has to be a JSON string: the number 100 is refused by the JSON library's own
        // type check, although "100" is accepted.
        EXPECT_THROW(read(with([](nlohmann::json& d) { d["parameters"]["parallel_size"] = 100; })),
                     nlohmann::json::type_error);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_offload_nested_loop_checks
