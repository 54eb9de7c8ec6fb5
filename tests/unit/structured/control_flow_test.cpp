// The control-flow nodes: positions and ancestors, substitution per class, validation messages and the
// completeness of branches; and the structured function around them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "tests/unit/structured/structured_fixture.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::testing::TestKREL;
using krel::types::PrimitiveType;

// Turns a refusal into text so that a table can compare it: "" means validate() returned, anything
// else is the exception's message. Only InvalidKRELException is caught. Another exception type,
// such as std::out_of_range, leaves the helper and fails the test instead of passing for a
// message.
template <class Validated, class Function>
std::string validation_message(const Validated& element, const Function& function) {
    try {
        element.validate(function);
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    }
    return "";
}

// Same convention as validation_message, but for the whole function, whose validate() takes no
// argument and covers the function part as well as the nodes.
std::string function_message(const krel::StructuredKREL& function) {
    try {
        function.validate();
    } catch (const krel::InvalidKRELException& error) {
        return error.what();
    }
    return "";
}

// Making a symbol declares nothing. A test that needs i or N as a container declares it in its own
// TestKREL, and several tests leave them undeclared on purpose, to get the refusal or because they
// never validate.
const sym::Symbol i = sym::symbol("i");
const sym::Symbol j = sym::symbol("j");
const sym::Symbol N = sym::symbol("N");

TEST(StructuredKREL, NewFunctionHasEmptyRootWithIdZero) {
    for (const std::string type : {"CPU", "NV_GLOBAL"}) {
        TestKREL function(type);
        EXPECT_EQ(function.root().element_id(), 0u);
        EXPECT_EQ(function.root().get_parent(), nullptr);
        EXPECT_EQ(function.root().size(), 0u);
        EXPECT_EQ(function_message(function), "") << type;
    }
    // The function part is checked before any node.
    TestKREL bad("GPU");
    krel::builder::StructuredKRELBuilder builder(bad);
    // This return names no container and would be refused on its own, so the message expected
    // below also shows which check ran first.
    builder.add_return(bad.root(), "missing");
    EXPECT_EQ(function_message(bad), "Function type must be CPU or NV_GLOBAL");
}

// Builds one path through every kind of owner: root, for loop, loop body, if-else, case, break.
// Each level is its own node, so the body sequences and the cases take part in the parent links.
TEST(Sequence, PositionsAndAncestors) {
    TestKREL function;
    krel::builder::StructuredKRELBuilder builder(function);
    auto& first = builder.add_block(function.root());
    auto& loop = builder.add_for(function.root(), i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()));
    auto& inner = builder.add_if_else(loop.root());
    auto& branch = builder.add_case(inner, sym::Lt(i, sym::integer(5)));
    auto& leaf = builder.add_break(branch);

    EXPECT_EQ(function.root().index(first), 0);
    EXPECT_EQ(function.root().index(loop), 1);
    // index() looks at direct children only. The break lies below the loop, so the root answers -1
    // although it is an ancestor. An unknown node gives -1, whereas a position past the end makes
    // at() throw.
    EXPECT_EQ(function.root().index(leaf), -1);
    EXPECT_EQ(&function.root().at(1), &loop);
    EXPECT_THROW(function.root().at(2), std::out_of_range);
    EXPECT_EQ(inner.index(branch), 0);
    // loop.root() is the parent of the if-else and not one of its cases, so the search must not
    // find it.
    EXPECT_EQ(inner.index(loop.root()), -1);
    EXPECT_THROW(inner.at(1), std::out_of_range);

    // Loop and while bodies take the id after their owner's.
    EXPECT_EQ(loop.root().element_id(), loop.element_id() + 1);
    // Added last, after the nodes inside the for loop have taken their ids, so the body's id
    // follows that of the while itself and not some fixed number.
    auto& repeat = builder.add_while(function.root());
    EXPECT_EQ(repeat.root().element_id(), repeat.element_id() + 1);
    EXPECT_EQ(repeat.root().get_parent(), &repeat);

    // The chain starts at the nearest parent, leaves out the node itself and ends with the
    // function's root. The loop body is an entry of its own between the if-else and the loop.
    const auto chain = scf::ControlFlowNode::parent_chain(leaf);
    const std::vector<scf::ControlFlowNode*> expected = {&branch, &inner, &loop.root(), &loop,
                                                         &function.root()};
    EXPECT_EQ(std::vector<scf::ControlFlowNode*>(chain.begin(), chain.end()), expected);
    EXPECT_TRUE(scf::ControlFlowNode::parent_chain(function.root()).empty());
}

