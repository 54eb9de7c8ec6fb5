// Map collapse and collapse to depth: the collapsed map must run each body exactly for the index tuples
// the nest ran it for (checked by the interpreter over small boxes, starts and bounds of every sign), the
// imperfect shape must guard each inner body by its own extent, every refusal must leave the function's
// JSON as it was, and the descriptions must rebuild the same transformation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krel/analysis/loop_analysis.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/collapse_to_depth.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing {
namespace {

// Level k of a generated nest takes its index from entry k, so a nest can have at most seven
// levels. A name added here must also be declared as an integer in the CollapseProgram
// constructor.
const std::vector<std::string> kIndices = {"i", "j", "k", "l", "q", "r", "s"};

// N, M and the indices as integers, A to D and X as rows of doubles.
class CollapseProgram : public LoopProgram {
public:
    // Besides the bounds and the loop indices, v and flag are declared here. The refusal cases use
    // them as a symbol in a condition or as the target of an assignment.
    CollapseProgram() : LoopProgram({"N", "M"}, {"i", "j", "k", "l", "q", "r", "s", "v", "flag"}) {
        for (const char* name : {"A", "B", "C", "D", "X"}) {
            builder().add_container(name, kRows, true);
        }
    }
};

// Per recorded node, the tuples of the named indices at every entry, sorted.
class TupleRecorder : public krel::testing::InterpreterObserver {
public:
    // Keys are node addresses, so a body and its counterpart in a clone are different entries.
    // Each function must be run with the node that belongs to it.
    std::map<const scf::ControlFlowNode*, std::vector<std::string>> watched;
    std::map<const scf::ControlFlowNode*, std::vector<std::vector<long>>> seen;
    // Values are read at the moment the node is entered, so the recorded tuple is what the body
    // itself would see in its indices, whether a map set them or a collapsed body recomputed them.
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        const auto found = watched.find(&node);
        if (found == watched.end()) {
            return;
        }
        std::vector<long> tuple;
        for (const std::string& name : found->second) {
            tuple.push_back(values.at(name).get_si());
        }
        seen[&node].push_back(tuple);
    }
};

using Tuples = std::vector<std::vector<long>>;

// Sorting drops the order of execution but keeps duplicates, so two equal results mean that each
// tuple ran the same number of times, not merely that the same tuples occurred. A body that was
// never entered gives an empty list, because the lookup in seen creates one.
Tuples run_tuples(const StructuredKREL& function, const scf::ControlFlowNode& body,
                  const std::vector<std::string>& names, long n, long m) {
    TupleRecorder recorder;
    recorder.watched[&body] = names;
    krel::testing::StructuredInterpreter(function, &recorder).run({{"N", n}, {"M", m}});
    Tuples tuples = recorder.seen[&body];
    std::sort(tuples.begin(), tuples.end());
    return tuples;
}

// Start and bound are expression strings that may use N, M or negative numbers. The bound is
// exclusive, as perfect writes it into a condition of the form v < bound.
struct Level {
    std::string start;
    std::string bound;
};

// A perfect nest of maps over the levels with one block as the innermost body; returns the outer map.
scf::Map& perfect(LoopProgram& program, const std::vector<Level>& levels, scf::Block** body) {
    // Each pass adds one map inside the previous one, while outer keeps the first. The levels must
    // not be empty, since outer would then still be null at the return.
    scf::Sequence* parent = &program.root();
    scf::Map* outer = nullptr;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const std::string& v = kIndices[k];
        scf::Map& map = program.add_map(v, levels[k].start, v + " < " + levels[k].bound, v + " + 1", parent);
        // Only the first pass sets outer. Later passes keep it, because the transformations are
        // given the outermost map.
        outer = outer != nullptr ? outer : &map;
        parent = &map.root();
    }
    *body =
        &statement(program.builder(), *parent, data_flow::TaskletCode::assign, "B", "i, 0", {{"X", "j, 0"}});
    return *outer;
}

