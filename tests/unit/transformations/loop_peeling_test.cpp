// Loop peeling. Both forms must run the body at exactly the index values the loops ran, in their order,
// for sizes below, at and beyond the constant bound (the interpreter reads the indices through an
// assignment in the copied body); the hoisted form must take its first case exactly when every loop runs
// its full constant count; a nested loop whose header reads an outer index stays out of the chain; the
// refusals leave the JSON byte-identical; descriptions rebuild the rewrite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/structured_interpreter.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::peeling_checks {
namespace {

// The value of v at every block entered, and which case of an if/else at the root was entered (-1: none).
class PeeledRun : public krel::testing::InterpreterObserver {
public:
    // One entry is added per block entered, duplicates included, so comparing two runs by this
    // vector checks the values, their order and the number of iterations together.
    std::vector<long> seen;
    // It stays at -1 when no case of a root if/else is entered, which is what the predicated form
    // leaves behind.
    int root_case = -1;
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues& values) override {
        if (node.element_type() == ElementType_Block) {
            // The nest puts its block right after the assignment to v, so by the time the block is
            // entered v holds the value of the current iteration. Recording at the block therefore
            // gives one value per run of the innermost body.
            seen.push_back(values.at("v").get_si());
            return;
        }
        // A case's sequence has the if/else as parent, the if/else has the root sequence, and the
        // root has none. Testing for that missing grandparent keeps out the guards inside the
        // peeled loops, whose if/else sits in a loop body and would otherwise overwrite the
        // result.
        const auto* choice = dynamic_cast<const scf::IfElse*>(node.get_parent());
        if (choice != nullptr && choice->get_parent() != nullptr &&
            choice->get_parent()->get_parent() == nullptr && node.element_type() == ElementType_Sequence) {
            root_case = choice->index(static_cast<const scf::Sequence&>(node));
        }
    }
};

// A fresh observer for each call keeps one run's values from leaking into the next. Only N and M
// get starting values, so the loops and the assignment have to produce the rest.
PeeledRun peeled_run(const StructuredKREL& function, long n, long m) {
    PeeledRun run;
    krel::testing::StructuredInterpreter(function, &run).run({{"N", n}, {"M", m}});
    return run;
}

// The init, condition and update are text that is parsed when the loop is added, so one spec can
// be reused in several programs without sharing expressions between them.
struct LoopSpec {
    ElementType kind;
    std::string var, init, condition, update;
};

class PeelProgram : public LoopProgram {
public:
    // The index variables i, j and k, the recorded v and the flag all exist in every program,
    // whether or not its nest uses them, so tables of loops can be run without declaring symbols
    // per row.
    PeelProgram() : LoopProgram({"N", "M"}, {"i", "j", "k", "v", "flag"}) {
        builder().add_container("A", kRows, true);
        builder().add_container("s", kReal);
    }
    scf::StructuredLoop& loop(const LoopSpec& spec, scf::Sequence& parent) {
        if (spec.kind == ElementType_Map) {
            return add_map(spec.var, spec.init, spec.condition, spec.update, &parent);
        }
        if (spec.kind == ElementType_Reduce) {
            // Mind the argument order: the builder takes the condition before the init, while the
            // helpers for maps and For loops take the init first. The reduction names s, but the
            // body built by nest never writes it; only the loop kind and its reduction list matter
            // here.
            return builder().add_reduce(parent, sym::symbol(spec.var), cond(spec.condition), e(spec.init),
                                        e(spec.update), {{scf::ReductionOperation_Add, "s"}},
                                        scf::ScheduleType_Sequential::create());
        }
        // Any kind other than a map or a reduce ends up here as a For.
        return add_for(spec.var, spec.init, spec.condition, spec.update, &parent);
    }
    // The loops nested in order at the root, the innermost holding v := value and a block; the outermost.
    scf::StructuredLoop& nest(const std::vector<LoopSpec>& loops, const std::string& value) {
        // The parent moves one body inward with each spec, which makes the nest perfect: a loop
        // body holds only the next loop until the innermost. The list must not be empty, because
        // the outermost pointer is dereferenced at the end.
        scf::Sequence* parent = &root();
        scf::StructuredLoop* outermost = nullptr;
        for (const LoopSpec& spec : loops) {
            scf::StructuredLoop& added = loop(spec, *parent);
            outermost = outermost != nullptr ? outermost : &added;
            parent = &added.root();
        }
        // The order is relied on elsewhere: the assignment is child 0 of the innermost body and
        // the block child 1. Reversing them would also make the observer record the value of the
        // previous iteration.
        assign(*parent, "v", value);
        statement(builder(), *parent, data_flow::TaskletCode::assign, "A", "0, 0", {{"A", "0, 1"}});
        return *outermost;
    }
};