// Every child found where it stands, whichever order the positions are asked in, and nodes that left
// found nowhere: the positions a sequence remembers from an earlier search must never be taken on trust.
void expect_true_positions(const scf::Sequence& sequence,
                           const std::vector<const scf::ControlFlowNode*>& gone, const std::string& step) {
    SCOPED_TRACE(step);
    // Signed, because index() answers with an int and the descending loop below ends only when k
    // drops under 0, which an unsigned counter never does.
    const int size = static_cast<int>(sequence.size());
    std::vector<int> order;
    for (int k = 0; k < size; ++k) {
        order.push_back(k);
    }
    for (int k = size - 1; k >= 0; --k) {
        order.push_back(k);
    }
    // With five children the positions are asked as 0 1 2 3 4, then 4 3 2 1 0, then 0 3: forwards,
    // backwards and in jumps. An empty sequence asks for nothing and goes straight to the nodes
    // that left.
    for (int k = 0; k < size; k += 3) {
        order.push_back(k);
    }
    for (const int k : order) {
        // The assertion leaves this helper at the first wrong position, which skips the check of
        // the nodes that left. The caller still goes on with its next edit.
        ASSERT_EQ(sequence.index(sequence.at(static_cast<std::size_t>(k))), k);
    }
    // The nodes are dereferenced here, so only those that still live somewhere else, such as in
    // another sequence, may be listed, never one that was destroyed.
    for (const scf::ControlFlowNode* node : gone) {
        EXPECT_EQ(sequence.index(*node), -1) << "#" << node->element_id();
    }
}

