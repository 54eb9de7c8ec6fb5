// Loop distribution on small loops, without compiling: the loops it creates (where, over which fresh
// variable, Map or For), which bodies it refuses (dependences and scalar values across groups, the order
// of overwrites, a pointer re-pointed apart from its uses, early exits, header inputs), the description
// that replays around the first child, and its error rows. Every refusal must leave the function's JSON as it
// was.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/structured/if_else.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::distribute_checks {
namespace {

using data_flow::TaskletCode;

// A loop over i in a program that has A, B (rows of eight), C (a pointer), s (a double).
struct Distributed {
    LoopProgram program;
    // Points into the function that program holds, so it is only good for as long as this fixture
    // lives.
    scf::StructuredLoop* loop = nullptr;

    explicit Distributed(bool map = false) {
        // A and B take two subscripts, a row and one of eight columns, so statements on different
        // columns are independent; C takes one subscript.
        for (const char* rows : {"A", "B"}) {
            program.builder().add_container(rows, kRows, true);
        }
        program.builder().add_container("C", types::Pointer(kReal), true);
        program.builder().add_container("s", kReal);
        // The cast gives both branches of the conditional one type, since a Map pointer and a For
        // pointer do not convert to each other.
        loop = map ? static_cast<scf::StructuredLoop*>(&program.add_map("i", "0", "i < N", "i + 1"))
                   : &program.add_for("i", "0", "i < N", "i + 1");
    }

    scf::Sequence& body() { return loop->root(); }
    // Appends one statement to the body, so the order of calls fixes the child indices. One source
    // makes a copy, any other count an addition, which needs exactly two: {{"C", "i - 1"}, {"A",
    // "i, 0"}} into C at i means C[i] = C[i-1] + A[i][0].
    scf::ControlFlowNode& add(const std::string& dst, const std::string& dst_subset,
                              const std::vector<std::pair<std::string, std::string>>& sources) {
        return statement(program.builder(), body(),
                         sources.size() == 1 ? TaskletCode::assign : TaskletCode::fp_add, dst, dst_subset,
                         sources);
    }
    // The answer for the child at the index; a refusal must not change the JSON.
    bool accepted(std::size_t child) {
        // Taken before the test, because can_be_applied gets the mutable builder and could leave
        // traces even when it answers no.
        const std::string before = program.json();
        const bool answer =
            LoopDistribute(*loop, body().at(child)).can_be_applied(program.builder(), program.manager());
        if (!answer) {
            EXPECT_EQ(program.json(), before);
        }
        return answer;
    }
};

// "Map i1 | For i | Map i0": the kinds and variables of the root's loops.
std::string loops_of(scf::Sequence& root) {
    std::string text;
    for (std::size_t k = 0; k < root.size(); ++k) {
        const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&root.at(k));
        if (loop == nullptr) {
            continue;
        }
        // The number in parentheses counts the loop's direct children, which shows how the body
        // was divided; other nodes of the root are skipped.
        text += std::string(text.empty() ? "" : " | ") +
                (loop->element_type() == ElementType_Map ? "Map " : "For ") + loop->indvar()->get_name() +
                " (" + std::to_string(loop->root().size()) + ")";
    }
    return text;
}

TEST(LoopDistribute, SplitsIntoLoopsBeforeAndAfterWithFreshVariables) {
    Distributed d;
    // The three statements use different columns, so nothing ties them together and the new loops
    // may become Maps.
    d.add("B", "i, 0", {{"A", "i, 0"}});
    scf::ControlFlowNode& child = d.add("B", "i, 1", {{"A", "i, 1"}});
    d.add("B", "i, 2", {{"A", "i, 2"}});
    LoopDistribute distribute(*d.loop, child);
    ASSERT_TRUE(distribute.can_be_applied(d.program.builder(), d.program.manager()));
    distribute.apply(d.program.builder(), d.program.manager());
    // The loop after takes the first fresh name.
    EXPECT_EQ(loops_of(d.program.root()), "Map i1 (1) | For i (1) | Map i0 (1)");
    const auto& before = static_cast<scf::StructuredLoop&>(d.program.root().at(0));
    // Init and bound are carried over, while condition and update speak of the fresh variable; the
    // sum prints with its constant first.
    EXPECT_EQ(header(before), "0 | i1 < N | 1 + i1");
    EXPECT_EQ(before.schedule_type().value(), "SEQUENTIAL");
    // Compares addresses: the chosen child stays in the original loop as the same node, so
    // references to it remain good after apply.
    EXPECT_EQ(&d.loop->root().at(0), &child);
    EXPECT_EQ(d.program.function().type("i1").type_id(), types::TypeID::Scalar);
    EXPECT_FALSE(d.program.function().is_argument("i1"));
    EXPECT_NO_THROW(d.program.function().validate());
}