// Each case is collapsed once and then interpreted against a clone taken beforehand, so the nest's
// own behaviour is the expected value and no tuple lists are written by hand.
TEST(MapCollapse, PerfectNestsRunEveryTupleOnceWhateverTheStartsAndBounds) {
    struct Case {
        std::vector<Level> levels;
        // How many levels to merge, counted from the outermost. It may be smaller than the number
        // of levels, and the rest then stay as maps.
        std::size_t count;
    };
    // The starts matter because a collapsed index has to be shifted back by them. With start -2
    // and bound N - 3, N = 3 gives i = -2 and -1, while N = 1 gives no iteration. Bounds of -2 or
    // -1 over a start of 0 make one level empty for every N and M, and the body must then never
    // run.
    const std::vector<Case> cases = {
        {{{"0", "N"}, {"0", "M"}}, 2},
        {{{"1", "N"}, {"2", "M + 1"}}, 2},
        {{{"-2", "N - 3"}, {"0", "M"}}, 2},
        {{{"0", "-2"}, {"0", "M"}}, 2},
        {{{"0", "N"}, {"0", "-1"}}, 2},
        {{{"0", "N"}, {"1", "M"}, {"0", "3"}}, 3},
        {{{"0", "N"}, {"-1", "M"}, {"0", "2"}, {"1", "3"}}, 4},
        {{{"0", "2"}, {"0", "N"}, {"0", "2"}, {"0", "M"}, {"0", "2"}}, 5},
        {{{"0", "N"}, {"0", "M"}, {"0", "3"}}, 2},
        {{{"3", "N + 3"}, {"0", "M"}, {"1", "3"}, {"0", "N"}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.levels.size()) + ", count " + std::to_string(c.count) +
                     ", first start " + c.levels[0].start);
        CollapseProgram program;
        scf::Block* body = nullptr;
        scf::Map& outer = perfect(program, c.levels, &body);
        const std::vector<std::string> names(kIndices.begin(), kIndices.begin() + c.levels.size());
        // The clone has to be taken before apply, which rewrites the function in place.
        auto original = program.function().clone();
        // The walk starts at the outer map and goes down one map per level. With two levels it
        // passes the outer map and the inner map and stops at the block.
        const scf::ControlFlowNode* original_body = &original->root().at(0);
        for (std::size_t k = 0; k < c.levels.size(); ++k) {
            original_body = &static_cast<const scf::Map*>(original_body)->root().at(0);
        }
        MapCollapse collapse(outer, c.count);
        // Before apply the accessor gives the map passed in. After apply it gives the new map,
        // which is why it is asked again below.
        EXPECT_EQ(&collapse.collapsed_loop(), &outer);
        ASSERT_TRUE(collapse.can_be_applied(program.builder(), program.manager()));
        collapse.apply(program.builder(), program.manager());
        ASSERT_NO_THROW(program.function().validate());
        scf::Map& collapsed = collapse.collapsed_loop();
        EXPECT_EQ(collapsed.indvar()->get_name(), "i_collapsed0");
        EXPECT_EQ(&program.root().at(0), &collapsed);
        EXPECT_EQ(program.root().size(), 1u);
        // The levels below the count stay as maps inside the new one.
        std::size_t below = 0;
        // The original body starts at child 1, since the collapse puts a node of its own at child
        // 0. From there each nested map has its content at child 0, and the walk ends at the
        // block.
        for (const scf::ControlFlowNode* node = &collapsed.root().at(1);
             node->element_type() == ElementType_Map;
             node = &static_cast<const scf::Map*>(node)->root().at(0)) {
            ++below;
        }
        // Three levels with count 2 leave one map inside, and five levels with count 5 leave none.
        EXPECT_EQ(below, c.levels.size() - c.count);
        // N = -1 and M = 0 cover empty ranges, where a product of trip counts must not turn into
        // iterations; two negative extents, for example, would multiply to a positive number.
        for (long n = -1; n <= 3; ++n) {
            for (long m = 0; m <= 3; ++m) {
                // The body is still found by its old address after apply, so the collapse must
                // move the block into the new map. A copy would leave nothing recorded under this
                // address, and the comparison would fail.
                ASSERT_EQ(run_tuples(program.function(), *body, names, n, m),
                          run_tuples(*original, *original_body, names, n, m))
                    << "N = " << n << ", M = " << m;
            }
        }
    }
}

