// The offload framework through the host target of krel/testing/host_offload_transform.h: where the copy,
// copy-back and free blocks stand, what the device copies are called and typed, what the loop is switched
// to, and every refusal with its reason (a refusal must leave the function's JSON as it was).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/library_nodes/stdlib/assertion_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"
#include "krel/testing/host_offload_transform.h"
#include "krel/transformations/side_effect_finder.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::offload_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::HostOffloadTransform;

const types::Pointer kReals(kReal);
const types::Pointer kIndexes(kIndex);

// f(n, alpha, a, b, c, idx) with the transients i, j, k, t, p; the loops are added by each test.
class OffloadProgram : public LoopProgram {
public:
    OffloadProgram() : LoopProgram({"n"}, {"i", "j", "k"}) {
        builder().add_container("alpha", kReal, true);
        for (const char* name : {"a", "b", "c"}) {
            builder().add_container(name, kReals, true);
        }
        builder().add_container("idx", kIndexes, true);
        builder().add_container("t", kReal);
        builder().add_container("p", kReals);
    }

    scf::Map& map_over_n(const std::string& var = "i") {
        return add_map(var, "0", var + " < n", var + " + 1");
    }
};

// The containers of the loop body's access nodes, in name order, each once.
std::set<std::string> accessed(scf::ControlFlowNode& node) {
    std::set<std::string> names;
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        if (current.element_type() == ElementType_Block) {
            for (const data_flow::AccessNode* access :
                 static_cast<scf::Block&>(current).dataflow().data_nodes()) {
                names.insert(access->data());
            }
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    return names;
}

std::vector<std::size_t> child_ids(scf::Sequence& sequence) {
    std::vector<std::size_t> ids;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        ids.push_back(sequence.at(k).element_id());
    }
    return ids;
}

TEST(OffloadTransform, CopiesGoInNameOrderBeforeTheMapAndBackInReverseOrderAfterIt) {
    OffloadProgram program;
    auto& b = program.builder();
    scf::Map& map = program.map_over_n();
    // b[i] = a[i] * alpha (a only read, b only written); c[i] = c[i] + a[i] (c read and written).
    statement(b, map.root(), TaskletCode::fp_mul, "b", "i", {{"a", "i"}, {"alpha", ""}});
    statement(b, map.root(), TaskletCode::fp_add, "c", "i", {{"c", "i"}, {"a", "i"}});
    const std::string prefix = "hostdev_" + std::to_string(map.element_id()) + "_";

    RecordingConsumer consumer;
    HostOffloadTransform offload(map);
    offload.set_report(&consumer);
    ASSERT_TRUE(offload.can_be_applied(b, program.manager()));
    offload.apply(b, program.manager());
    EXPECT_EQ(consumer.reports, (std::vector<std::string>{"possible HostOffloadTransform",
                                                          "applied HostOffloadTransform null"}));

    // Devices first, in name order; then one copy-in per pointer in name order; then the copy-backs and
    // frees, each put right after the loop, so the last one made stands first.
    std::vector<std::string> hooks;
    for (const HostOffloadTransform::Call& call : offload.calls) {
        hooks.push_back(call.hook + " " + call.host + " " + call.device);
    }
    EXPECT_EQ(hooks, (std::vector<std::string>{
                         "add_device_buffer a " + prefix + "a",
                         "add_device_buffer b " + prefix + "b",
                         "add_device_buffer c " + prefix + "c",
                         "copy_to_device_with_allocation a " + prefix + "a",
                         "allocate_device_arg b " + prefix + "b",
                         "copy_to_device_with_allocation c " + prefix + "c",
                         "deallocate_device_arg  " + prefix + "a",
                         "copy_from_device_with_free b " + prefix + "b",
                         "copy_from_device_with_free c " + prefix + "c",
                     }));
    const std::vector<std::size_t> ids = child_ids(program.root());
    ASSERT_EQ(ids.size(), 9U);
    const auto block_of = [&](std::size_t call) {
        return offload.calls.at(call).block;
    };
    // copy a, copy b, copy c, the map, back c (+ its free), back b (+ its free), free a.
    EXPECT_EQ(ids[0], block_of(3));
    EXPECT_EQ(ids[1], block_of(4));
    EXPECT_EQ(ids[2], block_of(5));
    EXPECT_EQ(ids[3], map.element_id());
    EXPECT_EQ(ids[4], block_of(8));
    EXPECT_EQ(ids[6], block_of(7));
    EXPECT_EQ(ids[8], block_of(6));

    // The loop works on the copies; scalars keep their names and get none.
    EXPECT_EQ(accessed(map.root()),
              (std::set<std::string>{prefix + "a", prefix + "b", prefix + "c", "alpha"}));
    EXPECT_EQ(map.schedule_type().value(), "CPU_PARALLEL");
    EXPECT_EQ(map.schedule_type().category(), scf::ScheduleTypeCategory_Parallelizer);
    EXPECT_FALSE(program.function().exists(prefix + "alpha"));
    EXPECT_FALSE(program.function().exists(prefix + "n"));
    EXPECT_EQ(program.function().type(prefix + "a").storage_type().value(), "CPU_Heap");
    EXPECT_EQ(program.function().type(prefix + "a"), kReals);
    EXPECT_NO_THROW(program.function().validate());
}

