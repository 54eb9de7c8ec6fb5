// The loop tree and its records: a table of loop nests with their facts, the order in which loops are
// found, the tree queries and their failures.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "loop_fixture.h"

namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::LoopAnalysis;
using krel::testing::describe;
using krel::testing::names;
using krel::testing::Program;
using krel::testing::render;
namespace scf = krel::structured_control_flow;

// Small programs written in a text notation are built, LoopAnalysis is run over them through an
// AnalysisManager, and the outcome is compared, mostly as rendered text. A NestCase is one row of
// the table: LoopNestTest builds its program, checks the list order, then looks up every named
// loop and compares both of its records. The standalone tests after the table cover queries,
// failures, a second run and insertion positions; each builds its own Program, so no state passes
// between tests. The shape doubles as the test name, so it must be unique and hold only letters,
// digits or underscores.
struct NestCase {
    const char* shape;
    const char* program;
    // The loops in list order.
    const char* order;
    // Per loop: its nest record and its own-body record.
    std::vector<std::pair<const char*, std::pair<const char*, const char*>>> loops;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as NestCase. Without it a failing case would be printed as the raw bytes of the
// struct.
void PrintTo(const NestCase& c, std::ostream* out) {
    *out << c.shape;
}

// The fixture has no set-up of its own; a case reaches the test body only through GetParam. TEST_P
// and INSTANTIATE_TEST_SUITE_P must both name this class, or the table is not tied to the test.
class LoopNestTest : public ::testing::TestWithParam<NestCase> {};

TEST_P(LoopNestTest, RecordsOfEveryLoop) {
    const NestCase& c = GetParam();
    // Declared before the manager, which is built on this program's function, so that it is
    // destroyed after it.
    Program program(c.program);
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();

    // The list order also fixes the ids, which count along the whole list and do not restart at a
    // new nest. In "L B A A1 A2" loop B gets id 1 and A gets id 2, although A is written first,
    // because A sits inside an if.
    EXPECT_EQ(names(program, analysis.loops()), c.order);
    // The walk below goes over the table, not over the analysis, so a loop without a row would
    // pass unnoticed. The equal sizes rule that out, and ASSERT ends the case here when they
    // differ.
    ASSERT_EQ(analysis.loops().size(), c.loops.size());
    for (const auto& [name, records] : c.loops) {
        auto* loop = program.node(name);
        // The nest record sums up the loop and everything beneath it. A reduce is counted under
        // fors. The depth is the longest chain: L has 5 loops but depth 3, by L, A, A1. Only
        // outermost loops carry a nest number, inner ones have -1. The stack counts maps downwards
        // from the loop while the nesting stays perfect: map i directly around map j gives 2, a
        // block beside j leaves 1, and a for or while at the top gives 0.
        EXPECT_EQ(render(analysis.loop_info(loop)), records.first) << name;
        // The own-body record describes the loop without its inner loops, except that last is the
        // id of the final loop in its subtree. Ids id to last are therefore exactly that subtree:
        // A with id=2 last=4 covers A1 and A2. A body is nonperfect once it holds a block, branch,
        // sequence, jump or return; assignments and inner loops do not count, and an empty body is
        // perfect.
        EXPECT_EQ(render(analysis.loop_info_local(loop)), records.second) << name;
        // Checked on its own because the rendered id is the position in the list, not the element
        // id of the node.
        EXPECT_EQ(analysis.loop_info(loop).element_id, loop->element_id()) << name;
    }
}

// The flags of the two records can differ. An innermost loop around a block is nonperfect by
// itself, yet its nest is nested, as no inner loop is split off. Two inner maps leave the outer
// body perfect but end nested and elementwise for the nest. The parallel flag needs maps
// throughout but no perfect nesting, so it survives block A beside map j and is lost with a for or
// while. One map2 clears elementwise for the nests that contain it, while a plain map j below map2
// i keeps its own.
INSTANTIATE_TEST_SUITE_P(
    Nests, LoopNestTest,
    ::testing::Values(
        NestCase{"PerfectForNest",
                 "for i { for j { block B } }",
                 "i j",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0 nested",
                    "id=0 last=1 level=0 FOR"}},
                  {"j",
                   {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
                    "id=1 last=1 level=1 FOR nonperfect"}}}},
        NestCase{"AssignmentsKeepNestingPerfect",
                 "for i { assign a for j { block B } assign b }",
                 "i j",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0 nested",
                    "id=0 last=1 level=0 FOR"}},
                  {"j",
                   {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
                    "id=1 last=1 level=1 FOR nonperfect"}}}},
        NestCase{"EmptyBlockBesideInnerLoop",
                 "for i { for j { } block A }",
                 "i j",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0",
                    "id=0 last=1 level=0 FOR nonperfect"}},
                  {"j",
                   {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
                    "id=1 last=1 level=1 FOR"}}}},
        NestCase{"NestedSequenceBreaksNestingButNotLevels",
                 "for i { seq s { for j { for k { } } } }",
                 "i j k",
                 {{"i",
                   {"nest=0 level=0 loops=3 maps=0 fors=3 whiles=0 depth=3 stack=0",
                    "id=0 last=2 level=0 FOR nonperfect"}},
                  {"j",
                   {"nest=-1 level=1 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0 nested",
                    "id=1 last=2 level=1 FOR"}},
                  {"k",
                   {"nest=-1 level=2 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
                    "id=2 last=2 level=2 FOR"}}}},
        // Loops directly in a body come before loops in its branches, whatever the program order.
        NestCase{
            "BranchLoopsComeAfterDirectLoops",
            "for L { if c { for A { for A1 { } for A2 { } } } for B { } }",
            "L B A A1 A2",
            {{"L",
              {"nest=0 level=0 loops=5 maps=0 fors=5 whiles=0 depth=3 stack=0",
               "id=0 last=4 level=0 FOR nonperfect"}},
             {"B",
              {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=1 last=1 level=1 FOR"}},
             {"A",
              {"nest=-1 level=1 loops=3 maps=0 fors=3 whiles=0 depth=2 stack=0", "id=2 last=4 level=1 FOR"}},
             {"A1",
              {"nest=-1 level=2 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=3 last=3 level=2 FOR"}},
             {"A2",
              {"nest=-1 level=2 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=4 last=4 level=2 FOR"}}}},
        NestCase{
            "JumpsAndReturnsBreakNesting",
            "while a { for a1 { } break x } for b { for b1 { } continue y } for c { for c1 { } return r }",
            "a a1 b b1 c c1",
            {{"a",
              {"nest=0 level=0 loops=2 maps=0 fors=1 whiles=1 depth=2 stack=0",
               "id=0 last=1 level=0 WHILE nonperfect"}},
             {"a1",
              {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=1 last=1 level=1 FOR"}},
             {"b",
              {"nest=1 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0",
               "id=2 last=3 level=0 FOR nonperfect"}},
             {"b1",
              {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=3 last=3 level=1 FOR"}},
             {"c",
              {"nest=2 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0",
               "id=4 last=5 level=0 FOR nonperfect"}},
             {"c1",
              {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
               "id=5 last=5 level=1 FOR"}}}},
        NestCase{
            "ElementwiseMapNest",
            "map i { map j { block B } }",
            "i j",
            {{"i",
              {"nest=0 level=0 loops=2 maps=2 fors=0 whiles=0 depth=2 stack=2 nested parallel elementwise",
               "id=0 last=1 level=0 MAP elementwise"}},
             {"j",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}}}},
        NestCase{"InnerStrideTwoIsNotElementwise",
                 "map i { map2 j { block B } }",
                 "i j",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=2 fors=0 whiles=0 depth=2 stack=2 nested parallel",
                    "id=0 last=1 level=0 MAP elementwise"}},
                  {"j",
                   {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel",
                    "id=1 last=1 level=1 MAP nonperfect"}}}},
        NestCase{
            "OuterStrideTwoIsNotElementwise",
            "map2 i { map j { block B } }",
            "i j",
            {{"i",
              {"nest=0 level=0 loops=2 maps=2 fors=0 whiles=0 depth=2 stack=2 nested parallel",
               "id=0 last=1 level=0 MAP"}},
             {"j",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}}}},
        NestCase{
            "MapWithBlockBesideInnerMap",
            "map i { block A map j { block B } }",
            "i j",
            {{"i",
              {"nest=0 level=0 loops=2 maps=2 fors=0 whiles=0 depth=2 stack=1 parallel",
               "id=0 last=1 level=0 MAP elementwise nonperfect"}},
             {"j",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}}}},
        NestCase{
            "ForAroundMap",
            "for i { map j { block B } }",
            "i j",
            {{"i",
              {"nest=0 level=0 loops=2 maps=1 fors=1 whiles=0 depth=2 stack=0 nested",
               "id=0 last=1 level=0 FOR"}},
             {"j",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}}}},
        NestCase{
            "MapWithTwoInnerMaps",
            "map i { map j { block B } map k { block C } }",
            "i j k",
            {{"i",
              {"nest=0 level=0 loops=3 maps=3 fors=0 whiles=0 depth=2 stack=1 parallel",
               "id=0 last=2 level=0 MAP elementwise"}},
             {"j",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}},
             {"k",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=2 last=2 level=1 MAP elementwise nonperfect"}}}},
        NestCase{"ReductionInsideMap",
                 "map i { reduce k { block B } }",
                 "i k",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=1 fors=1 whiles=0 depth=2 stack=1 nested",
                    "id=0 last=1 level=0 MAP elementwise"}},
                  {"k",
                   {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested",
                    "id=1 last=1 level=1 FOR nonperfect"}}}},
        NestCase{
            "WhileAroundMap",
            "while w { map i { block B } }",
            "w i",
            {{"w",
              {"nest=0 level=0 loops=2 maps=1 fors=0 whiles=1 depth=2 stack=0 nested",
               "id=0 last=1 level=0 WHILE"}},
             {"i",
              {"nest=-1 level=1 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel elementwise",
               "id=1 last=1 level=1 MAP elementwise nonperfect"}}}},
        NestCase{"WhileInsideMap",
                 "map i { while w { block B } }",
                 "i w",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=1 fors=0 whiles=1 depth=2 stack=1 nested",
                    "id=0 last=1 level=0 MAP elementwise"}},
                  {"w",
                   {"nest=-1 level=1 loops=1 maps=0 fors=0 whiles=1 depth=1 stack=0 nested",
                    "id=1 last=1 level=1 WHILE nonperfect"}}}},
        // The flag stays with the loop whose own body holds the node; the nest records carry it upwards.
        NestCase{"SideEffectInBranchOfInnerLoop",
                 "for i { for j { if c { effect E } } }",
                 "i j",
                 {{"i",
                   {"nest=0 level=0 loops=2 maps=0 fors=2 whiles=0 depth=2 stack=0 nested effects",
                    "id=0 last=1 level=0 FOR"}},
                  {"j",
                   {"nest=-1 level=1 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested effects",
                    "id=1 last=1 level=1 FOR nonperfect effects"}}}},
        NestCase{"LoopsAfterTheNestKeepTheirOwnRecords",
                 "map a { effect E } block X for b { while c { } }",
                 "a b c",
                 {{"a",
                   {"nest=0 level=0 loops=1 maps=1 fors=0 whiles=0 depth=1 stack=1 nested parallel "
                    "elementwise effects",
                    "id=0 last=0 level=0 MAP elementwise nonperfect effects"}},
                  {"b",
                   {"nest=1 level=0 loops=2 maps=0 fors=1 whiles=1 depth=2 stack=0 nested",
                    "id=1 last=2 level=0 FOR"}},
                  {"c",
                   {"nest=-1 level=1 loops=1 maps=0 fors=0 whiles=1 depth=1 stack=0 nested",
                    "id=2 last=2 level=1 WHILE"}}}}),
    [](const ::testing::TestParamInfo<NestCase>& info) { return std::string(info.param.shape); });

