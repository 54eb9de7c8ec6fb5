// The incremental updates of the loop analysis: after each edit of the IR, reported by its one call, the
// analysis must hold exactly what a fresh run on the edited IR computes. Also the refusals that must leave
// the analysis as it was, and the JSON dump of the records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "loop_fixture.h"

namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::LoopAnalysis;
using krel::testing::describe;
using krel::testing::describe_fresh;
using krel::testing::Program;
namespace scf = krel::structured_control_flow;

// Public: the edit table calls the edits from outside the fixture.
class LoopUpdateTest : public ::testing::Test {
public:
    // The manager is built from the program's function and the analysis is borrowed from the
    // manager, so the three are set in this order. A second call replaces them all, and node
    // pointers taken before it must not be used again.
    void start(const std::string& text) {
        program = std::make_unique<Program>(text);
        manager = std::make_unique<AnalysisManager>(program->function());
        analysis = &manager->get<LoopAnalysis>();
    }
    scf::ControlFlowNode* node(const std::string& name) const { return program->node(name); }
    scf::Sequence& body(const std::string& name) const { return Program::body_of(*node(name)); }
    static scf::Sequence& body_of(scf::ControlFlowNode& loop) { return Program::body_of(loop); }
    scf::StructuredLoop* loop(const std::string& name) const {
        return &program->as<scf::StructuredLoop>(name);
    }

    // The IR edits, each followed by its one report to the analysis.
    void remove(const std::string& name) {
        // The report comes before the IR edit, while the loop and its subtree are still in place;
        // moves and copies are reported after the edit instead.
        analysis->removed_loop(node(name));
        program->builder().remove_from_parent(*node(name));
    }
    void move(const std::string& name, const std::string& new_parent, bool at_front) {
        // The pointer is taken before the move and used again in the report, so the edit must keep
        // the node itself. The parent must be a sequence, for the cast below does not check it.
        auto* moved = node(name);
        auto& source = static_cast<scf::Sequence&>(*moved->get_parent());
        // This index counts all items of the source sequence, blocks and branches included, not
        // just the loops.
        const auto index = static_cast<std::size_t>(source.index(*moved));
        if (at_front) {
            program->builder().move_child(source, index, body(new_parent), 0);
        } else {
            program->builder().move_child(source, index, body(new_parent));
        }
        // The new parent is passed as a StructuredLoop and cannot be the top level here, while
        // copied_loop below takes a plain node or null.
        analysis->moved_loop(moved, loop(new_parent), at_front);
    }
    // The copy is written as a text whose first item is the copied loop; "" as parent is the top level.
    void copy(const std::string& text, const std::string& copy, const std::string& parent, bool at_front) {
        // This is the IR side of the parent; the report below names the same place by the loop
        // node, or by null for the top level.
        scf::Sequence& target = parent.empty() ? program->function().root() : body(parent);
        // The text is appended, so it must hold exactly one top-level item: the move to the front
        // takes whatever stands at size() - 1.
        program->add(target, text);
        if (at_front) {
            program->builder().move_child(target, target.size() - 1, target, 0);
        }
        analysis->copied_loop(nullptr, parent.empty() ? nullptr : node(parent), node(copy), at_front);
    }

    // Both sides are rendered to text. The fresh side gets just the program, so it cannot pick up
    // anything from the updated analysis.
    void expect_as_fresh() const { EXPECT_EQ(describe(*analysis, *program), describe_fresh(*program)); }

    // Members are destroyed in reverse order, so the manager goes before the program whose
    // function it was given. The analysis pointer owns nothing.
    std::unique_ptr<Program> program;
    std::unique_ptr<AnalysisManager> manager;
    LoopAnalysis* analysis = nullptr;
};

