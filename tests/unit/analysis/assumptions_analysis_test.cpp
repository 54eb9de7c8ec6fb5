// The facts the assumptions analysis derives: from counted-loop headers, from branch conditions (private
// instances), from the global and declared assumptions at the root; which table each node sees; the
// parameters; and the facts it must not keep because the scope itself changes the symbols involved.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::AssumptionsAnalysis;

using Expected = std::vector<std::pair<std::string, std::string>>;

// Checks just the symbols that are listed, so a fact the table holds about some other symbol goes
// unnoticed here. EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong
// symbol of a case.
void expect_facts(const sym::Assumptions& table, const Expected& expected, const std::string& label) {
    for (const auto& [name, line] : expected) {
        EXPECT_EQ(facts(table, name), line) << label << ", symbol " << name;
    }
}

// ---- Loop headers -----------------------------------------------------------------------------------------

struct LoopCase {
    std::string label;
    std::string init;
    std::string condition;
    std::string update;
    // The facts expected at a block inside the loop, where the header's condition has just held,
    // not at the loop node itself.
    Expected body;
};

TEST(AssumptionsAnalysisLoops, HeaderFactsInTheBody) {
    // In the step 4 case with N = 10 the body runs for i = 0, 4, 8: the upper bound -1 + N is 9,
    // while the tight one is 4*idiv(9, 4) = 8. The facts about N follow from the body running at
    // all: 0 <= i < N needs N >= 1, 0 <= i <= N needs N >= 0, and a start at M needs N >= 1 + M.
    // Where the start reads i itself, i + 1 means the old value, so it cannot serve as a lower
    // bound for the new one.
    const std::vector<LoopCase> cases = {
        {"step 1 below N",
         "0",
         "i < N",
         "i + 1",
         {{"i", "lower={0} upper={-1 + N} tight=[0, -1 + N] map=1 + i constant"},
          {"N", "lower={1} constant"}}},
        {"step 4: the last value the steps reach",
         "0",
         "i < N",
         "i + 4",
         {{"i", "lower={0} upper={-1 + N} tight=[0, 4*idiv(-1 + N, 4)] map=4 + i constant"},
          {"N", "lower={1} constant"}}},
        {"two bounds give a minimum",
         "0",
         "i < N && i < M",
         "i + 1",
         {{"i", "lower={0} upper={-1 + M, -1 + N} tight=[0, min(-1 + M, -1 + N)] map=1 + i constant"},
          {"N", "lower={1} constant"},
          {"M", "lower={1} constant"}}},
        {"inclusive bound",
         "0",
         "i <= N",
         "i + 1",
         {{"i", "lower={0} upper={N} tight=[0, N] map=1 + i constant"}, {"N", "lower={0} constant"}}},
        {"start at a parameter",
         "M",
         "i < N",
         "i + 1",
         {{"i", "lower={M} upper={-1 + N} tight=[M, -1 + N] map=1 + i constant"},
          {"N", "lower={1 + M} constant"}}},
        {"start at a non-parameter: no bound for N",
         "a",
         "i < N",
         "i + 1",
         {{"i", "lower={a} upper={-1 + N} tight=[a, -1 + N] map=1 + i constant"},
          {"N", "constant"},
          {"a", "none"}}},
        {"a start read from the induction variable itself",
         "i + 1",
         "i < N",
         "i + 3",
         {{"i", "upper={-1 + N} map=3 + i constant"}, {"N", "constant"}}},
        {"descending: only map and constancy",
         "N - 1",
         "0 <= i",
         "i - 1",
         {{"i", "map=-1 + i constant"}, {"N", "none"}}},
        {"no constant step: only map and constancy",
         "0",
         "i < N",
         "2*i",
         {{"i", "map=2*i constant"}, {"N", "constant"}}},
        {"no canonical bound: only the start",
         "0",
         "i < N || i < M",
         "i + 1",
         {{"i", "lower={0} tight=[0, null] map=1 + i constant"}, {"N", "constant"}, {"M", "constant"}}},
    };
    for (const LoopCase& c : cases) {
        // Names in the first list become arguments and those in the second do not. That is why a
        // start at M gives N a lower bound and a start at a gives none.
        Program program({"N", "M"}, {"i", "a"});
        scf::For& loop = program.loop(program.root(), "i", c.init, c.condition, c.update);
        // The block stays empty: it is there to have a node in the body whose table can be asked
        // for.
        scf::Block& block = program.builder.add_block(loop.root());
        AnalysisManager manager(program.function);
        const auto& analysis = manager.get<AssumptionsAnalysis>();
        // The argument false selects the plain table, which leaves out the declared ranges. With
        // true, the 64-bit limits would show up among the bounds and no expected line would match.
        expect_facts(analysis.get(block, false), c.body, c.label);
        // Outside the loop nothing of it is known.
        EXPECT_EQ(facts(analysis.get(loop, false), "i"), "none") << c.label;
    }
}