TEST(Sequence, PositionsStayTrueThroughEdits) {
    TestKREL function;
    krel::builder::StructuredKRELBuilder builder(function);
    scf::Sequence& root = function.root();
    // Stands at position 0 with the 40 blocks behind it, so the root starts with 41 children and
    // block k sits at position k + 1. The first edit removes position 1 and so takes a block, not
    // this sequence.
    scf::Sequence& other = builder.add_sequence(root);
    for (int k = 0; k < 40; ++k) {
        builder.add_block(root);
    }
    // Kept by reference across all the edits. The removals are placed so that they miss this
    // block; a changed index in the table may hit it and leave the reference dangling.
    const scf::ControlFlowNode& moved = root.at(7);
    const scf::ControlFlowNode& spliced = builder.add_block(other);
    expect_true_positions(root, {&spliced}, "built");

    using Edit = std::function<void()>;
    // The edits build on one another, so their order and indices belong together. The root's size
    // goes 41, 40, 41, 38, 38, 37, 39, 40 and finally 20.
    const std::vector<std::pair<std::string, Edit>> edits = {
        {"one removed in front",
         [&] {
             builder.remove_child(root, 1);
         }},
        {"one added in front",
         [&] {
             builder.add_block_at(root, 0);
         }},
        {"three removed in the middle",
         [&] {
             for (int k = 0; k < 3; ++k) {
                 // The same index three times: each removal brings the next child down to 10, so
                 // the children that stood at 10, 11 and 12 go.
                 builder.remove_child(root, 10);
             }
         }},
        {"one moved back within the sequence",
         [&] {
             builder.move_child(root, 2, root, 30);
         }},
        {"one moved into another sequence",
         [&] {
             // The position is looked up when the edit runs, because the steps before have shifted
             // it: the block began at 7 and stands at 6 by now.
             builder.move_child(root, static_cast<std::size_t>(root.index(moved)), other);
         }},
        {"a sequence's children moved in front",
         [&] {
             // Brings both children of the other sequence, the spliced block and then the moved
             // one, to positions 0 and 1 of the root. The other sequence stays in the root, now
             // empty.
             builder.move_children(other, root, 0);
         }},
        {"one added at the end",
         [&] {
             builder.add_block(root);
         }},
        {"every other one removed in one sweep",
         [&] {
             bool drop = false;
             builder.edit_children(root, [&](scf::ControlFlowNode&) {
                 // Flipped before it is read, so the first child is removed, the second kept, and
                 // so on: 40 children become 20. The moved block at position 1 and the other
                 // sequence at position 3 are among those kept.
                 drop = !drop;
                 return drop ? krel::builder::StructuredKRELBuilder::ChildEdit::remove()
                             : krel::builder::StructuredKRELBuilder::ChildEdit::keep();
             });
         }},
    };
    for (const auto& [step, edit] : edits) {
        edit();
        // Compared with the step's text in the table. If that text changes, this one has to change
        // with it, or the check that the block has left the root is silently dropped.
        const bool moved_away = step == "one moved into another sequence";
        expect_true_positions(root,
                              moved_away ? std::vector<const scf::ControlFlowNode*>{&moved}
                                         : std::vector<const scf::ControlFlowNode*>{},
                              step);
        if (moved_away) {
            // The moved block is expected behind the spliced one that was there first, so at
            // position 1 of 2.
            EXPECT_EQ(other.index(moved), static_cast<int>(other.size()) - 1);
        }
    }
}

TEST(Return, ValidationAndRenaming) {
    TestKREL function;
    function.declare("N", PrimitiveType::Int64);
    krel::builder::StructuredKRELBuilder builder(function);
    // All five returns stand in one sequence, but each is validated by itself below, so a refused
    // one does not hide the result of another.
    auto& of_n = builder.add_return(function.root(), "N");
    auto& empty = builder.add_return(function.root(), "");
    auto& unknown = builder.add_return(function.root(), "M");
    auto& literal =
        builder.add_constant_return(function.root(), "42", krel::types::Scalar(PrimitiveType::Int32));
    // "N" is also no integer literal, yet the expected message is the one about the container:
    // that check comes before the test of the literal's form.
    auto& clash =
        builder.add_constant_return(function.root(), "N", krel::types::Scalar(PrimitiveType::Int32));

    EXPECT_TRUE(of_n.is_data());
    EXPECT_TRUE(literal.is_constant());
    EXPECT_EQ(literal.type()->primitive_type(), PrimitiveType::Int32);
    EXPECT_EQ(validation_message(of_n, function), "");
    // An empty name passes although no container has it, unlike "M" in the next check.
    EXPECT_EQ(validation_message(empty, function), "");
    EXPECT_EQ(validation_message(unknown, function),
              "Return node with data 'M' does not correspond to any container");
    EXPECT_EQ(validation_message(literal, function), "");
    EXPECT_EQ(validation_message(clash, function),
              "Return node with constant data 'N' cannot correspond to any container");

    const sym::Symbol M = sym::symbol("M");
    // Renaming follows the symbol in a return of data only. The constant return keeps its text
    // even where that text equals the renamed symbol.
    of_n.replace(N, M);
    clash.replace(N, M);
    EXPECT_EQ(of_n.data(), "M");
    EXPECT_EQ(clash.data(), "N");
    // The inherited map form applies the pairs one after the other, so renamings chain.
    of_n.replace(sym::ExpressionMap{{M, N}, {N, i}});
    EXPECT_EQ(of_n.data(), "i");
}