TEST_F(LoopUpdateTest, RemovedOutermostLoop) {
    start("for a { for a1 { } } map b { map b1 { } } for c { while c1 { } }");
    remove("a");
    expect_as_fresh();
    // Before the edit the ids are a 0, a1 1, b 2, b1 3, c 4, c1 5. Two loops went, so the later
    // ids drop by 2: b 0, b1 1, c 2, c1 3.
    EXPECT_EQ(analysis->loop_info_local(node("b")).loop_id, 0U);
    EXPECT_EQ(analysis->loop_info_local(node("b")).last_child_id, 1U);
    EXPECT_EQ(analysis->loop_info_local(node("c1")).loop_id, 3U);
    // Nest indices drop by 1, not 2, because they count outermost loops: b goes from 1 to 0 and c
    // from 2 to 1.
    EXPECT_EQ(analysis->loop_info(node("b")).loopnest_index, 0);
    EXPECT_EQ(analysis->loop_info(node("c")).loopnest_index, 1);
    EXPECT_EQ(analysis->loop_tree().size(), 4U);
}

TEST_F(LoopUpdateTest, RemovedLoopLeavesNoRecords) {
    start("for a { for b { for c { } } } for d { }");
    // Both pointers are taken up front and the edit is split by hand instead of calling remove(),
    // so the lookups below run while the nodes still exist in the IR.
    auto* b = node("b");
    auto* c = node("c");
    analysis->removed_loop(b);
    // Only b is reported, yet c must lose its records too: a removal covers the whole subtree.
    for (auto* gone : {b, c}) {
        EXPECT_THROW(analysis->loop_info(gone), std::out_of_range);
        EXPECT_THROW(analysis->children(gone), std::out_of_range);
        EXPECT_THROW(analysis->parent_loop(gone), std::out_of_range);
    }
    program->builder().remove_from_parent(*b);
    expect_as_fresh();
    // The parent's only child went: it is a loop without inner loops now.
    EXPECT_EQ(krel::testing::render(analysis->loop_info(node("a"))),
              "nest=0 level=0 loops=1 maps=0 fors=1 whiles=0 depth=1 stack=0 nested");
    // A loop without inner loops has its own id as last_child_id; here it falls from 2, the id of
    // c, to 0.
    EXPECT_EQ(analysis->loop_info_local(node("a")).last_child_id, 0U);
}

