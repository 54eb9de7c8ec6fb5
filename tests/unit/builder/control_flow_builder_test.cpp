// The control-flow half of the structured builder: the ids it hands out, where inserted nodes land, the
// refusals that must leave tree and counter untouched, moves, conversions, hoisting and lookup by id.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "tests/unit/builder/builder_fixture.h"

namespace krel::testing {
namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using builder::StructuredKRELBuilder;
using types::PrimitiveType;

// Drives the structured builder with short call sequences and compares the outcome in three ways:
// the tree as text, the element ids and counter, and the addresses of the node objects. Ids come
// from one counter that starts behind the root's id 0, so the expected numbers depend on the exact
// order and count of the builder calls above them; an extra call shifts all later ids. Most tests
// share a fixture with one function and four containers, while the table-driven ones build a new
// function per case or replay refused calls on a single tree. Text equality covers structure and
// parent links, and the address checks add that a node was moved and not rebuilt.
sym::Symbol s(const std::string& name) {
    return sym::symbol(name);
}

// Differs from the sequential schedule in name, category and properties, so a test can tell
// whether a schedule was kept, dropped or replaced. The two properties matter to
// LoopsAreUpdatedInPlace, where a replacement with just one of them must leave no trace of the
// other.
scf::ScheduleType parallel_schedule() {
    scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    schedule.set_property("num_threads", "4");
    schedule.set_property("chunk", "16");
    return schedule;
}

// Gives a test an empty function whose containers i, j, N and x are Int64 scalars. Registering
// containers takes no element ids, so the first node a test adds gets id 1.
class ControlFlowBuilderTest : public ::testing::Test {
protected:
    ControlFlowBuilderTest() : builder(new_builder()), function(builder.subject()) {
        for (const char* name : {"i", "j", "N", "x"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), false, false);
        }
    }

    // Asks the function for its root on each call, so after hoist_root() it yields the new
    // outermost sequence. A test that needs the old root must keep its own reference from before.
    scf::Sequence& root() { return function.root(); }
    // Builds the loop indvar = 0; indvar < N; indvar + 1 at the end of parent. It uses two ids,
    // one for the loop and the next for its body.
    scf::For& add_loop(scf::Sequence& parent, const std::string& indvar = "i") {
        return builder.add_for(parent, s(indvar), sym::Lt(s(indvar), s("N")), sym::zero(),
                               sym::add(s(indvar), sym::one()));
    }

    // Must stay declared before function: members are initialised in declaration order, and
    // function binds to what builder.subject() returns.
    StructuredKRELBuilder builder;
    StructuredKREL& function;
};

// A loop of any of the four kinds takes an id for itself and the next for its body, while an
// if-else takes one and each added case takes its own. The calls therefore use 1-2, 3, 4, 5, 6-7,
// 8-9, 10-11, 12, 13 and 14.
TEST_F(ControlFlowBuilderTest, IdsFollowTheCallsAndLoopsReserveTwo) {
    scf::For& loop = add_loop(root());
    EXPECT_EQ(loop.element_id(), 1u);
    EXPECT_EQ(loop.root().element_id(), 2u);
    EXPECT_EQ(builder.add_block(root()).element_id(), 3u);
    scf::IfElse& branch = builder.add_if_else(root());
    EXPECT_EQ(branch.element_id(), 4u);
    EXPECT_EQ(builder.add_case(branch, sym::__true__()).element_id(), 5u);

    const scf::While& loop_while = builder.add_while(root());
    EXPECT_EQ(loop_while.element_id(), 6u);
    EXPECT_EQ(loop_while.root().element_id(), 7u);
    const scf::Map& map = builder.add_map(root(), s("j"), sym::Lt(s("j"), s("N")), sym::zero(),
                                          sym::add(s("j"), sym::one()), parallel_schedule());
    EXPECT_EQ(map.element_id(), 8u);
    EXPECT_EQ(map.root().element_id(), 9u);
    const scf::Reduce& reduce =
        builder.add_reduce(root(), s("j"), sym::Lt(s("j"), s("N")), sym::zero(), sym::add(s("j"), sym::one()),
                           {{scf::ReductionOperation_Add, "x"}}, scf::ScheduleType_Sequential::create());
    EXPECT_EQ(reduce.element_id(), 10u);
    EXPECT_EQ(reduce.root().element_id(), 11u);
    // The new sequence lands in front of everything else yet gets 12, because ids follow the order
    // of the calls and not the position in the tree.
    EXPECT_EQ(builder.add_sequence_at(root(), 0).element_id(), 12u);
    EXPECT_EQ(builder.add_assignments_after(root(), loop, {{s("x"), sym::one()}}).element_id(), 13u);
    // The new outer root is a fresh element and takes an id like any other; the old root keeps 0.
    EXPECT_EQ(builder.hoist_root().element_id(), 14u);
    // The counter holds the last id handed out, not the next free one.
    EXPECT_EQ(function.element_counter(), 14u);
}

TEST_F(ControlFlowBuilderTest, LoopsCarryTheirHeaderAndTheirBodyTheLoopsDebugInfo) {
    // The third and fifth arguments are the start and end lines, here 3 and 5.
    const DebugInfo where("prog.py", "f", 3, 1, 5, 2);
    // The start 2 and the step 3 differ from the 0 and 1 used elsewhere, so a header filled with
    // defaults would fail the checks below.
    const scf::Map& map = builder.add_map(root(), s("i"), sym::Lt(s("i"), s("N")), sym::integer(2),
                                          sym::add(s("i"), sym::integer(3)), parallel_schedule(), where);
    EXPECT_EQ(tree_text_detail::text(map.indvar()), "i");
    EXPECT_TRUE(sym::eq(map.condition(), sym::Lt(s("i"), s("N"))));
    EXPECT_TRUE(sym::eq(map.init(), sym::integer(2)));
    EXPECT_TRUE(sym::eq(map.update(), sym::add(s("i"), sym::integer(3))));
    EXPECT_EQ(map.schedule_type().value(), "CPU_PARALLEL");
    // The call names debug info once, for the map; the body sequence made along with it must
    // report the same start line.
    EXPECT_EQ(map.root().debug_info().start_line(), 3u);
    EXPECT_EQ(map.root().get_parent(), &map);

    // A For placed by position ignores the schedule it is given.
    const scf::For& loop = builder.add_for_at(root(), 0, s("j"), sym::Lt(s("j"), s("N")), sym::zero(),
                                              sym::add(s("j"), sym::one()), parallel_schedule());
    // Neither the name nor the num_threads and chunk properties arrive. A For gets another
    // schedule through update_schedule_type, as LoopsAreUpdatedInPlace shows.
    EXPECT_EQ(loop.schedule_type().value(), "SEQUENTIAL");
    EXPECT_TRUE(loop.schedule_type().properties().empty());
}