TEST(LoopDistribute, CreatesOnlyTheLoopsThatHaveChildren) {
    Distributed first;
    first.add("B", "i, 0", {{"A", "i, 0"}});
    first.add("B", "i, 1", {{"A", "i, 1"}});
    ASSERT_TRUE(first.accepted(0));
    // Without a child argument the first child is chosen, so there is nothing before it and only
    // the loop after is created.
    LoopDistribute(*first.loop).apply(first.program.builder(), first.program.manager());
    EXPECT_EQ(loops_of(first.program.root()), "For i (1) | Map i0 (1)");

    Distributed last;
    last.add("B", "i, 0", {{"A", "i, 0"}});
    last.add("B", "i, 1", {{"A", "i, 1"}});
    ASSERT_TRUE(last.accepted(1));
    LoopDistribute(*last.loop, last.body().at(1)).apply(last.program.builder(), last.program.manager());
    EXPECT_EQ(loops_of(last.program.root()), "Map i0 (1) | For i (1)");

    // The original loop keeps its own kind, here Map, where the For loops above stayed For
    // although their bodies carry no dependence.
    Distributed map(true);
    map.add("B", "i, 0", {{"A", "i, 0"}});
    map.add("B", "i, 1", {{"A", "i, 1"}});
    LoopDistribute(*map.loop).apply(map.program.builder(), map.program.manager());
    EXPECT_EQ(loops_of(map.program.root()), "Map i (1) | Map i0 (1)");

    Distributed single;
    single.add("B", "i, 0", {{"A", "i, 0"}});
    // With one child there is nothing to split off, so the answer is no.
    EXPECT_FALSE(single.accepted(0));
}

// The index in child counts the statements in the order build adds them. Child 1 of three gives a
// group before and a group after; child 0 leaves the first group empty.
struct BodyCase {
    const char* name;
    std::function<void(Distributed&)> build;
    std::size_t child;
    bool accepted;
};

// P = &C[i] in a block of its own: a reference, which re-points P in every iteration.
void point_at_c(Distributed& d) {
    auto& b = d.program.builder();
    const types::Pointer pointer(kReal);
    b.add_container("P", pointer);
    auto& block = b.add_block(d.body());
    // The memlet sets P itself to an address in C and moves no element, so P is the container
    // being written here.
    b.add_reference_memlet(block, b.add_access(block, "C"), b.add_access(block, "P"), {e("i")}, pointer);
}