// The two inner maps differ in start and extent, so a guard or an index offset taken from the
// wrong one shows up as missing or extra tuples.
TEST(MapCollapse, ImperfectNestsGuardEachInnerBodyByItsOwnExtent) {
    // i from 1 < N: A[i] = X[i]; j from 0 < M: C[i][j] = X[j]; D[i] = X[i]; k from 2 < 5: B[i][k] = X[k].
    CollapseProgram program;
    scf::Map& outer = program.add_map("i", "1", "i < N", "i + 1");
    scf::Block& before = statement(program.builder(), outer.root(), data_flow::TaskletCode::assign, "A",
                                   "i, 0", {{"X", "i, 0"}});
    scf::Map& first = program.add_map("j", "0", "j < M", "j + 1", &outer.root());
    scf::Block& first_body = statement(program.builder(), first.root(), data_flow::TaskletCode::assign, "C",
                                       "i, j", {{"X", "j, 0"}});
    scf::Block& between = statement(program.builder(), outer.root(), data_flow::TaskletCode::assign, "D",
                                    "i, 0", {{"X", "i, 1"}});
    scf::Map& second = program.add_map("k", "2", "k < 5", "k + 1", &outer.root());
    scf::Block& second_body = statement(program.builder(), second.root(), data_flow::TaskletCode::assign, "B",
                                        "i, k", {{"X", "k, 0"}});
    // In the clone the children keep their order: statement, j map, statement, k map. The j map is
    // therefore child 1 and the k map child 3.
    auto original = program.function().clone();
    const auto& original_outer = static_cast<const scf::Map&>(original->root().at(0));
    const auto& original_first = static_cast<const scf::Map&>(original_outer.root().at(1)).root().at(0);
    const auto& original_second = static_cast<const scf::Map&>(original_outer.root().at(3)).root().at(0);

    MapCollapse collapse(outer, 2);
    ASSERT_TRUE(collapse.can_be_applied(program.builder(), program.manager()));
    collapse.apply(program.builder(), program.manager());
    ASSERT_NO_THROW(program.function().validate());
    scf::Map& collapsed = collapse.collapsed_loop();
    // This integer is created by the imperfect shape, where the inner maps share one inner
    // counter. The depth tests look for the same name to tell which shape was used.
    EXPECT_TRUE(program.function().exists("i_inner0"));
    scf::Sequence& body = collapsed.root();
    // Four original children plus the node that the collapse puts first. The statements land at 1
    // and 3 and the two guarded inner bodies at 2 and 4.
    ASSERT_EQ(body.size(), 5u);
    EXPECT_EQ(&body.at(1), &before);
    EXPECT_EQ(&body.at(3), &between);
    for (const std::size_t guard : {2u, 4u}) {
        ASSERT_EQ(body.at(guard).element_type(), ElementType_IfElse);
        // Each guard has a single branch, so a step beyond that map's extent does nothing for it.
        EXPECT_EQ(static_cast<scf::IfElse&>(body.at(guard)).size(), 1u);
    }
    for (long n = -1; n <= 4; ++n) {
        // The k map always has extent 3, from 2 to 4, while M goes from 0 to 7. With M = 1 the j
        // body must stop before the k body does, with M = 7 the reverse holds, and with M = 0 only
        // the k body runs.
        for (long m = 0; m <= 7; ++m) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", M = " + std::to_string(m));
            ASSERT_EQ(run_tuples(program.function(), first_body, {"i", "j"}, n, m),
                      run_tuples(*original, original_first, {"i", "j"}, n, m));
            ASSERT_EQ(run_tuples(program.function(), second_body, {"i", "k"}, n, m),
                      run_tuples(*original, original_second, {"i", "k"}, n, m));
            // The unguarded statements run for every outer index (more than once: they are idempotent).
            Tuples outer_runs = run_tuples(program.function(), between, {"i"}, n, m);
            // std::unique removes only adjacent duplicates, which is enough because run_tuples
            // sorts. For N = 3 a list such as 1, 1, 1, 2, 2, 2 becomes 1, 2, the single run per i
            // of the original nest.
            outer_runs.erase(std::unique(outer_runs.begin(), outer_runs.end()), outer_runs.end());
            ASSERT_EQ(outer_runs, run_tuples(*original, original_outer.root().at(2), {"i"}, n, m));
        }
    }
}

using Nest = std::function<scf::Map&(LoopProgram&)>;

// The nest function builds its maps in a fresh program and returns the outer one. The count is the
// number of levels the collapse is asked for.
struct Refusal {
    std::string name;
    std::size_t count;
    Nest nest;
};

