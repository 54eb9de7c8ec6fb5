// Loop interchange on small nests, without compiling: which header shapes it accepts, the headers it
// writes for a parallelogram, which dependence distances (rows of eight doubles, A[i][j], so that each
// loop has a subscript of its own) and which bodies it refuses, the description and its error rows, and
// the replay on a clone. Every refusal must leave the function's JSON as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/loop_interchange.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::interchange_checks {
namespace {

using data_flow::TaskletCode;

// Nest builds a loop over i around a loop over j from header strings; a test then fills the body
// and asks for an answer through accepted, or applies the interchange and reads the new headers.
// The table from body_cases serves both the acceptance test and the replay test. Where text
// comparison is not enough, the function and a clone taken before the change run in the
// interpreter, and the recorded (i, j) pairs are compared. Once an interchange has been applied,
// the tests take the loops from the transformation and not from the pointers in Nest.
enum class Kind { F, M };

// A two-deep nest in a program that has A (rows of eight), B, C (pointers), s, t (doubles).
struct Nest {
    LoopProgram program;
    // Both pointers refer to loops inside program and are set by the constructor, so they must not
    // outlive the Nest.
    scf::StructuredLoop* outer = nullptr;
    scf::StructuredLoop* inner = nullptr;

    // The variables are fixed as i outside and j inside, so the header strings have to use these
    // names. Containers are added before the loops, and the body starts empty.
    Nest(Kind outer_kind, const std::string& o_init, const std::string& o_condition,
         const std::string& o_update, Kind inner_kind, const std::string& i_init,
         const std::string& i_condition, const std::string& i_update) {
        for (const char* rows : {"A", "B"}) {
            program.builder().add_container(rows, kRows, true);
        }
        program.builder().add_container("C", types::Pointer(kReal), true);
        program.builder().add_container("s", kReal);
        program.builder().add_container("t", kReal);
        // One branch yields a Map pointer and the other a For pointer, which have no common type
        // for the conditional operator. Casting one to the base class lets the other convert.
        outer = outer_kind == Kind::M
                    ? static_cast<scf::StructuredLoop*>(&program.add_map("i", o_init, o_condition, o_update))
                    : &program.add_for("i", o_init, o_condition, o_update);
        scf::Sequence* body = &outer->root();
        inner = inner_kind == Kind::M ? static_cast<scf::StructuredLoop*>(
                                            &program.add_map("j", i_init, i_condition, i_update, body))
                                      : &program.add_for("j", i_init, i_condition, i_update, body);
    }
    // The default headers do not mention each other's variable, so the shape is acceptable and the
    // body decides the answer.
    explicit Nest(Kind outer_kind = Kind::F, Kind inner_kind = Kind::F)
        : Nest(outer_kind, "0", "i < N", "i + 1", inner_kind, "0", "j < M", "j + 1") {}