std::vector<BodyCase> body_cases() {
    // A filler on column 3, which no other statement of the table touches, so each answer depends
    // on the remaining statements alone.
    const auto middle = [](Distributed& d) {
        d.add("B", "i, 3", {{"A", "i, 3"}});
    };
    return {
        {"a flow from the first group to the last",
         [=](Distributed& d) {
             // Iteration 3 reads the C[2] that iteration 2 wrote. The value passes from one group
             // to another, which is refused even though the writing group would run first.
             d.add("C", "i", {{"A", "i, 0"}});
             middle(d);
             d.add("B", "i, 0", {{"C", "i - 1"}});
         },
         1, false},
        {"a flow inside the last group",
         [=](Distributed& d) {
             // Writer and reader both follow child 0 and so share one new loop, which keeps their
             // order.
             middle(d);
             d.add("C", "i", {{"A", "i, 0"}});
             d.add("B", "i, 0", {{"C", "i - 1"}});
         },
         0, true},
        {"a read the first group makes that the last overwrites later",
         [=](Distributed& d) {
             // Iteration 2 reads C[3] and iteration 3 overwrites it. The row expects a refusal
             // with the reading group first, just as the next one does with it last.
             d.add("B", "i, 0", {{"C", "i + 1"}});
             middle(d);
             d.add("C", "i", {{"A", "i, 0"}});
         },
         1, false},
        {"a read the last group makes that the first overwrites later",
         [=](Distributed& d) {
             // Iteration 2 must read C[3] before iteration 3 overwrites it. Split, the first loop
             // would overwrite all of C before the last one reads any of it.
             d.add("C", "i", {{"A", "i, 0"}});
             middle(d);
             d.add("B", "i, 0", {{"C", "i + 1"}});
         },
         1, false},
        {"an overwrite by the later group in the later iteration",
         [=](Distributed& d) {
             // C[3] is written by the first group at i = 2 and by the last at i = 3. The last
             // group has the final word before and after a split.
             d.add("C", "i + 1", {{"A", "i, 0"}});
             middle(d);
             d.add("C", "i", {{"A", "i, 1"}});
         },
         1, true},
        {"an overwrite by the earlier group in the later iteration",
         [=](Distributed& d) {
             // The mirror case: C[3] is written by the last group at i = 2, then by the first at i
             // = 3. Split, the last group's loop would run later and its older value would win.
             d.add("C", "i", {{"A", "i, 0"}});
             middle(d);
             d.add("C", "i + 1", {{"A", "i, 1"}});
         },
         1, false},
        {"a scalar handed from the first group to the child",
         [](Distributed& d) {
             // The scalar holds one value at a time. With N = 4, a split would leave A[3][0] in s
             // and the child would copy it into all four rows.
             d.add("s", "", {{"A", "i, 0"}});
             d.add("B", "i, 0", {{"s", ""}});
         },
         1, false},
        {"a scalar used inside one group",
         [=](Distributed& d) {
             middle(d);
             d.add("s", "", {{"A", "i, 0"}});
             d.add("B", "i, 0", {{"s", ""}});
         },
         0, true},
        {"a pointer re-pointed in the first group and read through in the child",
         [](Distributed& d) {
             // As with the scalar, a loop of its own would leave P at its last target, and the
             // child would read that one element in every iteration.
             point_at_c(d);
             d.add("B", "i, 0", {{"P", "0"}});
         },
         1, false},
        {"a pointer re-pointed and read through inside one group",
         [=](Distributed& d) {
             middle(d);
             point_at_c(d);
             d.add("B", "i, 0", {{"P", "0"}});
         },
         0, true},
        {"a break",
         [=](Distributed& d) {
             // The loop ends at i == M. Split off, the filler's loop would not see the break and
             // would run on to N.
             middle(d);
             auto& b = d.program.builder();
             b.add_break(b.add_case(b.add_if_else(d.body()), cond("i == M")));
         },
         0, false},
        {"a continue",
         [=](Distributed& d) {
             // Nothing follows the continue, so it skips no statement here; it is refused all the
             // same.
             middle(d);
             auto& b = d.program.builder();
             b.add_continue(b.add_case(b.add_if_else(d.body()), cond("i == M")));
         },
         0, false},
        {"a return",
         [=](Distributed& d) {
             middle(d);
             auto& b = d.program.builder();
             b.add_return(b.add_case(b.add_if_else(d.body()), cond("i == M")), "");
         },
         0, false},
        {"the body writes the bound",
         [=](Distributed& d) {
             // The new loops repeat the test i < N, so a body that changes N between iterations
             // could give them different iteration counts from the original.
             middle(d);
             d.program.assign(d.body(), "N", "M");
         },
         0, false},
    };
}

TEST(LoopDistribute, RefusesWhatCrossesGroupsAndAdmitsWhatStaysInside) {
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh program, since build adds statements and sometimes containers to
        // it.
        Distributed d;
        c.build(d);
        EXPECT_EQ(d.accepted(c.child), c.accepted);
    }
}