// Conditions and the inner update are passed whole, so a case can give a compound condition or
// another stride. The inner map is the outer map's only child, which lets callers reach it as
// child 0.
scf::Map& two_levels(LoopProgram& p, const std::string& outer_condition, const std::string& inner_init,
                     const std::string& inner_condition, const std::string& inner_update) {
    scf::Map& outer = p.add_map("i", "0", outer_condition, "i + 1");
    scf::Map& inner = p.add_map("j", inner_init, inner_condition, inner_update, &outer.root());
    statement(p.builder(), inner.root(), data_flow::TaskletCode::assign, "B", "i, j", {{"X", "j, 0"}});
    return outer;
}

// An outer map over i with a j map (C[i][j] = X[j]) and the extra children given.
scf::Map& with_siblings(LoopProgram& p, const std::function<void(LoopProgram&, scf::Sequence&)>& before,
                        const std::function<void(LoopProgram&, scf::Sequence&)>& after,
                        const std::string& inner_target = "C") {
    scf::Map& outer = p.add_map("i", "0", "i < N", "i + 1");
    // The callbacks run around the creation of the inner map, so their nodes come before or after
    // it in the body. This order decides some cases, since a write ahead of a reading map is
    // accepted and one behind it is refused.
    before(p, outer.root());
    scf::Map& inner = p.add_map("j", "0", "j < M", "j + 1", &outer.root());
    statement(p.builder(), inner.root(), data_flow::TaskletCode::assign, inner_target, "i, j",
              {{"X", "j, 0"}});
    after(p, outer.root());
    return outer;
}

// Leaves one side of the inner map empty. Given for both sides it would make a perfect nest.
const auto kNothing = [](LoopProgram&, scf::Sequence&) {
};