// One insertion operation, applied to a root holding three blocks a, b, c (b is passed as the child).
struct InsertCase {
    std::string what;
    // Returns the inserted node by reference so that the test can look up its index and parent in
    // the root. Cases that insert by position ignore the child they are handed.
    std::function<scf::ControlFlowNode&(StructuredKRELBuilder&, scf::Sequence&, const scf::ControlFlowNode&)>
        insert;
    // Index among the four children after the insertion: in front of b is 1, behind b is 2 and
    // appended is 3.
    int expected_index;
    ElementType expected_type;
};

// Runs each insertion on its own new builder, so the same ids are expected in every case: the
// blocks have 1 to 3, the new node has 4 and a loop's body has 5. These builders get no
// containers, so inserting nodes that name i, N or x must work without them; names are a matter
// for validation.
TEST(StructuredBuilderInsertion, EveryKindLandsAtItsPosition) {
    // This and the values below are captured by reference in the lambdas, so they have to outlive
    // the case table.
    const scf::Assignments assignments{{s("x"), sym::one()}};
    const auto cond = sym::Lt(s("i"), s("N"));
    const auto init = sym::zero();
    const auto update = sym::add(s("i"), sym::one());
    const auto schedule = parallel_schedule();
    const std::vector<scf::ReductionInfo> reductions{{scf::ReductionOperation_Max, "x"}};
    using B = StructuredKRELBuilder;
    using Seq = scf::Sequence;
    using Node = const scf::ControlFlowNode;

    // The lambdas spell out their return type because a deduced one would drop the reference and
    // yield a value instead of the node in the tree. With three children the positions 0 to 3 are
    // valid, and -10 is the special position that appends, which gives index 3.
    const std::vector<InsertCase> cases = {
        {"sequence before",
         [](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& { return b.add_sequence_before(r, c); }, 1,
         ElementType_Sequence},
        {"sequence after",
         [](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& { return b.add_sequence_after(r, c); }, 2,
         ElementType_Sequence},
        {"sequence after the last child appends",
         [](B& b, Seq& r, Node&) -> scf::ControlFlowNode& { return b.add_sequence_after(r, r.at(2)); }, 3,
         ElementType_Sequence},
        {"sequence at 0",
         [](B& b, Seq& r, Node&) -> scf::ControlFlowNode& { return b.add_sequence_at(r, 0); }, 0,
         ElementType_Sequence},
        {"sequence at the number of children",
         [](B& b, Seq& r, Node&) -> scf::ControlFlowNode& { return b.add_sequence_at(r, 3); }, 3,
         ElementType_Sequence},
        {"sequence at -10",
         [](B& b, Seq& r, Node&) -> scf::ControlFlowNode& { return b.add_sequence_at(r, -10); }, 3,
         ElementType_Sequence},
        {"assignments before",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_assignments_before(r, c, assignments);
         },
         1, ElementType_AssignmentBlock},
        {"assignments after",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_assignments_after(r, c, assignments);
         },
         2, ElementType_AssignmentBlock},
        {"assignments at 1",
         [&](B& b, Seq& r, Node&) -> scf::ControlFlowNode& {
             // Position 1 means in front of the child that is at index 1 now, so this lands where
             // an insertion before b would.
             return b.add_assignments_at(r, 1, assignments);
         },
         1, ElementType_AssignmentBlock},
        {"if-else before",
         [](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& { return b.add_if_else_before(r, c); }, 1,
         ElementType_IfElse},
        {"if-else after",
         [](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& { return b.add_if_else_after(r, c); }, 2,
         ElementType_IfElse},
        {"for before",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_for_before(r, c, s("i"), cond, init, update);
         },
         1, ElementType_For},
        {"for after",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_for_after(r, c, s("i"), cond, init, update);
         },
         2, ElementType_For},
        {"for at 0",
         [&](B& b, Seq& r, Node&) -> scf::ControlFlowNode& {
             return b.add_for_at(r, 0, s("i"), cond, init, update, schedule);
         },
         0, ElementType_For},
        {"map before",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_map_before(r, c, s("i"), cond, init, update, schedule);
         },
         1, ElementType_Map},
        {"map after",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_map_after(r, c, s("i"), cond, init, update, schedule);
         },
         2, ElementType_Map},
        {"map at -10",
         [&](B& b, Seq& r, Node&) -> scf::ControlFlowNode& {
             // Appends through the special position, so the map ends up behind the third block at
             // index 3.
             return b.add_map_at(r, -10, s("i"), cond, init, update, schedule);
         },
         3, ElementType_Map},
        {"reduce before",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_reduce_before(r, c, s("i"), cond, init, update, reductions, schedule);
         },
         1, ElementType_Reduce},
        {"reduce after",
         [&](B& b, Seq& r, Node& c) -> scf::ControlFlowNode& {
             return b.add_reduce_after(r, c, s("i"), cond, init, update, reductions, schedule);
         },
         2, ElementType_Reduce},
    };

    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.what);
        StructuredKRELBuilder builder = new_builder();
        const StructuredKREL& function = builder.subject();
        scf::Sequence& root = builder.subject().root();
        const scf::Block& a = builder.add_block(root);
        const scf::Block& b = builder.add_block(root);
        const scf::Block& last = builder.add_block(root);

        // The child passed is the middle block, so before and after lead to different indices and
        // both have a neighbour on the far side.
        scf::ControlFlowNode& node = c.insert(builder, root, b);
        const bool loop = c.expected_type == ElementType_For || c.expected_type == ElementType_Map ||
                          c.expected_type == ElementType_Reduce;
        EXPECT_EQ(node.element_type(), c.expected_type);
        EXPECT_EQ(node.element_id(), 4u);
        // A loop also takes an id for its body, so the counter reaches 5; for the other kinds it
        // stops at the node's own id, 4.
        EXPECT_EQ(function.element_counter(), loop ? 5u : 4u);
        ASSERT_EQ(root.size(), 4u);
        EXPECT_EQ(root.index(node), c.expected_index);
        EXPECT_EQ(node.get_parent(), &root);
        // The others keep their order around it.
        std::vector<const scf::ControlFlowNode*> others;
        // Collects the children other than the new node by address, so the comparison below
        // notices a block that was replaced by an equal one as well as a changed order.
        for (std::size_t i = 0; i < root.size(); ++i) {
            if (&root.at(i) != &node) {
                others.push_back(&root.at(i));
            }
        }
        EXPECT_EQ(others, (std::vector<const scf::ControlFlowNode*>{&a, &b, &last}));
        if (loop) {
            const auto& body = static_cast<const scf::StructuredLoop&>(node).root();
            EXPECT_EQ(body.element_id(), 5u);
            EXPECT_EQ(body.get_parent(), &node);
        }
        // A "!" anywhere in the text would mean a wrong parent link, so this covers the links of
        // the old blocks and of the loop body too.
        EXPECT_EQ(tree_text(function).find('!'), std::string::npos) << tree_text(function);
    }
}

