// Symbol propagation on small trees: the reads it forwards a value into (assignments, loop headers,
// conditions, access nodes, subsets, library nodes), the updates it undoes on the way, the copy after a
// branch it joins into the branches, and every read it must leave alone, among them a write that reaches
// the read along a loop's back edge and a use of the copy's target between the branches and the copy.
// Trees of symbols alone run through the reference interpreter before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"

namespace krel::testing::symbol_propagation_test {
namespace {

using data_flow::TaskletCode;
using tree_symbols::c;
using tree_symbols::i;
using tree_symbols::j;
using tree_symbols::k;
using tree_symbols::n;

// The tree, then the header of every loop in pre-order: "i=init;condition;update".
void loop_headers(const scf::ControlFlowNode& node, std::ostringstream& out) {
    // The tree's shape names a loop's variable but not its init, condition or update, so a change
    // in a header would go unseen without this walk. The header is written before the descent,
    // which puts an outer loop ahead of the loops inside it.
    if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        out << " " << *loop->indvar() << "=" << *loop->init() << ";" << *loop->condition() << ";"
            << *loop->update();
        loop_headers(loop->root(), out);
    } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        // This counter hides the symbol k that the using-declaration above brings in; the same
        // holds for the loop over the branches.
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            loop_headers(sequence->at(k), out);
        }
    } else if (const auto* branches = dynamic_cast<const scf::IfElse*>(&node)) {
        // The conditions of the branches are already part of the shape, so the walk enters the
        // bodies alone, looking for loops.
        for (std::size_t k = 0; k < branches->size(); ++k) {
            loop_headers(branches->at(k).first, out);
        }
    }
}

// Each header adds a leading space, so for a tree without loops the picture equals the shape.
std::string picture(const Tree& f) {
    std::ostringstream out;
    out << f.shape();
    loop_headers(f.builder.subject().root(), out);
    return out.str();
}

// The loop variable is fixed to i, so a case that uses this helper must not need i for anything
// else in the loop.
scf::For& loop(Tree& f, scf::Sequence& parent, const sym::Condition& condition, const sym::Expression& init,
               const sym::Expression& update) {
    return f.builder.add_for(parent, i, condition, init, update);
}

// if (n < 2) { s := first } else { s := second }
scf::IfElse& two_way(Tree& f, scf::Sequence& parent, const sym::Symbol& s, long first, long second) {
    // The conditions n < 2 and n >= 2 cover every n between them, so after the branches s has been
    // set on each path, once and to a constant.
    auto& branches = f.builder.add_if_else(parent);
    f.builder.add_assignments(f.builder.add_case(branches, sym::Lt(n, c(2))), {{s, c(first)}});
    f.builder.add_assignments(f.builder.add_case(branches, sym::Ge(n, c(2))), {{s, c(second)}});
    return branches;
}

struct PropagationCase {
    const char* name;
    std::function<void(Tree&)> build;
    // The picture of the tree as built. Comparing it first separates a case that was built wrongly
    // from a pass that behaved wrongly.
    const char* before;
    const char* after;
    bool changed;
    // Runs of the tree end and read only symbols the interpreter knows.
    bool interpreted = true;
};