    scf::Sequence& body() { return inner->root(); }
    // dst[subset] = sources[0] + sources[1] + ... (one source: a copy).
    void add(const std::string& dst, const std::string& dst_subset,
             const std::vector<std::pair<std::string, std::string>>& sources,
             scf::Sequence* where = nullptr) {
        // An empty subset addresses a scalar such as s or t. Passing the program's root as where
        // puts the statement behind the nest instead of in the innermost body.
        statement(program.builder(), where != nullptr ? *where : body(),
                  sources.size() == 1 ? TaskletCode::assign : TaskletCode::fp_add, dst, dst_subset, sources);
    }
    // The answer of can_be_applied; a refusal must not change the JSON.
    bool accepted() {
        const std::string before = program.json();
        const bool answer =
            LoopInterchange(*outer, *inner).can_be_applied(program.builder(), program.manager());
        if (!answer) {
            EXPECT_EQ(program.json(), before);
        }
        return answer;
    }
};

// The header strings stand in the order of the Nest constructor's parameters, outer loop first.
struct ShapeCase {
    const char* name;
    Kind outer;
    const char *o_init, *o_condition, *o_update;
    Kind inner;
    const char *i_init, *i_condition, *i_update;
    bool accepted;
};

TEST(LoopInterchange, AcceptsRectangularAndParallelogramHeadersOnly) {
    // These are the loop kinds; the M inside the header strings is a bound and has nothing to do
    // with Kind::M.
    const Kind F = Kind::F;
    const Kind M = Kind::M;
    // In an accepted parallelogram the inner init and bound move with i by the same coefficient,
    // so the rows keep their width: from 2*i + 1 to 2*i + M + 3 it is M + 2. With init 0 and j < i
    // the widths are 0, 1, 2 and so on, a triangle, which is refused.
    const std::vector<ShapeCase> cases = {
        {"rectangular", F, "0", "i < N", "i + 1", F, "0", "j < M", "j + 1", true},
        {"rectangular maps", M, "0", "i < N", "i + 1", M, "0", "j < M", "j + 1", true},
        {"rectangular, non-strict conditions", F, "1", "i <= N", "i + 2", F, "M", "j <= N", "j + 3", true},
        {"parallelogram", F, "0", "i < N", "i + 1", F, "i", "j < i + M", "j + 1", true},
        {"parallelogram a = 2", F, "0", "i < N", "i + 1", F, "2*i + 1", "j < 2*i + M + 3", "j + 1", true},
        {"parallelogram, bound over a conjunction", F, "0", "i < N", "i + 1", F, "i",
         "(j < i + M) & (j < i + 9)", "j + 1", false},
        {"init without i", F, "0", "i < N", "i + 1", F, "0", "j < i", "j + 1", false},
        {"parallelogram of an outer map", M, "0", "i < N", "i + 1", F, "i", "j < i + M", "j + 1", false},
        {"parallelogram of an inner map", F, "0", "i < N", "i + 1", M, "i", "j < i + M", "j + 1", false},
        {"parallelogram, outer step 2", F, "0", "i < N", "i + 2", F, "i", "j < i + M", "j + 1", false},
        {"parallelogram, inner step 2", F, "0", "i < N", "i + 1", F, "i", "j < i + M", "j + 2", false},
        {"parallelogram, other coefficients", F, "0", "i < N", "i + 1", F, "i", "j < 2*i + M", "j + 1",
         false},
        {"parallelogram, non-strict outer bound", F, "0", "i <= N", "i + 1", F, "i", "j < i + M", "j + 1",
         false},
        {"inner update reads i", F, "0", "i < N", "i + 1", F, "0", "j < M", "j + i", false},
        {"outer header reads j", F, "0", "i < N + j", "i + 1", F, "0", "j < M", "j + 1", false},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Nest nest(c.outer, c.o_init, c.o_condition, c.o_update, c.inner, c.i_init, c.i_condition, c.i_update);
        // A plain copy between two arrays carries no dependence from one iteration to another, so
        // only the headers can cause a refusal.
        nest.add("B", "i, j", {{"A", "i, j"}});
        EXPECT_EQ(nest.accepted(), c.accepted);
    }
}

TEST(LoopInterchange, NeedsTheInnerLoopAloneInTheOuterBody) {
    Nest extra;
    extra.add("B", "i, j", {{"A", "i, j"}});
    // The assignment becomes a second child of the outer body, behind the inner loop. The nest
    // without it would be accepted.
    extra.program.assign(extra.outer->root(), "v", "N");
    EXPECT_FALSE(extra.accepted());

    LoopProgram blocks;
    scf::For& outer = blocks.add_for("i", "0", "i < N", "i + 1");
    // Here the outer body does have exactly one child, but it is this assignment; the loop over j
    // is a sibling of the outer loop.
    blocks.assign(outer.root(), "v", "i");
    scf::For& elsewhere = blocks.add_for("j", "0", "j < M", "j + 1");
    EXPECT_FALSE(LoopInterchange(outer, elsewhere).can_be_applied(blocks.builder(), blocks.manager()));

    LoopProgram empty;
    // This loop has no child at all, so the check has to refuse without relying on a first child.
    scf::For& lonely = empty.add_for("i", "0", "i < N", "i + 1");
    scf::For& other = empty.add_for("j", "0", "j < M", "j + 1");
    EXPECT_FALSE(LoopInterchange(lonely, other).can_be_applied(empty.builder(), empty.manager()));
}

// A body for the nest of two For loops over rows of A; the answer expected.
struct BodyCase {
    const char* name;
    // Runs on a freshly built Nest whose loops already exist. It may also add statements to the
    // program's root, behind the nest.
    std::function<void(Nest&)> build;
    bool accepted;
    // Placed last with a default, so that only the rows with an inner map need to name it.
    Kind inner = Kind::F;
};

// A distance is (outer, inner), from the earlier access to the later one. The exchange swaps its
// two entries: (1, 1), (1, 0) and (0, 1) still point forward, while (1, -1) becomes (-1, 1) and
// would run the later access first.
std::vector<BodyCase> body_cases() {
    return {
        {"distance (1, 1)",
         [](Nest& n) {
             n.add("A", "i + 1, j + 1", {{"A", "i, j"}});
         },
         true},
        {"distance (1, -1)",
         [](Nest& n) {
             // Iteration (0, 1) writes A[1][0], which (1, 0) reads. With j outside, (1, 0) runs
             // first and would read the old value.
             n.add("A", "i + 1, j - 1", {{"A", "i, j"}});
         },
         false},
        {"distance (1, 0)",
         [](Nest& n) {
             // B is only read here and adds no dependence. The element written by (0, 0) is read
             // by (1, 0), and within column 0 the rows keep their order.
             n.add("A", "i + 1, j", {{"A", "i, j"}, {"B", "i, j"}});
         },
         true},
        {"distance (0, 1)",
         [](Nest& n) {
             n.add("A", "i, j + 1", {{"A", "i, j"}, {"B", "i, j"}});
         },
         true},
        {"a read that a later row overwrites, (1, -1)",
         [](Nest& n) {
             // The reverse case: (0, 1) reads A[1][0] before (1, 0) overwrites it. After an
             // exchange the read would see the new value.
             n.add("B", "i, j", {{"A", "i + 1, j - 1"}});
             n.add("A", "i, j", {{"B", "i, j"}});
         },
         false},
        // The inner loop being a map proves nothing about the outer loop's distances.
        {"an inner map with (1, -1)",
         [](Nest& n) {
             // Within one row the loop over j is independent, since it reads row i and writes row
             // i + 1. Across rows, (0, 1) writes A[1][1] and (1, 0) reads it, which is the
             // distance (1, -1).
             n.add("A", "i + 1, j", {{"A", "i, j + 1"}});
         },
         false, Kind::M},
        {"an inner map with (1, 1)",
         [](Nest& n) {
             n.add("A", "i + 1, j + 1", {{"A", "i, j"}});
         },
         true, Kind::M},
        {"independent",
         [](Nest& n) {
             // The swapped subscripts do not matter because A is never written.
             n.add("B", "i, j", {{"A", "j, i"}});
         },
         true},
        {"a scalar accumulation",
         [](Nest& n) {
             // Each iteration depends on the one before through s. An exchange would add the same
             // terms in another order, and floating-point addition is not associative.
             n.add("s", "", {{"s", ""}, {"A", "i, j"}});
         },
         false},
        {"a fixed element accumulated",
         [](Nest& n) {
             // The same chain as with the scalar, but through memory: the subscript 0 contains
             // neither i nor j, so no fixed distance separates the accesses.
             n.add("C", "0", {{"C", "0"}, {"A", "i, j"}});
         },
         false},
        {"a row sum accumulated over j",
         [](Nest& n) {
             // Only row i touches C[i]. With j outside, the terms of that row still arrive in the
             // order j = 0, 1, 2, so the sum is unchanged.
             n.add("C", "i", {{"C", "i"}, {"A", "i, j"}});
         },
         true},
        {"a column sum accumulated over i",
         [](Nest& n) {
             n.add("C", "j", {{"C", "j"}, {"A", "i, j"}});
         },
         true},
        {"a scalar temporary",
         [](Nest& n) {
             // Each iteration writes t before reading it, so no value passes from one iteration to
             // the next.
             n.add("t", "", {{"A", "i, j"}, {"A", "i, j"}});
             n.add("B", "i, j", {{"t", ""}});
         },
         true},
        {"a scalar temporary read after the nest",
         [](Nest& n) {
             n.add("t", "", {{"A", "i, j"}, {"A", "i, j"}});
             n.add("B", "i, j", {{"t", ""}});
             // The body is that of the accepted temporary; this read at the root is what makes t
             // live beyond the nest.
             n.add("C", "0", {{"t", ""}}, &n.program.root());
         },
         false},
        {"a scalar read before it is written",
         [](Nest& n) {
             // The read sees the value left by the previous iteration. For (0, 1) that is (0, 0)
             // now, but it would be the last row of column 0 after an exchange.
             n.add("B", "i, j", {{"t", ""}});
             n.add("t", "", {{"A", "i, j"}, {"A", "i, j"}});
         },
         false},
        {"a third loop inside, its variable written in every iteration",
         [](Nest& n) {
             // The loop starts v at 0 in each iteration, so no old value of v is used. The
             // accumulation into A[i][j] is carried by v alone and stays inside one iteration of
             // the nest.
             scf::For& k = n.program.add_for("v", "0", "v < 8", "v + 1", &n.body());
             n.add("A", "i, j", {{"A", "i, j"}, {"B", "j, v"}}, &k.root());
         },
         true},
        {"a break",
         [](Nest& n) {
             n.add("B", "i, j", {{"A", "i, j"}});
             auto& b = n.program.builder();
             // The break ends the innermost loop, and the exchange changes which loop that is.
             // With M = 4 each row stops after j = 2; exchanged, column 2 would stop after its
             // first row and column 3 would run in full.
             b.add_break(b.add_case(b.add_if_else(n.body()), cond("j == M - 2")));
         },
         false},
        {"a return",
         [](Nest& n) {
             n.add("B", "i, j", {{"A", "i, j"}});
             auto& b = n.program.builder();
             // What has run before the return depends on the order. With M = 4 only the first
             // three elements of row 0 are copied; exchanged, columns 0 and 1 would be copied for
             // all rows.
             b.add_return(b.add_case(b.add_if_else(n.body()), cond("j == M - 2")), "");
         },
         false},
        {"a continue still ends the same iteration",
         [](Nest& n) {
             auto& b = n.program.builder();
             // The copy is skipped exactly where j == M - 2, a test on the iteration itself that
             // does not depend on the order.
             b.add_continue(b.add_case(b.add_if_else(n.body()), cond("j == M - 2")));
             n.add("B", "i, j", {{"A", "i, j"}});
         },
         true},
        {"the body writes a bound", [](Nest& n) { n.program.assign(n.body(), "M", "N"); }, false},
        {"the body writes j", [](Nest& n) { n.program.assign(n.body(), "j", "j + 1"); }, false},
        {"i read after the nest",
         [](Nest& n) {
             n.add("B", "i, j", {{"A", "i, j"}});
             // The final value can differ: with N = 3 and M = 0 the nest leaves i at 3, but with j
             // outside the loop over i would never start.
             n.program.assign(n.program.root(), "v", "i");
         },
         false},
        {"j read after the nest",
         [](Nest& n) {
             n.add("B", "i, j", {{"A", "i, j"}});
             // With N = 0 and M = 3 the loop over j never starts, whereas as the outer loop it
             // would leave j at 3.
             n.program.assign(n.program.root(), "v", "j");
         },
         false},
    };
}

TEST(LoopInterchange, ReadsTheDistancesOfEveryPairAndRefusesWhatItCannotMove) {
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        // The outer loop is a For in each of these cases, so its independence is not given and the
        // distances have to be examined.
        Nest nest(Kind::F, c.inner);
        c.build(nest);
        EXPECT_EQ(nest.accepted(), c.accepted);
    }
}