// Every refusal, on one tree: nothing may change and no id may be taken.
TEST_F(ControlFlowBuilderTest, RefusalsLeaveTreeAndCounterUnchanged) {
    // Root #0 gets four children: block #1, loop #2 with body #3 holding block #4, if-else #5 with
    // case #6, and while #7 with body #8 holding break #9. The numbers in the expected messages
    // follow from this order.
    scf::Block& first = builder.add_block(root());
    scf::For& loop = add_loop(root());
    scf::Block& inner = builder.add_block(loop.root());
    scf::IfElse& branch = builder.add_if_else(root());
    scf::Sequence& only_case = builder.add_case(branch, sym::__true__());
    scf::While& loop_while = builder.add_while(root());
    builder.add_break(loop_while.root());
    const auto cond = sym::Lt(s("i"), s("N"));
    const auto init = sym::zero();
    const auto update = sym::add(s("i"), sym::one());
    const auto schedule = scf::ScheduleType_Sequential::create();
    // The ids are read from the tree and not written out, so the messages still match when nodes
    // are added above; here they are 6 for the case and 3 for the loop body.
    const std::string id_of_case = std::to_string(only_case.element_id());
    const std::string id_of_body = std::to_string(loop.root().element_id());
    const std::string not_found = "StructuredKRELBuilder: Child not found";
    const std::string range = "StructuredKRELBuilder: Index out of range: ";

    struct Refusal {
        std::string what;
        std::function<void()> call;
        // The whole text is compared. refusal_of puts "other exception: " in front when the
        // exception is not an InvalidKRELException, so the expected text also fixes the type:
        // move_child reports a missing child with another type than remove_child does.
        std::string message;
    };
    // A child counts as found only if it is a direct child, so a grandchild and the parent itself
    // are refused. Insertions accept 0 to the number of children, or -10; other negative positions
    // such as -1 are errors. A move within one sequence counts positions without the moved node:
    // with four children, position 4 is past the end because three remain. A node may not go into
    // a sequence below itself, since that would cut the subtree off from the root.
    const std::vector<Refusal> refusals = {
        {"sequence before a grandchild", [&] { builder.add_sequence_before(root(), inner); }, not_found},
        {"sequence after a grandchild", [&] { builder.add_sequence_after(root(), inner); }, not_found},
        {"assignments before a grandchild", [&] { builder.add_assignments_before(root(), inner, {}); },
         not_found},
        {"assignments after a grandchild", [&] { builder.add_assignments_after(root(), inner, {}); },
         not_found},
        {"if-else before a grandchild", [&] { builder.add_if_else_before(root(), inner); }, not_found},
        {"if-else after a grandchild", [&] { builder.add_if_else_after(root(), inner); }, not_found},
        {"for before a grandchild",
         [&] { builder.add_for_before(root(), inner, s("j"), cond, init, update); }, not_found},
        {"for after the parent itself",
         [&] { builder.add_for_after(root(), root(), s("j"), cond, init, update); }, not_found},
        {"map before a grandchild",
         [&] { builder.add_map_before(root(), inner, s("j"), cond, init, update, schedule); }, not_found},
        {"map after a grandchild",
         [&] { builder.add_map_after(root(), inner, s("j"), cond, init, update, schedule); }, not_found},
        {"reduce before a grandchild",
         [&] { builder.add_reduce_before(root(), inner, s("j"), cond, init, update, {}, schedule); },
         not_found},
        {"reduce after a grandchild",
         [&] { builder.add_reduce_after(root(), inner, s("j"), cond, init, update, {}, schedule); },
         not_found},
        {"sequence at -1", [&] { builder.add_sequence_at(root(), -1); },
         range + "position -1 in sequence #0 with 4 children (0 to 4, or -10 to append)"},
        {"sequence at -11", [&] { builder.add_sequence_at(root(), -11); },
         range + "position -11 in sequence #0 with 4 children (0 to 4, or -10 to append)"},
        {"assignments past the end", [&] { builder.add_assignments_at(root(), 5, {}); },
         range + "position 5 in sequence #0 with 4 children (0 to 4, or -10 to append)"},
        {"for past the end of a body",
         [&] { builder.add_for_at(loop.root(), 2, s("j"), cond, init, update, schedule); },
         range + "position 2 in sequence #" + id_of_body + " with 1 child (0 to 1, or -10 to append)"},
        {"map at -2", [&] { builder.add_map_at(root(), -2, s("j"), cond, init, update, schedule); },
         range + "position -2 in sequence #0 with 4 children (0 to 4, or -10 to append)"},
        {"remove a child past the end", [&] { builder.remove_child(root(), 4); },
         range + "child 4 of sequence #0 with 4 children"},
        {"remove a case past the end", [&] { builder.remove_case(branch, 1); },
         range + "case 1 of if-else #" + std::to_string(branch.element_id()) + " with 1 case"},
        {"condition of a case past the end", [&] { builder.update_if_else_condition(branch, 1, cond); },
         "StructuredKRELBuilder: Index out of range"},
        {"remove the root from its parent", [&] { builder.remove_from_parent(root()); },
         "StructuredKRELBuilder: Child has no sequence parent: #0"},
        {"remove a case from its parent", [&] { builder.remove_from_parent(only_case); },
         "StructuredKRELBuilder: Child has no sequence parent: #" + id_of_case},
        {"remove a body from its parent", [&] { builder.remove_from_parent(loop.root()); },
         "StructuredKRELBuilder: Child has no sequence parent: #" + id_of_body},
        {"move a child that does not exist", [&] { builder.move_child(root(), 4, loop.root()); },
         "other exception: " + range + "child 4 of sequence #0 with 4 children"},
        {"move a child that does not exist to a position", [&] { builder.move_child(root(), 7, root(), 0); },
         "other exception: " + range + "child 7 of sequence #0 with 4 children"},
        {"move a child past the end of another sequence",
         [&] { builder.move_child(root(), 0, loop.root(), 2); },
         range + "position 2 in sequence #" + id_of_body + " with 1 child"},
        {"move a child past the end of its own sequence", [&] { builder.move_child(root(), 0, root(), 4); },
         range + "position 4 in sequence #0 with 3 children besides the moved one"},
        {"move a loop into its own body", [&] { builder.move_child(root(), 1, loop.root()); },
         "StructuredKRELBuilder: Cannot move node #" + std::to_string(loop.element_id()) +
             " into sequence #" + id_of_body + ", which lies within it"},
        {"move a branch into its own case", [&] { builder.move_child(root(), 2, only_case, 0); },
         "StructuredKRELBuilder: Cannot move node #" + std::to_string(branch.element_id()) +
             " into sequence #" + id_of_case + ", which lies within it"},
        {"move children into their own sequence", [&] { builder.move_children(root(), root()); },
         "StructuredKRELBuilder: Cannot move the children of sequence #0 into itself"},
        {"move children into a body among them", [&] { builder.move_children(root(), loop.root(), 0); },
         "StructuredKRELBuilder: Cannot move the children of sequence #0 into sequence #" + id_of_body +
             ", which lies within them"},
        {"move children past the end", [&] { builder.move_children(loop.root(), only_case, 1); },
         range + "position 1 in sequence #" + id_of_case + " with 0 children"},
        {"convert a while of another sequence",
         [&] { builder.convert_while(loop.root(), loop_while, s("j"), cond, init, update); }, not_found},
        {"convert a for of another sequence", [&] { builder.convert_for(only_case, loop); }, not_found},
        {"convert a for of another sequence to a reduce",
         [&] { builder.convert_for_to_reduce(loop.root(), loop, {}); }, not_found},
    };

    // Taken once before the loop and compared after each call, so a refusal that changes something
    // is reported under its own trace. The text shows the structure, the ids show which nodes are
    // there, and the counter shows ids that were used up.
    const std::string tree = tree_text(function);
    const std::vector<std::uint64_t> ids = tree_ids(root());
    const std::uint64_t counter = function.element_counter();
    // An assertion that stops the test, because the positions and messages in the table are
    // meaningless on a tree of another shape.
    ASSERT_EQ(tree, "[block, for i[block], if(True: []), while[break]]");
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        EXPECT_EQ(refusal_of(refusal.call), refusal.message);
        EXPECT_EQ(tree_text(function), tree);
        EXPECT_EQ(tree_ids(root()), ids);
        // Catches a call that takes an id before it checks its arguments; the discarded node would
        // leave no mark in the text or the id list.
        EXPECT_EQ(function.element_counter(), counter);
    }
    // Text and ids would also match a node that was taken out and rebuilt with its old id, so the
    // addresses are compared as well.
    EXPECT_EQ(&root().at(0), &first);
    EXPECT_EQ(&loop.root().at(0), &inner);
    EXPECT_TRUE(sym::is_true(branch.at(0).second));
}