const std::vector<PropagationCase> cases = {
    {"an assignment reads the forwarded value",
     [](Tree& f) {
         // The read of j is replaced, but the definition of j stays: the pass forwards values and
         // leaves the assignments it read them from in place.
         f.builder.add_assignments(f.root, {{j, sym::add(n, c(1))}});
         f.builder.add_assignments(f.root, {{k, sym::mul(j, c(2))}});
     },
     "seq([j:=1 + n] [k:=2*j])", "seq([j:=1 + n] [k:=2*(1 + n)])", true},
    {"a loop's init, condition and update read forwarded values",
     [](Tree& f) {
         // Both definitions sit in one set of assignments and reach the header together. The body
         // writes none of n, j and k, so even the condition and the update, which are evaluated
         // again in each iteration, may take the values. The condition j + 3 becomes 1 + n + 3,
         // printed as 4 + n.
         f.builder.add_assignments(f.root, {{j, sym::add(n, c(1))}, {k, c(2)}});
         f.block(loop(f, f.root, sym::Lt(i, sym::add(j, c(3))), j, sym::add(i, k)).root(), "A");
     },
     "seq([j:=1 + n k:=2] for i({A})) i=j;i < 3 + j;i + k",
     "seq([j:=1 + n k:=2] for i({A})) i=1 + n;i < 4 + n;2 + i", true},
    {"a branch condition reads the forwarded value",
     [](Tree& f) {
         f.builder.add_assignments(f.root, {{j, sym::sub(n, c(1))}});
         f.block(f.builder.add_case(f.builder.add_if_else(f.root), sym::Lt(j, c(2))), "A");
     },
     "seq([j:=-1 + n] if<j < 2:({A})>)", "seq([j:=-1 + n] if<-1 + n < 2:({A})>)", true},
    {"a self-assignment and a value that reads its own old value are left alone",
     [](Tree& f) {
         // Forwarding j + 1 into the next read would use the new j. With j = 4 the update gives 5
         // and k must be 5, whereas k := j + 1 would give 6.
         f.builder.add_assignments(f.root, {{j, sym::add(j, c(1))}});
         f.builder.add_assignments(f.root, {{k, j}});
         f.builder.add_assignments(f.root, {{i, i}});
         f.builder.add_assignments(f.root, {{k, sym::add(n, i)}});
     },
     "seq([j:=1 + j] [k:=j] [i:=i] [k:=i + n])", "seq([j:=1 + j] [k:=j] [i:=i] [k:=i + n])", false},
    {"an update a + 1 between definition and read is undone",
     [](Tree& f) {
         // The old i is the new i - 1, and that goes into the value in place of i. With i = 4 and
         // n = 10, k is 14 and i becomes 5; the rewritten read gives -1 + 5 + 10 = 14.
         f.builder.add_assignments(f.root, {{k, sym::add(i, n)}});
         f.builder.add_assignments(f.root, {{i, sym::add(i, c(1))}});
         f.builder.add_assignments(f.root, {{j, k}});
     },
     "seq([k:=i + n] [i:=1 + i] [j:=k])", "seq([k:=i + n] [i:=1 + i] [j:=-1 + i + n])", true},
    {"an update 2*a between definition and read is undone by a division",
     [](Tree& f) {
         // The division is exact, because the updated i is twice the old one: 3 becomes 6, and
         // idiv(6, 2) is 3 again.
         f.builder.add_assignments(f.root, {{k, i}});
         f.builder.add_assignments(f.root, {{i, sym::mul(c(2), i)}});
         f.builder.add_assignments(f.root, {{j, k}});
     },
     "seq([k:=i] [i:=2*i] [j:=k])", "seq([k:=i] [i:=2*i] [j:=idiv(i, 2)])", true},
    {"updates without an inverse, or on one path only, keep the read",
     [](Tree& f) {
         // Three separate attempts follow, each defining k anew from i. Squaring cannot be undone,
         // since 3 and -3 both give 9. The second update adds a symbol instead of a number, which
         // passes::inverse does not invert.
         f.builder.add_assignments(f.root, {{k, i}});
         f.builder.add_assignments(f.root, {{i, sym::mul(i, i)}});
         f.builder.add_assignments(f.root, {{j, k}});
         f.builder.add_assignments(f.root, {{k, i}});
         f.builder.add_assignments(f.root, {{i, sym::add(i, n)}});
         f.builder.add_assignments(f.root, {{j, k}});
         f.builder.add_assignments(f.root, {{k, i}});
         // After this branch i has been raised for n < 2 and left as it was otherwise, so no
         // single expression gives back the old i on both paths.
         f.builder.add_assignments(f.builder.add_case(f.builder.add_if_else(f.root), sym::Lt(n, c(2))),
                                   {{i, sym::add(i, c(1))}});
         f.builder.add_assignments(f.root, {{j, k}});
     },
     "seq([k:=i] [i:=i**2] [j:=k] [k:=i] [i:=i + n] [j:=k] [k:=i] if<n < 2:([i:=1 + i])> [j:=k])",
     "seq([k:=i] [i:=i**2] [j:=k] [k:=i] [i:=i + n] [j:=k] [k:=i] if<n < 2:([i:=1 + i])> [j:=k])", false},
    {"a write of the value's symbol along the loop's back edge keeps a read in the body",
     [](Tree& f) {
         // In the order of the text the write of n comes after the read, but the next iteration
         // reads again after it. With n = 5 the second iteration has n = 6 while j is still 5, so
         // k := n would be wrong from then on.
         f.builder.add_assignments(f.root, {{j, n}});
         auto& body = loop(f, f.root, sym::Lt(i, c(3)), c(0), sym::add(i, c(1))).root();
         f.builder.add_assignments(body, {{k, j}});
         f.builder.add_assignments(body, {{n, sym::add(n, c(1))}});
     },
     "seq([j:=n] for i([k:=j] [n:=1 + n])) i=0;i < 3;1 + i",
     "seq([j:=n] for i([k:=j] [n:=1 + n])) i=0;i < 3;1 + i", false},
    {"a write of the value's symbol in the body keeps the loop condition",
     [](Tree& f) {
         // The condition is evaluated again after each pass through the body. With n = 1 the loop
         // runs once, as j stays 1; with i < n instead, i and n would rise together and the
         // condition would go on holding.
         f.builder.add_assignments(f.root, {{j, n}});
         auto& body = loop(f, f.root, sym::Lt(i, j), c(0), sym::add(i, c(1))).root();
         f.builder.add_assignments(body, {{n, sym::add(n, c(1))}});
         f.block(body, "A");
     },
     "seq([j:=n] for i([n:=1 + n] {A})) i=0;i < j;1 + i", "seq([j:=n] for i([n:=1 + n] {A})) i=0;i < j;1 + i",
     false},
    {"a copy after a two-way branch joins the branches",
     [](Tree& f) {
         // Each branch gets its own constant for k, placed right after its j. The copy behind the
         // branches is then taken out, which leaves the empty brackets in the expected tree.
         two_way(f, f.root, j, 1, 2);
         f.builder.add_assignments(f.root, {{k, j}});
     },
     "seq(if<n < 2:([j:=1]); 2 <= n:([j:=2])> [k:=j])",
     "seq(if<n < 2:([j:=1 k:=1]); 2 <= n:([j:=2 k:=2])> [])", true},
    {"a use of the copy's target between the branches and the copy keeps the copy",
     [](Tree& f) {
         // Joining would set k before this read of it. For n < 2, i would become 5 + 1 = 6 instead
         // of 5 plus the old k.
         two_way(f, f.root, j, 1, 2);
         f.builder.add_assignments(f.root, {{i, sym::add(k, c(5))}});
         f.builder.add_assignments(f.root, {{k, j}});
     },
     "seq(if<n < 2:([j:=1]); 2 <= n:([j:=2])> [i:=5 + k] [k:=j])",
     "seq(if<n < 2:([j:=1]); 2 <= n:([j:=2])> [i:=5 + k] [k:=j])", false},
    {"a write of the copy's target between the branches and the copy keeps the copy",
     [](Tree& f) {
         // If the copy moved into the branches, this write would come after it and k would end as
         // 5 + n instead of 1 or 2. The case still reports a change, because the read in i := k
         // takes the value 5 + n.
         two_way(f, f.root, j, 1, 2);
         f.builder.add_assignments(f.root, {{k, sym::add(n, c(5))}});
         f.builder.add_assignments(f.root, {{i, k}});
         f.builder.add_assignments(f.root, {{k, j}});
     },
     "seq(if<n < 2:([j:=1]); 2 <= n:([j:=2])> [k:=5 + n] [i:=k] [k:=j])",
     "seq(if<n < 2:([j:=1]); 2 <= n:([j:=2])> [k:=5 + n] [i:=5 + n] [k:=j])", true},
    {"a read that a branch taken in some cases only, or three definitions, reach is left alone",
     [](Tree& f) {
         // For n >= 2 the read of j sees the value from before the branch, so the constant 1 holds
         // on one path alone.
         f.builder.add_assignments(f.builder.add_case(f.builder.add_if_else(f.root), sym::Lt(n, c(2))),
                                   {{j, c(1)}});
         f.builder.add_assignments(f.root, {{k, j}});
         // Here the conditions do cover every n and each branch sets i, yet the copy stays: three
         // definitions reach it, where the joined case above has two.
         auto& three = f.builder.add_if_else(f.root);
         f.builder.add_assignments(f.builder.add_case(three, sym::Lt(n, c(0))), {{i, c(1)}});
         f.builder.add_assignments(f.builder.add_case(three, sym::Eq(n, c(0))), {{i, c(2)}});
         f.builder.add_assignments(f.builder.add_case(three, sym::Gt(n, c(0))), {{i, c(3)}});
         f.builder.add_assignments(f.root, {{j, i}});
     },
     "seq(if<n < 2:([j:=1])> [k:=j] if<n < 0:([i:=1]); n == 0:([i:=2]); 0 < n:([i:=3])> [j:=i])",
     "seq(if<n < 2:([j:=1])> [k:=j] if<n < 0:([i:=1]); n == 0:([i:=2]); 0 < n:([i:=3])> [j:=i])", false},
    {"an argument is never propagated",
     [](Tree& f) {
         // Compare the first case: a single definition reaches the read here too, and its value is
         // even a constant. What keeps the read is that n is an argument of the function.
         f.builder.add_assignments(f.root, {{n, c(3)}});
         f.builder.add_assignments(f.root, {{k, n}});
     },
     "seq([n:=3] [k:=n])", "seq([n:=3] [k:=n])", false},
    {"a branch condition keeps a symbol whose value holds a GPU index",
     [](Tree& f) {
         // The second false at the end of this case keeps it away from the interpreter and from
         // validation, since the tree reads a GPU index that neither would know in a CPU function.
         f.builder.add_assignments(f.root, {{j, sym::add(sym::threadIdx_x(), c(1))}});
         f.block(f.builder.add_case(f.builder.add_if_else(f.root), sym::Lt(j, c(2))), "A");
     },
     "seq([j:=1 + threadIdx.x] if<j < 2:({A})>)", "seq([j:=1 + threadIdx.x] if<j < 2:({A})>)", false, false},
};