// The edit is a plain function pointer, so the lambdas in the table cannot capture and get the
// running fixture as their argument.
struct Edit {
    const char* name;
    const char* program;
    void (*edit)(LoopUpdateTest&);
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it the struct would
// show up as raw bytes.
void PrintTo(const Edit& c, std::ostream* out) {
    *out << c.name;
}

// One edit each, from the cases the updates must get right: the ends of child lists, moves across
// levels in both directions, moves within one parent, and nests with loops on both sides.
class LoopEditTest : public LoopUpdateTest, public ::testing::WithParamInterface<Edit> {};

TEST_P(LoopEditTest, EqualsAFreshRun) {
    start(GetParam().program);
    GetParam().edit(*this);
    expect_as_fresh();
}

// The last argument turns the name field into the test's suffix, so names in the table must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Edits, LoopEditTest,
    ::testing::Values(
        Edit{"RemoveInnerBetweenSiblings", "for a { for b { } for c { map c1 { } } for d { } } for e { }",
             [](LoopUpdateTest& t) {
                 // The ids a 0, b 1, c 2, c1 3, d 4, e 5 lose the pair in the middle: d becomes 2,
                 // e becomes 3, and the last child id of a falls from 4 to 2.
                 t.remove("c");
             }},
        Edit{"RemoveInnermostDeepDown", "map a { map b { map c { map d { } } } } map e { }",
             [](LoopUpdateTest& t) {
                 // The depth shrinks along the whole chain of ancestors: max_depth of a goes from
                 // 4 to 3, of b from 3 to 2 and of c from 2 to 1.
                 t.remove("d");
             }},
        Edit{"RemoveLoopInBranch", "for a { if h { for b { } } for c { } } for d { }",
             [](LoopUpdateTest& t) {
                 // As b sits in a branch, it comes after c in the child list of a, although it
                 // stands before c in the text.
                 t.remove("b");
             }},
        Edit{"RemoveLastLoop", "for a { } for b { for c { } }",
             [](LoopUpdateTest& t) {
                 // Nothing follows the removed subtree, so no other loop needs a new id or nest
                 // index.
                 t.remove("b");
             }},
        Edit{"CopyToFrontOfParentWithChildren", "for p { block X for x { } for y { } } for q { }",
             [](LoopUpdateTest& t) {
                 // The front means index 0 of the body, before block X. The copy takes ids 1 and
                 // 2, which pushes x to 3, y to 4 and q to 5.
                 t.copy("for z { for z1 { } }", "z", "p", true);
             }},
        Edit{"CopyToBackOfParentWithChildren", "for p { for x { for x1 { } } } for q { }",
             [](LoopUpdateTest& t) {
                 // The new ids start right after the parent's old last child id of 2: z gets 3, z1
                 // gets 4, and q moves from 3 to 5.
                 t.copy("map z { map z1 { } }", "z", "p", false);
             }},
        Edit{"CopyToFrontOfTopLevel", "for p { for x { } } for q { }",
             [](LoopUpdateTest& t) {
                 // With a null parent, every older loop shifts: ids go up by 2 and the nest
                 // indices of p and q by 1.
                 t.copy("while z { for z1 { } }", "z", "", true);
             }},
        Edit{"CopyToBackOfTopLevel", "for p { for x { } } for q { }",
             [](LoopUpdateTest& t) {
                 t.copy("for z { effect E }", "z", "", false);
             }},
        Edit{"CopyIntoEmptyWhile", "while w { block X } for q { }",
             [](LoopUpdateTest& t) {
                 // The parent has no child loop whose place could be taken, so z gets the id after
                 // w, and the last child id of w grows from 0 to 1.
                 t.copy("reduce z { }", "z", "w", true);
             }},
        Edit{"MoveOutermostIntoOutermost", "for a { for a1 { } } map b { map b1 { } } for c { }",
             [](LoopUpdateTest& t) {
                 // The target lies behind the source, so the loops between them slide down: b 0,
                 // b1 1, c 2, then a 3 and a1 4.
                 t.move("a", "c", false);
             }},
        Edit{"MoveOutermostIntoEarlierOutermost", "for a { for a1 { } } map b { map b1 { } } for c { }",
             [](LoopUpdateTest& t) {
                 // The opposite direction: c goes from id 4 to 1, and a1, b and b1 each move up by
                 // one to 2, 3 and 4.
                 t.move("c", "a", true);
             }},
        Edit{"MoveToFrontOfOwnParent", "for p { for x { for x1 { } } for y { } for z { for z1 { } } }",
             [](LoopUpdateTest& t) {
                 // The ids of p stay within 1 to 5 and merely rotate: z and z1 become 1 and 2, x
                 // and x1 become 3 and 4, y becomes 5.
                 t.move("z", "p", true);
             }},
        Edit{"MoveToBackOfOwnParent", "for p { for x { for x1 { } } for y { } for z { } }",
             [](LoopUpdateTest& t) {
                 t.move("x", "p", false);
             }},
        Edit{"MoveDeepLoopUp", "for a { for b { for c { for d { } } } } for e { for f { } }",
             [](LoopUpdateTest& t) {
                 // The subtree changes its level as a whole, c from 2 to 1 and d from 3 to 2, and
                 // the counts change in both the old and the new chain of ancestors.
                 t.move("c", "e", true);
             }},
        Edit{"MoveLoopDown", "for a { for b { } } for e { for f { for g { } } }",
             [](LoopUpdateTest& t) {
                 // The levels grow by 3, so a goes from 0 to 3 and b from 1 to 4. As an outermost
                 // loop leaves, e takes over nest index 0.
                 t.move("a", "g", false);
             }},
        Edit{"MoveIntoSibling", "map p { map x { } map y { map y1 { } } }",
             [](LoopUpdateTest& t) {
                 // The common ancestor p keeps its loop count and last child id but gains depth,
                 // from 3 loops in 3 levels: x now lies at level 2 beside y1.
                 t.move("x", "y", false);
             }},
        Edit{"MoveOutOfBranch", "for p { if h { for x { for x1 { } } } } for q { for r { } }",
             [](LoopUpdateTest& t) {
                 // The source sequence is the body of the branch, not that of p, so the loop's
                 // parent in the IR differs from its parent loop.
                 t.move("x", "q", true);
             }},
        Edit{"MoveBetweenCousinsOfEqualLevel", "for a { for b { for c { } } for d { } }",
             [](LoopUpdateTest& t) {
                 // The level of c stays 2 while its parent changes, so an unchanged level must not
                 // be taken for an unchanged place: d becomes 2 and c becomes 3.
                 t.move("c", "d", false);
             }}),
    [](const ::testing::TestParamInfo<Edit>& info) { return std::string(info.param.name); });