TEST(LoopPeeling, BothFormsRunTheLoopsIndicesInOrderAndTheFirstCaseExactlyOnFullRanges) {
    // The full count is the product of the trip counts given by the constant bounds alone. From 3
    // by 2 below 11 the indices are 3, 5, 7 and 9, so 4; nested with j = 0, 2, 4, 6 that gives 4 *
    // 4 = 16.
    struct Case {
        const char* name;
        std::vector<LoopSpec> loops;
        std::string value;
        // The constant counts: the first case must be taken exactly when the loops run all of them.
        long full_count;
    };
    const LoopSpec for_4 = {ElementType_For, "i", "0", "(i < 4) & (i < N)", "i + 1"};
    const LoopSpec map_3_by_2 = {ElementType_Map, "i", "3", "(i < 11) & (i < N + 2)", "i + 2"};
    const LoopSpec reduce_8 = {ElementType_Reduce, "i", "0", "(i < 8) & (i < N + M)", "i + 1"};
    // Here j runs 3 to 6, so four trips need N of at least 7, more than the N of 4 that fills the
    // outer loop below 4. For N from 4 to 6 the outer range is full and the inner is not, and the
    // hoisted form must still take its second case.
    const LoopSpec inner_for_3 = {ElementType_For, "j", "3", "(j < 7) & (j < N)", "j + 1"};
    const LoopSpec inner_map_2 = {ElementType_Map, "j", "0", "(j < 8) & (j < M + 3)", "j + 2"};
    // The value 100*i + j stays distinct for each index pair because j is below 100: i = 3, j = 6
    // gives 306. Swapped loops or a wrongly shifted index would then show in the recorded list.
    const std::vector<Case> cases = {
        {"for below 4 and N", {for_4}, "i", 4},
        {"map from 3 by 2 below 11 and N + 2", {map_3_by_2}, "i", 4},
        {"reduce below 8 and N + M", {reduce_8}, "i", 8},
        {"for, for from 3", {for_4, inner_for_3}, "100*i + j", 16},
        {"map from 3 by 2, map by 2", {map_3_by_2, inner_map_2}, "100*i + j", 16},
        {"reduce, for from 3", {reduce_8, inner_for_3}, "100*i + j", 32},
    };
    for (const Case& c : cases) {
        for (const bool predicate : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (predicate ? ", predicated" : ", hoisted"));
            PeelProgram program;
            scf::StructuredLoop& loop = program.nest(c.loops, c.value);
            // The reference has to be cloned before apply, which replaces the nest in this same
            // program.
            const auto original = program.function().clone();
            LoopPeeling peeling(loop, predicate);
            ASSERT_TRUE(peeling.can_be_applied(program.builder(), program.manager()));
            peeling.apply(program.builder(), program.manager());
            ASSERT_NO_THROW(program.function().validate());
            // A single child at the root shows that the rewrite took the place of the old nest and
            // did not leave it standing next to the new one.
            ASSERT_EQ(program.root().size(), 1u);
            EXPECT_EQ(program.root().at(0).element_type(),
                      predicate ? ElementType_Sequence : ElementType_IfElse);
            // N runs from values where loops have no trip, through partly filled ranges, to values
            // beyond the constant bounds. M is varied too because some headers read it: the map
            // below M + 3 reaches its last index 6 only for M = 9 among these values.
            for (long n = -1; n <= 12; ++n) {
                for (const long m : {-2L, 0L, 3L, 9L}) {
                    const PeeledRun before = peeled_run(*original, n, m);
                    const PeeledRun after = peeled_run(program.function(), n, m);
                    ASSERT_EQ(after.seen, before.seen) << "N = " << n << ", M = " << m;
                    if (!predicate) {
                        // Fullness is read from the untouched program instead of being computed
                        // from the headers. The loops do not read each other's indices, so the
                        // count is a product, and it reaches the maximum only if no loop was cut
                        // short: with N = 5 the two For loops run 4 * 2 = 8 times, not 16.
                        const bool full = static_cast<long>(before.seen.size()) == c.full_count;
                        // Sizes at which nothing runs count as not full, so they too must enter
                        // the second case, whose guards then let no body run.
                        ASSERT_EQ(after.root_case, full ? 0 : 1) << "N = " << n << ", M = " << m;
                    }
                }
            }
        }
    }
}