TEST(LoopInterchange, AnOuterMapNeedsNoDistancesButTheOtherChecksStill) {
    Nest carried(Kind::M, Kind::F);
    // The dependence (0, 1) stays inside one row, which an outer map permits.
    carried.add("A", "i, j + 1", {{"A", "i, j"}, {"B", "i, j"}});
    EXPECT_TRUE(carried.accepted());
    Nest read_after(Kind::M, Kind::M);
    read_after.add("B", "i, j", {{"A", "i, j"}});
    // Two maps settle the dependences, but the value of j after the nest still matters.
    read_after.program.assign(read_after.program.root(), "v", "j");
    EXPECT_FALSE(read_after.accepted());
}

TEST(LoopInterchange, ExchangesTheHeadersInPlace) {
    LoopProgram program;
    // Puts the nest at index 1, so that the position check below distinguishes replacing in place
    // from inserting at the front.
    program.assign(program.root(), "v", "0");
    scf::Map& outer = program.add_map("i", "0", "i < N", "i + 1");
    scf::Map& inner = program.add_map("j", "0", "j < M", "j + 1", &outer.root());
    program.builder().update_schedule_type(inner, scf::ScheduleType_Sequential::create());
    program.assign(inner.root(), "w", "i + j");
    // Kept to show that the statement itself moves into the new inner loop: a rebuilt one would
    // carry another id.
    const std::uint64_t body_id = inner.root().at(0).element_id();
    LoopInterchange interchange(outer, inner);
    ASSERT_TRUE(interchange.can_be_applied(program.builder(), program.manager()));
    // The new loops exist only after apply; asking earlier throws instead of returning null.
    EXPECT_THROW(interchange.new_outer_loop(), InvalidKRELException);
    interchange.apply(program.builder(), program.manager());
    ASSERT_EQ(program.root().size(), 2U);
    scf::StructuredLoop* new_outer = interchange.new_outer_loop();
    scf::StructuredLoop* new_inner = interchange.new_inner_loop();
    EXPECT_EQ(&program.root().at(1), new_outer);
    EXPECT_EQ(new_outer->element_type(), ElementType_Map);
    EXPECT_EQ(new_outer->indvar()->get_name(), "j");
    // The update is compared in its printed form, which orders the terms of j + 1 as 1 + j.
    EXPECT_EQ(header(*new_outer), "0 | j < M | 1 + j");
    ASSERT_EQ(new_outer->root().size(), 1U);
    EXPECT_EQ(&new_outer->root().at(0), new_inner);
    EXPECT_EQ(header(*new_inner), "0 | i < N | 1 + i");
    ASSERT_EQ(new_inner->root().size(), 1U);
    EXPECT_EQ(new_inner->root().at(0).element_id(), body_id);
    EXPECT_NO_THROW(program.function().validate());
}