// The checks compare addresses, not contents: nodes of one scope must be given the very same table
// object, so equal copies would fail.
TEST(AssumptionsAnalysisLoops, LoopNodesSeeTheirEnclosingScope) {
    Program program({"N"}, {"i", "j"});
    scf::For& outer = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    // The inner condition mentions the outer induction variable, so this one header yields facts
    // about two symbols: 0 <= j < i bounds j and also forces i >= 1.
    scf::Map& inner = program.map(outer.root(), "j", "0", "j < i", "j + 1");
    scf::Block& block = program.builder.add_block(inner.root());
    scf::IfElse& if_else = program.builder.add_if_else(inner.root());
    // This condition must leave no trace in the tables below, because the manager's instance does
    // not turn branches into scopes.
    scf::Sequence& branch = program.branch(if_else, "j < 3");
    scf::Block& in_branch = program.builder.add_block(branch);

    AnalysisManager manager(program.function);
    const auto& analysis = manager.get<AssumptionsAnalysis>();
    // A loop node is reached before its header has been tested, so it may only use what its
    // enclosing sequence knows.
    EXPECT_EQ(&analysis.get(outer, false), &analysis.get(program.root(), false));
    EXPECT_EQ(&analysis.get(inner, false), &analysis.get(outer.root(), false));
    EXPECT_EQ(&analysis.get(block, false), &analysis.get(inner.root(), false));
    EXPECT_EQ(&analysis.get(block, true), &analysis.get(inner.root(), true));
    // The manager's instance ignores branch conditions: the branch shares the if/else node's tables.
    EXPECT_EQ(&analysis.get(in_branch, false), &analysis.get(if_else, false));
    EXPECT_EQ(&analysis.get(branch, true), &analysis.get(if_else, true));

    const sym::Assumptions& table = analysis.get(block, false);
    EXPECT_EQ(facts(table, "j"), "lower={0} upper={-1 + i} tight=[0, -1 + i] map=1 + j constant");
    // The outer loop's facts about i, and the inner header's: i >= 1 wherever the inner body runs.
    EXPECT_EQ(facts(table, "i"), "lower={0, 1} upper={-1 + N} tight=[0, -1 + N] map=1 + i constant");
}

// ---- Branch conditions ------------------------------------------------------------------------------------

struct BranchCase {
    std::string label;
    // Only the condition varies. The loop starts at 0 and steps by 1 in every case, so lower={0}
    // and map=1 + i are common to all expectations.
    std::string loop_condition;
    std::string branch_condition;
    Expected branch;
};

