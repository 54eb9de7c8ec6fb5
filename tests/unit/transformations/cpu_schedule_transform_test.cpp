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
#include "krel/analysis/partial_sums.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/vectorize_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::cpu_schedule_checks {
namespace {

using data_flow::TaskletCode;
using nlohmann::json;

// Both pointer arguments, x and y, share this element type, and kReal is also the type of the
// scalars alpha, t and u, so statements can mix them without conversions.
const types::Pointer kReals(kReal);

// f(N, M, alpha, x, y) with the transients i, j, v, w, flag, t, u.
class ScheduleProgram : public LoopProgram {
public:
    ScheduleProgram() {
        // Library nodes (a column maximum's fmax) are written out with the program.
        serializer::register_default_serializers();
        // The third argument makes alpha, x and y arguments of the function, while t and u are
        // added without it and are transients. The refusal cases depend on this: a written t can
        // become private to a thread, a written alpha cannot.
        builder().add_container("alpha", kReal, true);
        builder().add_container("x", kReals, true);
        builder().add_container("y", kReals, true);
        builder().add_container("t", kReal);
        builder().add_container("u", kReal);
    }
    // The variable is i and the bound is N in every program built through here, so the subsets
    // written as "i" in the statements match it. A parent puts the map inside another sequence.
    scf::Map& map_over_n(scf::Sequence* parent = nullptr) {
        return add_map("i", "0", "i < N", "i + 1", parent);
    }
};

// This has the value and category that OMPTransform leaves behind, so the cases that start from it
// also show that a loop is not made parallel twice. The next constant plays the same part for
// VectorizeTransform.
const scf::ScheduleType kParallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
const scf::ScheduleType kVectorized("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer);
// This serves only as a starting state: neither transformation tested here produces it, and both
// must refuse a loop that already carries it.
const scf::ScheduleType kOffloaded("CUDA", scf::ScheduleTypeCategory_Offloader);

// y[i] = x[i] * alpha in the loop's body.
void scale(ScheduleProgram& p, scf::StructuredLoop& loop) {
    // Each iteration writes its own element and reads nothing another iteration writes, so this
    // body is never itself a reason for refusal. Cases use it when something else in the program
    // is under test.
    statement(p.builder(), loop.root(), TaskletCode::fp_mul, "y", "i", {{"x", "i"}, {"alpha", ""}});
}

struct KindCase {
    const char* name;
    // 0 For, 1 Map, 2 Reduce, 3 Reduce over rows i around a map over four columns j of y[j] += x[i].
    int kind;
    // Null stands for the sequential schedule. The other cases point at the constants above, which
    // outlive the table.
    const scf::ScheduleType* schedule;
    // "" where the transformation applies.
    std::string omp_reason, vectorize_reason;
};

// Each case is built afresh for each of the two transformations, because an applied schedule would
// make the second attempt fail with "not sequential".
TEST(CpuScheduleTransforms, AcceptSequentialLoopsOfTheirKindsWithTheirReports) {
    // The kinds part the two transformations at the scalar sum: VectorizeTransform takes a Reduce
    // with a plain body, while OMPTransform wants that body to be exactly one map. An earlier
    // schedule is reported ahead of the shape of the body, as the vectorised reduce shows.
    const std::vector<KindCase> cases = {
        {"sequential map", 1, nullptr, "", ""},
        {"parallel map", 1, &kParallel, "not sequential", "not sequential"},
        {"vectorised map", 1, &kVectorized, "not sequential", "not sequential"},
        {"offloaded map", 1, &kOffloaded, "not sequential", "not sequential"},
        {"sequential reduce", 2, nullptr, "its body is not one map", ""},
        {"vectorised reduce", 2, &kVectorized, "not sequential", "not sequential"},
        {"reduce over rows", 3, nullptr, "", ""},
        {"parallel reduce over rows", 3, &kParallel, "not sequential", "not sequential"},
        {"for", 0, nullptr, "not a Map or Reduce", "not a Map or Reduce"},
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
                // Kinds 2 and 3 share this header and differ in the container they reduce into:
                // the scalar t, or the array y whose elements the column map updates.
                loop = &p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < N"), e("0"), e("i + 1"),
                                               {{scf::ReductionOperation_Add, c.kind == 2 ? "t" : "y"}},
                                               scf::ScheduleType_Sequential::create());
            }
            if (c.kind == 2) {
                statement(p.builder(), loop->root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
            } else if (c.kind == 3) {
                // The four columns give the sum a fixed range, y[0] to y[3], which lets
                // OMPTransform accept this Reduce although it refuses the scalar one.
                scf::Map& columns = p.add_map("j", "0", "j < 4", "j + 1", &loop->root());
                statement(p.builder(), columns.root(), TaskletCode::fp_add, "y", "j",
                          {{"y", "j"}, {"x", "i"}});
            } else {
                scale(p, *loop);
            }
            // A copy is taken so that the property set below stays out of the shared constants.
            // Sequential loops get the property too, and these are the ones where the check for an
            // empty property list has something to find.
            scf::ScheduleType schedule =
                c.schedule != nullptr ? *c.schedule : scf::ScheduleType_Sequential::create();
            // A property the new schedule must not keep.
            schedule.set_property("unroll", "full");
            p.builder().update_schedule_type(*loop, schedule);
            // The snapshot is taken after the schedule is set, so a refused attempt is compared
            // with exactly the program it was given.
            const std::string before = p.json();

            RecordingConsumer consumer;
            bool applied = false;
            std::string name;
            if (omp) {
                OMPTransform transformation(*loop);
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
                // An accepted attempt reports twice, in this order: first that it is possible,
                // then that it was applied. For OMPTransform the texts are "possible OMPTransform"
                // and "applied OMPTransform null".
                EXPECT_EQ(consumer.reports,
                          (std::vector<std::string>{"possible " + name, "applied " + name + " null"}));
                EXPECT_EQ(loop->schedule_type().value(), omp ? "CPU_PARALLEL" : "VECTORIZE");
                EXPECT_EQ(loop->schedule_type().category(), omp ? scf::ScheduleTypeCategory_Parallelizer
                                                                : scf::ScheduleTypeCategory_Vectorizer);
                EXPECT_TRUE(loop->schedule_type().properties().empty());
            } else {
                // A refusal gives a single report that carries the reason, and the serialized
                // program must be identical, so nothing may be edited before the checks have
                // passed.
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
    // The map is now "CPU_PARALLEL", so a second transformation on it must find it not sequential.
    // Only the test is called here, which is enough to see the answer without a report consumer.
    OMPTransform again(map);
    EXPECT_FALSE(again.can_be_applied(p.builder(), p.manager()));
}

TEST(CpuScheduleTransforms, DescriptionsReadAsWrittenAndNameTheirElements) {
    ScheduleProgram p;
    auto& b = p.builder();
    // Setting the counter to 6 makes the next element number 7, the id written out in the expected
    // text below. Adding any element before the map would shift it.
    b.set_element_counter(6);
    scf::Map& map = p.map_over_n();
    // This is fatal on failure because the literal descriptions that follow hold this id.
    ASSERT_EQ(map.element_id(), 7U);
    scale(p, map);
    json omp;
    OMPTransform(map).to_json(omp);
    // The comparison of whole text is stable because nlohmann's json keeps object keys sorted. It
    // also shows that this description has no "parameters" member, whereas the one of
    // VectorizeTransform has an empty object there.
    EXPECT_EQ(omp.dump(),
              R"({"subgraph":{"0":{"element_id":7,"type":"map"}},"transformation_type":"OMPTransform"})");
    json rebuilt;
    // The round trip goes through the builder: the id is looked up in its function, and the
    // transformation found that way must describe itself identically.
    OMPTransform::from_json(b, omp).to_json(rebuilt);
    EXPECT_EQ(rebuilt, omp);

    json vectorize;
    VectorizeTransform(map).to_json(vectorize);
    EXPECT_EQ(vectorize["parameters"], json::object());
    EXPECT_EQ(vectorize["subgraph"]["0"]["type"], "map");
    EXPECT_EQ(vectorize["subgraph"]["0"]["element_id"], 7);

    // The Reduce, the While and the For supply ids of other element kinds. The Reduce and the For
    // are structured loops and can be read from a description; the While is not and must be
    // rejected while reading.
    scf::Reduce& reduce =
        b.add_reduce(p.root(), sym::symbol("j"), cond("j < N"), e("0"), e("j + 1"),
                     {{scf::ReductionOperation_Add, "t"}}, scf::ScheduleType_Sequential::create());
    statement(b, reduce.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "j"}});
    scf::While& loop = b.add_while(p.root());
    scf::For& counted = p.add_for("v", "0", "v < N", "v + 1");
    // Returns the text of the error, or "nothing thrown" so that accepted descriptions can be
    // checked by the same comparison. The return type is spelled out so that the text is copied
    // before the exception object is gone. Exceptions of other types pass through and fail the
    // test.
    const auto message = [](const std::function<void()>& rebuild) -> std::string {
        try {
            rebuild();
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    // The description is taken by value, so the original stays usable for the next check.
    const auto with_id = [](json description, std::size_t id) {
        description["subgraph"]["0"]["element_id"] = id;
        return description;
    };
    // A Reduce is read, and then refused by the test: its body is no map.
    EXPECT_FALSE(
        OMPTransform::from_json(b, with_id(omp, reduce.element_id())).can_be_applied(b, p.manager()));
    // An id that exists but names the wrong kind of element gives a different message from an id
    // that is not found, such as 4711 below.
    EXPECT_EQ(message([&] { OMPTransform::from_json(b, with_id(omp, loop.element_id())); }),
              "Element with ID " + std::to_string(loop.element_id()) + " is not a StructuredLoop.");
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
    // Each key is removed at its own depth: the whole "subgraph", the "0" inside it, then the
    // "element_id" inside that. The message names the key that is missing, for example:
    // OMPTransform: description has no member "0".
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
    // The member is present but is text instead of a number. This surfaces as the type error of
    // the json library, not as the exception for invalid descriptions, so code that catches only
    // the latter does not handle it.
    text_id["subgraph"]["0"]["element_id"] = "7";
    EXPECT_THROW(OMPTransform::from_json(b, text_id), json::type_error);
}

// The containers of the access nodes below the node and the variables of the loops there.
std::set<std::string> names_in(scf::ControlFlowNode& node) {
    // A set is enough, since a container read several times counts once. Names that occur only in
    // bounds, conditions or subsets are not collected: y[i + N*j] contributes y but not N, which
    // is why the expected sets lack N and M.
    std::set<std::string> names;
    // A std::function is needed because the walk passes itself on to visit the children.
    std::function<void(scf::ControlFlowNode&)> walk = [&](scf::ControlFlowNode& current) {
        if (current.element_type() == ElementType_Block) {
            for (const data_flow::AccessNode* access :
                 static_cast<scf::Block&>(current).dataflow().data_nodes()) {
                names.insert(access->data());
            }
        }
        // A loop variable need not have an access node, so it is taken from the loop itself. The
        // walk starts at the given node, so the variable of the map is included.
        if (const auto* loop = dynamic_cast<scf::StructuredLoop*>(&current)) {
            names.insert(loop->indvar()->get_name());
        }
        analysis::for_each_child(current, walk);
    };
    walk(node);
    return names;
}

// The name goes into the trace of a failure. The set of names matters only for cases with an empty
// reason, since a refused case is left before it is compared.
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
        // Every iteration writes t before it reads it, so no value is carried over and each thread
        // can have a t of its own.
        statement(p.builder(), body, TaskletCode::fp_mul, "t", "", {{"x", "i"}, {"x", "i"}});
        statement(p.builder(), body, TaskletCode::fp_add, "y", "i", {{"t", ""}, {"alpha", ""}});
    };
    // Another loop that uses t and j, so that neither is the map's own.
    const auto other_user = [](ScheduleProgram& p) {
        // The loop also writes t before reading it, so it neither needs a value from the map nor
        // hands one over. It stands before the map in the program, which leaves no read of t after
        // the map.
        scf::For& loop = p.add_for("j", "0", "j < M", "j + 1");
        statement(p.builder(), loop.root(), TaskletCode::fp_mul, "t", "", {{"x", "j"}, {"x", "j"}});
        statement(p.builder(), loop.root(), TaskletCode::fp_add, "x", "j", {{"t", ""}, {"x", "j"}});
    };
    // The builders capture the two helpers above by value, because the returned table is used
    // after those helpers are gone.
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
             // With i below N, the index i + N*j differs for every pair: for N = 10, i = 3 and j =
             // 2 it is 23. The iterations therefore write separate elements, and only the shared
             // variable j needs a new name.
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
             // This read wants the t of the last iteration, which a private copy per thread would
             // not leave behind, so renaming is no way out here.
             statement(p.builder(), p.root(), TaskletCode::assign, "x", "0", {{"t", ""}});
             return map;
         },
         "shared scalar"},
        {"a scalar read before it is written, accumulating across iterations",
         [=](ScheduleProgram& p) -> scf::Map& {
             // Each y[i] depends on all earlier iterations. With alpha = 1 and x = 2, 3 the map
             // stores 3 and then 6, which needs the iterations in order.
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
             // The pattern is the one accepted for t, written first and then read. The only
             // difference is that alpha is an argument of the function, and that alone leads to
             // the refusal.
             statement(p.builder(), map.root(), TaskletCode::assign, "alpha", "", {{"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::assign, "y", "i", {{"alpha", ""}});
             return map;
         },
         "shared scalar"},
        {"the map's variable read after it",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scale(p, map);
             // In sequential order i holds N here if N is not negative. The variable of an OpenMP
             // loop is private to each thread, so that value would not reach this statement.
             p.assign(p.root(), "v", "i");
             return map;
         },
         "exit value"},
        {"a break that leaves the map",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scale(p, map);
             // No loop lies between the branch and the map, so the break ends the map itself,
             // which an OpenMP loop does not allow.
             p.builder().add_break(p.builder().add_case(p.builder().add_if_else(map.root()), cond("i == M")));
             return map;
         },
         "branch out"},
        {"a return in the map",
         [=](ScheduleProgram& p) -> scf::Map& {
             scf::Map& map = p.map_over_n();
             scf::Sequence& branch =
                 p.builder().add_case(p.builder().add_if_else(map.root()), cond("i == M"));
             // A return leaves the whole function and not just the map, yet it is refused for the
             // same reason as the break.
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
             // The nearest loop around this break is the For over j, so the map still runs all its
             // iterations. No code outside the map uses j here, and it keeps its name.
             p.builder().add_break(
                 p.builder().add_case(p.builder().add_if_else(inner.root()), cond("j == i")));
             return map;
         },
         "",
         {"i", "j", "x", "y"}},
    };
}

