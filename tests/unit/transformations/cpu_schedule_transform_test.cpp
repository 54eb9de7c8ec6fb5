// OMPTransform and VectorizeTransform: which loops and schedules each accepts, with the reports; the
// schedule apply leaves (its properties dropped); the descriptions and the errors of from_json; the rules
// a map must meet to run as an OpenMP loop (no jump out, no exit value read, no scalar whose values pass
// between iterations or out of the map), with the renaming of shared temporaries; and the replay check.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/vectorize_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::cpu_schedule_checks {
namespace {

using data_flow::TaskletCode;
using nlohmann::json;

const types::Pointer kReals(kReal);

// f(N, M, alpha, x, y) with the transients i, j, v, w, flag, t, u.
class ScheduleProgram : public LoopProgram {
public:
    ScheduleProgram() {
        builder().add_container("alpha", kReal, true);
        builder().add_container("x", kReals, true);
        builder().add_container("y", kReals, true);
        builder().add_container("t", kReal);
        builder().add_container("u", kReal);
    }
    scf::Map& map_over_n(scf::Sequence* parent = nullptr) {
        return add_map("i", "0", "i < N", "i + 1", parent);
    }
};

const scf::ScheduleType kParallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
const scf::ScheduleType kVectorized("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer);
const scf::ScheduleType kOffloaded("CUDA", scf::ScheduleTypeCategory_Offloader);

// y[i] = x[i] * alpha in the loop's body.
void scale(ScheduleProgram& p, scf::StructuredLoop& loop) {
    statement(p.builder(), loop.root(), TaskletCode::fp_mul, "y", "i", {{"x", "i"}, {"alpha", ""}});
}

struct KindCase {
    const char* name;
    // 0 For, 1 Map, 2 Reduce.
    int kind;
    const scf::ScheduleType* schedule;
    // "" where the transformation applies.
    std::string omp_reason, vectorize_reason;
};

TEST(CpuScheduleTransforms, AcceptSequentialLoopsOfTheirKindsWithTheirReports) {
    const std::vector<KindCase> cases = {
        {"sequential map", 1, nullptr, "", ""},
        {"parallel map", 1, &kParallel, "not sequential", "not sequential"},
        {"vectorised map", 1, &kVectorized, "not sequential", "not sequential"},
        {"offloaded map", 1, &kOffloaded, "not sequential", "not sequential"},
        {"sequential reduce", 2, nullptr, "-", ""},
        {"vectorised reduce", 2, &kVectorized, "-", "not sequential"},
        {"for", 0, nullptr, "-", "not a Map or Reduce"},
    };
    for (const KindCase& c : cases) {
        for (const bool omp : {true, false}) {
            const std::string& reason = omp ? c.omp_reason : c.vectorize_reason;
            if (reason == "-") {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + (omp ? ", OMPTransform" : ", VectorizeTransform"));
            ScheduleProgram p;
            scf::StructuredLoop* loop = nullptr;
            if (c.kind == 0) {
                loop = &p.add_for("i", "0", "i < N", "i + 1");
            } else if (c.kind == 1) {
                loop = &p.map_over_n();
            } else {
                loop = &p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < N"), e("0"), e("i + 1"),
                                               {{scf::ReductionOperation_Add, "t"}},
                                               scf::ScheduleType_Sequential::create());
            }
            if (c.kind == 2) {
                statement(p.builder(), loop->root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
            } else {
                scale(p, *loop);
            }
            scf::ScheduleType schedule =
                c.schedule != nullptr ? *c.schedule : scf::ScheduleType_Sequential::create();
            // A property the new schedule must not keep.
            schedule.set_property("unroll", "full");
            p.builder().update_schedule_type(*loop, schedule);
            const std::string before = p.json();

            RecordingConsumer consumer;
            bool applied = false;
            std::string name;
            if (omp) {
                OMPTransform transformation(static_cast<scf::Map&>(*loop));
                transformation.set_report(&consumer);
                applied = transformation.try_apply(p.builder(), p.manager());
                name = transformation.name();
            } else {
                VectorizeTransform transformation(*loop);
                transformation.set_report(&consumer);
                applied = transformation.try_apply(p.builder(), p.manager());
                name = transformation.name();
            }
            EXPECT_EQ(applied, reason.empty());
            if (reason.empty()) {
                EXPECT_EQ(consumer.reports,
                          (std::vector<std::string>{"possible " + name, "applied " + name + " null"}));
                EXPECT_EQ(loop->schedule_type().value(), omp ? "CPU_PARALLEL" : "VECTORIZE");
                EXPECT_EQ(loop->schedule_type().category(), omp ? scf::ScheduleTypeCategory_Parallelizer
                                                                : scf::ScheduleTypeCategory_Vectorizer);
                EXPECT_TRUE(loop->schedule_type().properties().empty());
            } else {
                EXPECT_EQ(consumer.reports, (std::vector<std::string>{"impossible " + name + ": " + reason}));
                EXPECT_EQ(p.json(), before);
            }
        }
    }
    // Without a consumer the answers are the same and silent.
    ScheduleProgram p;
    scf::Map& map = p.map_over_n();
    scale(p, map);
    OMPTransform first(map);
    EXPECT_TRUE(first.try_apply(p.builder(), p.manager()));
    OMPTransform again(map);
    EXPECT_FALSE(again.can_be_applied(p.builder(), p.manager()));
}

TEST(CpuScheduleTransforms, DescriptionsReadAsWrittenAndNameTheirElements) {
    ScheduleProgram p;
    auto& b = p.builder();
    b.set_element_counter(6);
    scf::Map& map = p.map_over_n();
    ASSERT_EQ(map.element_id(), 7U);
    scale(p, map);
    json omp;
    OMPTransform(map).to_json(omp);
    EXPECT_EQ(omp.dump(),
              R"({"subgraph":{"0":{"element_id":7,"type":"map"}},"transformation_type":"OMPTransform"})");
    json rebuilt;
    OMPTransform::from_json(b, omp).to_json(rebuilt);
    EXPECT_EQ(rebuilt, omp);

    json vectorize;
    VectorizeTransform(map).to_json(vectorize);
    EXPECT_EQ(vectorize["parameters"], json::object());
    EXPECT_EQ(vectorize["subgraph"]["0"]["type"], "map");
    EXPECT_EQ(vectorize["subgraph"]["0"]["element_id"], 7);

    scf::Reduce& reduce =
        b.add_reduce(p.root(), sym::symbol("j"), cond("j < N"), e("0"), e("j + 1"),
                     {{scf::ReductionOperation_Add, "t"}}, scf::ScheduleType_Sequential::create());
    statement(b, reduce.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "j"}});
    scf::While& loop = b.add_while(p.root());
    scf::For& counted = p.add_for("v", "0", "v < N", "v + 1");
    const auto message = [](const std::function<void()>& rebuild) -> std::string {
        try {
            rebuild();
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    const auto with_id = [](json description, std::size_t id) {
        description["subgraph"]["0"]["element_id"] = id;
        return description;
    };
    const std::string reduce_id = std::to_string(reduce.element_id());
    EXPECT_EQ(message([&] { OMPTransform::from_json(b, with_id(omp, reduce.element_id())); }),
              "Element with ID " + reduce_id + " is not a Map.");
    EXPECT_EQ(message([&] { OMPTransform::from_json(b, with_id(omp, 4711)); }),
              "Element with ID 4711 not found.");
    EXPECT_EQ(message([&] { VectorizeTransform::from_json(b, with_id(vectorize, loop.element_id())); }),
              "Element with ID " + std::to_string(loop.element_id()) + " is not a StructuredLoop.");
    EXPECT_EQ(message([&] { VectorizeTransform::from_json(b, with_id(vectorize, 4711)); }),
              "Element with ID 4711 not found.");
    // A For is read, and then refused by the test.
    VectorizeTransform on_for = VectorizeTransform::from_json(b, with_id(vectorize, counted.element_id()));
    EXPECT_FALSE(on_for.can_be_applied(b, p.manager()));
    EXPECT_EQ(message([&] { VectorizeTransform::from_json(b, with_id(vectorize, reduce.element_id())); }),
              "nothing thrown");
    // "type" is not read.
    json typed = omp;
    typed["subgraph"]["0"]["type"] = "reduce";
    EXPECT_EQ(message([&] { OMPTransform::from_json(b, typed); }), "nothing thrown");
    for (const char* key : {"subgraph", "0", "element_id"}) {
        json broken = omp;
        if (std::string(key) == "subgraph") {
            broken.erase("subgraph");
        } else if (std::string(key) == "0") {
            broken["subgraph"].erase("0");
        } else {
            broken["subgraph"]["0"].erase("element_id");
        }
        EXPECT_EQ(message([&] { OMPTransform::from_json(b, broken); }),
                  std::string("OMPTransform: description has no member \"") + key + "\"");
    }
    json text_id = omp;
    text_id["subgraph"]["0"]["element_id"] = "7";
    EXPECT_THROW(OMPTransform::from_json(b, text_id), json::type_error);
}

// The containers of the access nodes below the node and the variables of the loops there.
std::set<std::string> names_in(scf::ControlFlowNode& node) {
    std::set<std::string> names;
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        if (current.element_type() == ElementType_Block) {
            for (const data_flow::AccessNode* access :
                 static_cast<scf::Block&>(current).dataflow().data_nodes()) {
                names.insert(access->data());
            }
        }
        if (const auto* loop = dynamic_cast<scf::StructuredLoop*>(&current)) {
            names.insert(loop->indvar()->get_name());
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    return names;
}

struct ParallelCase {
    const char* name;
    // Builds the program around the map it returns.
    std::function<scf::Map&(ScheduleProgram&)> build;
    // "" where OMPTransform applies.
    std::string reason;
    // The names the map's subtree uses after apply.
    std::set<std::string> after = {};
};

std::vector<ParallelCase> parallel_cases() {
    // t = x[i] * x[i]; y[i] = t + alpha.
    const auto through_t = [](ScheduleProgram& p, scf::Sequence& body) {
        statement(p.builder(), body, TaskletCode::fp_mul, "t", "", {{"x", "i"}, {"x", "i"}});
        statement(p.builder(), body, TaskletCode::fp_add, "y", "i", {{"t", ""}, {"alpha", ""}});
    };
    // Another loop that uses t and j, so that neither is the map's own.
    const auto other_user = [](ScheduleProgram& p) {
        scf::For& loop = p.add_for("j", "0", "j < M", "j + 1");
        statement(p.builder(), loop.root(), TaskletCode::fp_mul, "t", "", {{"x", "j"}, {"x", "j"}});
        statement(p.builder(), loop.root(), TaskletCode::fp_add, "x", "j", {{"t", ""}, {"x", "j"}});
    };
    return {
        {"a temporary shared with another loop is renamed",
         [=](ScheduleProgram& p) -> scf::Map& {
             other_user(p);
             scf::Map& map = p.map_over_n();
             through_t(p, map.root());
             return map;
         },
         "",
         {"i", "t_private0", "x", "y", "alpha"}},
        {"an inner loop variable shared with another loop is renamed",
         [=](ScheduleProgram& p) -> scf::Map& {
             other_user(p);
             scf::Map& map = p.map_over_n();
             scf::For& inner = p.add_for("j", "0", "j < M", "j + 1", &map.root());
             statement(p.builder(), inner.root(), TaskletCode::fp_add, "y", "i + N*j",
                       {{"x", "j"}, {"x", "i"}});
             return map;
         },
         "",
         {"i", "j_private0", "x", "y"}},
        {"a temporary of the map alone keeps its name",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             through_t(p, map.root());
             return map;
         },
         "",
         {"i", "t", "x", "y", "alpha"}},
        {"a shared temporary read after the map",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             through_t(p, map.root());
             statement(p.builder(), p.root(), TaskletCode::assign, "x", "0", {{"t", ""}});
             return map;
         },
         "shared scalar"},
        {"a scalar read before it is written, accumulating across iterations",
         [=](ScheduleProgram& p) -> scf::Map& {
             statement(p.builder(), p.root(), TaskletCode::assign, "t", "", {{"alpha", ""}});
             scf::Map& map = p.map_over_n();
             statement(p.builder(), map.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::assign, "y", "i", {{"t", ""}});
             return map;
         },
         "shared scalar"},
        {"a scalar argument written",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             statement(p.builder(), map.root(), TaskletCode::assign, "alpha", "", {{"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::assign, "y", "i", {{"alpha", ""}});
             return map;
         },
         "shared scalar"},
        {"the map's variable read after it",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scale(p, map);
             p.assign(p.root(), "v", "i");
             return map;
         },
         "exit value"},
        {"a break that leaves the map",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scale(p, map);
             p.builder().add_break(p.builder().add_case(p.builder().add_if_else(map.root()), cond("i == M")));
             return map;
         },
         "branch out"},
        {"a return in the map",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scf::Sequence& branch =
                 p.builder().add_case(p.builder().add_if_else(map.root()), cond("i == M"));
             p.builder().add_return(branch, "");
             scale(p, map);
             return map;
         },
         "branch out"},
        {"a break of an inner loop stays inside",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scf::For& inner = p.add_for("j", "0", "j < M", "j + 1", &map.root());
             statement(p.builder(), inner.root(), TaskletCode::fp_add, "y", "i + N*j",
                       {{"x", "j"}, {"x", "i"}});
             p.builder().add_break(
                 p.builder().add_case(p.builder().add_if_else(inner.root()), cond("j == i")));
             return map;
         },
         "",
         {"i", "j", "x", "y"}},
    };
}