// Long runs of random edits on random nests, each checked against a fresh run. Child lists put a loop
// added at the back after every other child, while a fresh run lists loops inside branches after the loops
// directly in the body; so edits at the back go only where no loop sits in a branch.
class RandomEdits {
public:
    // The fixture is held by reference and read anew at each step, so start() must have run before
    // the first one. The seed alone decides the choices.
    RandomEdits(LoopUpdateTest& test, unsigned seed) : t_(test), random_(seed) {}

    // A nest of up to `depth` levels as a program text, with leaves and branches between the loops.
    std::string nest(int depth) {
        static const char* const kinds[] = {"for", "map", "map2", "reduce", "while"};
        std::string text = std::string(kinds[pick(5)]) + " " + fresh("l") + " { ";
        const int items = static_cast<int>(pick(4));
        for (int i = 0; i < items; ++i) {
            // Out of ten values, 0 to 4 give an inner loop, 5 a branch with one loop and 6 to 9 a
            // leaf. At depth 1 only leaves remain, which ends the recursion.
            const unsigned what = pick(10);
            if (depth > 1 && what < 5) {
                text += nest(depth - 1) + " ";
            } else if (depth > 1 && what == 5) {
                text += "if " + fresh("h") + " { " + nest(depth - 1) + " } ";
            } else {
                text += leaf() + " ";
            }
        }
        return text + "}";
    }

    void step() {
        const std::vector<scf::ControlFlowNode*> loops = t_.analysis->loops();
        // Without loops only a copy is possible, as the other edits need an existing target.
        // Otherwise 0 copies, 1 removes, 2 adds contents, and both 3 and 4 move.
        const unsigned what = loops.empty() ? 0 : pick(5);
        if (what == 0) {
            // A copy: under a random loop or at the top level.
            scf::ControlFlowNode* parent =
                loops.empty() || pick(4) == 0 ? nullptr : loops[pick(loops.size())];
            // A back position is turned into a front one where appending would make the child
            // order differ from that of a fresh run.
            const bool at_front = pick(2) == 0 || !may_append(parent);
            const std::string text = nest(1 + static_cast<int>(pick(3)));
            // The name is the second word: in "for l7 { }" the first blank is at 3 and " {" at 6,
            // so two characters from position 4 give "l7".
            const std::string name = text.substr(text.find(' ') + 1, text.find(" {") - text.find(' ') - 1);
            describe("copy " + name + " under " + t_.program->name_of(parent) +
                     (at_front ? " front" : " back"));
            t_.copy(text, name, parent == nullptr ? "" : t_.program->name_of(parent), at_front);
        } else if (what == 1) {
            scf::ControlFlowNode* gone = loops[pick(loops.size())];
            // The edit is noted before it is made, while the name can still be looked up from the
            // node.
            describe("remove " + t_.program->name_of(gone));
            t_.remove(t_.program->name_of(gone));
        } else if (what == 2) {
            scf::ControlFlowNode* target = loops[pick(loops.size())];
            const std::string kind = pick(3) == 0 ? "effect" : pick(2) == 0 ? "block" : "assign";
            // The record is copied before the edit because the report takes the complete new
            // flags, not the change: what was true must stay true.
            const krel::analysis::LocalLoopInfo before = t_.analysis->loop_info_local(target);
            t_.program->add(LoopUpdateTest::body_of(*target), kind + " " + fresh("x"));
            describe("add " + kind + " to " + t_.program->name_of(target));
            // An effect sets both flags, a block sets just the second, and an assignment sets
            // neither.
            t_.analysis->added_local_contents(target, before.contains_side_effects || kind == "effect",
                                              before.contains_non_perfectly_nested || kind != "assign");
        } else {
            scf::ControlFlowNode* moved = loops[pick(loops.size())];
            std::vector<scf::ControlFlowNode*> targets;
            const auto inside = t_.analysis->descendants(moved);
            for (scf::ControlFlowNode* loop : loops) {
                // A loop cannot go under itself or its own descendants, which the analysis
                // refuses. The current parent stays in the list, so moves within one parent occur
                // too.
                if (loop != moved && inside.count(loop) == 0 &&
                    loop->element_type() != krel::ElementType_While) {
                    targets.push_back(loop);
                }
            }
            // This happens when a single loop is left, for example. No edit is made, and last()
            // still names the previous one.
            if (targets.empty()) {
                return;
            }
            scf::ControlFlowNode* target = targets[pick(targets.size())];
            // The check runs before the move, so a moved loop that still sits in a branch of the
            // target counts as well and forces the front.
            const bool at_front = pick(2) == 0 || !may_append(target);
            describe("move " + t_.program->name_of(moved) + " under " + t_.program->name_of(target) +
                     (at_front ? " front" : " back"));
            t_.move(t_.program->name_of(moved), t_.program->name_of(target), at_front);
        }
    }