// A return statement carries a constant's literal as it stands: validation holds it to the literal
// forms of its type, and leaves types without a literal form to the code generator.
TEST(Return, ConstantLiteralsFollowTheirType) {
    // The type objects are locals declared ahead of the table because each row keeps only a
    // reference to its type. They have to outlive the loop.
    TestKREL function;
    krel::builder::StructuredKRELBuilder builder(function);
    const krel::types::Scalar int32(PrimitiveType::Int32);
    const krel::types::Scalar float64(PrimitiveType::Double);
    const krel::types::Pointer pointer(float64);
    const krel::types::Array array(float64, sym::integer(2));
    struct Case {
        std::string literal;
        const krel::types::IType& type;
        std::string message;
    };
    // The whole text must match the form of its type, so a valid beginning is not enough: "42;
    // system(\"id\")" starts with an integer and is refused. "007" fails although it has only
    // digits, and "1.0e" fails because no digits follow the exponent mark.
    const Case cases[] = {
        {"42", int32, ""},
        {"-1", int32, ""},
        {"0x1p-2", float64, ""},
        {"-INFINITY", float64, ""},
        {"__tavio_nullptr", pointer, ""},
        {"{1, 2}", array, ""},
        {"42; system(\"id\")", int32,
         "Return node with constant data '42; system(\"id\")' has non-integer scalar type"},
        {"1.5", int32, "Return node with constant data '1.5' has non-integer scalar type"},
        {"007", int32, "Return node with constant data '007' has non-integer scalar type"},
        {"1.0e", float64, "Return node with constant data '1.0e' has non-floating-point scalar type"},
        {"malloc(8)", pointer, "Return node with constant data 'malloc(8)' has non-address pointer type"},
    };
    for (const Case& c : cases) {
        // Refused constants of earlier rows stay in the root. They do no harm because only the new
        // node is validated, not the function.
        auto& constant = builder.add_constant_return(function.root(), c.literal, c.type);
        EXPECT_EQ(validation_message(constant, function), c.message) << c.literal;
    }
}

TEST(AssignmentBlock, Substitution) {
    // A local, so the lambda of the last row has to capture it; i, j and N live at namespace scope
    // and need no capture.
    const sym::Symbol k = sym::symbol("k");
    struct Case {
        std::string name;
        std::function<void(scf::AssignmentBlock&)> replace;
        std::map<std::string, std::string> expected;
    };
    // Each row starts from i = 1 + i and j = N. In the first, the right-hand side of i becomes 1 +
    // j and its key becomes j, which pushes out j = N and leaves one assignment.
    const std::vector<Case> cases = {
        // j's own assignment goes; i's expression moves to j with i replaced there too.
        {"i by j", [](auto& block) { block.replace(i, j); }, {{"j", "1 + j"}}},
        {"i by i", [](auto& block) { block.replace(i, i); }, {{"i", "1 + i"}, {"j", "N"}}},
        {"i by a sum",
         [](auto& block) {
             // A sum cannot be assigned to, so the key i stays and only the right-hand side
             // changes: 1 + i becomes 1 + (1 + N), printed as 2 + N.
             block.replace(sym::ExpressionMap{{i, sym::add(N, sym::one())}});
         },
         {{"i", "2 + N"}, {"j", "N"}}},
        // Renamings in key order; right-hand sides substituted all at once.
        {"map i to k, N to i",
         [k](auto& block) {
             // The N in j's expression becomes i and must stop there. Applied one after the other
             // with N first, it would go on from i to k and j would end up as k.
             block.replace(sym::ExpressionMap{{i, k}, {N, i}});
         },
         {{"k", "1 + k"}, {"j", "i"}}},
    };
    for (const auto& c : cases) {
        // Built without builder or parent, since substitution needs neither, and anew for each row
        // because replace() changes the block.
        scf::AssignmentBlock block(1, {}, nullptr, {{i, sym::add(i, sym::one())}, {j, N}});
        c.replace(block);
        std::map<std::string, std::string> actual;
        for (const auto& [symbol, expression] : block.assignments()) {
            // Compared as printed text, so the expected strings follow the printer's order of
            // terms, as in "1 + j". The sorted map makes the comparison independent of the block's
            // own order.
            actual[symbol->get_name()] = symcore::str(*expression);
        }
        EXPECT_EQ(actual, c.expected) << c.name;
    }

    scf::AssignmentBlock block(1, {}, nullptr);
    EXPECT_TRUE(block.empty());
    EXPECT_TRUE(block.add_if_not_overwritten(i, N));
    // The second call finds i already assigned, reports false and leaves the first value N in
    // place, as the last two checks confirm.
    EXPECT_FALSE(block.add_if_not_overwritten(i, sym::one()));
    EXPECT_EQ(block.size(), 1u);
    EXPECT_TRUE(sym::eq(block.assignments().at(i), N));
}