TEST(LoopInterchange, ParallelogramBoundsFollowTheRowsExactly) {
    Nest nest(Kind::F, "0", "i < N", "i + 1", Kind::F, "i", "j < i + M", "j + 1");
    nest.add("B", "i, j", {{"A", "i, j"}});
    LoopInterchange interchange(*nest.outer, *nest.inner);
    ASSERT_TRUE(interchange.can_be_applied(nest.program.builder(), nest.program.manager()));
    interchange.apply(nest.program.builder(), nest.program.manager());
    // The last row, i = N - 1, ends before N - 1 + M, which is the bound for j.
    EXPECT_EQ(header(*interchange.new_outer_loop()), "0 | j < -1 + M + N | 1 + j");
    // Row i holds column j when i <= j and j < i + M, so i runs from j - M + 1 to j, clipped to 0
    // and N. With N = 3 and M = 2, column 2 gets the rows from 1 up to but excluding 3.
    EXPECT_EQ(header(*interchange.new_inner_loop()), "max(0, 1 - M + j) | i < min(N, 1 + j) | 1 + i");

    // With coefficient 2, finding the first row of a column needs a division by 2, which has to
    // round down for negative values as well: j = 3 and M = 4 give floor(-1 / 2) = -1, hence row
    // 0.
    Nest doubled(Kind::F, "0", "i < N", "i + 1", Kind::F, "2*i", "j < 2*i + M", "j + 1");
    doubled.add("B", "i, j", {{"A", "i, j"}});
    LoopInterchange floor(*doubled.outer, *doubled.inner);
    ASSERT_TRUE(floor.can_be_applied(doubled.program.builder(), doubled.program.manager()));
    floor.apply(doubled.program.builder(), doubled.program.manager());
    // Floor division: j - M - ((j - M) mod 2 + 2) mod 2, over 2.
    const std::string inner = header(*floor.new_inner_loop());
    EXPECT_NE(inner.find("imod"), std::string::npos) << inner;
    EXPECT_NO_THROW(doubled.program.function().validate());
}

