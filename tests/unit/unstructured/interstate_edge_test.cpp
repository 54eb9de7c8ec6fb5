/*
 * Checks transitions between two states of a function: which guards and assignments `validate`
 * accepts, what the accessors report, and how `replace` rewrites an edge. The fixture supplies the
 * states and the declared containers, and the tests hang edges between those states. The two
 * larger tests run tables of cases, adding a fresh edge per row to the same function, so edges and
 * element ids pile up while a test runs. Validation failures are compared as exact message text
 * through `failure_of`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/testing/unstructured_krel.h"

namespace krel::testing {
namespace {

using sym::Condition;
using sym::Expression;
using sym::symbol;

// Declares containers of differing kinds so that a rule can be met or broken by name alone:
// signed, unsigned and Bool integers, a floating-point scalar, an array and a pointer. The name
// `missing` is left undeclared on purpose, because the unknown-symbol cases depend on that.
class InterstateEdgeTest : public ::testing::Test {
protected:
    InterstateEdgeTest() : a(function.add_state()), b(function.add_state()) {
        function.declare("i", PrimitiveType::Int64);
        function.declare("n", PrimitiveType::Int32);
        function.declare("flag", PrimitiveType::Bool);
        function.declare("u", PrimitiveType::UInt8);
        function.declare("d", PrimitiveType::Double);
        function.declare("arr", types::Array(types::Scalar(PrimitiveType::Int64), sym::integer(10)));
        function.declare("p", types::Pointer(types::Scalar(PrimitiveType::Double)));
    }

    // Must stay the first member. Members are constructed in declaration order, and `a` and `b`
    // bind to states that `function` creates in the initializer list.
    TestUnstructuredKREL function;
    cf::State& a;
    cf::State& b;
};

Expression s(const std::string& name) {
    return symbol(name);
}

// One row of the validation table. An empty `message` means that validation has to pass, since
// `failure_of` returns "" when nothing is thrown.
struct ValidationCase {
    std::string what;
    cf::Assignments assignments;
    Condition condition;
    std::string message;
};

TEST_F(InterstateEdgeTest, ValidationChecksAssignmentsBeforeTheCondition) {
    const Condition i_lt_n = sym::Lt(s("i"), s("n"));
    // The order of the rows matters, because some messages contain the element id of the edge. The
    // two states take ids 1 and 2, so row k gets id k + 2: the ninth row expects #11, the eleventh
    // #13 and the thirteenth #15. A row inserted above these shifts their numbers. The messages
    // also quote expressions as the library prints them, with the constant first:
    // `sym::add(s("d"), sym::one())` appears as `1 + d`.
    const std::vector<ValidationCase> cases = {
        {"increment under a bound", {{symbol("i"), sym::add(s("i"), sym::one())}}, i_lt_n, ""},
        {"no assignments, constant guard", {}, sym::__true__(), ""},
        {"Bool and unsigned symbols are integers",
         {{symbol("flag"), s("u")}, {symbol("u"), sym::one()}},
         sym::Eq(s("flag"), s("u")),
         ""},
        {"pointers and the null pointer",
         {{symbol("i"), sym::add(s("p"), sym::__nullptr__())}},
         sym::Ne(s("p"), sym::__nullptr__()),
         ""},
        {"floating-point container in the condition",
         {{symbol("i"), s("i")}},
         sym::Lt(s("d"), s("n")),
         "Condition: must be integer type or pointer type"},
        {"array container in the condition",
         {},
         sym::Lt(s("arr"), s("n")),
         "Condition: must be integer type or pointer type"},
        {"floating-point left side",
         {{symbol("d"), sym::add(s("i"), sym::one())}},
         i_lt_n,
         "Assignment - LHS: must be integer type"},
        {"array left side",
         {{symbol("arr"), sym::add(s("i"), sym::one())}},
         i_lt_n,
         "Assignment - LHS: must be scalar type"},
        {"floating-point right side",
         {{symbol("i"), sym::add(s("d"), sym::one())}},
         i_lt_n,
         "InterstateEdge #11: Value of i 1 + d holds the floating-point container d; an integer expression "
         "holds integers only"},
        {"array right side",
         {{symbol("i"), sym::add(s("arr"), sym::one())}},
         i_lt_n,
         "Assignment - RHS: must evaluate to integer or pointer type"},
        {"unknown symbol on the right",
         {{symbol("i"), s("missing")}},
         i_lt_n,
         "InterstateEdge #13: Value of i missing holds the name missing, which is no container of the "
         "program"},
        {"unknown symbol on the left",
         {{symbol("missing"), sym::one()}},
         i_lt_n,
         "Type: Container missing not found"},
        {"unknown symbol in the condition",
         {},
         sym::Lt(s("missing"), s("n")),
         "InterstateEdge #15: Condition missing < n holds the name missing, which is no container of the "
         "program"},
        {"null condition after valid assignments",
         {{symbol("i"), sym::one()}},
         Condition(),
         "InterstateEdge: Condition cannot be null"},
        {"bad assignment wins over a null condition",
         {{symbol("d"), sym::one()}},
         Condition(),
         "Assignment - LHS: must be integer type"},
        {"null assigned value", {{symbol("i"), Expression()}}, i_lt_n, "Assignment - RHS: cannot be null"},
    };
    for (const ValidationCase& c : cases) {
        // Earlier edges, including the invalid ones, stay in the function as parallel transitions
        // from `a` to `b`. They don't disturb later rows, because the edge itself is validated and
        // not the whole function.
        const cf::InterstateEdge& transition = function.add_transition(a, b, c.condition, c.assignments);
        EXPECT_EQ(failure_of([&] { transition.validate(function); }), c.message) << c.what;
    }
}

TEST_F(InterstateEdgeTest, AccessorsAndUnconditional) {
    const cf::InterstateEdge& guarded =
        function.add_transition(a, b, sym::Lt(s("i"), s("n")), {{symbol("i"), sym::add(s("i"), sym::one())}});
    // Neither condition nor assignments are passed, so the edge gets the constant true as its
    // guard and counts as unconditional.
    const cf::InterstateEdge& always = function.add_transition(b, a);
    // A condition that always holds without being the constant true is still a guard.
    const cf::InterstateEdge& tautology =
        function.add_transition(b, a, sym::Or(sym::Lt(s("i"), s("n")), sym::Le(s("n"), s("i"))));

    EXPECT_EQ(guarded.element_type(), ElementType_InterstateEdge);
    // Addresses are compared, so the edge has to refer to the very states it was built from and
    // not to equal copies.
    EXPECT_EQ(&guarded.src(), &a);
    EXPECT_EQ(&guarded.dst(), &b);
    EXPECT_EQ(&function.edge(a, b), &guarded);
    EXPECT_TRUE(guarded.edge() == function.edge(a, b).edge());
    EXPECT_FALSE(guarded.is_unconditional());
    EXPECT_TRUE(always.is_unconditional());
    EXPECT_FALSE(tautology.is_unconditional());
    EXPECT_EQ(guarded.assignments().size(), 1u);
}

// One row of the replacement table: the pair given to `replace`, then the assignments and guard
// before the call and those expected after it.
struct ReplaceCase {
    std::string what;
    Expression old_expression;
    Expression new_expression;
    cf::Assignments before;
    Condition condition_before;
    cf::Assignments after;
    Condition condition_after;
};

// An assignment key can only be a symbol, so it moves only when one symbol replaces another: `i :=
// i + 1` becomes `j := j + 1`. Replacing `i` by `n + 1` rewrites the guard to `n + 1 < n` but
// leaves the key `i` in place. If the new name is already a key, the moved entry wins: from `i :=
// 1, j := 5` the result is `j := 1`, and the 5 is dropped.
TEST_F(InterstateEdgeTest, ReplaceRenamesTheAssignedSymbolOnly) {
    // The fixture declares neither `j` nor `k`. That does no harm here, as the edges are never
    // validated.
    const Expression i = s("i"), j = s("j"), k = s("k"), n = s("n");
    const std::vector<ReplaceCase> cases = {
        {"rename the assigned symbol",
         i,
         j,
         {{symbol("i"), sym::add(i, sym::one())}},
         sym::Lt(i, n),
         {{symbol("j"), sym::add(j, sym::one())}},
         sym::Lt(j, n)},
        {"rename to itself",
         i,
         i,
         {{symbol("i"), sym::add(i, sym::one())}},
         sym::Lt(i, n),
         {{symbol("i"), sym::add(i, sym::one())}},
         sym::Lt(i, n)},
        {"a constant changes values, never keys",
         sym::integer(2),
         k,
         {{symbol("i"), sym::integer(2)}},
         sym::Lt(i, sym::integer(2)),
         {{symbol("i"), k}},
         sym::Lt(i, k)},
        {"the moved entry replaces the one of the new name",
         i,
         j,
         {{symbol("i"), sym::integer(1)}, {symbol("j"), sym::integer(5)}},
         sym::__true__(),
         {{symbol("j"), sym::integer(1)}},
         sym::__true__()},
        {"other keys stay, their values change",
         i,
         j,
         {{symbol("n"), sym::add(i, n)}},
         sym::__true__(),
         {{symbol("n"), sym::add(j, n)}},
         sym::__true__()},
        {"a symbol replaced by an expression leaves the key",
         i,
         sym::add(n, sym::one()),
         {{symbol("i"), sym::one()}},
         sym::Lt(i, n),
         {{symbol("i"), sym::one()}},
         sym::Lt(sym::add(n, sym::one()), n)},
    };
    for (const ReplaceCase& c : cases) {
        cf::InterstateEdge& transition = function.add_transition(a, b, c.condition_before, c.before);
        transition.replace(c.old_expression, c.new_expression);
        EXPECT_TRUE(sym::eq(transition.condition(), c.condition_after))
            << c.what << ": " << transition.condition();
        // Equal sizes, together with the lookup of each expected key below, show that no stale
        // entry is left, such as the old `i` after a rename to `j`.
        ASSERT_EQ(transition.assignments().size(), c.after.size()) << c.what;
        for (const auto& [key, value] : c.after) {
            const auto found = transition.assignments().find(key);
            // Has to be an ASSERT, because the next line dereferences `found`.
            ASSERT_NE(found, transition.assignments().end()) << c.what << ": no " << key;
            EXPECT_TRUE(sym::eq(found->second, value)) << c.what << ": " << found->second;
        }
    }
}

// Key and value of one entry are changed by different pairs: `i := n` becomes `j := m`, and the
// guard `i < n` becomes `j < m`. No replacement is itself a name to be replaced, so the result
// doesn't depend on the order of the pairs.
TEST_F(InterstateEdgeTest, MapReplaceAppliesEveryPair) {
    const Expression i = s("i"), j = s("j"), n = s("n"), m = s("m");
    cf::InterstateEdge& transition = function.add_transition(a, b, sym::Lt(i, n), {{symbol("i"), n}});
    transition.replace(sym::ExpressionMap{{i, j}, {n, m}});
    ASSERT_EQ(transition.assignments().size(), 1u);
    EXPECT_EQ(transition.assignments().begin()->first->get_name(), "j");
    EXPECT_TRUE(sym::eq(transition.assignments().begin()->second, m));
    EXPECT_TRUE(sym::eq(transition.condition(), sym::Lt(j, m)));
}

// An edge may be built with a null condition, which `validate` rejects. `replace` still has to
// cope with it: the guard stays null while the assigned symbol is renamed from `i` to `j`.
TEST_F(InterstateEdgeTest, ReplaceLeavesANullConditionNull) {
    cf::InterstateEdge& transition = function.add_transition(a, b, Condition(), {{symbol("i"), s("i")}});
    transition.replace(s("i"), s("j"));
    EXPECT_TRUE(transition.condition().is_null());
    EXPECT_EQ(transition.assignments().begin()->first->get_name(), "j");
}

}  // namespace
}  // namespace krel::testing