TEST(AssumptionsAnalysisBranches, ConditionFactsInPrivateInstances) {
    // What the loop header alone gives. A case that expects this text says that its branch
    // condition contributed nothing.
    const std::string body_i = "lower={0} upper={-1 + N} tight=[0, -1 + N] map=1 + i constant";
    // A tight bound is replaced only when two integers can be compared: 9 beats 99 and 5 beats 0,
    // but 3 against -1 + N stays undecided, so i == 3 keeps -1 + N on the upper side. 5 <= i is
    // read as not i <= 4. For 2*i <= N the bound is idiv(N, 2), so N = 7 gives i <= 3. The
    // disjunction is entered with i = 2 as well as with i = 6, so neither of its sides may be
    // taken as a fact.
    const std::vector<BranchCase> cases = {
        {"i < 10 below 100",
         "i < 100",
         "i < 10",
         {{"i", "lower={0} upper={9, 99} tight=[0, 9] map=1 + i constant"}}},
        {"i <= N: a bound but no integer tightening",
         "i < N",
         "i <= N",
         {{"i", "lower={0} upper={-1 + N, N} tight=[0, -1 + N] map=1 + i constant"}}},
        {"5 <= i is solved through its negation",
         "i < N",
         "5 <= i",
         {{"i", "lower={0, 5} upper={-1 + N} tight=[5, -1 + N] map=1 + i constant"}}},
        {"2*i <= N",
         "i < N",
         "2*i <= N",
         {{"i", "lower={0} upper={-1 + N, idiv(N, 2)} tight=[0, -1 + N] map=1 + i constant"}}},
        {"i == 3 bounds both ways",
         "i < N",
         "i == 3",
         {{"i", "lower={0, 3} upper={-1 + N, 3} tight=[3, -1 + N] map=1 + i constant"}}},
        {"i != 3 adds nothing", "i < N", "i != 3", {{"i", body_i}}},
        {"a disjunction adds nothing", "i < N", "i < 3 || 4 < i", {{"i", body_i}}},
        {"an unknown symbol makes the literal unusable", "i < N", "i < M", {{"i", body_i}, {"M", "empty"}}},
    };
    for (const BranchCase& c : cases) {
        Program program({"N", "M"}, {"i"});
        scf::For& loop = program.loop(program.root(), "i", "0", c.loop_condition, "i + 1");
        scf::IfElse& if_else = program.builder.add_if_else(loop.root());
        scf::Sequence& branch = program.branch(if_else, c.branch_condition);
        scf::Block& block = program.builder.add_block(branch);
        AnalysisManager manager(program.function);
        // The argument true makes branch conditions count. Such an instance is built by hand
        // instead of being fetched from the manager, so run has to be called before its tables are
        // read.
        AssumptionsAnalysis analysis(program.function, true);
        analysis.run(manager);
        expect_facts(analysis.get(block, false), c.branch, c.label);
        EXPECT_EQ(&analysis.get(block, true), &analysis.get(branch, true)) << c.label;
        // Here the branch is a scope of its own. If it shared the if/else node's table, its
        // condition would also be claimed at nodes outside the branch.
        EXPECT_NE(&analysis.get(block, false), &analysis.get(if_else, false)) << c.label;
    }
}

// A comparison that holds a floating-point container or a number that is no integer compares real values:
// i < x holds for i = 2 where x = 2.5, so it says neither i <= x - 1 nor, in the integer sets the facts
// feed, i <= x. Such a literal gives no fact; an integer literal beside it gives its own. The outer loop's
// header mentions x, y and M, which makes them fixed in the body, so that only their types keep the facts
// out.
TEST(AssumptionsAnalysisBranches, ComparisonsOfRealValuesGiveNoFacts) {
    const std::string body_i = "lower={0} upper={-1 + N} tight=[0, -1 + N] map=1 + i constant";
    // i < M adds -1 + M to the upper bounds. The tight bound stays at -1 + N because the two
    // symbolic values cannot be ordered.
    const std::string below_m = "lower={0} upper={-1 + M, -1 + N} tight=[0, -1 + N] map=1 + i constant";
    // The outer condition is a disjunction, so j has a known start and step but no upper bound.
    const std::string body_j = "lower={0} tight=[0, null] map=1 + j constant";
    const std::vector<std::pair<std::string, Expected>> cases = {
        {"i < M", {{"i", below_m}}},          {"i < x", {{"i", body_i}}},
        {"x < i", {{"i", body_i}}},           {"i <= x", {{"i", body_i}}},
        {"i == x", {{"i", body_i}}},          {"i < y", {{"i", body_i}}},
        {"i + x < 4", {{"i", body_i}}},       {"i < 2.5", {{"i", body_i}}},
        {"2*i <= 4.5", {{"i", body_i}}},      {"i - j < x", {{"i", body_i}, {"j", body_j}}},
        {"i < x && i < M", {{"i", below_m}}},
    };
    for (const auto& [condition, expected] : cases) {
        Program program({"N", "M"}, {"i", "j"});
        // The types of x and y are what this test is about: one is Double and the other Float, so
        // both floating-point widths are covered.
        program.builder.add_container("x", types::Scalar(types::PrimitiveType::Double), true);
        program.builder.add_container("y", types::Scalar(types::PrimitiveType::Float), true);
        // In the test above, i < M gave nothing while no header mentioned M. Here M is mentioned,
        // so the literal becomes usable, which shows that x and y are not refused merely for being
        // unknown.
        scf::For& outer = program.loop(program.root(), "j", "0", "j < M || j < x || j < y", "j + 1");
        scf::For& loop = program.loop(outer.root(), "i", "0", "i < N", "i + 1");
        // The block sits inside the branch, so its table combines the facts of both loops with
        // whatever the condition adds.
        scf::Block& block =
            program.builder.add_block(program.branch(program.builder.add_if_else(loop.root()), condition));
        AnalysisManager manager(program.function);
        AssumptionsAnalysis analysis(program.function, true);
        analysis.run(manager);
        expect_facts(analysis.get(block, false), expected, condition);
    }
}