TEST(LoopPeeling, TheNewNestsHeadersGuardAndFullRangeTest) {
    PeelProgram program;
    scf::StructuredLoop& loop =
        program.nest({{ElementType_For, "i", "3", "(i < 11) & (i < N)", "i + 2"}}, "i");
    LoopPeeling hoisted(loop, false);
    hoisted.apply(program.builder(), program.manager());
    auto& choice = static_cast<scf::IfElse&>(program.root().at(0));
    ASSERT_EQ(choice.size(), 2u);
    // The last index is 3 + 2 * 3 = 9. The condition bounds i from above, so if it holds at 9 it
    // held at 3, 5 and 7 as well, and one test outside the loop is enough.
    EXPECT_EQ(choice.at(0).second->__str__(), "9 < N");
    // The second case is the exact negation, so exactly one of the two is entered for any N.
    EXPECT_EQ(choice.at(1).second->__str__(), "N <= 9");
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(choice.at(k).first.size(), 1u);
        // Both cases hold the same loop header. They differ only in the body, which is why the
        // header is checked in this loop and the bodies after it.
        const auto& peeled = static_cast<const scf::StructuredLoop&>(choice.at(k).first.at(0));
        EXPECT_EQ(peeled.element_type(), ElementType_For);
        // i runs 0, 2, 4, 6.
        EXPECT_EQ(header(peeled), "0 | i < 8 | 2 + i");
    }
    // The first case's body is the copy itself, reading i + 3; the second guards it by the condition at i
    // + 3.
    EXPECT_EQ(assignment_text(static_cast<scf::StructuredLoop&>(choice.at(0).first.at(0)).root().at(0)),
              "v := 3 + i");
    auto& remainder = static_cast<scf::StructuredLoop&>(choice.at(1).first.at(0));
    ASSERT_EQ(remainder.root().size(), 1u);
    auto& guard = static_cast<scf::IfElse&>(remainder.root().at(0));
    // One case and no else: an index that fails the guard is skipped while the loop goes on
    // counting to its constant bound. With N = 6, i = 0 and 2 pass as 3 and 5, and i = 4 and 6
    // fail as 7 and 9.
    ASSERT_EQ(guard.size(), 1u);
    EXPECT_EQ(guard.at(0).second->__str__(), "And(3 + i < 11, 3 + i < N)");
    EXPECT_EQ(assignment_text(guard.at(0).first.at(0)), "v := 3 + i");

    // The predicated form from 0: one loop below 4, no replacement, the guard its condition.
    PeelProgram from_zero;
    scf::StructuredLoop& loop_from_zero =
        from_zero.nest({{ElementType_For, "i", "0", "(i < 4) & (i < N)", "i + 1"}}, "i");
    LoopPeeling predicated(loop_from_zero, true);
    predicated.apply(from_zero.builder(), from_zero.manager());
    auto& nest = static_cast<scf::Sequence&>(from_zero.root().at(0));
    // The predicated form needs no choice of case, so its sequence holds just the one peeled loop.
    ASSERT_EQ(nest.size(), 1u);
    auto& peeled = static_cast<scf::StructuredLoop&>(nest.at(0));
    EXPECT_EQ(header(peeled), "0 | i < 4 | 1 + i");
    ASSERT_EQ(peeled.root().size(), 1u);
    auto& guarded = static_cast<scf::IfElse&>(peeled.root().at(0));
    ASSERT_EQ(guarded.size(), 1u);
    // The whole original condition is kept, including i < 4, which the new header already ensures.
    EXPECT_EQ(guarded.at(0).second->__str__(), "And(i < 4, i < N)");
    EXPECT_EQ(assignment_text(guarded.at(0).first.at(0)), "v := i");
}

