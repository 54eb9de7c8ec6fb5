/*
 * Builds small control-flow graphs by hand and compares what the function computes on them with
 * results worked out on paper: dominators, post-dominators, back edges, simple paths, validation
 * messages and the Graphviz text. Both trees are maps from a state to its immediate dominator or
 * post-dominator, with null where there is none. States and transitions are compared by address,
 * so the results must point at the function's own objects. `dominator_tree` and `back_edges` need
 * a start state set beforehand, whereas `post_dominator_tree` and `validate` also run without one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "krel/testing/unstructured_krel.h"

namespace krel::testing {
namespace {

using sym::symbol;

std::string id(const cf::State& state) {
    return std::to_string(state.element_id());
}

// Also checks that `as_dot` returns the stream it was given, so that calls can be chained.
std::string dot_of(const KREL& function) {
    std::ostringstream out;
    EXPECT_EQ(&function.as_dot(out), &out);
    return out.str();
}

// A multiset makes the comparison independent of the order in which states and transitions are
// written, yet still notices a line that is missing or written twice.
std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

// Whether graphviz reads the text without complaint; skips the test where it is not installed.
bool dot_accepts(const std::string& text) {
    // A writable array and not a pointer to a literal, because `mkstemp` overwrites the six X
    // characters with the name it picked.
    char path[] = "/tmp/krel_dot_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "no temporary file";
        return false;
    }
    // The descriptor is not needed further, as the file is reopened by name. The temporary
    // `ofstream` below is destroyed at the end of its statement, which flushes the text before
    // `dot` reads it.
    close(fd);
    std::ofstream(path) << text;
    const std::string command = std::string("dot -Tsvg -o /dev/null ") + path + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // Removed before the status is looked at, so the file goes away whether or not `dot` accepted
    // it.
    std::remove(path);
    return status == 0;
}

// Asked before `dot_accepts`, which would otherwise return false for a missing program just as it
// does for bad text.
bool have_dot() {
    return std::system("command -v dot >/dev/null 2>&1") == 0;
}

// Without a start state, the queries that search from it throw, while the post-dominator tree is
// merely empty and validation passes.
TEST(KRELTest, EmptyFunction) {
    TestUnstructuredKREL function;
    EXPECT_TRUE(function.states().empty());
    EXPECT_TRUE(function.edges().empty());
    EXPECT_EQ(failure_of([&] { function.start_state(); }), "Start state not set");
    EXPECT_EQ(failure_of([&] { function.back_edges(); }), "Start state not set");
    EXPECT_EQ(failure_of([&] { function.dominator_tree(); }), "Start state not set");
    EXPECT_TRUE(function.post_dominator_tree().empty());
    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
    EXPECT_EQ(dot_of(function), "digraph KREL {\n}\n");

    TestUnstructuredKREL gpu("GPU");
    // This function is as empty as the one above, which validated, so the refusal comes from its
    // type alone.
    EXPECT_EQ(failure_of([&] { gpu.validate(); }), "Function type must be CPU or NV_GLOBAL");
}

TEST(KRELTest, ConstructorsKeepTheFunctionPart) {
    const KREL with_return("g", FunctionType_NV_GLOBAL, types::Scalar(PrimitiveType::Int32));
    EXPECT_EQ(with_return.name(), "g");
    EXPECT_TRUE(with_return.type() == FunctionType_NV_GLOBAL);
    EXPECT_TRUE(with_return.return_type() == types::Scalar(PrimitiveType::Int32));
    // With the return type left out, the function returns Void.
    const KREL without("h", FunctionType_CPU);
    EXPECT_TRUE(without.return_type() == types::Scalar(PrimitiveType::Void));
}

TEST(KRELTest, SingleReturnState) {
    TestUnstructuredKREL function;
    const cf::ReturnState& r = function.add_return();
    function.set_start(r);
    EXPECT_EQ(&function.start_state(), &r);
    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
    EXPECT_EQ(function.post_dominator_tree(), (KREL::StateMap{{&r, nullptr}}));
    EXPECT_EQ(function.dominator_tree(), (KREL::StateMap{{&r, nullptr}}));
    EXPECT_TRUE(function.back_edges().empty());
    EXPECT_EQ(dot_of(function), "digraph KREL {\n  S" + id(r) + " [label=\"State " + id(r) + "\"];\n}\n");
}

TEST(KRELTest, TerminalStateMustReturn) {
    TestUnstructuredKREL function;
    // Declared for the guard `d < 1` further down. The failure expected there is about the type of
    // `d`, not about an unknown name.
    function.declare("d", PrimitiveType::Double);
    const cf::State& s0 = function.add_state();
    const cf::State& s1 = function.add_state();
    function.add_transition(s0, s1);
    // `s1` has no outgoing transition and is no return state, which makes it an invalid end of the
    // function.
    EXPECT_EQ(failure_of([&] { function.validate(); }), "Terminal state is not a valid State");
    // A faulty transition is reported first.
    function.add_transition(s0, s1, sym::Lt(symbol("d"), sym::one()));
    EXPECT_EQ(failure_of([&] { function.validate(); }), "Condition: must be integer type or pointer type");
}

// The return state is a proper terminal state, so the failure can only come from the check of its
// data name against the containers.
TEST(KRELTest, ValidationReachesStates) {
    TestUnstructuredKREL function;
    const cf::ReturnState& r = function.add_return("missing");
    function.set_start(r);
    EXPECT_EQ(failure_of([&] { function.validate(); }),
              "Return node with data 'missing' does not correspond to any container");
}

TEST(KRELTest, SelfLoop) {
    TestUnstructuredKREL function;
    const cf::State& s0 = function.add_state();
    const cf::State& s1 = function.add_state();
    const cf::ReturnState& r = function.add_return();
    const cf::InterstateEdge& enter = function.add_transition(s0, s1);
    const cf::InterstateEdge& loop = function.add_transition(s1, s1);
    const cf::InterstateEdge& leave = function.add_transition(s1, r);
    function.set_start(s0);

    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
    EXPECT_EQ(function.back_edges(), (std::list<const cf::InterstateEdge*>{&loop}));
    // The self-loop changes neither tree: `s1` is not its own dominator or post-dominator, and the
    // chain s0, s1, r reads the same as without the loop.
    EXPECT_EQ(function.post_dominator_tree(), (KREL::StateMap{{&s0, &s1}, {&s1, &r}, {&r, nullptr}}));
    EXPECT_EQ(function.dominator_tree(), (KREL::StateMap{{&s0, nullptr}, {&s1, &s0}, {&r, &s1}}));

    std::vector<const cf::InterstateEdge*> in, out;
    for (const cf::InterstateEdge& transition : function.in_edges(s1)) {
        in.push_back(&transition);
    }
    for (const cf::InterstateEdge& transition : function.out_edges(s1)) {
        out.push_back(&transition);
    }
    // The expected vectors follow the order in which the transitions were added. The loop shows up
    // in both lists and so counts once towards each degree: `enter` and `loop` come in, `loop` and
    // `leave` go out.
    EXPECT_EQ(in, (std::vector<const cf::InterstateEdge*>{&enter, &loop}));
    EXPECT_EQ(out, (std::vector<const cf::InterstateEdge*>{&loop, &leave}));
    EXPECT_EQ(function.in_degree(s1), 2u);
    EXPECT_EQ(function.out_degree(s1), 2u);
    EXPECT_EQ(function.in_degree(s0), 0u);
}

// s0 -> h; h -> body under i < n; body -> h assigning i := i + 1; h -> r under n <= i.
class CountingLoop : public ::testing::Test {
protected:
    CountingLoop()
        : s0(function.add_state()), h(function.add_state()), body(function.add_state()),
          r(function.add_return("i")) {
        // The same type as the container `i`, which `r` returns.
        function.returns(PrimitiveType::Int64);
        function.declare("i", PrimitiveType::Int64);
        function.declare("n", PrimitiveType::Int32);
        const sym::Expression i = symbol("i"), n = symbol("n");
        enter = &function.add_transition(s0, h, sym::__true__(), {{symbol("i"), sym::zero()}});
        test = &function.add_transition(h, body, sym::Lt(i, n));
        latch = &function.add_transition(body, h, sym::__true__(), {{symbol("i"), sym::add(i, sym::one())}});
        leave = &function.add_transition(h, r, sym::Le(n, i));
        function.set_start(s0);
    }

    // Has to be declared before the state references, which are bound to states created by it. The
    // transitions are pointers because they are assigned in the constructor body, once the
    // containers exist.
    TestUnstructuredKREL function;
    cf::State& s0;
    cf::State& h;
    cf::State& body;
    cf::ReturnState& r;
    const cf::InterstateEdge* enter;
    const cf::InterstateEdge* test;
    const cf::InterstateEdge* latch;
    const cf::InterstateEdge* leave;
};

TEST_F(CountingLoop, ValidatesAndReportsItsBackEdge) {
    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
    EXPECT_EQ(function.back_edges(), (std::list<const cf::InterstateEdge*>{latch}));
    // The test sits in `h`, so both `body` and `r` are entered through it and have it as immediate
    // dominator. Backwards, `body` can only return to `h`, and `h` reaches the end only through
    // `r`.
    EXPECT_EQ(function.dominator_tree(), (KREL::StateMap{{&s0, nullptr}, {&h, &s0}, {&body, &h}, {&r, &h}}));
    EXPECT_EQ(function.post_dominator_tree(),
              (KREL::StateMap{{&s0, &h}, {&h, &r}, {&body, &h}, {&r, nullptr}}));
    // A way through `body` would pass `h` twice, so it is not a simple path and a single one
    // remains.
    EXPECT_EQ(function.all_simple_paths(s0, r), (std::list<KREL::Path>{{enter, leave}}));
    // From the header back to itself: the one cycle through the body.
    EXPECT_EQ(function.all_simple_paths(h, h), (std::list<KREL::Path>{{test, latch}}));
    EXPECT_TRUE(function.all_simple_paths(r, s0).empty());
}

TEST_F(CountingLoop, DrawsAsDot) {
    const std::string text = dot_of(function);
    std::multiset<std::string> expected = {"digraph KREL {", "}"};
    // The cast gives the list one element type. Without it, `&r` would be a `cf::ReturnState*`
    // among `cf::State*` and the type of the braced list could not be deduced.
    for (const cf::State* state : {&s0, &h, &body, static_cast<cf::State*>(&r)}) {
        expected.insert("  S" + id(*state) + " [label=\"State " + id(*state) + "\"];");
    }
    // The text holds a backslash followed by `n`, not a real line break: Graphviz breaks the label
    // there, while the statement stays on one line for `lines_of`. A transition without
    // assignments ends its label right after the comma, as in `i < n,`.
    expected.insert("  S" + id(s0) + " -> S" + id(h) + " [label=\"True,\\n{i = 0}\"];");
    expected.insert("  S" + id(h) + " -> S" + id(body) + " [label=\"i < n,\"];");
    expected.insert("  S" + id(body) + " -> S" + id(h) + " [label=\"True,\\n{i = 1 + i}\"];");
    expected.insert("  S" + id(h) + " -> S" + id(r) + " [label=\"n <= i,\"];");
    EXPECT_EQ(lines_of(text), expected) << text;
    // The multiset ignores order, so these two checks pin the header to the start and the closing
    // brace to the end. `rfind` with position 0 can match only at the very beginning.
    EXPECT_EQ(text.rfind("digraph KREL {\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    if (!have_dot()) {
        GTEST_SKIP() << "graphviz is not installed";
    }
    EXPECT_TRUE(dot_accepts(text)) << text;
}

TEST(KRELTest, DotSeparatesSeveralAssignments) {
    TestUnstructuredKREL function;
    const cf::State& s0 = function.add_state();
    function.add_transition(s0, function.add_return(), sym::__true__(),
                            {{symbol("i"), sym::one()}, {symbol("j"), sym::zero()}});
    const std::string text = dot_of(function);
    // Two assignments may be written in either order, so both spellings are accepted. What matters
    // is the semicolon between them.
    const bool either =
        text.find("{i = 1; j = 0}") != std::string::npos || text.find("{j = 0; i = 1}") != std::string::npos;
    EXPECT_TRUE(either) << text;
    if (have_dot()) {
        EXPECT_TRUE(dot_accepts(text)) << text;
    }
}

TEST(KRELTest, TwoReturnsHaveNoPostDominatorAndTheGraphIsRestored) {
    TestUnstructuredKREL function;
    const cf::State& s0 = function.add_state();
    const cf::ReturnState& r1 = function.add_return();
    const cf::ReturnState& r2 = function.add_return();
    const cf::InterstateEdge& first = function.add_transition(s0, r1, sym::Lt(symbol("i"), sym::one()));
    const cf::InterstateEdge& second = function.add_transition(s0, r2, sym::Le(sym::one(), symbol("i")));
    function.set_start(s0);

    // Each return state is avoided by the path to the other, so neither post-dominates `s0`, and
    // all three entries are null.
    EXPECT_EQ(function.post_dominator_tree(),
              (KREL::StateMap{{&s0, nullptr}, {&r1, nullptr}, {&r2, nullptr}}));
    // These checks must come after the call above: computing the tree may not leave an extra
    // vertex or transition behind, nor reorder those leaving `s0`.
    EXPECT_EQ(function.num_vertices(), 3u);
    EXPECT_EQ(function.num_edges(), 2u);
    std::vector<const cf::InterstateEdge*> out;
    for (const cf::InterstateEdge& transition : function.out_edges(s0)) {
        out.push_back(&transition);
    }
    EXPECT_EQ(out, (std::vector<const cf::InterstateEdge*>{&first, &second}));
    EXPECT_EQ(function.in_degree(r1), 1u);
    EXPECT_EQ(function.out_degree(r1), 0u);
}

TEST(KRELTest, ParallelTransitions) {
    TestUnstructuredKREL function;
    const cf::State& a = function.add_state();
    const cf::ReturnState& b = function.add_return();
    const cf::InterstateEdge& first = function.add_transition(a, b, sym::Lt(symbol("i"), sym::one()));
    const cf::InterstateEdge& second = function.add_transition(a, b, sym::Le(sym::one(), symbol("i")));

    EXPECT_EQ(function.in_degree(b), 2u);
    EXPECT_EQ(function.out_degree(a), 2u);
    // With several transitions between the same states, `edge` yields the one added first, while
    // `all_simple_paths` tells them apart and returns one path for each. Direction counts: from
    // `b` to `a` there is none.
    EXPECT_EQ(&function.edge(a, b), &first);
    EXPECT_TRUE(function.is_adjacent(a, b));
    EXPECT_FALSE(function.is_adjacent(b, a));
    EXPECT_EQ(failure_of([&] { function.edge(b, a); }), "Edge does not exist");
    EXPECT_EQ(function.all_simple_paths(a, b), (std::list<KREL::Path>{{&first}, {&second}}));
    EXPECT_EQ(function.edges().size(), 2u);
    EXPECT_EQ(function.states().size(), 2u);
}

TEST(KRELTest, UnreachableStates) {
    // s0 -> r, and apart from it u <-> v with v -> r.
    TestUnstructuredKREL function;
    const cf::State& s0 = function.add_state();
    const cf::State& u = function.add_state();
    const cf::State& v = function.add_state();
    const cf::ReturnState& r = function.add_return();
    function.add_transition(s0, r);
    function.add_transition(u, v);
    const cf::InterstateEdge& back = function.add_transition(v, u);
    function.add_transition(v, r);
    function.set_start(s0);

    // `r` is also entered from `v`, but `v` can't be reached from the start and therefore has no
    // say: `s0` remains the immediate dominator of `r`. Unreachable states still get an entry,
    // with null.
    EXPECT_EQ(function.dominator_tree(),
              (KREL::StateMap{{&s0, nullptr}, {&u, nullptr}, {&v, nullptr}, {&r, &s0}}));
    // The loop the start state cannot reach is still found, by the searches that follow.
    EXPECT_EQ(function.back_edges(), (std::list<const cf::InterstateEdge*>{&back}));
    // Reachability from the start plays no part here. Leaving `u` means passing `v`, and leaving
    // the cycle from `v` means going to `r`, so both get a post-dominator.
    EXPECT_EQ(function.post_dominator_tree(), (KREL::StateMap{{&s0, &r}, {&u, &v}, {&v, &r}, {&r, nullptr}}));
    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
}

TEST(KRELTest, CycleWithoutExitHasNoPostDominators) {
    TestUnstructuredKREL function;
    const cf::State& a = function.add_state();
    const cf::State& b = function.add_state();
    function.add_transition(a, b);
    function.add_transition(b, a);
    function.set_start(a);
    // Neither state can reach an end, yet both still appear in the map, and the graph keeps its
    // two states and two transitions.
    EXPECT_EQ(function.post_dominator_tree(), (KREL::StateMap{{&a, nullptr}, {&b, nullptr}}));
    EXPECT_EQ(function.num_vertices(), 2u);
    EXPECT_EQ(function.num_edges(), 2u);
    // No terminal state, so nothing to refuse.
    EXPECT_EQ(failure_of([&] { function.validate(); }), "");
}

}  // namespace
}  // namespace krel::testing