// The (i, j) of every body execution, in order.
class IterationRecorder : public krel::testing::InterpreterObserver {
public:
    // Compared by address, so it must point into the very function being interpreted; a node of a
    // clone would match nothing.
    const scf::ControlFlowNode* body = nullptr;
    std::vector<std::pair<long, long>> seen;
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        // Other nodes are passed over before values is read, because i and j need not have a value
        // outside the two loops.
        if (&node == body) {
            seen.emplace_back(values.at("i").get_si(), values.at("j").get_si());
        }
    }
};

std::vector<std::pair<long, long>> iterations(const StructuredKREL& function,
                                              const scf::ControlFlowNode& body, long n, long m) {
    IterationRecorder recorder;
    recorder.body = &body;
    krel::testing::StructuredInterpreter(function, &recorder).run({{"N", n}, {"M", m}});
    return recorder.seen;
}

// Per column j, the rows i in the order they touch C[j]: every pair of them depends on each other.
std::map<long, std::vector<long>> rows_by_column(const std::vector<std::pair<long, long>>& seen) {
    std::map<long, std::vector<long>> rows;
    for (const auto& [i, j] : seen) {
        // Appending keeps the visiting order: (0, 0), (0, 1), (1, 1) gives row 0 for column 0 and
        // rows 0, 1 for column 1.
        rows[j].push_back(i);
    }
    return rows;
}