TEST(SymbolPropagation, ForwardsSingleDefinitionsAndJoinsCopiesAsRunsAgree) {
    EXPECT_EQ(passes::SymbolPropagation().name(), "SymbolPropagation");
    for (const PropagationCase& test : cases) {
        SCOPED_TRACE(test.name);
        Tree f;
        test.build(f);
        // A mismatch ends the whole test here, so the cases after a wrongly built one do not run.
        ASSERT_EQ(picture(f), test.before);
        const auto run = [&] {
            EXPECT_EQ(passes::SymbolPropagation().run(f.builder, f.manager, false), test.changed);
        };
        if (test.interpreted) {
            // The pass runs inside the callback so that the helper can execute the tree both
            // before and after it. This catches a forwarded value that is wrong even if the
            // expected picture contains the same mistake.
            expect_same_runs(f.builder.subject(), run);
        } else {
            run();
        }
        EXPECT_EQ(picture(f), test.after);
        // GPU index symbols are no containers of a CPU function.
        if (test.interpreted) {
            EXPECT_NO_THROW(f.builder.subject().validate());
        }
    }
}

TEST(SymbolPropagation, ThePipelineOfThePassSettlesAndAgreesWithRuns) {
    const passes::Pipeline made = passes::Pipeline::symbolic_simplification();
    EXPECT_EQ(made.name(), "SymbolicSimplification");
    EXPECT_EQ(made.size(), 1u);
    for (const PropagationCase& test : cases) {
        SCOPED_TRACE(test.name);
        Tree f;
        test.build(f);
        const auto settle = [&] {
            passes::Pipeline pipeline = passes::Pipeline::symbolic_simplification();
            // The pipeline must report the same change as the pass alone. A second run then finds
            // nothing, and neither does the bare pass, so the first run has reached a stable tree.
            EXPECT_EQ(pipeline.run(f.builder, f.manager), test.changed);
            EXPECT_FALSE(pipeline.run(f.builder, f.manager));
            EXPECT_FALSE(passes::SymbolPropagation().run(f.builder, f.manager, false));
        };
        if (test.interpreted) {
            expect_same_runs(f.builder.subject(), settle);
        } else {
            settle();
        }
    }
}