TEST_F(ControlFlowBuilderTest, MovesKeepTheObjectsAndTheirIds) {
    // Each move runs on its own function; order lists the ids of the root's children from front to
    // back afterwards.
    struct MoveCase {
        std::string what;
        // Takes the builder and the root, which serves as both source and destination. The
        // position in move_child refers to the sequence after the node has been taken out: moving
        // child 0 of 1, 2, 3 to position 2 leaves 2, 3 and puts 1 behind them, the same result as
        // appending.
        std::function<void(StructuredKRELBuilder&, scf::Sequence&)> move;
        std::vector<std::uint64_t> order;
    };
    // The root holds blocks with ids 1, 2, 3.
    const std::vector<MoveCase> cases = {
        {"first to the end", [](auto& b, auto& r) { b.move_child(r, 0, r); }, {2, 3, 1}},
        {"last to the front", [](auto& b, auto& r) { b.move_child(r, 2, r, 0); }, {3, 1, 2}},
        {"first to the last position", [](auto& b, auto& r) { b.move_child(r, 0, r, 2); }, {2, 3, 1}},
        {"middle to its own place", [](auto& b, auto& r) { b.move_child(r, 1, r, 1); }, {1, 2, 3}},
        {"last to the end", [](auto& b, auto& r) { b.move_child(r, 2, r); }, {1, 2, 3}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        StructuredKRELBuilder b = new_builder();
        StructuredKREL& f = b.subject();
        std::vector<const scf::ControlFlowNode*> blocks;
        // The blocks get ids 1, 2 and 3 in this order, so the block with id n is stored at index n
        // - 1; the address check below relies on that.
        for (int k = 0; k < 3; ++k) {
            blocks.push_back(&b.add_block(f.root()));
        }
        c.move(b, f.root());
        std::vector<std::uint64_t> order;
        for (std::size_t k = 0; k < f.root().size(); ++k) {
            order.push_back(f.root().at(k).element_id());
            EXPECT_EQ(&f.root().at(k), blocks[f.root().at(k).element_id() - 1]);
        }
        EXPECT_EQ(order, c.order);
        // Three blocks were added and a move takes no id, so the counter is still 3.
        EXPECT_EQ(f.element_counter(), 3u);
    }

    // Across sequences: the same object, now under the destination, in front of the given position.
    scf::Block& a = builder.add_block(root());
    // The block a has id 1, so this loop is 2, its body 3, and the block and return added to the
    // body are 4 and 5.
    scf::For& loop = add_loop(root());
    builder.add_block(loop.root());
    builder.add_return(loop.root(), "");
    // Position 1 lies between the body's block and its return. The loop becomes the root's only
    // child once a has left.
    builder.move_child(root(), 0, loop.root(), 1);
    // The blank after "return" belongs to the expected text: the data of this return is empty and
    // is written behind "return ".
    EXPECT_EQ(tree_text(function), "[for i[block, block, return ]]");
    EXPECT_EQ(&loop.root().at(1), &a);
    EXPECT_EQ(a.get_parent(), &loop.root());
    EXPECT_EQ(a.element_id(), 1u);
    // Goes the other way, out of the body and up to the root; without a position the return is
    // appended behind the loop.
    builder.move_child(loop.root(), 2, root());
    EXPECT_EQ(tree_text(function), "[for i[block, block], return ]");
}

TEST_F(ControlFlowBuilderTest, MoveChildrenKeepsTheirOrderAndEmptiesTheSource) {
    scf::Sequence& source = builder.add_sequence(root());
    scf::Sequence& destination = builder.add_sequence(root());
    builder.add_block(source);
    builder.add_assignments(source, {{s("x"), sym::one()}});
    builder.add_break(destination);
    builder.add_continue(destination);
    // Read before the move, because source has no children left to ask afterwards.
    const std::vector<std::uint64_t> moved = {source.at(0).element_id(), source.at(1).element_id()};

    // The destination holds break and continue, so position 1 puts both moved children between
    // them, in their old order.
    builder.move_children(source, destination, 1);
    EXPECT_EQ(source.size(), 0u);
    EXPECT_EQ(tree_text(function), "[[], [break, block, assign(x := 1), continue]]");
    EXPECT_EQ(destination.at(1).element_id(), moved[0]);
    EXPECT_EQ(destination.at(2).element_id(), moved[1]);

    // Without a position the children are appended; an empty source changes nothing.
    builder.move_children(destination, source);
    EXPECT_EQ(tree_text(function), "[[break, block, assign(x := 1), continue], []]");
    // The same call again: the sequence named destination gave up its children a moment ago, so
    // there is nothing to move and no error.
    builder.move_children(destination, source);
    EXPECT_EQ(tree_text(function), "[[break, block, assign(x := 1), continue], []]");
    // Up into an ancestor is allowed: only moves below the source are refused.
    scf::For& loop = add_loop(source);
    builder.add_block(loop.root());
    // The loop body lies two levels below the root. Its block goes to the front of the root, while
    // the emptied loop stays where it is.
    builder.move_children(loop.root(), root(), 0);
    EXPECT_EQ(tree_text(function), "[block, [break, block, assign(x := 1), continue, for i[]], []]");
}

// The callback picks the fate of one child at a time: splice puts the children of a sequence in
// the child's place, remove drops the child, keep leaves it, and keep_last leaves it but drops
// what follows.
TEST_F(ControlFlowBuilderTest, EditChildrenInOneSweepDoesWhatOneEditAtATimeWould) {
    using ChildEdit = StructuredKRELBuilder::ChildEdit;
    // Flattens sequences and for loops, drops continues and ends the list at a return. A while is
    // not opened, as it falls under the default and is kept.
    const auto by_kind = [&](scf::ControlFlowNode& child) {
        switch (child.element_type()) {
        case ElementType_Sequence:
            return ChildEdit::splice(static_cast<scf::Sequence&>(child));
        case ElementType_For:
            return ChildEdit::splice(static_cast<scf::For&>(child).root());
        case ElementType_Continue:
            return ChildEdit::remove();
        case ElementType_Return:
            return ChildEdit::keep_last();
        default:
            return ChildEdit::keep();
        }
    };
    builder.add_block(root());
    scf::Sequence& nested = builder.add_sequence(root());
    // The nested sequence becomes [[assign], continue, break], so its assignment surfaces only if
    // a spliced sequence is examined and spliced again.
    builder.add_assignments(builder.add_sequence(nested), {{s("x"), sym::one()}});
    builder.add_continue(nested);
    builder.add_break(nested);
    builder.add_continue(root());
    builder.add_break(add_loop(root()).root());
    builder.add_while(root());
    builder.add_return(root(), "");
    builder.add_block(root());
    builder.add_continue(root());
    // The sweep rearranges and drops nodes that exist already, so the counter must not move.
    const std::uint64_t counter = function.element_counter();
    // Spliced children are looked at in their turn, nested sequences and continues inside them included.
    EXPECT_TRUE(builder.edit_children(root(), by_kind));
    // The first break comes out of the nested sequence and the second out of the for loop. The
    // block and the continue behind the return are gone because of keep_last.
    EXPECT_EQ(tree_text(function), "[block, assign(x := 1), break, break, while[], return ]");
    EXPECT_EQ(function.element_counter(), counter);
    // The result reports whether anything changed. The list is flat now and the return is last, so
    // keep_last has nothing to drop and the second sweep returns false.
    EXPECT_FALSE(builder.edit_children(root(), by_kind));

    // What the decision appends lands in front of the child it looks at; the kept ones are the sequence.
    std::vector<std::size_t> kept_before;
    builder.edit_children(root(), [&](scf::ControlFlowNode& child) {
        // During the sweep the root holds just what has been kept so far, not the children still
        // waiting. The first break sees 2; the assignment and the break itself make it 4 for the
        // next child.
        kept_before.push_back(root().size());
        if (child.element_type() == ElementType_Break) {
            builder.add_assignments(root(), {{s("i"), sym::zero()}});
        }
        return ChildEdit::keep();
    });
    // Six entries for six original children: the two assignments added by the callback are not
    // visited themselves.
    EXPECT_EQ(kept_before, (std::vector<std::size_t>{0, 1, 2, 4, 6, 7}));
    EXPECT_EQ(tree_text(function),
              "[block, assign(x := 1), assign(i := 0), break, assign(i := 0), break, while[], return ]");
}

TEST_F(ControlFlowBuilderTest, EditChildrenPutsEveryChildBackWhenItStops) {
    using ChildEdit = StructuredKRELBuilder::ChildEdit;
    // The root becomes [[block], continue, [], break]; the sequence named elsewhere is a sibling
    // of the empty one at index 2, which is the child that asks for the splice.
    scf::Sequence& elsewhere = builder.add_sequence(root());
    builder.add_block(elsewhere);
    builder.add_continue(root());
    builder.add_sequence(root());
    builder.add_break(root());
    const std::string before = tree_text(function);
    // A splice from outside the child is refused when it comes up, with nothing lost or moved.
    EXPECT_EQ(refusal_of([&] {
                  builder.edit_children(root(), [&](scf::ControlFlowNode& child) {
                      // Spares elsewhere itself, so two children have been kept already when the
                      // refusal comes up at the third. They and the waiting break must all be back
                      // afterwards.
                      return child.element_type() == ElementType_Sequence && &child != &elsewhere
                                 ? ChildEdit::splice(elsewhere)
                                 : ChildEdit::keep();
                  });
              }),
              "StructuredKRELBuilder: Cannot splice into sequence #" + std::to_string(root().element_id()) +
                  " the children of a sequence outside its child #" +
                  std::to_string(root().at(2).element_id()));
    EXPECT_EQ(tree_text(function), before);
    // An exception of the decision leaves the edits made so far and the rest in order.
    EXPECT_THROW(builder.edit_children(root(),
                                       [&](scf::ControlFlowNode& child) {
                                           // By now the continue has been removed and both
                                           // sequences kept. The removal stands after the
                                           // exception, and the break under inspection goes back
                                           // to the end of the list.
                                           if (child.element_type() == ElementType_Break) {
                                               throw std::runtime_error("stop");
                                           }
                                           return child.element_type() == ElementType_Continue
                                                      ? ChildEdit::remove()
                                                      : ChildEdit::keep();
                                       }),
                 std::runtime_error);
    EXPECT_EQ(tree_text(function), "[[block], [], break]");
}

TEST_F(ControlFlowBuilderTest, HoistRootTwiceNestsThreeSequences) {
    const DebugInfo where("prog.py", "f", 1, 1, 9, 1);
    // Holds on to the original root; the object stays valid through both hoists and ends up
    // innermost.
    scf::Sequence& first = root();
    first.set_debug_info(where);
    builder.add_block(first);

    // Puts a new sequence around the current root and makes it the function's root. The block has
    // id 1, so the two new roots get 2 and 3.
    scf::Sequence& second = builder.hoist_root();
    scf::Sequence& third = builder.hoist_root();
    EXPECT_EQ(&function.root(), &third);
    EXPECT_EQ(tree_text(function), "[[[block]]]");
    EXPECT_EQ(second.element_id(), 2u);
    EXPECT_EQ(third.element_id(), 3u);
    EXPECT_EQ(first.element_id(), 0u);
    EXPECT_EQ(&third.at(0), &second);
    EXPECT_EQ(&second.at(0), &first);
    // Debug info was set on the first root alone; the outermost has it because each hoist copies
    // it from the root it wraps.
    EXPECT_EQ(third.debug_info().start_line(), 1u);
    EXPECT_EQ(third.debug_info().end_line(), 9u);
    // Id 0 belongs to the original sequence, not to whichever sequence is the root, so code must
    // not take 0 for the current root after a hoist.
    EXPECT_EQ(builder.find_element_by_id(0), &first);
    EXPECT_EQ(builder.find_element_by_id(3), &third);
}

TEST_F(ControlFlowBuilderTest, ConvertWhileToForKeepsPlaceBodyAndDebugInfo) {
    const DebugInfo where("prog.py", "f", 4, 1, 8, 1);
    scf::While& loop_while = builder.add_while(root(), where);
    const scf::Block& block = builder.add_block(loop_while.root());
    const scf::AssignmentBlock& assign = builder.add_assignments(loop_while.root(), {{s("x"), s("i")}});
    // The while, its body, the block and the assignment have used ids 1 to 4, so the counter is 4
    // here and the new loop and its body get 5 and 6.
    const std::uint64_t counter = function.element_counter();

    // The For is a new node that takes over the while's index and body contents. From here on
    // loop_while is out of the tree, so the test goes on with the returned loop.
    scf::For& loop = builder.convert_while(root(), loop_while, s("i"), sym::Lt(s("i"), s("N")), sym::zero(),
                                           sym::add(s("i"), sym::one()));
    ASSERT_EQ(root().size(), 1u);
    EXPECT_EQ(&root().at(0), &loop);
    EXPECT_EQ(tree_text(function), "[for i[block, assign(x := i)]]");
    // The children are the same objects under the new body and keep their ids 3 and 4; just the
    // loop and its body sequence are new.
    EXPECT_EQ(&loop.root().at(0), &block);
    EXPECT_EQ(&loop.root().at(1), &assign);
    EXPECT_EQ(block.element_id(), 3u);
    EXPECT_EQ(assign.element_id(), 4u);
    EXPECT_EQ(loop.element_id(), counter + 1);
    EXPECT_EQ(loop.root().element_id(), counter + 2);
    EXPECT_EQ(function.element_counter(), counter + 2);
    EXPECT_EQ(loop.debug_info().start_line(), 4u);
    // The new body gets the while's debug info as well, not just the loop.
    EXPECT_EQ(loop.root().debug_info().start_line(), 4u);
    EXPECT_TRUE(sym::eq(loop.init(), sym::zero()));
    EXPECT_TRUE(sym::eq(loop.update(), sym::add(s("i"), sym::one())));
    EXPECT_TRUE(sym::eq(loop.condition(), sym::Lt(s("i"), s("N"))));
}

TEST_F(ControlFlowBuilderTest, ConvertForToMapOrReduceKeepsTheHeaderWithTheSequentialSchedule) {
    builder.add_block(root());
    // Sits between a block and a return, so the text below shows that the converted loop keeps its
    // place. The condition, start 1 and step 2 are unlike those of add_loop, so a header that was
    // not carried over would show.
    scf::For& loop = builder.add_for(root(), s("i"), sym::Le(s("i"), s("N")), sym::integer(1),
                                     sym::add(s("i"), sym::integer(2)));
    builder.add_return(root(), "x");
    builder.add_block(loop.root());

    scf::Map& map = builder.convert_for(root(), loop);
    EXPECT_EQ(tree_text(function), "[block, map i[block], return x]");
    EXPECT_EQ(map.schedule_type().value(), "SEQUENTIAL");
    EXPECT_EQ(map.schedule_type().category(), scf::ScheduleTypeCategory_None);
    EXPECT_TRUE(map.schedule_type().properties().empty());
    EXPECT_TRUE(sym::eq(map.init(), sym::integer(1)));
    EXPECT_TRUE(sym::eq(map.update(), sym::add(s("i"), sym::integer(2))));
    EXPECT_TRUE(sym::eq(map.condition(), sym::Le(s("i"), s("N"))));

    scf::For& second = add_loop(root(), "j");
    builder.add_block(second.root());
    // Unlike the map conversion this needs the reductions from the caller, since a For has none to
    // take over.
    scf::Reduce& reduce = builder.convert_for_to_reduce(
        root(), second, {{scf::ReductionOperation_Add, "x"}, {scf::ReductionOperation_Min, "N"}});
    EXPECT_EQ(tree_text(function), "[block, map i[block], return x, reduce j[block]]");
    ASSERT_EQ(reduce.reductions().size(), 2u);
    // The second entry is checked, so a list that was cut short or reordered would fail.
    EXPECT_EQ(reduce.reductions()[1].op, scf::ReductionOperation_Min);
    EXPECT_EQ(reduce.reductions()[1].container, "N");
    EXPECT_EQ(reduce.schedule_type().value(), "SEQUENTIAL");
    EXPECT_EQ(tree_text_detail::text(reduce.indvar()), "j");
}

TEST_F(ControlFlowBuilderTest, LoopsAreUpdatedInPlace) {
    scf::Map& map = builder.add_map(root(), s("i"), sym::Lt(s("i"), s("N")), sym::zero(),
                                    sym::add(s("i"), sym::one()), parallel_schedule());
    builder.add_block(map.root());

    // Same name as before but another category and a single property, so the checks tell a full
    // replacement from a merge: a merge would still hold num_threads.
    scf::ScheduleType replacement("CPU_PARALLEL", scf::ScheduleTypeCategory_Vectorizer);
    replacement.set_property("chunk", "8");
    builder.update_schedule_type(map, replacement);
    EXPECT_EQ(map.schedule_type().category(), scf::ScheduleTypeCategory_Vectorizer);
    ASSERT_EQ(map.schedule_type().properties().size(), 1u);
    EXPECT_EQ(map.schedule_type().properties().at("chunk"), "8");

    // Changes the induction variable together with condition, start and step. The map stays the
    // same element, with id 1 and its block in place.
    builder.update_loop(map, s("j"), sym::Lt(s("j"), sym::integer(7)), sym::integer(1),
                        sym::add(s("j"), sym::integer(2)));
    EXPECT_EQ(tree_text_detail::text(map.indvar()), "j");
    EXPECT_TRUE(sym::eq(map.condition(), sym::Lt(s("j"), sym::integer(7))));
    EXPECT_TRUE(sym::eq(map.init(), sym::integer(1)));
    EXPECT_TRUE(sym::eq(map.update(), sym::add(s("j"), sym::integer(2))));
    EXPECT_EQ(tree_text(function), "[map j[block]]");
    EXPECT_EQ(map.element_id(), 1u);

    // A For takes any schedule through the update too.
    scf::For& loop = add_loop(root());
    builder.update_schedule_type(loop, parallel_schedule());
    EXPECT_EQ(loop.schedule_type().value(), "CPU_PARALLEL");
}

TEST_F(ControlFlowBuilderTest, RemovingCasesAndChildrenKeepsTheRestInOrder) {
    scf::IfElse& branch = builder.add_if_else(root());
    builder.add_case(branch, sym::Lt(s("i"), s("N")));
    scf::Sequence& second = builder.add_case(branch, sym::Le(s("N"), s("i")));
    builder.add_block(second);
    // Later cases move up, so the case that was at index 1 is at 0 from here on; the update below
    // addresses it that way.
    builder.remove_case(branch, 0);
    ASSERT_EQ(branch.size(), 1u);
    // Branch and condition have to move together: the sequence is the same object and still has
    // its own condition.
    EXPECT_EQ(&branch.at(0).first, &second);
    EXPECT_TRUE(sym::eq(branch.at(0).second, sym::Le(s("N"), s("i"))));

    builder.update_if_else_condition(branch, 0, sym::Eq(s("i"), s("N")));
    EXPECT_EQ(tree_text(function), "[if(i == N: [block])]");

    builder.add_block(root());
    builder.add_break(root());
    builder.add_continue(root());
    // The root holds the if-else, block, break and continue, so index 1 is the block.
    builder.remove_child(root(), 1);
    EXPECT_EQ(tree_text(function), "[if(i == N: [block]), break, continue]");
    // Needs no parent argument, because the block's own parent link leads to the case's sequence.
    // The case stays behind, empty.
    builder.remove_from_parent(second.at(0));
    // After the earlier removal the root is if-else, break, continue, so index 2 is the continue.
    builder.remove_from_parent(root().at(2));
    EXPECT_EQ(tree_text(function), "[if(i == N: []), break]");
    builder.remove_children(root());
    EXPECT_EQ(root().size(), 0u);
}

TEST(StructuredBuilderOwnership, MoveHandsTheOwnedFunctionOutOnce) {
    StructuredKRELBuilder builder("g", FunctionType_CPU);
    builder.add_block(builder.subject().root());
    std::unique_ptr<StructuredKREL> moved = builder.move();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->name(), "g");
    EXPECT_EQ(moved->root().size(), 1u);
    // Ownership passes out with the first call, so a second one yields null and does not throw.
    EXPECT_EQ(builder.move(), nullptr);

    // A borrowing builder refuses and keeps its subject.
    {
        // Built from a reference, this builder does not own the function, so move() throws instead
        // of returning null. The block ends its life before the function is handed to another
        // owner.
        StructuredKRELBuilder borrowed(*moved);
        EXPECT_EQ(refusal_of([&] { borrowed.move(); }),
                  "StructuredKRELBuilder: Cannot move a non-owned KREL");
        EXPECT_EQ(&borrowed.subject(), moved.get());
    }

    std::unique_ptr<StructuredKREL> given = std::move(moved);
    // The constructor takes the pointer as an lvalue and empties it, so given is null afterwards
    // without a std::move at the call.
    StructuredKRELBuilder owner(given);
    EXPECT_EQ(given, nullptr);
    EXPECT_EQ(owner.move()->name(), "g");
}