TEST(MapCollapse, RefusalsLeaveTheFunctionAsItWas) {
    // One case holds a stdlib library node, and every program is written to JSON, so the
    // serializers have to be registered before the loop.
    stdlib::register_stdlib_serializers();
    const std::vector<Refusal> refusals = {
        {"count 0", 0,
         [](LoopProgram& p) -> scf::Map& {
             // This nest can be collapsed with count 2, so the count alone causes the refusal here
             // and in the next case.
             return two_levels(p, "i < N", "0", "j < M", "j + 1");
         }},
        {"count 1", 1,
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "0", "j < M", "j + 1");
         }},
        {"inner stride 2, count 3", 3,
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "0", "j < M", "j + 2");
         }},
        {"a triangular inner bound", 2,
         [](LoopProgram& p) -> scf::Map& {
             // The inner trip count changes with i: none for i = 0, three for i = 3. No single
             // product of two extents describes the iterations.
             return two_levels(p, "i < N", "0", "j < i", "j + 1");
         }},
        {"an inner start reading i", 2,
         [](LoopProgram& p) -> scf::Map& {
             // Here the start varies instead of the bound. With M = 4, i = 1 gives three inner
             // steps and i = 3 only one.
             return two_levels(p, "i < N", "i", "j < M", "j + 1");
         }},
        {"a flag beside the outer bound", 2,
         [](LoopProgram& p) -> scf::Map& {
             // With flag at 0 the map runs no iteration whatever N is, so N alone does not give
             // the trip count.
             return two_levels(p, "(i < N) & (0 < flag)", "0", "j < M", "j + 1");
         }},
        {"a bound of another symbol in the inner condition", 2,
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "0", "(j < M) & (v < 3)", "j + 1");
         }},
        {"the outer index read after the nest", 2,
         [](LoopProgram& p) -> scf::Map& {
             scf::Map& outer = two_levels(p, "i < N", "0", "j < M", "j + 1");
             // A loop over i < N leaves i at N, while indices recomputed in the collapsed body go
             // no further than N - 1. A later read could see the difference.
             p.assign(p.root(), "v", "i");
             return outer;
         }},
        {"the inner index read after the nest", 2,
         [](LoopProgram& p) -> scf::Map& {
             scf::Map& outer = two_levels(p, "i < N", "0", "j < M", "j + 1");
             // The same rule must hold for the inner index, so it is checked apart from the outer
             // one.
             p.assign(p.root(), "v", "j");
             return outer;
         }},
        {"a body that writes the bound", 2,
         [](LoopProgram& p) -> scf::Map& {
             scf::Map& outer = two_levels(p, "i < N", "0", "j < M", "j + 1");
             // The assignment goes into the innermost body, behind the statement. A trip count
             // taken from M before the loop would no longer match the bound that the inner
             // condition tests.
             p.assign(static_cast<scf::Map&>(outer.root().at(0)).root(), "M", "3");
             return outer;
         }},
        {"a perfect nest of 2 asked for 3", 3,
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "0", "j < M", "j + 1");
         }},
        {"an empty outer body", 2,
         [](LoopProgram& p) -> scf::Map& {
             return p.add_map("i", "0", "i < N", "i + 1");
         }},
        {"no inner map", 2,
         [](LoopProgram& p) -> scf::Map& {
             scf::Map& outer = p.add_map("i", "0", "i < N", "i + 1");
             statement(p.builder(), outer.root(), data_flow::TaskletCode::assign, "B", "i, 0",
                       {{"X", "i, 0"}});
             // The second level has the usual start, bound and stride but is a For, and only maps
             // are merged.
             p.add_for("j", "0", "j < M", "j + 1", &outer.root());
             return outer;
         }},
        {"imperfect, count 3", 3,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(
                 p,
                 [](LoopProgram& q, scf::Sequence& s) {
                     statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"X", "i, 0"}});
                 },
                 kNothing);
         }},
        {"an accumulator beside the inner map", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing, [](LoopProgram& q, scf::Sequence& s) {
                 // A statement beside the inner map runs once per inner step after the collapse.
                 // Here it would add X[i, 0] to A[i, 0] several times for the same i.
                 statement(q.builder(), s, data_flow::TaskletCode::fp_add, "A", "i, 0",
                           {{"A", "i, 0"}, {"X", "i, 0"}});
             });
         }},
        {"a local read and written by one statement", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing,
                                  [](LoopProgram& q, scf::Sequence& s) { q.assign(s, "v", "v + i"); });
         }},
        {"an inner map writing what a sibling reads", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing, [](LoopProgram& q, scf::Sequence& s) {
                 // In a merged body the statement would run beside each j step, so at j = 0 it
                 // would copy C[i, 1] before the j = 1 step has written it.
                 statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"C", "i, 1"}});
             });
         }},
        {"two children writing one container", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(
                 p,
                 [](LoopProgram& q, scf::Sequence& s) {
                     statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"X", "i, 0"}});
                 },
                 [](LoopProgram& q, scf::Sequence& s) {
                     // The two writes go to different columns, 0 and 1, and are still refused: the
                     // rule looks at the container, not at the elements.
                     statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 1", {{"X", "i, 1"}});
                 });
         }},
        {"a statement writing what an earlier inner map reads", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing, [](LoopProgram& q, scf::Sequence& s) {
                 // The inner map must read X as it was before this write. Merged, the write at the
                 // end of the first inner step would come ahead of the reads of the later steps.
                 statement(q.builder(), s, data_flow::TaskletCode::assign, "X", "i, 2", {{"D", "i, 0"}});
             });
         }},
        {"a library node with a side effect beside the inner map", 2,
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing, [](LoopProgram& q, scf::Sequence& s) {
                 scf::Block& block = q.builder().add_block(s);
                 // Unlike a plain assignment, this node cannot be repeated for each inner step
                 // without repeating its effect.
                 q.builder().add_library_node<stdlib::FreeNode>(block, DebugInfo());
             });
         }},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        CollapseProgram program;
        scf::Map& outer = refusal.nest(program);
        // Taken after the nest is built, so any container or node that the check itself adds, and
        // does not remove on refusal, shows up as a difference below.
        const std::string before = program.json();
        MapCollapse collapse(outer, refusal.count);
        EXPECT_FALSE(collapse.can_be_applied(program.builder(), program.manager()));
        EXPECT_EQ(program.json(), before);
    }
}