TEST(LoopPeeling, KindsSchedulesAndReductionsCarryOverAndTheBodyIsCopiedPerCase) {
    PeelProgram program;
    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    // The three kinds are nested in one chain so that a single rewrite shows what each kind keeps.
    scf::StructuredLoop& map = program.nest({{ElementType_Map, "i", "0", "(i < 4) & (i < N)", "i + 1"},
                                             {ElementType_Reduce, "j", "0", "(j < 2) & (j < M)", "j + 1"},
                                             {ElementType_For, "k", "0", "(k < 3) & (k < N)", "k + 1"}},
                                            "i");
    program.builder().update_schedule_type(map, parallel);
    auto& reduce = static_cast<scf::StructuredLoop&>(map.root().at(0));
    auto& inner_for = static_cast<scf::StructuredLoop&>(reduce.root().at(0));
    // This is a copy, so setting the property changes nothing in the loop until the builder stores
    // it on the next line.
    scf::ScheduleType marked = inner_for.schedule_type();
    marked.set_property("unroll", "full");
    program.builder().update_schedule_type(inner_for, marked);
    // The id is taken before apply, since the original block is not to be looked up in the
    // replaced nest afterwards.
    const std::uint64_t block_id = inner_for.root().at(1).element_id();
    LoopPeeling peeling(map, false);
    ASSERT_TRUE(peeling.can_be_applied(program.builder(), program.manager()));
    peeling.apply(program.builder(), program.manager());
    auto& choice = static_cast<scf::IfElse&>(program.root().at(0));
    ASSERT_EQ(choice.size(), 2u);
    std::vector<std::uint64_t> block_ids;
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto& outer = static_cast<const scf::StructuredLoop&>(choice.at(k).first.at(0));
        EXPECT_EQ(outer.element_type(), ElementType_Map);
        EXPECT_EQ(outer.schedule_type().value(), "CPU_PARALLEL");
        // The cast is unchecked and relies on the middle loop still being a Reduce; the reduction
        // list read next is the part a plain loop rebuild would lose.
        const auto& middle = static_cast<const scf::Reduce&>(outer.root().at(0));
        ASSERT_EQ(middle.reductions().size(), 1u);
        EXPECT_EQ(middle.reductions()[0].container, "s");
        const auto& inner = static_cast<const scf::StructuredLoop&>(middle.root().at(0));
        EXPECT_EQ(inner.element_type(), ElementType_For);
        // A new For is plain sequential: the mark stays with the loop that is gone.
        EXPECT_FALSE(inner.schedule_type().properties().count("unroll"));
        // In the first case the innermost loop holds the body directly. In the second, one guard
        // inside the innermost loop stands between loop and body; the outer loops hold the next
        // loop directly in both cases.
        const scf::Sequence& body =
            k == 0 ? inner.root() : static_cast<const scf::IfElse&>(inner.root().at(0)).at(0).first;
        ASSERT_EQ(body.size(), 2u);
        block_ids.push_back(body.at(1).element_id());
    }
    // Element ids have to be unique in a function, so the two cases need a copy each, and neither
    // may reuse the id of the block it was copied from.
    EXPECT_NE(block_ids[0], block_ids[1]);
    EXPECT_NE(block_ids[0], block_id);
    EXPECT_NE(block_ids[1], block_id);
}