struct InverseCase {
    const char* update;
    const char* inverse;  // "" for none
};

// For an update of i, the inverse computes the old i from the new one, as the cases with an update
// between definition and read need it.
TEST(SymbolPropagation, InversesOfUpdates) {
    // Adding an integer and multiplying by one can be inverted: i * (-1) turns 3 into -3, and
    // idiv(-3, -1) is 3. Expressions that get none include a factor combined with an offset, an
    // offset that is no integer, one without i, and i itself, which changes nothing.
    const std::vector<InverseCase> table = {
        {"i + 3", "-3 + i"},
        {"3 + i", "-3 + i"},
        {"i - 2", "2 + i"},
        {"4*i", "idiv(i, 4)"},
        {"i*(-1)", "idiv(i, -1)"},
        {"i + n", ""},
        {"i*i", ""},
        {"2*i + 1", ""},
        {"n + 1", ""},
        {"i + 1/2", ""},
        {"i", ""},
    };
    for (const InverseCase& row : table) {
        SCOPED_TRACE(row.update);
        const sym::Expression result = passes::inverse(i, sym::parse(row.update));
        if (*row.inverse == '\0') {
            // The streamed part is evaluated only when the check fails, that is when result is not
            // null, so the dereference is valid.
            EXPECT_EQ(result, nullptr) << *result;
        } else {
            // This must stop the test at a null result, as the lines below dereference it.
            ASSERT_NE(result, nullptr);
            std::ostringstream text;
            text << *result;
            EXPECT_EQ(text.str(), row.inverse);
        }
    }
}