TEST(MapCollapse, AStatementWritingWhatALaterInnerMapReadsIsAllowed) {
    CollapseProgram program;
    scf::Map& outer = with_siblings(
        program,
        [](LoopProgram& q, scf::Sequence& s) {
            statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"X", "i, 0"}});
        },
        kNothing);
    // The inner map of with_siblings reads X; a second one reads A, which the first statement writes.
    scf::Map& reader = program.add_map("k", "0", "k < 3", "k + 1", &outer.root());
    // In the merged body the write to A still comes ahead of this read in every step, and
    // repeating it stores the same value of X again. The reader therefore sees what it saw in the
    // nest.
    statement(program.builder(), reader.root(), data_flow::TaskletCode::assign, "D", "i, k", {{"A", "i, 0"}});
    MapCollapse collapse(outer, 2);
    EXPECT_TRUE(collapse.can_be_applied(program.builder(), program.manager()));
}

TEST(MapCollapse, ApplyInvalidatesTheAnalyses) {
    CollapseProgram program;
    scf::Map& outer = two_levels(program, "i < N", "0", "j < M", "j + 1");
    // This first request is needed to fill the analysis cache. Without it the request after apply
    // would compute a fresh result and prove nothing about invalidation.
    EXPECT_EQ(program.manager().get<analysis::LoopAnalysis>().loops_in_pre_order().size(), 2u);
    MapCollapse collapse(outer, 2);
    ASSERT_TRUE(collapse.can_be_applied(program.builder(), program.manager()));
    collapse.apply(program.builder(), program.manager());
    EXPECT_EQ(program.manager().get<analysis::LoopAnalysis>().loops_in_pre_order().size(), 1u);
}

TEST(MapCollapse, DescriptionsRebuildTheTransformationAndRefuseBadOnes) {
    CollapseProgram program;
    scf::Map& outer = two_levels(program, "i < N", "0", "j < M", "j + 1");
    nlohmann::json description;
    MapCollapse(outer, 2).to_json(description);
    EXPECT_EQ(description["transformation_type"], "MapCollapse");
    // The JSON library compares integers by value, so the signed literal matches an unsigned
    // count.
    EXPECT_EQ(description["parameters"], nlohmann::json({{"count", 2}}));
    MapCollapse rebuilt = MapCollapse::from_json(program.builder(), description);
    EXPECT_EQ(&rebuilt.collapsed_loop(), &outer);
    nlohmann::json again;
    rebuilt.to_json(again);
    // Writing the rebuilt object again shows that both the element and the count survived the
    // round trip.
    EXPECT_EQ(again, description);

    // The block inside the j map gives an ID that exists but belongs to a node of the wrong type,
    // a different failure from an unknown ID.
    const std::uint64_t block_id = static_cast<scf::Map&>(outer.root().at(0)).root().at(0).element_id();
    scf::For& loop = program.add_for("k", "0", "k < 3", "k + 1");
    // The description is taken by value, so each case starts from its own altered copy. The
    // message is compared in full, and an exception of another type leaves the lambda and fails
    // the test.
    const auto fails = [&](nlohmann::json j, const std::string& message) {
        try {
            MapCollapse::from_json(program.builder(), j);
            ADD_FAILURE() << "accepted " << j.dump();
        } catch (const InvalidTransformationDescriptionException& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    };
    nlohmann::json missing = description;
    missing["subgraph"]["0"]["element_id"] = 999999;
    fails(missing, "Element with ID 999999 not found.");
    nlohmann::json block = description;
    block["subgraph"]["0"]["element_id"] = block_id;
    fails(block, "Element with ID " + std::to_string(block_id) + " is not a Map.");
    nlohmann::json sequential = description;
    sequential["subgraph"]["0"]["element_id"] = loop.element_id();
    fails(sequential, "Element with ID " + std::to_string(loop.element_id()) + " is not a Map.");
    nlohmann::json negative = description;
    // A negative count must be caught while it is still a signed JSON number, since converting -2
    // to an unsigned type would give a huge count.
    negative["parameters"]["count"] = -2;
    fails(negative, "MapCollapse: count is not an unsigned integer: -2");
    nlohmann::json absent = description;
    absent["parameters"].erase("count");
    fails(absent, "MapCollapse: description has no member \"count\"");
    nlohmann::json text = description;
    text["parameters"]["count"] = "2";
    // A string fails in the JSON library's own conversion, with that library's exception type, so
    // the fails helper cannot be used here.
    EXPECT_THROW(MapCollapse::from_json(program.builder(), text), nlohmann::json::type_error);
}

TEST(TransformationReplay, CollapsesRebuiltFromTheirDescriptionsGiveTheSameFunction) {
    const std::vector<std::pair<std::string, std::function<scf::Map&(LoopProgram&)>>> nests = {
        {"perfect pair from 1",
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "1", "j < M", "j + 1");
         }},
        {"imperfect",
         [](LoopProgram& p) -> scf::Map& {
             return with_siblings(p, kNothing, [](LoopProgram& q, scf::Sequence& s) {
                 statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"X", "i, 0"}});
             });
         }},
        {"refused: a triangle",
         [](LoopProgram& p) -> scf::Map& {
             return two_levels(p, "i < N", "0", "j < i", "j + 1");
         }},
    };
    for (const auto& [name, nest] : nests) {
        SCOPED_TRACE(name);
        CollapseProgram program;
        // The nest is built while the constructor's argument is evaluated, so the program already
        // holds it when the collapse is created.
        MapCollapse collapse(nest(program), 2);
        // An empty string means no difference. The triangle expects it too, so a collapse that is
        // refused must also be refused when rebuilt.
        EXPECT_EQ(
            krel::testing::loop_nests::replay_difference(program.builder(), program.manager(), collapse), "");
    }
}