// Records every node in the order in which the double-dispatch visitor reaches it.
class Recorder : public visitor::ActualStructuredKRELVisitor {
public:
    // Entries are the kind followed by the element id, such as "for1", so one list checks both the
    // kind that was dispatched and the order.
    std::vector<std::string> seen;

    // Leaves are noted and end there; they have no children to walk.
    bool visit(scf::Block& node) override { return note("block", node); }
    bool visit(scf::AssignmentBlock& node) override { return note("assign", node); }
    // Nodes with children are noted first and then passed to the base class, which walks the
    // children. Swapping the two steps would list children before their parent.
    bool visit(scf::Sequence& node) override {
        note("sequence", node);
        return ActualStructuredKRELVisitor::visit(node);
    }
    bool visit(scf::Return& node) override { return note("return", node); }
    bool visit(scf::IfElse& node) override {
        note("if", node);
        return ActualStructuredKRELVisitor::visit(node);
    }
    bool visit(scf::For& node) override {
        note("for", node);
        return ActualStructuredKRELVisitor::visit(node);
    }
    bool visit(scf::Map& node) override {
        note("map", node);
        return ActualStructuredKRELVisitor::visit(node);
    }
    bool visit(scf::While& node) override {
        note("while", node);
        return ActualStructuredKRELVisitor::visit(node);
    }
    bool visit(scf::Continue& node) override { return note("continue", node); }
    bool visit(scf::Break& node) override { return note("break", node); }
    using ActualStructuredKRELVisitor::visit;

private:
    // The result is true for every node, and the walk still goes on to the next sibling, as the
    // expected list with assign9 behind block8 shows.
    bool note(const std::string& kind, const scf::ControlFlowNode& node) {
        seen.push_back(kind + std::to_string(node.element_id()));
        return true;
    }
};