TEST(LoopDistribute, AGroupThatCarriesADependenceStaysSequential) {
    Distributed d;
    d.add("B", "i, 3", {{"A", "i, 3"}});
    // C[i] needs the C[i-1] of the iteration before. The dependence stays within one group, so the
    // split is allowed, but the new loop must be a For.
    d.add("C", "i", {{"C", "i - 1"}, {"A", "i, 0"}});
    ASSERT_TRUE(d.accepted(0));
    LoopDistribute(*d.loop).apply(d.program.builder(), d.program.manager());
    EXPECT_EQ(loops_of(d.program.root()), "For i (1) | For i0 (1)");

    // A loop inside the group writes its variable first in every iteration: the group is still a Map,
    // unless that variable is read after the loop.
    for (const bool read_after : {false, true}) {
        SCOPED_TRACE(read_after ? "j read after the loop" : "j private");
        Distributed nested;
        nested.add("B", "i, 3", {{"A", "i, 3"}});
        scf::For& inner = nested.program.add_for("j", "0", "j < 8", "j + 1", &nested.body());
        statement(nested.program.builder(), inner.root(), TaskletCode::assign, "B", "i, j", {{"A", "j, i"}});
        // This read needs the j that the last iteration leaves behind, so the order of iterations
        // matters and j is no longer private to each one.
        if (read_after) {
            nested.program.assign(nested.program.root(), "v", "j");
        }
        ASSERT_TRUE(nested.accepted(0));
        LoopDistribute(*nested.loop).apply(nested.program.builder(), nested.program.manager());
        EXPECT_EQ(loops_of(nested.program.root()),
                  read_after ? "For i (1) | For i0 (1)" : "For i (1) | Map i0 (1)");
    }
}

TEST(LoopDistribute, ADescriptionReplaysAroundTheFirstChild) {
    Distributed d;
    d.add("B", "i, 0", {{"A", "i, 0"}});
    d.add("B", "i, 1", {{"A", "i, 1"}});
    d.add("B", "i, 2", {{"A", "i, 2"}});
    nlohmann::json description;
    // The description records the loop but not the chosen child. Child 1 here would give three
    // loops; the replay falls back to the first child and gives two, the second holding both
    // remaining statements.
    LoopDistribute(*d.loop, d.body().at(1)).to_json(description);
    EXPECT_EQ(description["transformation_type"], "LoopDistribute");
    EXPECT_EQ(description["parameters"], nlohmann::json::object());
    EXPECT_EQ(description["subgraph"].size(), 1U);
    LoopDistribute replayed = LoopDistribute::from_json(d.program.builder(), description);
    ASSERT_TRUE(replayed.can_be_applied(d.program.builder(), d.program.manager()));
    replayed.apply(d.program.builder(), d.program.manager());
    EXPECT_EQ(loops_of(d.program.root()), "For i (1) | Map i0 (2)");

    Distributed again;
    again.add("B", "i, 0", {{"A", "i, 0"}});
    again.add("B", "i, 1", {{"A", "i, 1"}});
    LoopDistribute distribute(*again.loop);
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(again.program.builder(), again.program.manager(),
                                                           distribute),
              "");
}

TEST(LoopDistribute, BadDescriptionsAndEmptyBodiesFail) {
    Distributed d;
    d.add("B", "i, 0", {{"A", "i, 0"}});
    // An element that exists but is no loop, to tell the wrong-kind error from the not-found
    // error.
    scf::Block& block = d.program.builder().add_block(d.program.root());
    nlohmann::json description;
    LoopDistribute(*d.loop).to_json(description);
    const auto message = [&](std::uint64_t id) -> std::string {
        // Each call breaks its own copy, so the valid description serves every call. If nothing is
        // thrown, the returned text makes the comparison fail legibly.
        nlohmann::json broken = description;
        broken["subgraph"]["0"]["element_id"] = id;
        try {
            LoopDistribute::from_json(d.program.builder(), broken);
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    EXPECT_EQ(message(4711), "Element with ID 4711 not found.");
    EXPECT_EQ(message(block.element_id()),
              "Element with ID " + std::to_string(block.element_id()) + " is not a StructuredLoop.");

    LoopProgram empty;
    scf::For& loop = empty.add_for("i", "0", "i < N", "i + 1");
    // The constructor itself throws, as it looks up a first child that is not there. The braces
    // matter: with parentheses the statement would declare a new variable named loop.
    EXPECT_THROW(LoopDistribute{loop}, std::out_of_range);
}

}  // namespace
}  // namespace krel::transformations::testing::distribute_checks