    const std::string& last() const { return last_; }

private:
    // The result lies in 0 to n - 1; n must not be 0, so callers check for empty lists first.
    unsigned pick(std::size_t n) { return static_cast<unsigned>(random_() % n); }
    // One counter serves all prefixes, so names stay unique over the starting nests and all later
    // copies. Nodes are looked up by name, which a duplicate would upset.
    std::string fresh(const char* prefix) { return prefix + std::to_string(counter_++); }
    std::string leaf() {
        static const char* const leaves[] = {"block", "assign", "effect"};
        return std::string(leaves[pick(3)]) + " " + fresh("x");
    }
    void describe(const std::string& edit) { last_ = edit; }

    // True for a loop itself as well, so the search stops at the first loop and does not look at
    // its body. Sequences and branch bodies are searched recursively.
    static bool holds_loop(const scf::ControlFlowNode& node) {
        if ((node.element_type() & (krel::ElementType_For | krel::ElementType_Map | krel::ElementType_Reduce |
                                    krel::ElementType_While)) != 0) {
            return true;
        }
        if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
            for (std::size_t i = 0; i < sequence->size(); ++i) {
                if (holds_loop(sequence->at(i))) {
                    return true;
                }
            }
        }
        if (const auto* branch = dynamic_cast<const scf::IfElse*>(&node)) {
            for (std::size_t i = 0; i < branch->size(); ++i) {
                if (holds_loop(branch->at(i).first)) {
                    return true;
                }
            }
        }
        return false;
    }
    // No loop of the body sits in a branch or a nested sequence.
    bool may_append(scf::ControlFlowNode* parent) const {
        const scf::Sequence& body =
            parent == nullptr ? t_.program->function().root() : LoopUpdateTest::body_of(*parent);
        for (std::size_t i = 0; i < body.size(); ++i) {
            const scf::ControlFlowNode& child = body.at(i);
            const bool is_loop_itself =
                (child.element_type() & (krel::ElementType_For | krel::ElementType_Map |
                                         krel::ElementType_Reduce | krel::ElementType_While)) != 0;
            // Direct child loops are skipped, since branches inside them affect their own child
            // lists. With "if h { for b { } }" in the body, a loop appended behind it would come
            // after b in the update but before b in a fresh run.
            if (!is_loop_itself && holds_loop(child)) {
                return false;
            }
        }
        return true;
    }

    LoopUpdateTest& t_;
    std::mt19937 random_;
    int counter_ = 0;
    std::string last_;
};

TEST_F(LoopUpdateTest, RandomEditSequences) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // The program starts empty, and the nests are added straight to the IR without reports, so
        // the explicit run below must bring the analysis up to date before the first step.
        start("");
        RandomEdits edits(*this, seed);
        for (int i = 0; i < 3; ++i) {
            program->add(program->function().root(), edits.nest(3));
        }
        analysis->run(*manager);
        for (int step = 0; step < 40; ++step) {
            edits.step();
            const std::string updated = describe(*analysis, *program);
            const std::string fresh = describe_fresh(*program);
            // The assertion ends the test at the first difference, as later steps would build on
            // wrong records. Seed, step and edit in the message are enough to find the case again.
            ASSERT_EQ(updated, fresh) << "seed " << seed << ", step " << step << ": " << edits.last();
        }
    }
}