TEST_F(ControlFlowBuilderTest, NestedProgramValidatesAndWalksInProgramOrder) {
    // for i: map j: if j < 5 { block; x := j } else { while { if x < 0 { break } else { continue } } }
    // return x
    scf::For& outer = add_loop(root());                                                            // 1, 2
    scf::Map& inner = builder.add_map(outer.root(), s("j"), sym::Lt(s("j"), s("N")), sym::zero(),  // 3, 4
                                      sym::add(s("j"), sym::one()), scf::ScheduleType_Sequential::create());
    scf::IfElse& branch = builder.add_if_else(inner.root());                                // 5
    scf::Sequence& then_case = builder.add_case(branch, sym::Lt(s("j"), sym::integer(5)));  // 6
    scf::Sequence& else_case = builder.add_case(branch, sym::Le(sym::integer(5), s("j")));  // 7
    builder.add_block(then_case);                                                           // 8
    builder.add_assignments(then_case, {{s("x"), s("j")}});                                 // 9
    scf::While& loop_while = builder.add_while(else_case);                                  // 10, 11
    scf::IfElse& exit = builder.add_if_else(loop_while.root());                             // 12
    // The inner call runs first: add_case takes id 13 for the new sequence, then the break placed
    // into it gets 14. The next line does the same with 15 and 16.
    builder.add_break(builder.add_case(exit, sym::Lt(s("x"), sym::zero())));                // 13, 14
    builder.add_continue(builder.add_case(exit, sym::Le(sym::zero(), s("x"))));             // 15, 16
    builder.add_return(root(), "x");                                                        // 17
    builder.set_return_type(types::Scalar(PrimitiveType::Int64));

    EXPECT_NO_THROW(function.validate());
    // The two conditions of each if-else complement each other, and the text joins the cases with
    // a semicolon in the order they were added.
    EXPECT_EQ(tree_text(function), "[for i[map j[if(j < 5: [block, assign(x := j)]; 5 <= j: [while[if(x < 0: "
                                   "[break]; 0 <= x: [continue])]])]], return x]");
    Recorder recorder;
    recorder.visit(root());
    // The numbers rise without a gap because this program was built from top to bottom. After an
    // insertion in the middle, ids and walk order would part.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"sequence0", "for1", "sequence2", "map3", "sequence4",
                                                       "if5", "sequence6", "block8", "assign9", "sequence7",
                                                       "while10", "sequence11", "if12", "sequence13",
                                                       "break14", "sequence15", "continue16", "return17"}));

    // A return of a container that does not exist is caught by validation of the built tree.
    builder.add_return(else_case, "missing");
    EXPECT_EQ(refusal_of([&] { function.validate(); }),
              "Return node with data 'missing' does not correspond to any container");
}