// A constraint is an expression that must be at most 0. i == j therefore becomes two of them, i -
// j and -i + j. i + 1 < j means i + 2 <= j, which is 2 + i - j: for i = 3 and j = 5 it is 0 and
// holds, for j = 4 it is 1 and does not.
TEST(AssumptionsAnalysisBranches, TwoInductionVariablesGiveConstraints) {
    Program program({"N"}, {"i", "j"});
    scf::For& outer = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::For& inner = program.loop(outer.root(), "j", "0", "j < N", "j + 1");
    scf::IfElse& if_else = program.builder.add_if_else(inner.root());
    scf::Block& equal = program.builder.add_block(program.branch(if_else, "i == j"));
    scf::Block& below = program.builder.add_block(program.branch(if_else, "i + 1 < j"));
    scf::Block& unequal = program.builder.add_block(program.branch(if_else, "i != j"));

    AnalysisManager manager(program.function);
    AssumptionsAnalysis analysis(program.function, true);
    analysis.run(manager);
    const auto constraints = [&](const scf::Block& block, const std::string& name) {
        return text(analysis.get(block, false).at(s(name)).constraints());
    };
    EXPECT_EQ(constraints(equal, "i"), "{-i + j, i - j}");
    // A constraint between two induction variables is recorded under both of them, so looking up
    // either one finds it.
    EXPECT_EQ(constraints(equal, "j"), "{-i + j, i - j}");
    EXPECT_EQ(constraints(below, "i"), "{2 + i - j}");
    // An inequality leaves values on both sides of j, so no single expression can be required to
    // stay at or below 0.
    EXPECT_EQ(constraints(unequal, "i"), "{}");
}

// The function is static and looks at a condition alone, without a program or a table. The cases
// name a symbol only where a literal of a conjunction bounds it by a number: i < N && j == 3
// yields j but not i, whose bound is symbolic. A disjunction or != yields nothing.
TEST(AssumptionsAnalysisBranches, RefinedSymbols) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"i < N && j == 3", "{j}"}, {"2*k < 5", "{k}"}, {"a != 0", "{}"},
        {"i < 3 || j < 4", "{}"},   {"5 <= i", "{i}"},  {"i < N", "{}"},
    };
    for (const auto& [condition, expected] : cases) {
        // Collecting into a set makes the printed text independent of the order in which the
        // symbols are returned.
        sym::ExpressionSet symbols;
        for (const sym::Symbol& symbol : AssumptionsAnalysis::per_symbol_refined_symbols(cond(condition))) {
            symbols.insert(symbol);
        }
        EXPECT_EQ(text(symbols), expected) << condition;
    }
}

// ---- The root and the two tables --------------------------------------------------------------------------

// The global assumption N >= 0, exactly 0 at the least, and constant.
sym::Assumptions global_n_not_negative() {
    sym::Assumption n(s("N"));
    n.add_lower_bound(sym::zero());
    // The bound set and the tight bound are separate entries of the record, and setting one does
    // not stand for the other, so both are filled in.
    n.tight_lower_bound(sym::zero());
    n.constant(true);
    return {{s("N"), n}};
}