TEST(LoopInterchange, ParallelogramsKeepTheirIterationsAndTheOrderOfEachColumn) {
    // j over [a*i + b, a*i + c): the rows of the parallelogram slide by a.
    const std::vector<std::pair<std::string, std::string>> offsets = {
        {"0", "M"}, {"1", "M + 3"}, {"-2", "M - 1"}};
    int checked = 0;
    for (int a = 1; a <= 3; ++a) {
        for (const auto& [b, c] : offsets) {
            const std::string row = std::to_string(a) + "*i";
            SCOPED_TRACE("a = " + std::to_string(a) + ", b = " + b + ", c = " + c);
            Nest nest(Kind::F, "0", "i < N", "i + 1", Kind::F, row + " + " + b, "j < " + row + " + " + c,
                      "j + 1");
            // The smallest j is -2, from i = 0 with b = -2; adding 8 keeps the subscript of C from
            // going negative.
            nest.add("C", "j + 8", {{"C", "j + 8"}, {"A", "i, 0"}});
            // Taken before the exchange and used again after it, which works only because apply
            // moves the body's nodes rather than copying them.
            const scf::ControlFlowNode& block = nest.body().at(0);
            // The clone has to be made before apply, which rewrites the nest in place.
            auto original = nest.program.function().clone();
            LoopInterchange interchange(*nest.outer, *nest.inner);
            ASSERT_TRUE(interchange.can_be_applied(nest.program.builder(), nest.program.manager()));
            interchange.apply(nest.program.builder(), nest.program.manager());
            // The clone has nodes of its own, so its block is found by position: first child of
            // the root, of the outer loop and of the inner loop.
            const scf::ControlFlowNode& original_block =
                static_cast<const scf::StructuredLoop&>(
                    static_cast<const scf::StructuredLoop&>(original->root().at(0)).root().at(0))
                    .root()
                    .at(0);
            // Starting at 0 includes nests that do not run at all and bounds smaller than the
            // slope a.
            for (long n = 0; n <= 9; ++n) {
                for (long m = 0; m <= 9; ++m) {
                    const auto before = iterations(*original, original_block, n, m);
                    const auto after = iterations(nest.program.function(), block, n, m);
                    // Sorted copies show that the same iterations run equally often. The unsorted
                    // lists are still needed for the order within each column.
                    auto sorted_before = before;
                    auto sorted_after = after;
                    std::sort(sorted_before.begin(), sorted_before.end());
                    std::sort(sorted_after.begin(), sorted_after.end());
                    ASSERT_EQ(sorted_after, sorted_before) << "N = " << n << ", M = " << m;
                    ASSERT_EQ(rows_by_column(after), rows_by_column(before)) << "N = " << n << ", M = " << m;
                    ++checked;
                }
            }
        }
    }
    // Three slopes, three offset pairs and ten values each for N and M make 3 * 3 * 10 * 10 = 900,
    // so a loop that silently ran short would be noticed.
    EXPECT_EQ(checked, 900);
}

