// GPU loop reordering: the applicability and reordering table over chains below a map (the loop order
// after apply, by induction variable), each refusal leaving the IR unchanged; the pass over a list; the
// JSON forms and from_json's refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/loop_analysis.h"
#include "krel/targets/gpu/passes/gpu_loop_reordering_pass.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/gpu_loop_reordering.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_loop_reordering_checks {
namespace {

using krel::testing::thrown_message;

const types::Pointer kReals(kReal);

scf::ScheduleType kernel(const std::string& value) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", "0");
    return schedule;
}

// A chain below a map g < N: each letter a loop of four iterations inside the one before ('f' a For,
// 'm' a Map, 'r' a Reduce into s), over the variables a, b, c, d in order; the innermost body writes
// A[N*(64*a + 16*b + 4*c + d) + g], one element per iteration, so that every exchange is legal.
class Chain : public LoopProgram {
public:
    Chain(const std::string& kinds, const std::string& schedule = "CUDA")
        : LoopProgram({"N"}, {"g", "a", "b", "c", "d", "v"}) {
        builder().add_container("A", kReals, true);
        builder().add_container("s", kReals, true);
        map = &add_map("g", "0", "g < N", "g + 1");
        builder().update_schedule_type(*map, schedule == "SEQUENTIAL" ? scf::ScheduleType_Sequential::create()
                                                                      : kernel(schedule));
        scf::Sequence* body = &map->root();
        std::string subscript;
        const char* weights[] = {"64", "16", "4", "1"};
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            const std::string var(1, static_cast<char>('a' + k));
            subscript += (subscript.empty() ? "" : " + ") + std::string(weights[k]) + "*" + var;
            scf::StructuredLoop* loop = nullptr;
            if (kinds[k] == 'f') {
                loop = &add_for(var, "0", var + " < 4", var + " + 1", body);
            } else if (kinds[k] == 'm') {
                loop = &add_map(var, "0", var + " < 4", var + " + 1", body);
            } else {
                loop = &builder().add_reduce(*body, sym::symbol(var), cond(var + " < 4"), e("0"),
                                             e(var + " + 1"), {{scf::ReductionOperation_Add, "s"}},
                                             scf::ScheduleType_Sequential::create());
            }
            loops.push_back(loop);
            body = &loop->root();
        }
        statement(builder(), *body, data_flow::TaskletCode::assign, "A",
                  "N*(" + (subscript.empty() ? std::string("0") : subscript) + ") + g", {{"N", ""}});
    }

    // The induction variables along the first loop path from the map, as the analysis sees them now.
    std::string order() {
        manager().invalidate_all();
        const auto paths = manager().get<analysis::LoopAnalysis>().loop_tree_paths(map);
        std::string text;
        for (scf::ControlFlowNode* node : paths.front()) {
            text += static_cast<scf::StructuredLoop*>(node)->indvar()->get_name();
        }
        return text;
    }

    scf::Map* map;
    std::vector<scf::StructuredLoop*> loops;
};