// OMPTransform tried on the loop: applied where the reason is empty, else refused with that reason in its
// report and the program left as it was.
bool omp_applied_or_refused(ScheduleProgram& p, scf::StructuredLoop& loop, const std::string& reason) {
    // The text is taken before the attempt so that a refusal can be shown to leave no trace.
    const std::string before = p.json();
    RecordingConsumer consumer;
    OMPTransform transformation(loop);
    transformation.set_report(&consumer);
    const bool applied = transformation.try_apply(p.builder(), p.manager());
    // The checks here do not stop the function, since the fatal ones of GoogleTest need a function
    // returning void. The result tells the caller whether there is a transformed program to look
    // at.
    EXPECT_EQ(applied, reason.empty());
    if (!reason.empty()) {
        EXPECT_EQ(consumer.reports, (std::vector<std::string>{"impossible OMPTransform: " + reason}));
        EXPECT_EQ(p.json(), before);
    }
    return applied;
}

TEST(CpuScheduleTransforms, AMapRunsInParallelOnlyWhereNoValuePassesBetweenIterationsOrOut) {
    for (const ParallelCase& c : parallel_cases()) {
        SCOPED_TRACE(c.name);
        ScheduleProgram p;
        scf::Map& map = c.build(p);
        if (!omp_applied_or_refused(p, map, c.reason)) {
            continue;
        }
        // The sets must be equal, so a use that still has the old name fails just as a missing one
        // does. For the shared temporary, t_private0 must have replaced t throughout the subtree.
        EXPECT_EQ(names_in(map), c.after);
        EXPECT_NO_THROW(p.function().validate());
        // What the map had shared is still there for the other code.
        for (const std::string& name : c.after) {
            // A new name such as t_private0 must also be a declared container, not just a name
            // used inside the map.
            EXPECT_TRUE(p.function().exists(name)) << name;
        }
    }
}