TEST(LoopInterchange, DescriptionNamesBothLoopsAndFailsWithInvalidKrel) {
    Nest nest;
    nest.add("B", "i, j", {{"A", "i, j"}});
    // An element with a valid id that is not a loop, for the error about the wrong kind.
    scf::Block& block = nest.program.builder().add_block(nest.program.root());
    nlohmann::json description;
    LoopInterchange(*nest.outer, *nest.inner).to_json(description);
    EXPECT_EQ(description["transformation_type"], "LoopInterchange");
    EXPECT_EQ(description["parameters"], nlohmann::json::object());
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], nest.outer->element_id());
    EXPECT_EQ(description["subgraph"]["1"]["element_id"], nest.inner->element_id());
    nlohmann::json rebuilt;
    LoopInterchange::from_json(nest.program.builder(), description).to_json(rebuilt);
    EXPECT_EQ(rebuilt, description);

    // Each call edits its own copy of the description, so one broken id does not leak into the
    // next case. Only InvalidKRELException is caught; another type would escape and fail the test.
    const auto message = [&](std::uint64_t first, std::uint64_t second) -> std::string {
        nlohmann::json broken = description;
        broken["subgraph"]["0"]["element_id"] = first;
        broken["subgraph"]["1"]["element_id"] = second;
        try {
            LoopInterchange::from_json(nest.program.builder(), broken);
        } catch (const InvalidKRELException& error) {
            return error.what();
        }
        return "nothing thrown";
    };
    const std::uint64_t outer = nest.outer->element_id();
    const std::string block_id = std::to_string(block.element_id());
    EXPECT_EQ(message(4711, 4712), "Element with ID 4711 not found.");
    EXPECT_EQ(message(outer, 4712), "Element with ID 4712 not found.");
    // Both lookups come before both kind tests.
    EXPECT_EQ(message(block.element_id(), 4712), "Element with ID 4712 not found.");
    EXPECT_EQ(message(outer, block.element_id()),
              "Element with ID " + block_id + " is not a StructuredLoop.");
}

TEST(TransformationReplay, InterchangesRebuiltFromTheirDescriptionsGiveTheSameFunction) {
    for (const BodyCase& c : body_cases()) {
        SCOPED_TRACE(c.name);
        // Bodies that can_be_applied refuses go through the replay as well, not only the accepted
        // ones.
        Nest nest(Kind::F, c.inner);
        c.build(nest);
        LoopInterchange interchange(*nest.outer, *nest.inner);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(nest.program.builder(), nest.program.manager(),
                                                               interchange),
                  "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::interchange_checks