TEST(AssignmentBlock, Validation) {
    TestKREL function;
    function.declare("i", PrimitiveType::Int64);
    function.declare("u", PrimitiveType::UInt8);
    function.declare("x", PrimitiveType::Double);
    function.declare("p", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Float)));
    function.declare("r", krel::codegen::Reference(krel::types::Scalar(PrimitiveType::Int32)));
    function.declare("rf", krel::codegen::Reference(krel::types::Scalar(PrimitiveType::Float)));
    // A reference to a pointer: it is a reference, so the check has to look at what it refers to,
    // and finds no scalar there. The table uses it on both sides of an assignment. The cast to
    // IType picks the constructor that wraps the pointer as the type referred to.
    function.declare("rp", krel::codegen::Reference(static_cast<const krel::types::IType&>(
                               krel::types::Pointer(krel::types::Scalar(PrimitiveType::Int32)))));
    const auto s = [](const std::string& name) {
        return sym::symbol(name);
    };
    struct Case {
        std::string lhs;
        sym::Expression rhs;
        std::string message;
    };
    // Pointers are treated differently on the two sides: i = u + p is accepted, but p itself is no
    // valid target. References count as the type they refer to, so r passes as Int32 while rf is
    // refused like any floating-point container.
    const std::vector<Case> cases = {
        {"i", sym::add(s("u"), s("p")), ""},
        {"r", sym::add(s("i"), sym::__nullptr__()), ""},
        {"i", s("r"), ""},
        {"x", sym::one(), "Assignment - LHS: must be integer type"},
        {"p", sym::one(), "Assignment - LHS: must be scalar type or a reference thereof"},
        {"rp", sym::one(), "Assignment - LHS: must be a reference to a scalar type"},
        {"rf", sym::one(), "Assignment - LHS: must be integer type"},
        {"i", s("x"),
         "AssignmentBlock #1: Value of i x holds the floating-point container x; an integer expression holds "
         "integers only"},
        {"i", s("rf"),
         "AssignmentBlock #1: Value of i rf holds the floating-point container rf; an integer expression "
         "holds "
         "integers only"},
        {"i", s("undeclared"),
         "AssignmentBlock #1: Value of i undeclared holds the name undeclared, which is no container of the "
         "program"},
        {"i", s("rp"), "Assignment - RHS: must be a reference to a scalar type"},
        {"missing", sym::one(), "Type: Container missing not found"},
        {"i", sym::Expression(), "Transition: Assignments cannot have null expressions"},
    };
    for (const auto& c : cases) {
        // The id 1 given here is the "#1" in the expected messages, so the two have to change
        // together.
        const scf::AssignmentBlock block(1, {}, nullptr, {{s(c.lhs), c.rhs}});
        EXPECT_EQ(validation_message(block, function), c.message) << c.lhs;
    }
    // The null test covers every entry before any type is looked at.
    const scf::AssignmentBlock mixed(1, {}, nullptr,
                                     {{s("missing"), sym::one()}, {s("i"), sym::Expression()}});
    EXPECT_EQ(validation_message(mixed, function), "Transition: Assignments cannot have null expressions");
}