// Data-flow reads: an access node of the symbol feeding a tasklet into A, a memlet whose subset reads it.
struct DataFlowReads : TreeFixture {
    const types::Scalar index{types::PrimitiveType::Int64};
    const types::Pointer real_pointer{types::Scalar(types::PrimitiveType::Double)};

    // A = (double) j, through an access node of j.
    scf::Block& convert(scf::Sequence& parent) {
        return add_computation(builder, parent, TaskletCode::assign, "A", "", {{"j", ""}});
    }
    bool run() { return passes::SymbolPropagation().run(builder, manager, false); }
};

TEST_F(DataFlowReads, AnAccessNodeOfAConstantValueBecomesAConstantWiredTheSameWay) {
    builder.add_assignments(root, {{j, c(7)}});
    scf::Block& block = convert(root);
    EXPECT_TRUE(run());
    EXPECT_EQ(shape(), "seq([j:=7] {7,A})");
    // The reference to the block was taken before the run and is used after it, so the test relies
    // on the pass changing the block in place.
    const auto& graph = block.dataflow();
    // One edge from the constant to the tasklet and one from the tasklet to A: the constant took
    // over the access node's edge, and none was added or left behind.
    ASSERT_EQ(graph.edges().size(), 2u);
    for (const auto& node : graph.nodes()) {
        if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
            EXPECT_EQ(graph.out_degree(*constant), 1u);
            EXPECT_EQ(constant->type().primitive_type(), types::PrimitiveType::Int64);
        }
    }
    EXPECT_NO_THROW(builder.subject().validate());
}

TEST_F(DataFlowReads, AValueBeyondSixtyFourBitsLeavesTheAccessNode) {
    // This is 10 to the power of 20, above the roughly 1.8 times 10 to the power of 19 where 64
    // bits end even without a sign. The symbolic value can hold it, but an Int64 constant node
    // cannot.
    builder.add_assignments(root, {{j, sym::parse("100000000000000000000")}});
    convert(root);
    EXPECT_FALSE(run());
    EXPECT_EQ(shape(), "seq([j:=100000000000000000000] {A,j})");
}

TEST_F(DataFlowReads, AnotherSymbolTakesOverTheAccessNodesAndTheirSiblingsGo) {
    builder.add_assignments(root, {{j, k}});
    scf::Block& block = builder.add_block(root);
    // Two separate nodes of one container feed the two inputs of the addition. After the run both
    // inputs must come from k, through a single node.
    auto& first = builder.add_access(block, "j");
    auto& second = builder.add_access(block, "j");
    add_tasklet_between(builder, block, TaskletCode::int_add, builder.add_access(block, "i"), "",
                        {{&first, ""}, {&second, ""}});
    EXPECT_TRUE(run());
    EXPECT_EQ(shape(), "seq([j:=k] {i,k})");
    // The shape prints a name once however many nodes carry it, so it cannot show that the second
    // node is gone. The count can: one node for k and one for i.
    EXPECT_EQ(block.dataflow().data_nodes().size(), 2u);
    EXPECT_NO_THROW(builder.subject().validate());
}

TEST_F(DataFlowReads, SubsetsReadTheForwardedValue) {
    builder.add_container("X", real_pointer);
    builder.add_assignments(root, {{j, sym::add(n, c(2))}});
    // X is read at 2*j and written at j + 1, so with j = n + 2 the expected subsets are 2*(2 + n)
    // and 3 + n.
    scf::Block& block = add_computation(builder, root, TaskletCode::assign, "X", "j + 1", {{"X", "2*j"}});
    EXPECT_TRUE(run());
    std::vector<std::string> subsets;
    for (const auto& memlet : block.dataflow().edges()) {
        for (const auto& dimension : memlet.subset()) {
            std::ostringstream text;
            text << *dimension;
            subsets.push_back(text.str());
        }
    }
    // Sorting makes the comparison independent of the order in which the graph keeps its edges.
    std::sort(subsets.begin(), subsets.end());
    EXPECT_EQ(subsets, (std::vector<std::string>{"2*(2 + n)", "3 + n"}));
}

}  // namespace
}  // namespace krel::testing::symbol_propagation_test