// A rectangular nest of `depth` maps from 0 to small constants and N, M.
scf::Map& rectangular(LoopProgram& program, std::size_t depth, scf::Block** body) {
    // One bound per name in kIndices, so the depth may be at most 7. For depth 3 the nest has N *
    // 2 * M iterations.
    const std::vector<std::string> bounds = {"N", "2", "M", "3", "2", "N", "2"};
    std::vector<Level> levels;
    for (std::size_t k = 0; k < depth; ++k) {
        levels.push_back({"0", bounds[k]});
    }
    return perfect(program, levels, body);
}

// Follows the last child of each body, because a collapsed map holds a node of its own ahead of
// the original content. A body of that node and a map counts as 2; a map followed by a block
// counts as 1.
std::size_t map_depth(const scf::Map& map) {
    std::size_t depth = 1;
    const scf::Map* current = &map;
    while (current->root().size() > 0) {
        const scf::ControlFlowNode* last = &current->root().at(current->root().size() - 1);
        if (last->element_type() != ElementType_Map) {
            break;
        }
        current = static_cast<const scf::Map*>(last);
        ++depth;
    }
    return depth;
}

TEST(CollapseToDepth, RectangularNestsBecomeOneOrTwoMapsSplitAsTheTableSays) {
    // Depth, target and whether it applies.
    struct Case {
        std::size_t depth, target;
        bool applies;
    };
    // The table accepts a target of 1 or 2 that is smaller than the depth. Equal values such as 2
    // and 2 leave nothing to merge, and targets 0 and 3 are refused at depth 3.
    const std::vector<Case> cases = {
        {2, 2, false}, {2, 1, true}, {3, 1, true},  {7, 1, true},  {3, 2, true},  {4, 2, true},  {5, 2, true},
        {6, 2, true},  {7, 2, true}, {1, 1, false}, {1, 2, false}, {3, 0, false}, {3, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", target " + std::to_string(c.target));
        CollapseProgram program;
        scf::Block* body = nullptr;
        scf::Map& outer = rectangular(program, c.depth, &body);
        const std::vector<std::string> names(kIndices.begin(), kIndices.begin() + c.depth);
        auto original = program.function().clone();
        const scf::ControlFlowNode* original_body = &original->root().at(0);
        for (std::size_t k = 0; k < c.depth; ++k) {
            original_body = &static_cast<const scf::Map*>(original_body)->root().at(0);
        }
        const std::string before = program.json();
        CollapseToDepth collapse(outer, c.target);
        EXPECT_EQ(collapse.outer_loop(), &outer);
        // Before apply there is no answer about an inner map, so asking throws. This differs from
        // the null pointer given after a collapse to a single map.
        EXPECT_THROW(collapse.inner_loop(), InvalidKRELException);
        ASSERT_EQ(collapse.can_be_applied(program.builder(), program.manager()), c.applies);
        if (!c.applies) {
            EXPECT_EQ(program.json(), before);
            continue;
        }
        collapse.apply(program.builder(), program.manager());
        ASSERT_NO_THROW(program.function().validate());
        // Asked again after apply, because the accessor now gives the map that took the old nest's
        // place in the root.
        scf::Map* result = collapse.outer_loop();
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(&program.root().at(0), result);
        if (c.target == 1) {
            EXPECT_EQ(collapse.inner_loop(), nullptr);
            EXPECT_EQ(map_depth(*result), 1u);
        } else {
            ASSERT_NE(collapse.inner_loop(), nullptr);
            EXPECT_EQ(map_depth(*result), 2u);
            EXPECT_EQ(map_depth(*collapse.inner_loop()), 1u);
            // The inner map's trip count is the product of the levels after the split.
            EXPECT_NE(result->root().index(*collapse.inner_loop()), -1);
        }
        // At N = M = 2 the deepest nest already runs 2 * 2 * 2 * 3 * 2 * 2 * 2 = 192 tuples, and a
        // zero in either one empties every nest that uses it.
        for (long n = 0; n <= 2; ++n) {
            for (long m = 0; m <= 2; ++m) {
                ASSERT_EQ(run_tuples(program.function(), *body, names, n, m),
                          run_tuples(*original, *original_body, names, n, m))
                    << "N = " << n << ", M = " << m;
            }
        }
    }
}