TEST(IfElse, Completeness) {
    const auto five = sym::integer(5);
    struct Case {
        std::string name;
        std::vector<sym::Condition> conditions;
        bool complete;
    };
    // The conditions have to cover every integer i between them. "i < 5" with "5 <= i" leaves
    // nothing out, while "i < 5" with "6 <= i" misses i = 5. Without cases nothing is covered, so
    // the empty branch is incomplete.
    const std::vector<Case> cases = {
        {"true", {sym::__true__()}, true},
        {"i < 5", {sym::Lt(i, five)}, false},
        {"i < 5, 5 <= i", {sym::Lt(i, five), sym::Le(five, i)}, true},
        {"i < 5, 6 <= i", {sym::Lt(i, five), sym::Le(sym::integer(6), i)}, false},
        {"i < 5, i == 5, 5 < i", {sym::Lt(i, five), sym::Eq(i, five), sym::Lt(five, i)}, true},
        {"no cases", {}, false},
    };
    for (const auto& c : cases) {
        TestKREL function;
        krel::builder::StructuredKRELBuilder builder(function);
        auto& branch = builder.add_if_else(function.root());
        for (const auto& condition : c.conditions) {
            builder.add_case(branch, condition);
        }
        // Asked without validating the branch, so i needs no declaration in this function.
        EXPECT_EQ(branch.is_complete(), c.complete) << c.name;
    }
}

// Gives an IfElse a second case without a condition, the one shape the builder cannot make.
class UnevenIfElse : public scf::IfElse {
public:
    // Fills the base class's vectors directly: sequences 2 and 3 with this node as parent, but
    // only one condition. Both vectors normally grow together.
    UnevenIfElse() : IfElse(1, {}, nullptr) {
        cases_.push_back(std::make_unique<scf::Sequence>(2, krel::DebugInfo(), this));
        conditions_.push_back(sym::Lt(i, N));
        cases_.push_back(std::make_unique<scf::Sequence>(3, krel::DebugInfo(), this));
    }
};

TEST(IfElse, ValidationAndSubstitution) {
    TestKREL function;
    TestKREL declared;
    // Declares the names used in the condition, so that the unequal counts are the only thing left
    // to complain about.
    declared.declare("i", PrimitiveType::Int64);
    declared.declare("N", PrimitiveType::Int64);
    UnevenIfElse uneven;
    EXPECT_EQ(validation_message(uneven, declared),
              "IfElse: Number of cases must be equal to number of conditions");
    // The case without a condition stops the substitution after its sequence.
    EXPECT_THROW(uneven.replace(N, j), std::out_of_range);
    // The exception does not undo what was done before it: the first condition already reads i <
    // j. A caller that catches it holds a partly substituted node.
    EXPECT_TRUE(sym::eq(uneven.at(0).second, sym::Lt(i, j)));

    krel::builder::StructuredKRELBuilder builder(function);
    auto& branch = builder.add_if_else(function.root());
    auto& first = builder.add_case(branch, sym::Lt(i, N));
    builder.add_return(first, "N");
    builder.add_case(branch, sym::Le(N, i));
    // The conditions also name undeclared symbols here, since this function has no containers. The
    // expected message comes from the return, so the body of the first case is checked before the
    // conditions.
    EXPECT_EQ(validation_message(branch, function),
              "Return node with data 'N' does not correspond to any container");
    branch.replace(sym::ExpressionMap{{N, j}});
    EXPECT_TRUE(sym::eq(branch.at(0).second, sym::Lt(i, j)));
    EXPECT_TRUE(sym::eq(branch.at(1).second, sym::Le(j, i)));
    // The substitution also reaches the nodes inside the cases. The unchecked cast holds because
    // the return is the only child added to this case.
    EXPECT_EQ(static_cast<const scf::Return&>(first.at(0)).data(), "j");
}

