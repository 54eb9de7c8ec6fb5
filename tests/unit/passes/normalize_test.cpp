// The loop normalisation driver in both modes on small programs, each run on the reference interpreter
// with its data flow before and after: nests that become perfect and reordered, one whose distribution
// would change what it computes, a reduction taken apart from its initialisation to be interchanged, and a
// producer-consumer chain that fuses into one loop; running sums kept in scalars, reordered where the
// reordering can follow and left in their registers where it cannot.
#include "krel/passes/normalization/normalize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../transformations/fusion_fixture.h"
#include "../transformations/loop_fixture.h"
#include "dataflow_evaluator.h"
#include "krel/testing/structured_interpreter.h"
#include "tree_shape.h"

namespace krel::passes::normalization::normalize_test {
namespace {

using data_flow::TaskletCode;
using transformations::testing::FusionProgram;
using transformations::testing::kReal;
using transformations::testing::kRows;
using transformations::testing::LoopProgram;
using transformations::testing::statement;
namespace scf = structured_control_flow;

// Every cell a program may read starts with its own value: rows 0 to 7 of eight columns, or 0 to 7 of a
// plain array.
testing::Memory initial_memory(const std::vector<std::string>& containers, bool rows) {
    testing::Memory memory;
    double value = 0.5;
    for (const std::string& name : containers) {
        for (long row = 0; row < 8; ++row) {
            for (long column = 0; column < (rows ? 8 : 1); ++column) {
                memory[name][rows ? row * 1024 + column : row] = value;
                value += 1.25;
            }
        }
    }
    return memory;
}

testing::Memory run(const StructuredKREL& function, testing::Memory memory,
                    const symcore::SymbolValues& arguments) {
    testing::DataflowRun dataflow(memory);
    testing::StructuredInterpreter(function, &dataflow).run(arguments);
    return memory;
}

// "For i [loop j] | For k [loop i0]": the root's loops with the kinds of their children.
std::string nests(const scf::Sequence& sequence) {
    std::string text;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&sequence.at(k));
        if (loop == nullptr) {
            continue;
        }
        text += std::string(text.empty() ? "" : " | ") + loop->indvar()->get_name() + " [";
        for (std::size_t c = 0; c < loop->root().size(); ++c) {
            const auto* inner = dynamic_cast<const scf::StructuredLoop*>(&loop->root().at(c));
            text += std::string(c == 0 ? "" : ", ") + (inner != nullptr ? inner->indvar()->get_name() : "-");
        }
        text += "]";
    }
    return text;
}

TEST(Normalize, WithoutFusionNestsBecomePerfectAndReorderedAndComputeWhatTheyDid) {
    struct Case {
        const char* name;
        // Fills the body of the outer loop over i < 8.
        std::function<void(LoopProgram&, scf::Sequence&)> body;
        const char* before;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"two inner loops, the second reading across rows: distributed, then its nest interchanged",
         [](LoopProgram& p, scf::Sequence& body) {
             scf::For& copy = p.add_for("j", "0", "j < 8", "j + 1", &body);
             statement(p.builder(), copy.root(), TaskletCode::fp_mul, "B", "i, j",
                       {{"A", "i, j"}, {"A", "j, i"}});
             scf::For& sum = p.add_for("k", "0", "k < 8", "k + 1", &body);
             statement(p.builder(), sum.root(), TaskletCode::fp_add, "C", "k, i",
                       {{"A", "k, i"}, {"B", "i, k"}});
         },
         "i [j, k]", "i [j] | k [i0]"},
        {"a statement after the inner loop goes into a loop of its own",
         [](LoopProgram& p, scf::Sequence& body) {
             scf::For& copy = p.add_for("j", "0", "j < 8", "j + 1", &body);
             statement(p.builder(), copy.root(), TaskletCode::assign, "B", "j, i", {{"A", "j, i"}});
             statement(p.builder(), body, TaskletCode::fp_sub, "C", "i, 0", {{"B", "7, i"}, {"A", "i, 0"}});
         },
         "i [j, -]", "j [i] | i0 [-]"},
        // The second loop of iteration i reads B[k][i], which later iterations of the first loop write:
        // after a distribution it would read the new values.
        {"a loop reading what later iterations write stays together",
         [](LoopProgram& p, scf::Sequence& body) {
             scf::For& copy = p.add_for("j", "0", "j < 8", "j + 1", &body);
             statement(p.builder(), copy.root(), TaskletCode::assign, "B", "i, j", {{"A", "j, i"}});
             scf::For& sum = p.add_for("k", "0", "k < 8", "k + 1", &body);
             statement(p.builder(), sum.root(), TaskletCode::fp_add, "C", "i, k",
                       {{"A", "i, k"}, {"B", "k, i"}});
         },
         "i [j, k]", "i [j, k]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram p({"N"}, {"i", "j", "k"});
        for (const char* name : {"A", "B", "C"}) {
            p.builder().add_container(name, kRows, true);
        }
        c.body(p, p.add_for("i", "0", "i < 8", "i + 1").root());
        ASSERT_NO_THROW(p.function().validate());
        ASSERT_EQ(nests(p.root()), c.before);
        const testing::Memory memory = initial_memory({"A", "B", "C"}, true);
        const testing::Memory expected = run(p.function(), memory, {{"N", 8}});
        ASSERT_NE(expected, memory) << "the program writes nothing";

        normalize(p.function(), false);
        EXPECT_EQ(nests(p.root()), c.after);
        EXPECT_NO_THROW(p.function().validate());
        EXPECT_EQ(run(p.function(), memory, {{"N", 8}}), expected);
    }
}