TEST(OffloadTransform, AnExistingDeviceContainerIsReusedAndALoopWithoutPointersOnlyChangesItsSchedule) {
    {
        OffloadProgram program;
        auto& b = program.builder();
        scf::Map& map = program.map_over_n();
        statement(b, map.root(), TaskletCode::fp_add, "b", "i", {{"a", "i"}, {"a", "i"}});
        const std::string device_a = "hostdev_" + std::to_string(map.element_id()) + "_a";
        b.add_container(device_a, kReals);
        HostOffloadTransform offload(map);
        ASSERT_TRUE(offload.can_be_applied(b, program.manager()));
        offload.apply(b, program.manager());
        ASSERT_FALSE(offload.calls.empty());
        EXPECT_EQ(offload.calls[0].host, "b") << "no buffer is added for a";
        EXPECT_EQ(program.root().size(), 6U);
        EXPECT_EQ(accessed(map.root()).count(device_a), 1U);
    }
    {
        OffloadProgram program;
        auto& b = program.builder();
        scf::Map& map = program.map_over_n();
        // t = alpha * alpha, local to the map.
        statement(b, map.root(), TaskletCode::fp_mul, "t", "", {{"alpha", ""}, {"alpha", ""}});
        RecordingConsumer consumer;
        HostOffloadTransform offload(map);
        offload.set_report(&consumer);
        ASSERT_TRUE(offload.can_be_applied(b, program.manager()));
        offload.apply(b, program.manager());
        EXPECT_TRUE(offload.calls.empty());
        EXPECT_EQ(program.root().size(), 1U);
        EXPECT_EQ(map.schedule_type().value(), "CPU_PARALLEL");
        EXPECT_EQ(accessed(map.root()), (std::set<std::string>{"alpha", "t"}));
        EXPECT_EQ(consumer.reports.back(), "applied HostOffloadTransform null");
    }
}

struct Refusal {
    const char* name;
    // Builds the loop to test; the host target is built on it.
    std::function<scf::StructuredLoop&(OffloadProgram&)> build;
    // "" for a silent refusal.
    std::string reason;
    bool allow_dynamic_sizes = false;
};

std::vector<Refusal> refusals() {
    const auto copy_a_to_b = [](OffloadProgram& p, scf::StructuredLoop& loop) {
        statement(p.builder(), loop.root(), TaskletCode::assign, "b", "i", {{"a", "i"}});
    };
    // b[k] = a[i] with k = idx[i]: b's extent depends on data.
    const auto indirect = [](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.map_over_n();
        statement(p.builder(), map.root(), TaskletCode::assign, "k", "", {{"idx", "i"}});
        statement(p.builder(), map.root(), TaskletCode::assign, "b", "k", {{"a", "i"}});
        return map;
    };
    return {
        {"reduce",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Reduce& reduce = p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < n"), e("0"),
                                                          e("i + 1"), {{scf::ReductionOperation_Add, "t"}},
                                                          scf::ScheduleType_Sequential::create());
             statement(p.builder(), reduce.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"a", "i"}});
             return reduce;
         },
         "reduce"},
        {"a For, silently",
         [copy_a_to_b](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = p.add_for("i", "0", "i < n", "i + 1");
             copy_a_to_b(p, loop);
             return loop;
         },
         ""},
        {"already scheduled",
         [copy_a_to_b](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.map_over_n();
             copy_a_to_b(p, map);
             p.builder().update_schedule_type(
                 map, scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
             return map;
         },
         "already scheduled"},
        {"an opaque pointer read as two types",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             p.builder().add_container("o", types::Pointer(), true);
             scf::Map& map = p.map_over_n();
             auto& b = p.builder();
             for (const types::IType* as :
                  {static_cast<const types::IType*>(&kReals), static_cast<const types::IType*>(&kIndexes)}) {
                 scf::Block& block = b.add_block(map.root());
                 data_flow::Tasklet& tasklet = b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
                 b.add_computational_memlet(block, b.add_access(block, "o"),
                                            static_cast<data_flow::CodeNode&>(tasklet), "in0", {e("i")}, *as);
                 b.add_computational_memlet(block, tasklet, "out", b.add_access(block, "t"), {});
             }
             return map;
         },
         "unranged args"},
        {"a scalar written and read after the map",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.map_over_n();
             statement(p.builder(), map.root(), TaskletCode::assign, "t", "", {{"a", "i"}});
             statement(p.builder(), p.root(), TaskletCode::assign, "b", "0", {{"t", ""}});
             return map;
         },
         "scalar output: t is written inside and used outside"},
        {"a side effect in a branch of an inner loop",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             auto& b = p.builder();
             scf::Map& map = p.map_over_n();
             statement(b, map.root(), TaskletCode::assign, "b", "i", {{"a", "i"}});
             scf::For& inner = p.add_for("j", "0", "j < 4", "j + 1", &map.root());
             scf::Sequence& branch = b.add_case(b.add_if_else(inner.root()), cond("j < 2"));
             scf::Block& block = b.add_block(branch);
             auto& check = b.add_library_node<stdlib::AssertNode>(block, DebugInfo(), "");
             b.add_computational_memlet(block, b.add_access(block, "alpha"), check, "_arg", {}, kReal);
             return map;
         },
         "side effects: Assert of alpha"},
        {"an extent that depends on data", indirect,
         "unbounded args: b is accessed at k, which has no bound the loop keeps fixed"},
        {"an extent that depends on data, dynamic sizes allowed", indirect,
         "unbounded args: b is accessed at k, which has no bound the loop keeps fixed", true},
        {"p = &a[1], then the map reads a and writes p",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             auto& b = p.builder();
             scf::Block& view = b.add_block(p.root());
             b.add_reference_memlet(view, b.add_access(view, "a"), b.add_access(view, "p"), {e("1")}, kReals);
             scf::Map& map = p.map_over_n();
             statement(b, map.root(), TaskletCode::fp_add, "p", "i", {{"a", "i"}, {"a", "i"}});
             return map;
         },
         "aliased args"},
    };
}