TEST(LoopPeeling, ANestedLoopWhoseHeaderReadsAnOuterIndexStaysOutOfTheChain) {
    // The index can reach the inner header in two ways, through the init or through the condition.
    // In both, the inner trip count depends on i or its bound does, so one constant range for the
    // pair cannot be fixed outside the nest.
    const std::vector<std::pair<const char*, LoopSpec>> inner_loops = {
        {"inner init is i", {ElementType_For, "j", "i", "(j < i + 3) & (j < N + 1)", "j + 1"}},
        {"inner condition reads i", {ElementType_For, "j", "0", "(j < 3) & (j < N - i)", "j + 1"}},
    };
    for (const auto& [name, inner] : inner_loops) {
        for (const bool predicate : {true, false}) {
            SCOPED_TRACE(std::string(name) + (predicate ? ", predicated" : ", hoisted"));
            PeelProgram program;
            scf::StructuredLoop& loop =
                program.nest({{ElementType_For, "i", "2", "(i < 6) & (i < N)", "i + 1"}, inner}, "100*i + j");
            const auto original = program.function().clone();
            LoopPeeling peeling(loop, predicate);
            // A dependent inner loop is no reason to refuse: the outer loop is peeled alone and
            // the inner one travels with the body.
            ASSERT_TRUE(peeling.can_be_applied(program.builder(), program.manager()));
            peeling.apply(program.builder(), program.manager());
            for (long n = -1; n <= 9; ++n) {
                // M is fixed at 0 because neither header reads it.
                ASSERT_EQ(peeled_run(program.function(), n, 0).seen, peeled_run(*original, n, 0).seen)
                    << "N = " << n;
            }
            // One new loop, the inner loop copied inside it with i read as i + 2.
            const scf::ControlFlowNode& top = program.root().at(0);
            const auto& peeled = static_cast<const scf::StructuredLoop&>(
                predicate ? static_cast<const scf::Sequence&>(top).at(0)
                          : static_cast<const scf::IfElse&>(top).at(0).first.at(0));
            EXPECT_EQ(header(peeled), "0 | i < 4 | 1 + i");
            ASSERT_EQ(peeled.root().size(), 1u);
            const scf::ControlFlowNode& inside = peeled.root().at(0);
            // The predicated form guards the copy; the full case holds the copy itself.
            ASSERT_EQ(inside.element_type(), predicate ? ElementType_IfElse : ElementType_For);
            // The copied inner loop is one level deeper in the predicated form, so the guard is
            // stepped through first and the checks below serve both forms.
            const scf::ControlFlowNode& copied =
                predicate ? static_cast<const scf::IfElse&>(inside).at(0).first.at(0) : inside;
            ASSERT_EQ(copied.element_type(), ElementType_For);
            const auto& copied_inner = static_cast<const scf::StructuredLoop&>(copied);
            // Peeling replaces i by 2 + i throughout the copied header. The bound i + 3 thus
            // becomes 5 + i, and N - i becomes N - (2 + i); at the new i = 0 the inner loop starts
            // at 2, as it did before.
            EXPECT_EQ(header(copied_inner), inner.init == "i" ? "2 + i | And(j < 1 + N, j < 5 + i) | 1 + j"
                                                              : "0 | And(j < 3, j < N - (2 + i)) | 1 + j");
        }
    }
}

