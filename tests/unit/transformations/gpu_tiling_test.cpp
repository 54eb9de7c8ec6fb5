// GPU tiling on small kernels: a tested tiling stages the inner loop's read and propagates the barriers'
// conditions, an untested one only tiles, a loop without a stageable read is refused, a second test
// forgets what the first recorded, written scalars keep their type; the accessors before apply; the JSON
// forms; the pass, which tiles only below a candidate loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/targets/gpu/passes/gpu_tiling_pass.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_tiling_checks {
namespace {

using krel::testing::thrown_message;

scf::ScheduleType kernel(int dimension, int block) {
    scf::ScheduleType schedule("CUDA", scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", std::to_string(dimension));
    schedule.set_property("block_size", std::to_string(block));
    return schedule;
}

// f(N, A, C): map i < N (x, 32) { map j < N (y, y_block) { for k < 64 { C[i][j] = A[i][k] } } }, rows of
// 64 doubles.
class Kernel : public LoopProgram {
public:
    explicit Kernel(int y_block = 8) : LoopProgram({"N"}, {"i", "j", "k", "l", "s"}) {
        const types::Pointer rows(types::Array(kReal, sym::integer(64)));
        builder().add_container("A", rows, true);
        builder().add_container("C", rows, true);
        x = &add_map("i", "0", "i < N", "i + 1");
        builder().update_schedule_type(*x, kernel(0, 32));
        y = &add_map("j", "0", "j < N", "j + 1", &x->root());
        builder().update_schedule_type(*y, kernel(1, y_block));
        loop = &add_for("k", "0", "k < 64", "k + 1", &y->root());
        statement(builder(), loop->root(), data_flow::TaskletCode::assign, "C", "i, j", {{"A", "i, k"}});
    }
    bool nested_sync(scf::Map& map) {
        const auto& properties = map.schedule_type().properties();
        const auto found = properties.find("nested_sync");
        return found != properties.end() && found->second == "true";
    }

    scf::Map* x;
    scf::Map* y;
    scf::For* loop;
};

TEST(GPUTiling, ATestedTilingStagesTheReadAndPropagatesTheBarriersConditions) {
    Kernel k;
    GPUTiling tiling(*k.loop, 8);
    EXPECT_EQ(tiling.name(), "GPUTiling");
    EXPECT_EQ(thrown_message<InvalidKRELException>([&] { tiling.inner_loop(); }),
              "Accessing tiled loop before their creation.");
    const std::string before = k.json();
    ASSERT_TRUE(tiling.can_be_applied(k.builder(), k.manager()));
    EXPECT_EQ(k.json(), before);
    EXPECT_EQ(tiling.staged_containers(), (std::set<std::string>{"A"}));
    tiling.apply(k.builder(), k.manager());
    EXPECT_TRUE(k.function().exists("_shared_A0"));
    EXPECT_TRUE(k.nested_sync(*k.x));
    EXPECT_TRUE(k.nested_sync(*k.y));
    EXPECT_NE(tiling.inner_loop(), nullptr);
    EXPECT_EQ(tiling.outer_loop()->root().size(), 4u);
    k.function().validate();
}

TEST(GPUTiling, UntestedOrUnstageableLoopsAndAStaleSet) {
    {
        // Untested: tiled, nothing staged.
        Kernel k;
        GPUTiling tiling(*k.loop, 8);
        tiling.apply(k.builder(), k.manager());
        EXPECT_FALSE(k.function().exists("_shared_A0"));
        EXPECT_FALSE(k.nested_sync(*k.x));
        EXPECT_EQ(tiling.inner_loop()->root().size(), 1u);
        k.function().validate();
    }
    {
        // A y block of 4 leaves no dimension free: tiling alone would apply, the test refuses.
        Kernel k(4);
        EXPECT_TRUE(LoopTiling(*k.loop, 8).can_be_applied(k.builder(), k.manager()));
        EXPECT_FALSE(GPUTiling(*k.loop, 8).can_be_applied(k.builder(), k.manager()));
        // A tile size below 2.
        EXPECT_FALSE(GPUTiling(*k.loop, 1).can_be_applied(k.builder(), k.manager()));
    }
    {
        // The first test records A; once the y block shrinks, the second answers false and records nothing.
        Kernel k;
        GPUTiling tiling(*k.loop, 8);
        ASSERT_TRUE(tiling.can_be_applied(k.builder(), k.manager()));
        k.builder().update_schedule_type(*k.y, kernel(1, 4));
        k.manager().invalidate_all();
        EXPECT_FALSE(tiling.can_be_applied(k.builder(), k.manager()));
        EXPECT_TRUE(tiling.staged_containers().empty());
    }
    {
        // A scalar written in the inner loop keeps its type.
        Kernel k;
        k.builder().add_container("t", kReal);
        statement(k.builder(), k.loop->root(), data_flow::TaskletCode::assign, "t", "", {{"A", "i, k"}});
        GPUTiling tiling(*k.loop, 8);
        tiling.apply(k.builder(), k.manager());
        EXPECT_EQ(k.function().type("t").type_id(), types::TypeID::Scalar);
        k.function().validate();
    }
}

TEST(GPUTiling, DescriptionsRoundTripAndFromJsonNamesTheElement) {
    Kernel k;
    nlohmann::json j;
    GPUTiling(*k.loop, 8).to_json(j);
    EXPECT_EQ(j["transformation_type"], "GPUTiling");
    EXPECT_EQ(j["parameters"], (nlohmann::json{{"size", 8}}));
    EXPECT_EQ(j["subgraph"]["0"]["element_id"], k.loop->element_id());
    const GPUTiling back = GPUTiling::from_json(k.builder(), j);
    EXPECT_EQ(&back.loop(), k.loop);
    EXPECT_EQ(back.tile_size(), 8u);
    j["subgraph"]["0"]["element_id"] = 9999;
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { GPUTiling::from_json(k.builder(), j); }),
              "Element with ID 9999 not found.");
    const std::size_t block = k.loop->root().at(0).element_id();
    j["subgraph"]["0"]["element_id"] = block;
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { GPUTiling::from_json(k.builder(), j); }),
              "Element with ID " + std::to_string(block) + " is not a loop.");
}