// With no loops the queries answer with empty results instead of throwing, even though blocks and
// a branch are there to be walked.
TEST(LoopAnalysisTest, ProgramWithoutLoops) {
    Program program("block A if c { block B } else { assign d }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    EXPECT_EQ(analysis.name(), "LoopAnalysis");
    EXPECT_TRUE(analysis.loops().empty());
    EXPECT_TRUE(analysis.outermost_loops().empty());
    // Null stands for the root of the loop tree here, so it is a valid argument even when the tree
    // is empty.
    EXPECT_TRUE(analysis.children(nullptr).empty());
    EXPECT_TRUE(analysis.descendants(nullptr).empty());
    EXPECT_TRUE(analysis.outermost_maps().empty());
    EXPECT_TRUE(analysis.loop_tree().empty());
    // This query is a plain yes or no: a node that is no loop, and null as well, give false rather
    // than an exception.
    EXPECT_FALSE(analysis.is_outermost_loop(program.node("A")));
    EXPECT_FALSE(analysis.is_outermost_loop(nullptr));
    // The name c belongs to the branch, and a branch has no induction variable to match.
    EXPECT_EQ(analysis.find_loop_by_indvar("c"), nullptr);
}

// Covers the lookups that need a loop known to this analysis; each must throw std::out_of_range
// and not return a default record.
TEST(LoopAnalysisTest, NodesThatAreNoLoopsOfTheAnalysis) {
    Program program("for i { block B }");
    Program other("for i { }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    // Three ways to miss: a block, the body sequence of a real loop, and a loop of another
    // program. The last has the same name and kind as the loop here, which shows that lookup goes
    // by the node itself and not by its name.
    for (auto* node : {program.node("B"), program.node("i.body"), other.node("i")}) {
        EXPECT_THROW(analysis.loop_info(node), std::out_of_range);
        EXPECT_THROW(analysis.loop_info_local(node), std::out_of_range);
        EXPECT_THROW(analysis.parent_loop(node), std::out_of_range);
        EXPECT_THROW(analysis.children(node), std::out_of_range);
        EXPECT_THROW(analysis.descendants(node), std::out_of_range);
        EXPECT_THROW(analysis.ancestors(node), std::out_of_range);
        EXPECT_THROW(analysis.loop_tree_paths(node), std::out_of_range);
        EXPECT_THROW(analysis.get_loop_iterator(node), std::out_of_range);
        EXPECT_THROW(analysis.get_subtree_end(node), std::out_of_range);
        // The exception to the rule above: callers may ask this about an arbitrary node without
        // checking it first.
        EXPECT_FALSE(analysis.is_outermost_loop(node));
    }
    // Null fails only where a record or a way upwards is asked for, since the root has neither.
    // The downward queries children and descendants accept null as the root.
    EXPECT_THROW(analysis.loop_info(nullptr), std::out_of_range);
    EXPECT_THROW(analysis.parent_loop(nullptr), std::out_of_range);
    EXPECT_THROW(analysis.ancestors(nullptr), std::out_of_range);
}

// The content root is a static query on the node alone, so no manager is set up and no analysis
// has run.
TEST(LoopAnalysisTest, ContentRootOfEveryLoopKind) {
    Program program("for f { } map m { } reduce r { } while w { } block B");
    for (const char* loop : {"f", "m", "r", "w"}) {
        // Addresses are compared, so the result must be the body held by the loop itself and not
        // an equal copy.
        EXPECT_EQ(LoopAnalysis::get_loop_content_root(program.node(loop)),
                  &Program::body_of(*program.node(loop)));
    }
    // The cast gives null the same type as the first element; a bare nullptr would keep the
    // compiler from deducing one element type for the braced list.
    for (auto* node : {program.node("B"), static_cast<scf::ControlFlowNode*>(nullptr)}) {
        // EXPECT_THROW would check only the type of the exception. The explicit try block lets the
        // message be compared too.
        try {
            LoopAnalysis::get_loop_content_root(node);
            // Reached only if the call returns normally; without this line a missing exception
            // would let the test pass.
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Node is not a loop");
        }
    }
}

// One tree serves all queries: L holds A and B, A holds A1 and A2, and M is a second outermost
// loop without children.
TEST(LoopAnalysisTest, TreeQueries) {
    Program program("for L { for A { for A1 { } for A2 { } } for B { } } map M { }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    auto* L = program.node("L");
    auto* A = program.node("A");
    auto* A1 = program.node("A1");
    auto* A2 = program.node("A2");
    auto* B = program.node("B");
    auto* M = program.node("M");

    // Pre-order puts a loop right before its whole subtree, so B comes after A1 and A2 although it
    // is a sibling of A.
    EXPECT_EQ(names(program, analysis.loops_in_pre_order()), "L A A1 A2 B M");
    EXPECT_EQ(names(program, analysis.outermost_loops()), "L M");
    // Both calls must hand out the very same container, which is why addresses are compared and
    // not contents.
    EXPECT_EQ(&analysis.children(nullptr), &analysis.outermost_loops());
    EXPECT_EQ(names(program, analysis.children(L)), "A B");
    EXPECT_EQ(names(program, analysis.children(A)), "A1 A2");
    EXPECT_TRUE(analysis.children(B).empty());
    EXPECT_EQ(analysis.parent_loop(A1), A);
    // A null parent marks a known outermost loop, while an unknown node throws.
    EXPECT_EQ(analysis.parent_loop(L), nullptr);
    EXPECT_TRUE(analysis.is_outermost_loop(L));
    EXPECT_TRUE(analysis.is_outermost_loop(M));
    EXPECT_FALSE(analysis.is_outermost_loop(A));

    using Set = std::unordered_set<scf::ControlFlowNode*>;
    // The loop asked about is not among its own descendants. The extra parentheses keep the
    // preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(analysis.descendants(L), (Set{A, A1, A2, B}));
    EXPECT_EQ(analysis.descendants(A2), Set{});
    EXPECT_EQ(analysis.descendants(nullptr), (Set{L, A, A1, A2, B, M}));
    // Ancestors reach up to the outermost loop and, like descendants, leave out the loop itself.
    EXPECT_EQ(analysis.ancestors(A2), (Set{A, L}));
    EXPECT_EQ(analysis.ancestors(L), Set{});

    std::vector<std::string> paths;
    // Each path runs from the given loop down to a leaf, so there is one path per leaf: A1, A2 and
    // B give three, and A appears in two of them.
    for (const auto& path : analysis.loop_tree_paths(L)) {
        paths.push_back(names(program, path));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"L A A1", "L A A2", "L B"}));
    // A leaf still gives one path, made of itself. ASSERT is needed because front() on an empty
    // container is undefined.
    ASSERT_EQ(analysis.loop_tree_paths(A1).size(), 1U);
    EXPECT_EQ(names(program, analysis.loop_tree_paths(A1).front()), "A1");

    // Nests are numbered by outermost loop, not by list position: M is sixth in the list but has
    // index 1.
    EXPECT_EQ(analysis.loop_info(M).loopnest_index, 1);
    EXPECT_EQ(analysis.loop_info(A).loopnest_index, -1);
}

// A map counts as outermost when no other map encloses it, whatever fors, whiles or branches lie
// around it.
TEST(LoopAnalysisTest, OutermostMapsIgnoreEnclosingForsAndWhiles) {
    // The expected maps are a, d below a for, and g below a while and an if. Map b lies in a, and
    // f lies in d even with the for e between them, so both are left out; r is a reduce and not a
    // map.
    Program program("map a { map b { } } for c { map d { for e { map f { } } } } while w { if x { map g { } "
                    "} } reduce r { }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    std::unordered_set<scf::ControlFlowNode*> found;
    for (scf::Map* map : analysis.outermost_maps()) {
        found.insert(map);
    }
    EXPECT_EQ(found, (std::unordered_set<scf::ControlFlowNode*>{program.node("a"), program.node("d"),
                                                                program.node("g")}));
    // The set above would swallow a map reported twice, so the count is checked on the result
    // itself.
    EXPECT_EQ(analysis.outermost_maps().size(), 3U);
}

// The search matches the induction variable and takes the first hit in list order.
TEST(LoopAnalysisTest, FindLoopByInductionVariable) {
    Program program("while w { } for i { map j { } }");
    auto& second = program.add_loop(program.function().root(), "for", "second");
    // A later loop over the same variable is not the one found.
    auto& same_variable =
        program.builder().add_for(program.function().root(), krel::symbolic::symbol("i"),
                                  krel::symbolic::__true__(), krel::symbolic::zero(), krel::symbolic::one());
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    // The five are w, i, j, second and the later loop over i. The next line confirms that the
    // duplicate really comes last, so finding the first i means something.
    ASSERT_EQ(analysis.loops().size(), 5U);
    EXPECT_EQ(analysis.loops().back(), &same_variable);
    EXPECT_EQ(analysis.find_loop_by_indvar("i"), program.node("i"));
    EXPECT_EQ(analysis.find_loop_by_indvar("j"), program.node("j"));
    EXPECT_EQ(analysis.find_loop_by_indvar("second"), &second);
    // A while has no induction variable, so its name in the program text finds nothing.
    EXPECT_EQ(analysis.find_loop_by_indvar("w"), nullptr);
    EXPECT_EQ(analysis.find_loop_by_indvar("N"), nullptr);
}

// The same analysis object is run twice, with the program changed in between, and must hold
// nothing from the first run.
TEST(LoopAnalysisTest, RunningAgainStartsAfresh) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    // Loop m is added before j, but the expected order is "i j m", because the list follows places
    // in the program and not the time of adding.
    program.add(program.function().root(), "map m { block B }");
    program.add(Program::body_of(*program.node("i")), "for j { }");
    // Entries left from the first run would show up here, for instance as a second i in the list
    // or a wrong nest index for m.
    analysis.run(manager);
    EXPECT_EQ(describe(analysis, program), krel::testing::describe_fresh(program));
    EXPECT_EQ(names(program, analysis.loops()), "i j m");
    EXPECT_EQ(analysis.loop_info(program.node("m")).loopnest_index, 1);
}

// The building blocks give what the updates rely on: the insertion points of new children.
TEST(LoopAnalysisTest, ChildInsertionIndex) {
    // The pre-order list is a b c d e, at positions 0 to 4; all the numbers below are positions in
    // it.
    Program program("for a { for b { for c { } } for d { } } for e { }");
    AnalysisManager manager(program.function());
    auto& analysis = manager.get<LoopAnalysis>();
    // With true the place is that of a new first child, directly after the parent: a is at 0, so
    // 1.
    EXPECT_EQ(analysis.child_insertion_index(program.node("a"), true), 1U);
    // With false it is that of a new last child, behind the whole subtree: a covers b, c and d at
    // 1 to 3, so 4.
    EXPECT_EQ(analysis.child_insertion_index(program.node("a"), false), 4U);
    // A loop without children has one possible place, so both flags agree: c is at 2, which gives
    // 3.
    EXPECT_EQ(analysis.child_insertion_index(program.node("c"), true), 3U);
    EXPECT_EQ(analysis.child_insertion_index(program.node("c"), false), 3U);
    // Null inserts at the outermost level, where first is the start of the list and last is its
    // end, here 5.
    EXPECT_EQ(analysis.child_insertion_index(nullptr, true), 0U);
    EXPECT_EQ(analysis.child_insertion_index(nullptr, false), 5U);
    // The body sequence of a loop is not the loop, so it is refused as a parent.
    EXPECT_THROW(analysis.child_insertion_index(program.node("a.body"), false), std::out_of_range);
    EXPECT_EQ(analysis.get_loop_iterator(program.node("b")) - analysis.loops_in_pre_order().begin(), 1);
    // The end is one past the last loop of the subtree: b is at 1 and c at 2, so 3, and the
    // half-open range from the loop iterator to this end is b and c.
    EXPECT_EQ(analysis.get_subtree_end(program.node("b")) - analysis.loops_in_pre_order().begin(), 3);
}

}  // namespace