// Unlike the test above, this one runs the refused cases too: for them the replay must likewise
// show no difference.
TEST(CpuScheduleTransforms, ReplayedDescriptionsGiveTheSameFunction) {
    for (const ParallelCase& c : parallel_cases()) {
        SCOPED_TRACE(c.name);
        ScheduleProgram p;
        scf::Map& map = c.build(p);
        OMPTransform omp(map);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.builder(), p.manager(), omp), "");
        // VectorizeTransform gets a second copy of the program, so that whatever the first replay
        // did to its loop cannot influence this one.
        ScheduleProgram q;
        scf::Map& other = c.build(q);
        VectorizeTransform vectorize(other);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(q.builder(), q.manager(), vectorize), "");
    }
    ScheduleProgram p;
    // The table holds maps only, so the scalar sum is added here to cover a Reduce for
    // VectorizeTransform.
    scf::Reduce& reduce =
        p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < N"), e("0"), e("i + 1"),
                               {{scf::ReductionOperation_Add, "t"}}, scf::ScheduleType_Sequential::create());
    statement(p.builder(), reduce.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
    VectorizeTransform vectorize(reduce);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.builder(), p.manager(), vectorize), "");
}

// A Reduce over rows i around one map over columns j that sums into y, as normalize leaves a column walk:
// which bodies run their rows at once with a copy of the summed elements per thread, and which not.
struct RowsCase {
    const char* name;
    // The map's header, "j" from `start` while `condition`.
    std::string start, condition;
    // Fills the map's body (and may add to the program around it).
    std::function<void(ScheduleProgram&, scf::Reduce&, scf::Map&)> body;
    // "" where OMPTransform applies; then the elements [begin, end) of y that it combines into by op.
    std::string reason, begin = "", end = "";
    // The default fits all cases that add; only the accepted maximum and minimum cases name
    // another operation.
    scf::ReductionOperation op = scf::ReductionOperation_Add;
};