TEST(GPUTilingPass, TilesOnlyBelowACandidateLoop) {
    {
        Kernel k;
        const std::vector<scf::Map*> none;
        EXPECT_FALSE(passes::GPUTilingPass(none, 8).run(k.builder(), k.manager(), false));
        // The k loop is a candidate with nothing below it.
        const std::vector<scf::Map*> maps{k.x};
        const std::string before = k.json();
        EXPECT_FALSE(passes::GPUTilingPass(maps, 8).run(k.builder(), k.manager(), false));
        EXPECT_EQ(k.json(), before);
    }
    // for k < 64 { for l < 64 { C[i][j] = A[k][l] + B[i][k] } }: the read of B makes k a candidate (A's
    // index names l, which k's body writes), l is tiled and A staged.
    Kernel k;
    k.builder().add_container("B", types::Pointer(types::Array(kReal, sym::integer(64))), true);
    k.builder().remove_child(k.loop->root(), 0);
    scf::For& inner = k.add_for("l", "0", "l < 64", "l + 1", &k.loop->root());
    statement(k.builder(), inner.root(), data_flow::TaskletCode::fp_add, "C", "i, j",
              {{"A", "k, l"}, {"B", "i, k"}});
    const std::vector<scf::Map*> maps{k.x};
    EXPECT_TRUE(passes::GPUTilingPass(maps, 8).run(k.builder(), k.manager(), false));
    EXPECT_TRUE(k.function().exists("_shared_A0"));
    EXPECT_TRUE(k.nested_sync(*k.y));
    k.function().validate();
}

// Two candidates below one kernel stage the same container: the loops are taken in program order, so the
// first one in the kernel gets the first buffer, and two runs on one program give the same IR. The second
// copy of the program is built with its loops made in the other order, so that no order of addresses
// agrees with the program's by chance.
TEST(GPUTilingPass, CandidatesAreTakenInProgramOrder) {
    // The barriers the staging adds are library nodes, which the JSON form writes through their serializer.
    serializer::register_default_serializers();
    const auto tiled = [](bool reversed) {
        auto k = std::make_unique<Kernel>();
        k->builder().add_container("B", types::Pointer(types::Array(kReal, sym::integer(64))), true);
        k->builder().add_container("D", types::Pointer(types::Array(kReal, sym::integer(64))), true);
        for (const char* name : {"k2", "l2"}) {
            k->builder().add_container(name, kIndex);
        }
        k->builder().remove_child(k->y->root(), 0);
        // for kK < 64 { for lK < 64 { out[i][j] = A[kK][lK] + B[i][kK] } }, before `at` or at the end.
        const auto pair = [&](const std::string& outer, const std::string& inner, const std::string& out,
                              scf::ControlFlowNode* before) {
            scf::For& first =
                before == nullptr
                    ? k->add_for(outer, "0", outer + " < 64", outer + " + 1", &k->y->root())
                    : k->builder().add_for_before(k->y->root(), *before, sym::symbol(outer),
                                                  cond(outer + " < 64"), e("0"), e(outer + " + 1"));
            scf::For& second = k->add_for(inner, "0", inner + " < 64", inner + " + 1", &first.root());
            statement(k->builder(), second.root(), data_flow::TaskletCode::fp_add, out, "i, j",
                      {{"A", outer + ", " + inner}, {"B", "i, " + outer}});
            return &second;
        };
        scf::For* first = nullptr;
        if (reversed) {
            pair("k2", "l2", "D", nullptr);
            first = pair("k", "l", "C", &k->y->root().at(0));
        } else {
            first = pair("k", "l", "C", nullptr);
            pair("k2", "l2", "D", nullptr);
        }
        const std::vector<scf::Map*> maps{k->x};
        EXPECT_TRUE(passes::GPUTilingPass(maps, 8).run(k->builder(), k->manager(), false));
        k->function().validate();
        return std::make_pair(std::move(k), first);
    };
    // The first loop's body reads the first buffer, however the loops were made.
    const auto reads_first_buffer = [](Kernel& k, scf::For& loop) {
        analysis::UsersView body(k.manager().get<analysis::Users>(), loop.root());
        bool found = false;
        for (analysis::User* read : body.reads()) {
            found = found || read->container() == "_shared_A0";
        }
        return found;
    };
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "made in the other order" : "made in program order");
        const auto [k, first] = tiled(reversed);
        EXPECT_TRUE(reads_first_buffer(*k, *first));
    }
    const auto [once, first_once] = tiled(false);
    const auto [again, first_again] = tiled(false);
    EXPECT_EQ(once->json(), again->json());
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_tiling_checks