TEST(LoopPeeling, RefusalsLeaveTheFunctionAsItWas) {
    struct Refusal {
        const char* name;
        LoopSpec loop;
        // What the body does besides v := i: "writes N", "writes i", "breaks"; or "read after".
        std::string extra;
    };
    // Each row breaks one precondition. The range must have both a constant count above zero and a
    // further bound: i < 8 alone has no other bound, i < N alone no constant one, and 4 up to 4
    // has no trip. The values the header reads must stay fixed while the loop runs, the index must
    // not be used later, and the constants must fit the index type: an Int8 ends at 127, below
    // 200.
    const std::vector<Refusal> refusals = {
        {"a constant trip count", {ElementType_For, "i", "0", "i < 8", "i + 1"}, ""},
        {"no constant bound", {ElementType_For, "i", "0", "i < N", "i + 1"}, ""},
        {"no trip (constant 0 bound count)", {ElementType_For, "i", "4", "(i < 4) & (i < N)", "i + 1"}, ""},
        {"a descending loop", {ElementType_For, "i", "8", "(0 < i) & (M < i)", "i - 1"}, ""},
        {"a lower bound of i in the condition",
         {ElementType_For, "i", "0", "(i < 4) & (i < N) & (M < i)", "i + 1"},
         ""},
        {"a flag in the condition",
         {ElementType_For, "i", "0", "(i < 4) & (i < N) & (flag < 1)", "i + 1"},
         ""},
        {"a body that writes the bound",
         {ElementType_For, "i", "0", "(i < 4) & (i < N)", "i + 1"},
         "writes N"},
        {"a body that writes the init",
         {ElementType_For, "i", "M", "(i < M + 4) & (i < N)", "i + 1"},
         "writes M"},
        {"a body that writes i", {ElementType_For, "i", "0", "(i < 4) & (i < N)", "i + 1"}, "writes i"},
        {"i read after the loop", {ElementType_For, "i", "0", "(i < 4) & (i < N)", "i + 1"}, "read after"},
        {"a bound its kind cannot hold", {ElementType_For, "b", "0", "(b < 200) & (b < N)", "b + 1"}, ""},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        PeelProgram program;
        // Only the last row uses b, but it is declared for all of them before the nest is built,
        // because a loop needs its index variable to exist.
        program.builder().add_container("b", types::Scalar(types::PrimitiveType::Int8));
        scf::StructuredLoop& loop = program.nest({r.loop}, r.loop.var);
        if (r.extra == "writes N" || r.extra == "writes M" || r.extra == "writes i") {
            // The prefix "writes " is seven characters long, so what remains is the variable name:
            // "writes N" gives N.
            const std::string target = r.extra.substr(7);
            // The write goes after the block, at the end of the loop body, so the nest's own two
            // children keep their places.
            program.assign(loop.root(), target, target + " + 1");
        } else if (r.extra == "read after") {
            // This assignment follows the loop at the root, where it would see the exit value of
            // i, and peeling would change that value.
            program.assign(program.root(), "v", "i");
        }
        // The snapshot is taken after the extra statement is added; taken earlier, it would differ
        // even when the refusal changed nothing.
        const std::string before = program.json();
        for (const bool predicate : {true, false}) {
            LoopPeeling peeling(loop, predicate);
            EXPECT_FALSE(peeling.can_be_applied(program.builder(), program.manager()));
            // Apply is called although the check has just said no, so it must refuse by itself and
            // do so before touching the function. The same loop then serves the second form.
            EXPECT_THROW(peeling.apply(program.builder(), program.manager()), InvalidTransformationException);
            EXPECT_EQ(program.json(), before);
        }
    }
}