// dst[dst_subset] = function(sources...) of doubles as one block at the end of the sequence.
void cmath_statement(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                     math::cmath::CMathFunction function, const std::string& dst,
                     const std::string& dst_subset,
                     const std::vector<std::pair<std::string, std::string>>& sources) {
    scf::Block& block = b.add_block(parent);
    auto& node = b.add_library_node<math::cmath::CMathNode>(block, DebugInfo(), function,
                                                            types::PrimitiveType::Double);
    // Inputs are wired in the order of the sources and numbered from 1, so the first source goes
    // to "_in1" and the second to "_in2". Each source gets its own access node.
    for (std::size_t k = 0; k < sources.size(); ++k) {
        b.add_computational_memlet(block, b.add_access(block, sources[k].first), node,
                                   "_in" + std::to_string(k + 1), subset(sources[k].second),
                                   b.subject().type(sources[k].first));
    }
    // The destination gets a separate access node even when it is also a source, so in y[j] =
    // fmax(y[j], ...) the read and the write of y are two nodes of one block.
    b.add_computational_memlet(block, node, "_out", b.add_access(block, dst), subset(dst_subset),
                               b.subject().type(dst));
}

std::vector<RowsCase> rows_cases() {
    // The map's body as one statement y[index] = code(sources).
    const auto one = [](TaskletCode code, const std::string& index,
                        const std::vector<std::pair<std::string, std::string>>& sources) {
        // The returned function holds its own copies of the code, the index and the sources,
        // because it is called only when the nest is built.
        return [=](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
            statement(p.builder(), map.root(), code, "y", index, sources);
        };
    };
    // Rows of x are M long: with M = 8, row 2 and column 3 read x[19]. Several cases share this
    // body and vary only the header of the map, so their outcome depends on the range of j alone.
    const auto add_row = one(TaskletCode::fp_add, "j", {{"y", "j"}, {"x", "i*M + j"}});
    // The expected range follows from the element index over the values of j. For the index j + 2
    // with j from 0 below 3 the elements are 2, 3 and 4, hence "2" to "5". A tile from v below v +
    // 512 fits the limit, one below v + 513 does not, and a bound of M alone proves nothing about
    // the width.
    return {
        {"a constant width", "0", "j < 4", add_row, "", "0", "4"},
        {"one tile of columns", "v", "j < M && j < v + 512", add_row, "", "v", "min(M, v + 512)"},
        {"a product added, the sum entering the fused multiply-add last", "0", "j < 3",
         one(TaskletCode::fp_fma, "j + 2", {{"x", "i*M + j"}, {"alpha", ""}, {"y", "j + 2"}}), "", "2", "5"},
        {"under a branch, with a temporary", "0", "j < 8",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The branch may skip a row, which then adds nothing; the elements that can be
             // touched remain the same. The temporary t is written before it is read inside the
             // branch, so it does not block the rows from running at once.
             scf::Sequence& branch = p.builder().add_case(p.builder().add_if_else(map.root()), cond("i < M"));
             statement(p.builder(), branch, TaskletCode::fp_mul, "t", "", {{"x", "i*M + j"}, {"alpha", ""}});
             statement(p.builder(), branch, TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"t", ""}});
         },
         "", "0", "8"},
        {"one element", "0", "j < M", one(TaskletCode::fp_add, "0", {{"y", "0"}, {"x", "i*M + j"}}), "", "0",
         "1"},
        {"a column maximum", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The old value of y[j] is the first operand here and the second in the minimum case
             // below, so both positions have to be recognised.
             cmath_statement(p.builder(), map.root(), math::cmath::CMathFunction::fmax, "y", "j",
                             {{"y", "j"}, {"x", "i*M + j"}});
         },
         "", "0", "4", scf::ReductionOperation_Max},
        {"a column minimum over one tile", "v", "j < M && j < v + 512",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             cmath_statement(p.builder(), map.root(), math::cmath::CMathFunction::fmin, "y", "j",
                             {{"x", "i*M + j"}, {"y", "j"}});
         },
         "", "v", "min(M, v + 512)", scf::ReductionOperation_Min},
        {"an integer maximum of floating-point elements", "0", "j < 4",
         one(TaskletCode::int_smax, "j", {{"y", "j"}, {"x", "i"}}),
         "y is written other than by adding to one element or by its maximum or minimum"},
        {"an unsigned minimum of signed integers", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The unsigned comparison orders negative values last: between -1 and 3 it picks 3,
             // while the signed minimum is -1. The report names k, the container that is written,
             // although the Reduce itself lists y.
             p.builder().add_container("k", types::Pointer(kIndex), true);
             statement(p.builder(), map.root(), TaskletCode::int_umin, "k", "j", {{"k", "j"}, {"N", ""}});
         },
         "k is written other than by adding to one element or by its maximum or minimum"},
        {"a maximum and a sum into one element", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // Each statement would be accepted alone. Together they leave no single operation,
             // neither adding nor taking the maximum, that joins the copies of two threads into
             // the sequential result.
             cmath_statement(p.builder(), map.root(), math::cmath::CMathFunction::fmax, "y", "j",
                             {{"y", "j"}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
         },
         "y is updated by more than one operation"},
        {"columns without a bound on their number", "0", "j < M", add_row,
         "the elements y sums into are no range of at most 512"},
        {"a tile longer than a copy", "v", "j < M && j < v + 513", add_row,
         "the elements y sums into are no range of at most 512"},
        {"every other column", "0", "j < 8", one(TaskletCode::fp_add, "2*j", {{"y", "2*j"}, {"x", "i"}}),
         "the elements y sums into are no range of at most 512"},
        {"the element moves with the rows", "0", "j < 4",
         one(TaskletCode::fp_add, "i", {{"y", "i"}, {"x", "j"}}),
         "the element y sums into moves with the loop"},
        {"the element is chosen inside the loop", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // Here w equals j, but it is a variable assigned within the loop, so the element is
             // not given directly by the variable of the map and the case is refused.
             p.assign(map.root(), "w", "j");
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "w", {{"y", "w"}, {"x", "j"}});
         },
         "the element y sums into moves inside the loop"},
        {"a product, not a sum", "0", "j < 4", one(TaskletCode::fp_mul, "j", {{"y", "j"}, {"x", "i"}}),
         "y is written other than by adding to one element or by its maximum or minimum"},
        {"a plain store", "0", "j < 4", one(TaskletCode::assign, "j", {{"x", "i"}}),
         "y is written other than by adding to one element or by its maximum or minimum"},
        {"two elements of one array", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The two ranges, 0 to 3 and 4 to 7, do not overlap, yet the case is refused: an
             // array may be summed into through one index expression only.
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j + 4",
                       {{"y", "j + 4"}, {"x", "i"}});
         },
         "y is summed into more than one element"},
        {"another array stored to", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The sum into y is acceptable by itself; the plain store to x in the next statement
             // causes the refusal, and the report names x.
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::assign, "x", "i*M + j", {{"alpha", ""}});
         },
         "x is written other than by adding to one element or by its maximum or minimum"},
        {"a partial sum read by the row", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The second statement reads y[j] between rows. In a copy per thread it would see
             // only the rows of that thread: with y starting at 0 and every x[i] equal to 1, the
             // third row reads 3 in sequence but 1 in a thread that runs it alone.
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::fp_add, "t", "", {{"y", "j"}, {"alpha", ""}});
         },
         "y is used other than by its sum"},
        {"a scalar summed across the rows", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The scalar u runs on from row to row. The store to y would be refused as well, as
             // the plain store case shows, but the scalar is what gets reported.
             statement(p.builder(), p.root(), TaskletCode::assign, "u", "", {{"alpha", ""}});
             statement(p.builder(), map.root(), TaskletCode::fp_add, "u", "", {{"u", ""}, {"x", "i"}});
             statement(p.builder(), map.root(), TaskletCode::assign, "y", "j", {{"u", ""}});
         },
         "shared scalar"},
        {"a loop in the map", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The inner loop does not change which element is updated, but the body of the map
             // may hold no loop at all.
             scf::For& inner = p.add_for("w", "0", "w < 2", "w + 1", &map.root());
             statement(p.builder(), inner.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "w"}});
         },
         "the map's body holds a loop or a jump"},
        {"a map stepping by two", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce&, scf::Map& map) {
             // The map arrives with a step of one, and its header is replaced while the variable,
             // condition and start are kept. It then visits j = 0 and 2, so the elements no longer
             // form an unbroken range.
             p.builder().update_loop(map, map.indvar(), map.condition(), map.init(), e("j + 2"));
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
         },
         "the map does not step by one up to a bound"},
        {"a block beside the map", "0", "j < 4",
         [](ScheduleProgram& p, scf::Reduce& rows, scf::Map& map) {
             statement(p.builder(), map.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
             // This goes into the body of the Reduce and not into the map, so the Reduce has two
             // children. Nothing reads t afterwards, so the shape of the body alone is the reason
             // for refusal.
             statement(p.builder(), rows.root(), TaskletCode::assign, "t", "", {{"x", "i"}});
         },
         "its body is not one map"},
    };
}