TEST_F(LoopUpdateTest, MovedOutermostLoopBecomesInner) {
    start("for a { for a1 { } } map b { } for c { }");
    move("a", "c", false);
    expect_as_fresh();
    EXPECT_EQ(analysis->loop_info_local(node("a")).loop_level, 1U);
    EXPECT_EQ(analysis->loop_info(node("a1")).loop_level, 2U);
    // Inner loops have the nest index -1, so a gives up index 0 and the remaining outermost loops
    // close the gap.
    EXPECT_EQ(analysis->loop_info(node("a")).loopnest_index, -1);
    EXPECT_EQ(analysis->loop_info(node("b")).loopnest_index, 0);
    EXPECT_EQ(analysis->loop_info(node("c")).loopnest_index, 1);
    // The loop counts itself: c, a and a1 make three loops in three levels.
    EXPECT_EQ(analysis->loop_info(node("c")).num_loops, 3U);
    EXPECT_EQ(analysis->loop_info(node("c")).max_depth, 3U);
}

TEST_F(LoopUpdateTest, CopyToFrontTakesTheFirstChildsPlace) {
    start("for p { block X for x { } for y { } }");
    copy("for z { for z1 { } }", "z", "p", true);
    expect_as_fresh();
    // The copy takes id 1 from x, directly after p with 0. Its inner loop follows with 2 before x
    // and y are numbered.
    EXPECT_EQ(analysis->loop_info_local(node("z")).loop_id, 1U);
    EXPECT_EQ(analysis->loop_info_local(node("z1")).loop_id, 2U);
    EXPECT_EQ(analysis->children(node("p")).front(), node("z"));
    EXPECT_TRUE(analysis->loop_info_local(node("p")).contains_non_perfectly_nested);
}

// Copies appended as last children, at every depth, into nests with loops after them.
TEST_F(LoopUpdateTest, CopiedLoopAtTheBack) {
    start("for a { block X for b { for c { } } } map m { map n { } } for z { }");
    struct Copy {
        const char* parent;
        const char* text;
        const char* copy;
    };
    // The copies build on one another, since nothing is reset between them; the comparison after
    // each one shows which update went wrong.
    for (const Copy& copy :
         {Copy{"a", "for b2 { for c2 { } }", "b2"}, Copy{"c", "map c3 { map c4 { } }", "c3"},
          Copy{"m", "map n2 { }", "n2"}, Copy{"", "while w { map w1 { effect E } }", "w"},
          Copy{"z", "for z1 { block Y }", "z1"}}) {
        const bool top = std::string(copy.parent).empty();
        program->add(top ? program->function().root() : body(copy.parent), copy.text);
        analysis->copied_loop(nullptr, top ? nullptr : node(copy.parent), node(copy.copy), false);
        expect_as_fresh();
    }
    // The parent's own content is what it was: the scan of the copy alone does not overwrite it.
    EXPECT_TRUE(analysis->loop_info_local(node("a")).contains_non_perfectly_nested);
    // A second inner loop alone does not set this flag, though m now holds both n and n2.
    EXPECT_FALSE(analysis->loop_info_local(node("m")).contains_non_perfectly_nested);
    // The outermost loops are a, m, z and w. The later copy into z adds no outermost loop, so w
    // keeps index 3.
    EXPECT_EQ(analysis->loop_info(node("w")).loopnest_index, 3);
}

TEST_F(LoopUpdateTest, AddedLocalContents) {
    start("for a { for b { map c { } } } for d { }");
    program->add(body("b"), "effect E");
    analysis->added_local_contents(node("b"), true, true);
    expect_as_fresh();
    // Only b was reported, but the records of its ancestors sum up the whole nest and must follow.
    EXPECT_FALSE(analysis->loop_info(node("a")).is_perfectly_nested);
    EXPECT_TRUE(analysis->loop_info(node("a")).has_side_effects);
    EXPECT_EQ(analysis->loop_info(node("a")).loopnest_index, 0);
    EXPECT_EQ(analysis->loop_info(node("d")).loopnest_index, 1);

    // Assignments keep the nest perfect.
    program->add(body("c"), "assign x");
    analysis->added_local_contents(node("c"), false, false);
    expect_as_fresh();
}