TEST(CollapseToDepth, NonRectangularNestsCountAsDepthOne) {
    // At depth one both targets take the same path, so the two passes expect identical results.
    for (const std::size_t target : {1u, 2u}) {
        SCOPED_TRACE("target " + std::to_string(target));
        // The second map's bound reads i: depth 1, so the nest is offered as an imperfect pair, which
        // refuses the triangular inner map.
        CollapseProgram triangular;
        scf::Map& outer = two_levels(triangular, "i < N", "0", "j < i", "j + 1");
        EXPECT_FALSE(
            CollapseToDepth(outer, target).can_be_applied(triangular.builder(), triangular.manager()));
        // A block beside the inner map: depth 1, collapsed as an imperfect pair into one map.
        CollapseProgram imperfect;
        scf::Map& pair = with_siblings(imperfect, kNothing, [](LoopProgram& q, scf::Sequence& s) {
            statement(q.builder(), s, data_flow::TaskletCode::assign, "A", "i, 0", {{"X", "i, 0"}});
        });
        CollapseToDepth collapse(pair, target);
        // Applies even for target 2, where a rectangular pair is refused: the pair counts as one
        // level and is merged as an imperfect nest.
        ASSERT_TRUE(collapse.can_be_applied(imperfect.builder(), imperfect.manager()));
        collapse.apply(imperfect.builder(), imperfect.manager());
        // Null even for target 2, since a pair leaves no levels for a second map.
        EXPECT_EQ(collapse.inner_loop(), nullptr);
        EXPECT_TRUE(imperfect.function().exists("i_inner0"));
        EXPECT_NO_THROW(imperfect.function().validate());
    }
}

TEST(CollapseToDepth, DescriptionsRoundTrip) {
    CollapseProgram program;
    scf::Block* body = nullptr;
    scf::Map& outer = rectangular(program, 3, &body);
    nlohmann::json description;
    CollapseToDepth(outer, 2).to_json(description);
    EXPECT_EQ(description["transformation_type"], "CollapseToDepth");
    EXPECT_EQ(description["parameters"], nlohmann::json({{"target_loops", 2}}));
    // The element ID in the description is looked up in the same function, so the rebuilt object
    // must point at the very same map, not at an equal one.
    CollapseToDepth rebuilt = CollapseToDepth::from_json(program.builder(), description);
    EXPECT_EQ(rebuilt.outer_loop(), &outer);
    nlohmann::json missing = description;
    missing["subgraph"]["0"]["element_id"] = 999999;
    EXPECT_THROW(CollapseToDepth::from_json(program.builder(), missing),
                 InvalidTransformationDescriptionException);
    nlohmann::json block = description;
    // The innermost block exists in the function but is not a map, so the lookup succeeds and the
    // type check has to refuse it.
    block["subgraph"]["0"]["element_id"] = body->element_id();
    EXPECT_THROW(CollapseToDepth::from_json(program.builder(), block),
                 InvalidTransformationDescriptionException);
}

}  // namespace
}  // namespace krel::transformations::testing