TEST(OffloadTransform, RefusalsAreReportedWithTheirReasonAndChangeNothing) {
    // The JSON of a function with an assertion node.
    stdlib::register_stdlib_serializers();
    for (const Refusal& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        for (const bool with_consumer : {true, false}) {
            OffloadProgram program;
            scf::StructuredLoop& loop = refusal.build(program);
            const std::string before = program.json();
            RecordingConsumer consumer;
            HostOffloadTransform offload(loop, refusal.allow_dynamic_sizes);
            if (with_consumer) {
                offload.set_report(&consumer);
            }
            EXPECT_FALSE(offload.try_apply(program.builder(), program.manager()));
            EXPECT_EQ(program.json(), before);
            EXPECT_TRUE(offload.calls.empty());
            const std::vector<std::string> expected =
                refusal.reason.empty() || !with_consumer
                    ? std::vector<std::string>{}
                    : std::vector<std::string>{"impossible HostOffloadTransform: " + refusal.reason};
            EXPECT_EQ(consumer.reports, expected);
        }
    }
}

TEST(OffloadTransform, ViewsOfDistinctBuffersAndSideEffectsOutsideTheLoopAreNoReason) {
    OffloadProgram program;
    auto& b = program.builder();
    // p = &c[0] before the map, an assertion after it.
    scf::Block& view = b.add_block(program.root());
    b.add_reference_memlet(view, b.add_access(view, "c"), b.add_access(view, "p"), {e("0")}, kReals);
    scf::Map& map = program.map_over_n();
    statement(b, map.root(), TaskletCode::fp_add, "p", "i", {{"a", "i"}, {"a", "i"}});
    scf::Block& after = b.add_block(program.root());
    auto& check = b.add_library_node<stdlib::AssertNode>(after, DebugInfo(), "");
    b.add_computational_memlet(after, b.add_access(after, "alpha"), check, "_arg", {}, kReal);
    EXPECT_FALSE(SideEffectFinder(program.function(), program.manager(), map).visit());
    HostOffloadTransform offload(map);
    EXPECT_TRUE(offload.can_be_applied(b, program.manager()));
}

TEST(OffloadTransform, TheHostTargetKeepsTheRulesOfAnOpenMPLoop) {
    // A break out of the map passes the framework's test and fails the OpenMP rules.
    OffloadProgram program;
    auto& b = program.builder();
    scf::Map& map = program.map_over_n();
    statement(b, map.root(), TaskletCode::assign, "b", "i", {{"a", "i"}});
    b.add_break(b.add_case(b.add_if_else(map.root()), cond("i == 3")));
    const std::string before = program.json();
    RecordingConsumer consumer;
    HostOffloadTransform offload(map);
    offload.set_report(&consumer);
    EXPECT_FALSE(offload.try_apply(b, program.manager()));
    EXPECT_EQ(consumer.reports, (std::vector<std::string>{"possible HostOffloadTransform",
                                                          "impossible HostOffloadTransform: branch out"}));
    EXPECT_EQ(program.json(), before);
}

}  // namespace
}  // namespace krel::transformations::testing::offload_checks