TEST(AssumptionsAnalysisRoot, GlobalAndDeclaredAssumptions) {
    Program program({"N"}, {"i"});
    scf::Block& block = program.builder.add_block(program.root());

    // The second argument hands the global assumptions to the manager, whose own instance places
    // them in the root's tables.
    AnalysisManager manager(program.function, global_n_not_negative());
    const auto& analysis = manager.get<AssumptionsAnalysis>();

    // The size check shows that the plain table holds N and nothing else. The declared ranges of N
    // and i appear only when the full table is asked for.
    EXPECT_EQ(analysis.get(program.root(), false).size(), 1u);
    EXPECT_EQ(facts(analysis.get(block, false), "N"), "lower={0} tight=[0, null] constant");
    // The declared range of the 64-bit N adds only its bounds; i, unknown globally, comes in whole.
    EXPECT_EQ(facts(analysis.get(block, true), "N"),
              "lower={-9223372036854775808, 0} upper={9223372036854775807} tight=[0, null] constant");
    // With no global record for i there is nothing to merge, so the declared record must come
    // through unchanged.
    EXPECT_EQ(facts(analysis.get(block, true), "i"), facts(program.function.assumptions(), "i"));

    // A private instance never sees the global table.
    AssumptionsAnalysis own(program.function, true);
    // The private instance runs with the same manager that holds the global assumption, so an
    // empty root table shows that it does not take them over.
    own.run(manager);
    EXPECT_TRUE(own.get(program.root(), false).empty());
    EXPECT_EQ(facts(own.get(block, true), "N"), facts(program.function.assumptions(), "N"));
}

// Inside a loop the full table holds the loop's facts, the global ones and what the declarations add: only
// their bounds where a global assumption exists, the whole declared record elsewhere.
TEST(AssumptionsAnalysisRoot, FullTablesInsideLoops) {
    Program program({"N", "M"}, {"i"});
    // The reference gives access to the function's own record, so the two calls below change what
    // is declared for M. This has to happen before the analysis runs.
    sym::Assumption& declared_m = program.function.assumption(s("M"));
    declared_m.tight_upper_bound(sym::integer(50));
    declared_m.constant(true);
    // M is the loop's bound, so the header adds M >= 1 to a symbol that already has a declared
    // tight bound of 50.
    scf::For& loop = program.loop(program.root(), "i", "0", "i < M", "i + 1");
    scf::Block& block = program.builder.add_block(loop.root());

    AnalysisManager manager(program.function, global_n_not_negative());
    const auto& analysis = manager.get<AssumptionsAnalysis>();

    const sym::Assumptions& full = analysis.get(block, true);
    EXPECT_EQ(&full, &analysis.get(loop.root(), true));
    const std::string low = "-9223372036854775808";
    const std::string high = "9223372036854775807";
    // N has a global record, so the declaration contributes the two 64-bit limits and leaves the
    // tight bound and the constancy as the global record set them.
    EXPECT_EQ(facts(full, "N"), "lower={" + low + ", 0} upper={" + high + "} tight=[0, null] constant");
    // M has no global record, so its declared tight bound 50 comes in with the limits, next to the
    // 1 that the loop header gives.
    EXPECT_EQ(facts(full, "M"), "lower={" + low + ", 1} upper={" + high + "} tight=[null, 50] constant");
    // The declared limits widen the bound sets of i but do not touch its tight bounds, which come
    // from the header.
    EXPECT_EQ(facts(full, "i"),
              "lower={" + low + ", 0} upper={-1 + M, " + high + "} tight=[0, -1 + M] map=1 + i constant");
    // The plain table must not show the declared 50, although the full table of the same node
    // does.
    EXPECT_EQ(facts(analysis.get(block, false), "M"), "lower={1} constant");
}

TEST(AssumptionsAnalysisRoot, RunAgainStartsAfreshAndUnknownNodesGetNothing) {
    Program program({"N"}, {"i"});
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    AnalysisManager manager(program.function);
    AssumptionsAnalysis analysis(program.function, false);
    analysis.run(manager);
    // Kept as text and not as a reference to the table, because the second run derives the tables
    // again.
    const std::string first = facts(analysis.get(loop.root(), false), "i");
    analysis.run(manager);
    EXPECT_EQ(facts(analysis.get(loop.root(), false), "i"), first);

    // A node of another function was not part of the run. Asking for it gives an empty table
    // instead of an error, for the plain and the full table alike.
    Program other({"N"}, {});
    EXPECT_TRUE(analysis.get(other.root(), false).empty());
    EXPECT_TRUE(analysis.get(other.root(), true).empty());
}

// ---- Parameters -------------------------------------------------------------------------------------------