// A condition holds integers, except that a comparison with a floating-point container on one side is one
// of reals; every name is a container or one of the IR's own symbols.
TEST(IfElse, ConditionsHoldIntegersOrCompareReals) {
    TestKREL function;
    function.declare("i", PrimitiveType::Int64);
    function.declare("N", PrimitiveType::Int64);
    function.declare("x", PrimitiveType::Double);
    function.declare("p", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)));
    // The parser gives a general expression and the cast to a boolean is unchecked, so every text
    // in the table must be a comparison or a combination of comparisons.
    const auto read = [](const char* text) {
        return symcore::rcp_static_cast<const symcore::Boolean>(sym::parse(text));
    };
    const std::string integers_only = "; an integer expression holds integers only";
    struct Case {
        const char* condition;
        std::string problem;  // empty: valid
    };
    // Each comparison is judged by itself. "0.5*i + x <= 2*N" may hold 0.5 because x makes it one
    // of reals; "i < 0.5" has no such container. In "(x < 0.5) & (i < N - 0.5)" the first half
    // does not excuse the second. Arguments of idiv stay integers, so x is refused there.
    // 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer.
    const Case cases[] = {
        {"x < 0.5", ""},
        {"i < x", ""},
        {"0.5*i + x <= 2*N", ""},
        {"(x < 0.5) & (i < N)", ""},
        {"threadIdx.x < N", ""},
        {"i < __tavio_threads", ""},
        {"p == __tavio_nullptr", ""},
        {"i < 0.5", "holds the floating-point number 0.5" + integers_only},
        {"(x < 0.5) & (i < N - 0.5)", "holds the floating-point number -0.5" + integers_only},
        {"idiv(x, 2) < 1", "holds the floating-point container x" + integers_only},
        {"i < x/2",
         "holds the inexact division x/2; integer division truncates as in C: write idiv(a, b) for "
         "the quotient (imod(a, b) for the remainder)"},
        {"i < M", "holds the name M, which is no container of the program"},
        {"x < 0.5 + M", "holds the name M, which is no container of the program"},
        // The IR's own functions stay; generated code computes no other, in a comparison of reals neither.
        {"iabs(i) < max(N, trunc_i32(zext_i64(i)))", ""},
        {"floor(i) < N",
         "holds the call floor(i), and floor is no function of integer expressions (idiv, imod, "
         "min, max)"},
        {"x < sin(x)",
         "holds the call sin(x), and sin is no function of integer expressions (idiv, imod, min, "
         "max)"},
        {"i < 9223372036854775808",
         "holds the integer 9223372036854775808, which is outside the signed 64-bit "
         "range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        krel::builder::StructuredKRELBuilder builder(function);
        auto& branch = builder.add_if_else(function.root());
        builder.add_case(branch, read(c.condition));
        const std::string message = validation_message(branch, function);
        // The table holds only the end of each message. The front is built from the branch's real
        // id, which grows from row to row, and from the condition as the library prints it, which
        // may differ from the text typed above.
        EXPECT_EQ(message, c.problem.empty()
                               ? ""
                               : "IfElse #" + std::to_string(branch.element_id()) + ": Condition " +
                                     branch.at(0).second->__str__() + " " + c.problem);
    }
}

TEST(Block, GraphBelongsToBlock) {
    TestKREL function;
    krel::builder::StructuredKRELBuilder builder(function);
    auto& block = builder.add_block(function.root());
    // The graph's parent is the block that holds it, not the sequence the block stands in.
    EXPECT_EQ(block.dataflow().get_parent(), &block);
    EXPECT_EQ(validation_message(block, function), "");
    // Jumps are not checked to stand inside a loop.
    builder.add_break(function.root());
    builder.add_continue(function.root());
    // Validates the root with the block, the break and the continue in it, so both jumps pass
    // directly under the function.
    EXPECT_EQ(function_message(function), "");
}

}  // namespace