TEST(LoopPeeling, DescriptionsRebuildThePeelingAndRefuseBadOnes) {
    PeelProgram program;
    scf::StructuredLoop& loop =
        program.nest({{ElementType_Map, "i", "1", "(i < 5) & (i < N)", "i + 1"}}, "i");
    nlohmann::json description;
    LoopPeeling(loop, true).to_json(description);
    EXPECT_EQ(description["transformation_type"], "LoopPeeling");
    // The comparison covers the whole object, so an additional parameter in the description would
    // fail here too.
    EXPECT_EQ(description["parameters"], nlohmann::json({{"predicate", true}}));
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], loop.element_id());
    EXPECT_TRUE(LoopPeeling::from_json(program.builder(), description).predicate());
    // The description is taken by value because callers go on editing their own. Returning text
    // when nothing is thrown makes an unexpected success show up as a failed string comparison,
    // while exceptions of other types pass through.
    const auto message = [&](nlohmann::json j) -> std::string {
        try {
            LoopPeeling::from_json(program.builder(), j);
        } catch (const InvalidTransformationDescriptionException& error) {
            return error.what();
        }
        return "accepted";
    };
    nlohmann::json missing = description;
    missing["subgraph"]["0"]["element_id"] = 999999;
    EXPECT_EQ(message(missing), "Element with ID 999999 not found.");
    nlohmann::json block = description;
    // Child 1 of the body is the block: an element that exists but is not a loop, which separates
    // this error from the failed lookup above.
    const std::uint64_t block_id = loop.root().at(1).element_id();
    block["subgraph"]["0"]["element_id"] = block_id;
    EXPECT_EQ(message(block), "Element with ID " + std::to_string(block_id) + " is not a structured loop.");
    // The lookup comes first: a bad flag on a missing element is the element's error.
    missing["parameters"]["predicate"] = "yes";
    EXPECT_EQ(message(missing), "Element with ID 999999 not found.");
    nlohmann::json text_flag = description;
    text_flag["parameters"]["predicate"] = "yes";
    // The helper above catches only the description exception, and a wrongly typed flag surfaces
    // as the JSON library's own type error, so it needs its own handler.
    try {
        LoopPeeling::from_json(program.builder(), text_flag);
        ADD_FAILURE() << "a string predicate was accepted";
    } catch (const nlohmann::json::type_error& error) {
        EXPECT_EQ(std::string(error.what()).find("type must be boolean, but is string") != std::string::npos,
                  true)
            << error.what();
    }
    // A flag that is absent, unlike one of the wrong type, is accepted and means the hoisted form.
    // This holds even when parameters is an array, which cannot have a key named predicate.
    for (const char* absent : {"no parameters", "no predicate", "parameters not an object"}) {
        SCOPED_TRACE(absent);
        nlohmann::json j = description;
        if (std::string(absent) == "no parameters") {
            j.erase("parameters");
        } else if (std::string(absent) == "no predicate") {
            j["parameters"] = nlohmann::json::object();
        } else {
            j["parameters"] = nlohmann::json::array();
        }
        EXPECT_FALSE(LoopPeeling::from_json(program.builder(), j).predicate());
    }
    for (const bool predicate : {true, false}) {
        SCOPED_TRACE(predicate);
        // A new program is built for each form, since a rewritten nest could not be peeled a
        // second time from the same starting point.
        PeelProgram replayed_program;
        // Neither loop starts at 0, so the replayed rewrite has to shift both indices, i by 1 and
        // j by 2, as well as rebuild the chain of two loops.
        scf::StructuredLoop& replayed_loop =
            replayed_program.nest({{ElementType_Map, "i", "1", "(i < 5) & (i < N)", "i + 1"},
                                   {ElementType_For, "j", "2", "(j < 4) & (j < M)", "j + 1"}},
                                  "10*i + j");
        LoopPeeling replayed(replayed_loop, predicate);
        EXPECT_EQ(krel::testing::loop_nests::replay_difference(replayed_program.builder(),
                                                               replayed_program.manager(), replayed),
                  "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::peeling_checks