TEST(AssumptionsAnalysisParameters, ArgumentsThatNeverChange) {
    auto builder = krel::builder::StructuredKRELBuilder("f", krel::FunctionType_CPU);
    const types::Scalar int64(types::PrimitiveType::Int64);
    const types::Pointer pointer(int64);
    // The three scalars share one type and are all arguments, so only the way each is used below
    // can tell them apart.
    for (const char* name : {"read", "written", "aliased"}) {
        builder.add_container(name, int64, true);
    }
    builder.add_container("kept", pointer, true);
    builder.add_container("moved", pointer, true);
    // Nothing below writes this argument, yet it is missing from the expected parameters: an array
    // does not count as one, unlike the scalar and the pointer.
    builder.add_container("array", types::Array(int64, sym::integer(4)), true);
    builder.add_container("p", pointer);
    builder.add_container("local", int64);
    krel::StructuredKREL& function = builder.subject();

    // One set of assignments covers both roles: written loses its place by being a target, while
    // read and kept are merely read and keep theirs.
    builder.add_assignments(function.root(), {{s("written"), e("read + 1")}, {s("local"), e("kept")}});
    scf::Block& block = builder.add_block(function.root());
    // p = &aliased: the scalar can change through p.
    builder.add_reference_memlet(block, builder.add_access(block, "aliased"), builder.add_access(block, "p"),
                                 {}, int64);
    // moved = p: the pointer is re-pointed.
    builder.add_reference_memlet(block, builder.add_access(block, "p"), builder.add_access(block, "moved"),
                                 {sym::zero()}, pointer);

    AnalysisManager manager(function);
    const auto& analysis = manager.get<AssumptionsAnalysis>();
    // The parameters go into a set so that the comparison does not depend on the order in which
    // the analysis returns them.
    sym::ExpressionSet parameters(analysis.parameters().begin(), analysis.parameters().end());
    EXPECT_EQ(text(parameters), "{kept, read}");
    EXPECT_TRUE(analysis.is_parameter("read"));
    EXPECT_TRUE(analysis.is_parameter(s("kept")));
    // A container that is not an argument is answered with false, whereas a name the function does
    // not have, as in the next check, raises an exception.
    EXPECT_FALSE(analysis.is_parameter("local"));
    EXPECT_THROW(analysis.is_parameter("nullptr"), krel::InvalidKRELException);
}

// ---- Facts a scope invalidates itself ---------------------------------------------------------------------

struct ChangingCase {
    std::string label;
    // Fills the loop body with the write and returns the sequence that gets the observed block, so
    // that the block comes after the write.
    std::function<scf::Sequence&(Program&, scf::Sequence&)> body;
    std::string init;
    Expected facts;
};

// Each loop writes one of the symbols its header speaks about; the facts mentioning that symbol would
// not hold after the write, so the body's table must not carry them.
TEST(AssumptionsAnalysisWrites, FactsAboutSymbolsTheScopeChangesAreDropped) {
    const std::vector<ChangingCase> cases = {
        {"the bound shrinks in the body",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             // With N = 1 the body is entered at i = 0. After this write N is 0, and i <= -1 + N
             // would claim 0 <= -1.
             p.assign(body, "N", "N - 1");
             return body;
         },
         "0",
         {{"i", "lower={0} tight=[0, null] map=1 + i constant"}, {"N", "empty"}}},
        {"the induction variable is written",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             // With N = 1 this takes i from 0 to 1, above the bound -1 + N = 0. What remains for i
             // is the loop's own step. N >= 1 survives, as nothing in the body writes N.
             p.assign(body, "i", "i + 1");
             return body;
         },
         "0",
         {{"i", "map=1 + i"}, {"N", "lower={1} constant"}}},
        {"the start value changes",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             // With a = 0 the loop enters at i = 0, and after the write a is 1, so the lower bound
             // a no longer holds. The upper bound does not mention a and stays.
             p.assign(body, "a", "a + 1");
             return body;
         },
         "a",
         {{"i", "upper={-1 + N} tight=[null, -1 + N] map=1 + i constant"}, {"N", "constant"}}},
        {"the bound changes deep inside a while loop",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             scf::While& loop = p.builder.add_while(body);
             // The write is two levels below the body's own sequence, so looking at direct
             // children alone would miss it.
             p.assign(loop.root(), "N", "N + 1");
             p.builder.add_break(loop.root());
             return body;
         },
         "0",
         {{"i", "lower={0} tight=[0, null] map=1 + i constant"}, {"N", "empty"}}},
        {"the bound is written by a tasklet",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             scf::Block& block = p.builder.add_block(body);
             // Here N changes through data flow, not through an assignment on a sequence. The
             // memlet from the tasklet into the access node of N is the write that the analysis
             // has to notice.
             krel::data_flow::Tasklet& tasklet =
                 p.builder.add_tasklet(block, krel::data_flow::TaskletCode::assign, "out", {"_in"});
             auto& one =
                 p.builder.add_constant(block, "1", krel::types::Scalar(krel::types::PrimitiveType::Int64));
             p.builder.add_computational_memlet(block, one, tasklet, "_in", {});
             p.builder.add_computational_memlet(block, tasklet, "out", p.builder.add_access(block, "N"), {});
             return body;
         },
         "0",
         {{"i", "lower={0} tight=[0, null] map=1 + i constant"}, {"N", "empty"}}},
        {"a nested loop reuses the induction variable",
         [](Program& p, scf::Sequence& body) -> scf::Sequence& {
             // The inner header writes i as well. After the inner loop i is 2, so with N = 1 the
             // outer bound i <= 0 would be false at the block that follows.
             p.loop(body, "i", "0", "i < 2", "i + 1");
             return body;
         },
         "0",
         {{"i", "map=1 + i"}, {"N", "lower={1} constant"}}},
    };
    for (const ChangingCase& c : cases) {
        // N is no argument here. Whether it is called constant depends on what the loop body does
        // to it.
        Program program({}, {"N", "i", "a"});
        scf::For& loop = program.loop(program.root(), "i", c.init, "i < N", "i + 1");
        // The case's function runs before add_block appends, which puts the observed block behind
        // the write.
        scf::Block& block = program.builder.add_block(c.body(program, loop.root()));
        AnalysisManager manager(program.function);
        const auto& analysis = manager.get<AssumptionsAnalysis>();
        expect_facts(analysis.get(block, false), c.facts, c.label);
    }
}