TEST(GPULoopReordering, ReorderingTable) {
    const struct {
        const char* name;
        std::string kinds;
        std::string schedule;
        std::function<void(Chain&)> change;
        bool applicable;
        std::string after;  // the order after apply, when applicable
    } rows[] = {
        {"no nested loop", "", "CUDA", nullptr, false, ""},
        {"a branching nest", "fm", "CUDA",
         [](Chain& c) { c.add_for("v", "0", "v < 4", "v + 1", &c.loops[0]->root()); }, false, ""},
        {"a sequential map", "fm", "SEQUENTIAL", nullptr, false, ""},
        {"a CPU_PARALLEL map", "fm", "CPU_PARALLEL", nullptr, false, ""},
        {"for, map", "fm", "CUDA", nullptr, true, "gba"},
        {"for, map under ROCm", "fm", "ROCM", nullptr, true, "gba"},
        {"for, for, map", "ffm", "CUDA_Offload", nullptr, true, "gcab"},
        {"map, for: nothing to move", "mf", "CUDA", nullptr, true, "gab"},
        {"a reduce between", "frm", "CUDA", nullptr, true, "gabc"},
        {"a reduce above a map", "rm", "CUDA", nullptr, true, "gab"},
        // A statement beside b in a's body: a and b are no perfect nest, c and d still are.
        {"an interchange refused in the middle", "fmfm", "CUDA",
         [](Chain& c) {
             c.builder().add_assignments_before(c.loops[0]->root(), *c.loops[1],
                                                {{sym::symbol("v"), e("1")}});
         },
         true, "gabdc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Chain chain(row.kinds, row.schedule);
        if (row.change) {
            row.change(chain);
        }
        const std::string before = chain.json();
        GPULoopReordering reordering(*chain.map);
        EXPECT_EQ(reordering.name(), "GPULoopReordering");
        ASSERT_EQ(reordering.can_be_applied(chain.builder(), chain.manager()), row.applicable);
        EXPECT_EQ(chain.json(), before);
        if (row.applicable) {
            reordering.apply(chain.builder(), chain.manager());
            EXPECT_EQ(chain.order(), row.after);
            chain.function().validate();
        }
    }
}

TEST(GPULoopReorderingPass, TestsEveryMapFirstAndReordersTheAcceptedOnes) {
    Chain chain("fm", "SEQUENTIAL");
    // A second map beside the first, a kernel over the same chain shape.
    scf::Map& second = chain.add_map("v", "0", "v < N", "v + 1");
    chain.builder().update_schedule_type(second, kernel("CUDA"));
    scf::For& outer = chain.add_for("c", "0", "c < 4", "c + 1", &second.root());
    scf::Map& inner = chain.add_map("d", "0", "d < 4", "d + 1", &outer.root());
    statement(chain.builder(), inner.root(), data_flow::TaskletCode::assign, "A", "4*c + d + 1000",
              {{"N", ""}});

    const std::vector<scf::Map*> none;
    const std::string before = chain.json();
    EXPECT_FALSE(passes::GPULoopReorderingPass(none).run(chain.builder(), chain.manager(), false));
    EXPECT_EQ(chain.json(), before);

    const std::vector<scf::Map*> maps{chain.map, &second};
    passes::GPULoopReorderingPass pass(maps);
    EXPECT_EQ(pass.name(), "GPULoopReorderingPass");
    EXPECT_TRUE(pass.run(chain.builder(), chain.manager(), false));
    EXPECT_EQ(chain.order(), "gab");
    const auto paths = chain.manager().get<analysis::LoopAnalysis>().loop_tree_paths(&second);
    ASSERT_EQ(paths.front().size(), 3u);
    EXPECT_EQ(static_cast<scf::StructuredLoop*>(paths.front()[1])->indvar()->get_name(), "d");
    EXPECT_EQ(static_cast<scf::StructuredLoop*>(paths.front()[2])->indvar()->get_name(), "c");
}

TEST(GPULoopReordering, DescriptionsRoundTripAndFromJsonRefusesWhatIsNoMap) {
    Chain chain("fm");
    nlohmann::json j;
    GPULoopReordering(*chain.map).to_json(j);
    EXPECT_EQ(j["transformation_type"], "GPULoopReordering");
    EXPECT_EQ(j["parameters"], nlohmann::json::object());
    EXPECT_EQ(j["subgraph"]["0"]["element_id"], chain.map->element_id());
    EXPECT_EQ(&GPULoopReordering::from_json(chain.builder(), j).map(), chain.map);
    for (const std::size_t id : {std::size_t{9999}, chain.loops[0]->element_id()}) {
        nlohmann::json other = j;
        other["subgraph"]["0"]["element_id"] = id;
        EXPECT_EQ(
            thrown_message<std::runtime_error>([&] { GPULoopReordering::from_json(chain.builder(), other); }),
            "Invalid first_loop_id in GPULoopReordering deserialization");
    }
    nlohmann::json missing = j;
    missing["subgraph"]["0"].erase("element_id");
    EXPECT_THROW(GPULoopReordering::from_json(chain.builder(), missing),
                 InvalidTransformationDescriptionException);
    nlohmann::json text = j;
    text["subgraph"]["0"]["element_id"] = "3";
    EXPECT_THROW(GPULoopReordering::from_json(chain.builder(), text), nlohmann::json::type_error);
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_loop_reordering_checks