TEST(CpuScheduleTransforms, AMapRunsInParallelOnlyWhereNoValuePassesBetweenIterationsOrOut) {
    for (const ParallelCase& c : parallel_cases()) {
        SCOPED_TRACE(c.name);
        ScheduleProgram p;
        scf::Map& map = c.build(p);
        const std::string before = p.json();
        RecordingConsumer consumer;
        OMPTransform transformation(map);
        transformation.set_report(&consumer);
        const bool applied = transformation.try_apply(p.builder(), p.manager());
        EXPECT_EQ(applied, c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(consumer.reports, (std::vector<std::string>{"impossible OMPTransform: " + c.reason}));
            EXPECT_EQ(p.json(), before);
            continue;
        }
        EXPECT_EQ(names_in(map), c.after);
        EXPECT_NO_THROW(p.function().validate());
        // What the map had shared is still there for the other code.
        for (const std::string& name : c.after) {
            EXPECT_TRUE(p.function().exists(name)) << name;
        }
    }
}

TEST(CpuScheduleTransforms, ReplayedDescriptionsGiveTheSameFunction) {
    for (const ParallelCase& c : parallel_cases()) {
        SCOPED_TRACE(c.name);
        ScheduleProgram p;
        scf::Map& map = c.build(p);
        OMPTransform omp(map);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.builder(), p.manager(), omp), "");
        ScheduleProgram q;
        scf::Map& other = c.build(q);
        VectorizeTransform vectorize(other);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(q.builder(), q.manager(), vectorize), "");
    }
    ScheduleProgram p;
    scf::Reduce& reduce =
        p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < N"), e("0"), e("i + 1"),
                               {{scf::ReductionOperation_Add, "t"}}, scf::ScheduleType_Sequential::create());
    statement(p.builder(), reduce.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
    VectorizeTransform vectorize(reduce);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.builder(), p.manager(), vectorize), "");
}

}  // namespace
}  // namespace krel::transformations::testing::cpu_schedule_checks