TEST_F(LoopUpdateTest, RefusedUpdatesChangeNothing) {
    start("for a { for b { } } map m { block B }");
    // The snapshot is taken before q enters the IR and must still match at the end, so q may not
    // leak into the records through a refused call.
    const std::string before = describe(*analysis, *program);
    // Placed in the IR but not yet reported.
    program->add(program->function().root(), "for q { }");

    // The kind of exception tells two cases apart: out_of_range for null or a node that is no
    // known loop, invalid_argument for a known loop in an impossible place.
    EXPECT_THROW(analysis->moved_loop(node("b"), nullptr, true), std::out_of_range);
    EXPECT_THROW(analysis->moved_loop(node("a"), loop("b"), false), std::invalid_argument);
    EXPECT_THROW(analysis->moved_loop(node("a"), loop("a"), false), std::invalid_argument);
    EXPECT_THROW(analysis->moved_loop(node("m.body"), loop("a"), false), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), node("B"), false), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), nullptr, true), std::out_of_range);
    // Here b already has records, so it cannot be reported as a new copy.
    EXPECT_THROW(analysis->copied_loop(nullptr, node("a"), node("b"), true), std::invalid_argument);
    // The copy q is a valid new loop in this call and the next, so the refusal can come only from
    // the parent, a block or a loop's body sequence.
    EXPECT_THROW(analysis->copied_loop(nullptr, node("B"), node("q"), true), std::out_of_range);
    EXPECT_THROW(analysis->copied_loop(nullptr, node("m.body"), node("q"), false), std::out_of_range);
    EXPECT_THROW(analysis->removed_loop(node("B")), std::out_of_range);
    EXPECT_THROW(analysis->added_local_contents(node("B"), true, true), std::out_of_range);
    EXPECT_EQ(describe(*analysis, *program), before);
}

// ---- Dump ---------------------------------------------------------------------------------------------

class LoopDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Test name and process id keep parallel runs apart. The directory is cleared but not
        // created, so tests that need it beforehand create it themselves.
        directory =
            std::filesystem::temp_directory_path() /
            ("loop_dump_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "_" + std::to_string(::getpid()));
        std::filesystem::remove_all(directory);
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    static std::string read(const std::filesystem::path& path) {
        // A file that cannot be opened yields an empty text, so a missing dump shows up as a
        // failed comparison.
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::filesystem::path directory;
};

TEST_F(LoopDumpTest, OneMapWithOneBlock) {
    // The blocks in front give the map element id 3.
    Program program("block A block B map m { block C }");
    // The expected text below contains this id, so a change in numbering stops the test here with
    // a clear cause.
    ASSERT_EQ(program.node("m")->element_id(), 3U);
    AnalysisManager manager(program.function());
    // None of these directories exists yet, so the dump must create the whole chain.
    const std::filesystem::path path = directory / "nested" / "deeper" / "loops.json";
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(path));
    // The comparison is exact: keys in alphabetical order, no blanks, one final newline. Block C
    // sets the local flag, yet a single loop still counts as perfectly nested.
    EXPECT_EQ(read(path),
              "[{\"info\":{\"contains_non_perfectly_nested\":true,\"contains_side_effects\":false,"
              "\"is_elementwise\":true,\"last_child_id\":0,\"loop_id\":0,\"loop_level\":0,\"type\":2},"
              "\"nest\":{\"element_id\":3,\"has_side_effects\":false,\"is_elementwise\":true,"
              "\"is_perfectly_nested\":true,\"is_perfectly_parallel\":true,\"loop_level\":0,"
              "\"loopnest_index\":0,\"map_stack_depth\":1,\"max_depth\":1,\"num_fors\":0,\"num_loops\":1,"
              "\"num_maps\":1,\"num_whiles\":0}}]\n");
}