TEST_F(ControlFlowBuilderTest, FindElementByIdReachesEveryDepth) {
    // The ids come out as loop 1 and 2, if-else 3, case 4, while 5 and 6, block 7, the two access
    // nodes 8 and 9, memlet 10 and return 11.
    scf::For& loop = add_loop(root());
    scf::IfElse& branch = builder.add_if_else(loop.root());
    scf::Sequence& only_case = builder.add_case(branch, sym::__true__());
    scf::While& loop_while = builder.add_while(only_case);
    scf::Block& block = builder.add_block(loop_while.root());
    data_flow::AccessNode& source = builder.add_access(block, "i");
    data_flow::AccessNode& target = builder.add_access(block, "x");
    data_flow::Memlet& memlet =
        builder.add_memlet(block, source, "void", target, "void", {}, types::Scalar(PrimitiveType::Int64));
    scf::Return& ret = builder.add_return(loop_while.root(), "x");
    // The list takes in loop bodies, the case's sequence and the data-flow nodes and edge inside
    // the block, since all of them draw ids from the same counter. The address is compared, not
    // just the id.
    for (const Element* element :
         std::vector<const Element*>{&root(), &loop, &loop.root(), &branch, &only_case, &loop_while,
                                     &loop_while.root(), &block, &source, &target, &memlet, &ret}) {
        EXPECT_EQ(builder.find_element_by_id(element->element_id()), element);
    }
    // The return was added after the memlet and has the last id, 11, so the memlet is one below
    // it.
    EXPECT_EQ(memlet.element_id(), function.element_counter() - 1);
    // An id that has not been handed out, here 12, gives null and no exception, so callers have to
    // check the result.
    EXPECT_EQ(builder.find_element_by_id(function.element_counter() + 1), nullptr);
}

}  // namespace
}  // namespace krel::testing