// A reduction after the statement that sets its cell first, as a front end writes a matrix product: the
// two are taken apart so that the reduction's nest can be interchanged where its inner access walks a
// column, and left together where it walks a row (the cut would only add a loop). Each cell still sums
// over k in order, so the results are the same bits.
TEST(Normalize, WithFusionAReductionAfterItsInitialisationIsInterchangedWhereItWalksAColumn) {
    struct Case {
        const char* name;
        const char* b_index;  // of the summand
        const char* after;
    };
    const std::vector<Case> cases = {
        {"B[k][j] walks a column under j: k goes outside j", "k, j", "i [j] | i0 [k]"},
        {"B[j][k] walks a row already: left together", "j, k", "i [j]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram p({"N"}, {"i", "j", "k"});
        for (const char* name : {"A", "B", "C"}) {
            p.builder().add_container(name, kRows, true);
        }
        scf::Map& rows = p.add_map("i", "0", "i < 8", "i + 1");
        scf::Map& columns = p.add_map("j", "0", "j < 8", "j + 1", &rows.root());
        statement(p.builder(), columns.root(), TaskletCode::assign, "C", "i, j", {{"A", "i, j"}});
        scf::For& sum = p.add_for("k", "0", "k < 8", "k + 1", &columns.root());
        statement(p.builder(), sum.root(), TaskletCode::fp_add, "C", "i, j",
                  {{"C", "i, j"}, {"B", c.b_index}});
        ASSERT_NO_THROW(p.function().validate());
        ASSERT_EQ(nests(p.root()), "i [j]");
        const testing::Memory memory = initial_memory({"A", "B", "C"}, true);
        const testing::Memory expected = run(p.function(), memory, {{"N", 8}});
        ASSERT_NE(expected, memory) << "the program writes nothing";

        normalize(p.function(), true);
        EXPECT_EQ(nests(p.root()), c.after) << testing::tree_shape(p.root());
        EXPECT_NO_THROW(p.function().validate());
        testing::Memory arrays = run(p.function(), memory, {{"N", 8}});
        std::erase_if(arrays, [&](const auto& entry) { return memory.count(entry.first) == 0; });
        EXPECT_EQ(arrays, expected);
    }
}

// Column sums as a front end writes them, s[j] set and then summed over the rows of a flat A: the
// interchange that walks the rows goes inside the Map over j only under a tile loop, which stays at the
// head. With 1000 columns the second tile is partial; three columns fit in one tile and go inside
// untiled. Each cell still sums over i in order. The same with the sum kept in a scalar (acc = A[j], the
// sum over a For or a Reduce into acc, s[j] = acc): the scalar gives way to s[j] and the nest takes the
// same shape.
TEST(Normalize, WithFusionAColumnSumWalksRowsUnderATileLoopOverTheColumns) {
    enum class Form { element, scalar_for, scalar_reduce };
    struct Case {
        const char* columns;
        long extent;
        Form form;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"N", 1000, Form::element, "j [-] | j0_tile0 [i]"},
        {"3", 3, Form::element, "j [-] | i [j0]"},
        {"N", 1000, Form::scalar_for, "j [-] | j0_tile0 [i]"},
        {"N", 1000, Form::scalar_reduce, "j [-] | j0_tile0 [i]"},
        {"3", 3, Form::scalar_reduce, "j [-] | i [j0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.columns) + " columns, form " + std::to_string(static_cast<int>(c.form)));
        LoopProgram p({"N", "M"}, {"i", "j"});
        p.builder().add_container("A", types::Pointer(kReal), true);
        p.builder().add_container("s", types::Pointer(kReal), true);
        p.builder().add_container("acc", kReal);
        const bool scalar = c.form != Form::element;
        const char* sum = scalar ? "acc" : "s";
        const char* cell = scalar ? "" : "j";
        scf::Map& columns = p.add_map("j", "0", std::string("j < ") + c.columns, "j + 1");
        statement(p.builder(), columns.root(), TaskletCode::assign, sum, cell, {{"A", "j"}});
        scf::StructuredLoop* rows = nullptr;
        if (c.form == Form::scalar_reduce) {
            rows = &p.builder().add_reduce(
                columns.root(), symbolic::symbol("i"), transformations::testing::cond("i < M"),
                transformations::testing::e("1"), transformations::testing::e("i + 1"),
                {{scf::ReductionOperation_Add, "acc"}}, scf::ScheduleType_Sequential::create());
        } else {
            rows = &p.add_for("i", "1", "i < M", "i + 1", &columns.root());
        }
        statement(p.builder(), rows->root(), TaskletCode::fp_add, sum, cell,
                  {{sum, cell}, {"A", "i*" + std::string(c.columns) + " + j"}});
        if (scalar) {
            statement(p.builder(), columns.root(), TaskletCode::assign, "s", "j", {{"acc", ""}});
        }
        ASSERT_NO_THROW(p.function().validate());
        testing::Memory memory;
        for (long k = 0; k < 3 * c.extent; ++k) {
            memory["A"][k] = 0.25 * static_cast<double>(k % 97) + 1.0 / static_cast<double>(k + 3);
        }
        const symcore::SymbolValues arguments = {{"N", c.extent}, {"M", 3}};
        const auto arrays_of = [](testing::Memory cells) {
            std::erase_if(cells, [](const auto& entry) { return entry.first != "A" && entry.first != "s"; });
            return cells;
        };
        const testing::Memory expected = arrays_of(run(p.function(), memory, arguments));
        ASSERT_EQ(expected.count("s"), 1U);

        normalize(p.function(), true);
        EXPECT_EQ(nests(p.root()), c.after) << testing::tree_shape(p.root());
        EXPECT_NO_THROW(p.function().validate());
        EXPECT_EQ(arrays_of(run(p.function(), memory, arguments)), expected);
    }
}

// Running sums in scalars as front ends write them beyond one sum per Map: a row walk and a column walk
// that fusion put into one Map, each with its scalar, and a triangle from the diagonal on whose sum is
// stored to both halves, take the shapes of the element forms; a triangular bound, which keeps the loop
// inside the Map, and a scalar set before the loop and read in it, which keeps the loop with its blocks,
// leave the nest as it was, the sum in its register.
TEST(Normalize, WithFusionRunningSumsInScalarsAreReorderedWhereTheReorderingFollows) {
    struct Case {
        const char* name;
        std::function<void(LoopProgram&)> build;
        // The root's loops (nests()), or for a nest left alone its whole tree (tree_shape): the sum stays in
        // its scalar.
        const char* after;
        bool whole_tree;
    };
    // acc = out[i][0]; for loop < end: acc += A[summand]; out[i][0] = acc.
    const auto sum_into = [](LoopProgram& p, scf::Sequence& body, const char* acc, const char* out,
                             const char* loop, const char* end, const char* summand) {
        statement(p.builder(), body, TaskletCode::assign, acc, "", {{out, "i, 0"}});
        scf::For& walk =
            p.add_for(loop, "0", std::string(loop) + " < " + end, std::string(loop) + " + 1", &body);
        statement(p.builder(), walk.root(), TaskletCode::fp_add, acc, "", {{acc, ""}, {"A", summand}});
        statement(p.builder(), body, TaskletCode::assign, out, "i, 0", {{acc, ""}});
    };
    const std::vector<Case> cases = {
        {"a row walk and a column walk in one Map",
         [&](LoopProgram& p) {
             scf::Map& rows = p.add_map("i", "0", "i < N", "i + 1");
             sum_into(p, rows.root(), "acc", "B", "j", "8", "i, j");
             sum_into(p, rows.root(), "bcc", "C", "k", "8", "k, i");
         },
         "i0 [-, j, -] | i_tile0 [k]", false},
        {"a triangle from the diagonal on, its sum stored to both halves",
         [](LoopProgram& p) {
             scf::Map& rows = p.add_map("i", "0", "i < 8", "i + 1");
             scf::Map& columns = p.add_map("j", "i", "j < 8", "j + 1", &rows.root());
             statement(p.builder(), columns.root(), TaskletCode::assign, "acc", "", {{"C", "i, j"}});
             scf::For& walk = p.add_for("k", "0", "k < 8", "k + 1", &columns.root());
             statement(p.builder(), walk.root(), TaskletCode::fp_mul, "t", "",
                       {{"A", "k, i"}, {"A", "k, j"}});
             statement(p.builder(), walk.root(), TaskletCode::fp_add, "acc", "", {{"acc", ""}, {"t", ""}});
             statement(p.builder(), columns.root(), TaskletCode::assign, "C", "i, j", {{"acc", ""}});
             statement(p.builder(), columns.root(), TaskletCode::assign, "C", "j, i", {{"acc", ""}});
         },
         // The copies of C[i][j] onto itself that the first and the third statement became are gone.
         "i [k] | i0 [j0]", false},
        {"a triangular bound",
         [&](LoopProgram& p) {
             scf::Map& columns = p.add_map("i", "0", "i < N", "i + 1");
             sum_into(p, columns.root(), "acc", "C", "k", "min(8, i + 1)", "k, i");
         },
         "seq(map i({C,acc} for k({A,acc}) {C,acc}))", true},
        {"a scalar set before the loop and read in it",
         [](LoopProgram& p) {
             scf::Map& columns = p.add_map("i", "0", "i < N", "i + 1");
             statement(p.builder(), columns.root(), TaskletCode::assign, "t", "", {{"B", "i, 1"}});
             statement(p.builder(), columns.root(), TaskletCode::assign, "acc", "", {{"B", "i, 0"}});
             scf::For& walk = p.add_for("k", "0", "k < 8", "k + 1", &columns.root());
             statement(p.builder(), walk.root(), TaskletCode::fp_mul, "u", "", {{"A", "k, i"}, {"t", ""}});
             statement(p.builder(), walk.root(), TaskletCode::fp_add, "acc", "", {{"acc", ""}, {"u", ""}});
             statement(p.builder(), columns.root(), TaskletCode::assign, "C", "i, 0", {{"acc", ""}});
         },
         "seq(map i({B,acc,t} for k({A,acc,t,u}) {C,acc}))", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram p({"N"}, {"i", "j", "k"});
        for (const char* name : {"A", "B", "C"}) {
            p.builder().add_container(name, kRows, true);
        }
        for (const char* name : {"acc", "bcc", "t", "u"}) {
            p.builder().add_container(name, kReal);
        }
        c.build(p);
        ASSERT_NO_THROW(p.function().validate());
        const testing::Memory memory = initial_memory({"A", "B", "C"}, true);
        const auto arrays_of = [&](testing::Memory cells) {
            std::erase_if(cells, [&](const auto& entry) { return memory.count(entry.first) == 0; });
            return cells;
        };
        const testing::Memory expected = arrays_of(run(p.function(), memory, {{"N", 8}}));
        ASSERT_NE(expected, memory) << "the program writes nothing";

        normalize(p.function(), true);
        EXPECT_EQ(c.whole_tree ? testing::tree_shape(p.root()) : nests(p.root()), c.after)
            << testing::tree_shape(p.root());
        EXPECT_NO_THROW(p.function().validate());
        EXPECT_EQ(arrays_of(run(p.function(), memory, {{"N", 8}})), expected);
    }
}

TEST(Normalize, WithFusionAProducerConsumerChainBecomesOneLoop) {
    FusionProgram p;
    scf::Map& produce = p.map("i", "N");
    p.compute(produce.root(), TaskletCode::fp_mul, "A", "i", {{"B", "i"}, {"B", "i"}});
    scf::Map& consume = p.map("j", "N");
    p.compute(consume.root(), TaskletCode::fp_add, "C", "j", {{"A", "j"}, {"B", "j"}});
    scf::Map& last = p.map("k", "N");
    p.compute(last.root(), TaskletCode::fp_sub, "D", "k", {{"C", "k"}, {"A", "k"}});
    ASSERT_NO_THROW(p.function().validate());
    const testing::Memory memory = initial_memory({"A", "B", "C", "D"}, false);
    std::vector<testing::Memory> expected;
    for (long n = 0; n <= 8; ++n) {
        expected.push_back(run(p.function(), memory, {{"N", n}}));
    }
    ASSERT_NE(expected.back(), memory) << "the program writes nothing";

    normalize(p.function(), true);
    EXPECT_EQ(p.root().size(), 1u) << testing::tree_shape(p.root());
    EXPECT_NO_THROW(p.function().validate());
    for (long n = 0; n <= 8; ++n) {
        // The scalars that redundant-load elimination adds are the program's own; the arrays must agree.
        testing::Memory arrays = run(p.function(), memory, {{"N", n}});
        std::erase_if(arrays, [&](const auto& entry) { return memory.count(entry.first) == 0; });
        EXPECT_EQ(arrays, expected[static_cast<std::size_t>(n)]) << "N = " << n;
    }
}

}  // namespace
}  // namespace krel::passes::normalization::normalize_test