// The case's Reduce over rows i < N around its map over columns j.
scf::Reduce& rows_nest(ScheduleProgram& p, const RowsCase& c) {
    // The Reduce is declared as an addition into y for every case, also those that take a maximum
    // or minimum. The operation the test expects for them must therefore come from the statements
    // in the body.
    scf::Reduce& rows =
        p.builder().add_reduce(p.root(), sym::symbol("i"), cond("i < N"), e("0"), e("i + 1"),
                               {{scf::ReductionOperation_Add, "y"}}, scf::ScheduleType_Sequential::create());
    // The map is created as an argument of this call, so it is already in place and empty when the
    // case fills it. Anything the case adds to the rows comes after it.
    c.body(p, rows, p.add_map("j", c.start, c.condition, "j + 1", &rows.root()));
    return rows;
}

TEST(CpuScheduleTransforms, AReduceRunsItsRowsAtOnceOnlyWhereItSumsIntoOneShortRange) {
    for (const RowsCase& c : rows_cases()) {
        SCOPED_TRACE(c.name);
        ScheduleProgram p;
        scf::Reduce& rows = rows_nest(p, c);
        // The sums are determined before the transformation is tried, on the nest as it was built.
        // For refused cases the result is not looked at.
        const analysis::PartialSums sums = analysis::partial_sums(p.function(), p.manager(), rows);
        if (!omp_applied_or_refused(p, rows, c.reason)) {
            continue;
        }
        EXPECT_EQ(rows.schedule_type().value(), "CPU_PARALLEL");
        // This is fatal on failure because the checks below read the first entry.
        ASSERT_EQ(sums.sums.size(), 1u);
        EXPECT_EQ(sums.sums[0].container, "y");
        EXPECT_EQ(sums.sums[0].op, c.op);
        // The bounds are compared as expressions and not as text, so another spelling of min(M, v
        // + 512) is not held against them.
        EXPECT_TRUE(sym::eq(sums.sums[0].begin, e(c.begin))) << sums.sums[0].begin->__str__();
        EXPECT_TRUE(sym::eq(sums.sums[0].end, e(c.end))) << sums.sums[0].end->__str__();
        // The first nest is already parallel and would be refused as not sequential, so the replay
        // needs a new one built from the same case.
        ScheduleProgram q;
        OMPTransform replayed(rows_nest(q, c));
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(q.builder(), q.manager(), replayed), "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::cpu_schedule_checks