TEST_F(LoopDumpTest, EveryLoopInListOrderAndNullWithoutLoops) {
    Program program("for i { if c { while w { } } reduce r { } }");
    AnalysisManager manager(program.function());
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(directory / "loops.json"));
    const nlohmann::json dump = nlohmann::json::parse(read(directory / "loops.json"));
    ASSERT_EQ(dump.size(), 3U);
    // The reduce comes second although the branch with the while stands first in the text, because
    // loops directly in the body are listed before those in branches.
    EXPECT_EQ(dump[0]["nest"]["element_id"], program.node("i")->element_id());
    EXPECT_EQ(dump[1]["nest"]["element_id"], program.node("r")->element_id());
    EXPECT_EQ(dump[2]["nest"]["element_id"], program.node("w")->element_id());
    EXPECT_EQ(dump[1]["info"]["type"], 1);
    EXPECT_EQ(dump[2]["info"]["type"], 0);
    EXPECT_EQ(dump[1]["nest"]["loopnest_index"], -1);
    EXPECT_EQ(dump[0]["nest"]["num_loops"], 3);

    Program empty("block A");
    AnalysisManager empty_manager(empty.function());
    ASSERT_TRUE(empty_manager.get<LoopAnalysis>().dump_to_file(directory / "empty.json"));
    EXPECT_EQ(read(directory / "empty.json"), "null\n");
}

TEST_F(LoopDumpTest, ReplacesAnOldFile) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    std::filesystem::create_directories(directory);
    // The old content is longer than the new dump, so a write without truncation would leave a
    // tail of x and fail the check of the last character. The temporary stream is closed at the
    // end of this statement.
    std::ofstream(directory / "loops.json") << std::string(1000, 'x');
    ASSERT_TRUE(manager.get<LoopAnalysis>().dump_to_file(directory / "loops.json"));
    EXPECT_EQ(read(directory / "loops.json").substr(0, 2), "[{");
    EXPECT_EQ(read(directory / "loops.json").back(), '\n');
}

// A path that cannot be opened is told on standard error and in the result; nothing is thrown.
TEST_F(LoopDumpTest, UnopenablePathIsReportedNotThrown) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    // A directory in the way of the file.
    const std::filesystem::path path = directory / "in \"quotes\" \\ here";
    // An existing directory under the file's own name makes opening fail while creating the parent
    // directories still succeeds.
    std::filesystem::create_directories(path);
    ::testing::internal::CaptureStderr();
    const bool written = manager.get<LoopAnalysis>().dump_to_file(path);
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    // The path is expected in quoted form, with inner quotes and backslashes escaped. The
    // directory part is inserted as it is, so it must contain neither.
    EXPECT_EQ(error, "Could not open file \"" + directory.string() +
                         "/in \\\"quotes\\\" \\\\ here\" for writing JSON output.\n");
}

TEST_F(LoopDumpTest, DirectoryThatCannotBeCreatedThrows) {
    Program program("for i { }");
    AnalysisManager manager(program.function());
    std::filesystem::create_directories(directory);
    // A regular file stands where a directory is needed, so the failure comes from creating
    // directories and is thrown, unlike a failed open, which returns false.
    std::ofstream(directory / "file") << "x";
    EXPECT_THROW(manager.get<LoopAnalysis>().dump_to_file(directory / "file" / "sub" / "loops.json"),
                 std::filesystem::filesystem_error);
}

TEST(LoopInfoJsonTest, LocalRecordOnNullAndOnAnObject) {
    krel::analysis::LocalLoopInfo local;
    local.loop_id = 4;
    local.last_child_id = 6;
    local.loop_level = 2;
    local.type = krel::analysis::LocalLoopInfo::MAP;
    local.contains_side_effects = true;
    nlohmann::json json;
    // The value starts as null and becomes an object when the first key is written. Fields not set
    // above are dumped with their defaults.
    krel::analysis::loop_info_local_to_json(json, local);
    EXPECT_EQ(json.dump(),
              "{\"contains_non_perfectly_nested\":false,\"contains_side_effects\":true,"
              "\"is_elementwise\":false,\"last_child_id\":6,\"loop_id\":4,\"loop_level\":2,\"type\":2}");
    nlohmann::json object = {{"other", 1}};
    krel::analysis::loop_info_local_to_json(object, local);
    // The seven keys of the record join the one already there, so the call adds to an object and
    // does not replace it.
    EXPECT_EQ(object.size(), 8U);
    EXPECT_EQ(object["other"], 1);
}

}  // namespace
