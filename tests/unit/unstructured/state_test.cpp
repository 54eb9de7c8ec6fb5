/*
 * Exercises the plain state and the return state of the unstructured control flow. The fixture
 * builds one function with two declared containers; a test adds states to it and then reads their
 * properties, renames symbols in them or validates them. Validation results are compared as text
 * through failure_of, so the wording of a message is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/testing/unstructured_krel.h"

namespace krel::testing {
namespace {

class StateTest : public ::testing::Test {
protected:
    // The name z is left undeclared on purpose: the validation table uses it as an unknown
    // container, and the rename tests use it as a target.
    StateTest() {
        function.declare("x", PrimitiveType::Int64);
        function.declare("y", PrimitiveType::Double);
    }

    TestUnstructuredKREL function;
};

TEST_F(StateTest, StateOwnsAnEmptyGraphWithItselfAsParent) {
    cf::State& state = function.add_state();
    EXPECT_EQ(state.element_type(), ElementType_State);
    // Compares addresses, so a graph whose parent is some other state or a copy would fail.
    EXPECT_EQ(state.dataflow().get_parent(), &state);
    EXPECT_TRUE(state.dataflow().nodes().empty());
    EXPECT_EQ(failure_of([&] { state.validate(function); }), "");
    state.replace(sym::symbol("x"), sym::symbol("z"));
    EXPECT_TRUE(state.dataflow().nodes().empty());
}

TEST_F(StateTest, ReturnStateKinds) {
    const cf::ReturnState& data = function.add_return("x");
    const cf::ReturnState& constant = function.add_constant_return("42", PrimitiveType::Int32);
    EXPECT_EQ(data.element_type(), ElementType_State);
    EXPECT_TRUE(data.is_data());
    EXPECT_FALSE(data.is_constant());
    EXPECT_EQ(data.type(), nullptr);
    EXPECT_TRUE(constant.is_constant());
    EXPECT_FALSE(constant.is_data());
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(constant.type(), nullptr);
    EXPECT_TRUE(*constant.type() == types::Scalar(PrimitiveType::Int32));
    EXPECT_EQ(constant.data(), "42");
}

struct ReturnCase {
    std::string what;
    std::string data;
    bool constant;
    std::string message;
};

TEST_F(StateTest, ReturnStateValidation) {
    // The constant rows are checked against Int64. 2.5 is refused as no integer at all, while the
    // twenty-digit number reads as an integer but lies above the Int64 maximum of about 9.2e18, so
    // it gets the range message.
    const std::vector<ReturnCase> cases = {
        {"return without a value", "", false, ""},
        {"return of a container", "x", false, ""},
        {"return of an unknown container", "z", false,
         "Return node with data 'z' does not correspond to any container"},
        {"constant literal", "42", true, ""},
        {"constant whose text is a container name", "x", true,
         "Return node with constant data 'x' cannot correspond to any container"},
        {"constant that carries code", "1; system(0)", true,
         "Return node with constant data '1; system(0)' has non-integer scalar type"},
        {"floating literal of an integer return", "2.5", true,
         "Return node with constant data '2.5' has non-integer scalar type"},
        {"integer literal beyond 64 bits", "99999999999999999999", true,
         "Return node with constant data '99999999999999999999' is an integer outside the range of "
         "Scalar(Int64)"},
    };
    for (const ReturnCase& c : cases) {
        // States pile up in the shared function from row to row; a row validates just the one it
        // added.
        const cf::ReturnState& state = c.constant ? function.add_constant_return(c.data, PrimitiveType::Int64)
                                                  : function.add_return(c.data);
        EXPECT_EQ(failure_of([&] { state.validate(function); }), c.message) << c.what;
    }
}

TEST_F(StateTest, OutgoingTransitionFailsBeforeTheDataIsLookedAt) {
    // No container has this name, so the state breaks two rules at once and the message shows
    // which is tested first.
    const cf::ReturnState& state = function.add_return("unknown");
    function.add_transition(state, function.add_return());
    EXPECT_EQ(failure_of([&] { state.validate(function); }),
              "ReturnState must not have outgoing transitions");
}

TEST_F(StateTest, ReturnStateNeedsItsKREL) {
    const cf::ReturnState& state = function.add_return();
    const Function other("g", FunctionType_CPU);
    EXPECT_EQ(failure_of([&] { state.validate(other); }),
              "ReturnState must be validated against the KREL that owns it");
}

TEST_F(StateTest, ReturnStateReplaceRenamesTheReturnedText) {
    cf::ReturnState& renamed = function.add_return("x");
    cf::ReturnState& other = function.add_return("y");
    cf::ReturnState& literal = function.add_constant_return("2", PrimitiveType::Int64);
    // Both replacements run on all three states: "x" becomes z, "y" matches neither, and the
    // constant "2" becomes k yet stays a constant.
    for (cf::ReturnState* state : {&renamed, &other, &literal}) {
        state->replace(sym::symbol("x"), sym::symbol("z"));
        state->replace(sym::integer(2), sym::symbol("k"));
    }
    EXPECT_EQ(renamed.data(), "z");
    EXPECT_EQ(other.data(), "y");
    EXPECT_EQ(literal.data(), "k");
    EXPECT_TRUE(literal.is_constant());
}

}  // namespace
}  // namespace krel::testing