TEST(AssumptionsAnalysisWrites, BranchFactsAboutAWrittenSymbolAreDropped) {
    Program program({"N"}, {"i"});
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::IfElse& if_else = program.builder.add_if_else(loop.root());
    scf::Sequence& writes = program.branch(if_else, "i < 10");
    // The write contradicts the branch's own condition: the block after it sees i = 20, so a bound
    // of 9 would be wrong there.
    program.assign(writes, "i", "20");
    scf::Block& after_write = program.builder.add_block(writes);
    // This branch does not write i itself, so i < 5 still holds throughout it and gives the bound
    // 4, even though the loop's bounds on i are gone.
    scf::Block& keeps = program.builder.add_block(program.branch(if_else, "i < 5"));

    AnalysisManager manager(program.function);
    AssumptionsAnalysis analysis(program.function, true);
    analysis.run(manager);
    // i is written in the loop body, so neither the loop nor the first branch bounds it.
    EXPECT_EQ(facts(analysis.get(after_write, false), "i"), "map=1 + i");
    EXPECT_EQ(facts(analysis.get(keeps, false), "i"), "upper={4} map=1 + i");
}

TEST(AssumptionsAnalysisWrites, AnAliasedScalarKeepsNoDerivedFacts) {
    auto builder = krel::builder::StructuredKRELBuilder("f", krel::FunctionType_CPU);
    const types::Scalar int64(types::PrimitiveType::Int64);
    builder.add_container("N", int64, true);
    builder.add_container("i", int64);
    builder.add_container("p", types::Pointer(int64));
    krel::StructuredKREL& function = builder.subject();
    scf::Block& take = builder.add_block(function.root());
    // Taking the address of N lets a store through p change it without naming it, so no fact that
    // mentions N can be kept, even though the loop body is empty.
    builder.add_reference_memlet(take, builder.add_access(take, "N"), builder.add_access(take, "p"), {},
                                 int64);
    // The builder takes the condition before the start value, unlike the loop helper of Program,
    // which takes the start first.
    scf::For& loop = builder.add_for(function.root(), s("i"), cond("i < N"), sym::zero(), e("i + 1"));
    scf::Block& block = builder.add_block(loop.root());

    AnalysisManager manager(function);
    const auto& analysis = manager.get<AssumptionsAnalysis>();
    EXPECT_EQ(facts(analysis.get(block, false), "N"), "empty");
    // The bound -1 + N disappears from i together with the facts about N. The start, the step and
    // the constancy of i do not depend on N and remain.
    EXPECT_EQ(facts(analysis.get(block, false), "i"), "lower={0} tight=[0, null] map=1 + i constant");
}

}  // namespace
}  // namespace analysis_test
