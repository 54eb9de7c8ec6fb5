// Constant propagation on small functions: where a floating literal set by an assign reaches later reads,
// and where a write in the same block, a second write, a pointer, a branch or a loop keeps it from them.
// Each row states the memlets before and after one run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/constant_propagation.h"
#include "krel/passes/pipeline.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"
#include "memlet_picture.h"

namespace krel::testing::constant_propagation {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using data_flow::TaskletCode;

// Appends a few blocks, branches or loops to a function with a fixed set of containers, runs the
// pass on it and compares a text picture of its memlets with the row's expectation. The bodies
// build in program order through shared helpers, mostly writing a literal to x and then reading x
// under varying control flow. The table test also demands that a second run finds nothing left to
// replace. A separate test runs the whole constant elimination pipeline, where the write and the
// declaration of x must vanish as well.
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Scalar kIndex(types::PrimitiveType::Int64);

// x, y, z, w: Double transients; i: Int32 transient; k: the loop counter; A: pointer argument; n: argument.
std::unique_ptr<StructuredKREL>
make_function(const std::function<void(StructuredKRELBuilder&, scf::Sequence&)>& body) {
    StructuredKRELBuilder b("constants", FunctionType_CPU);
    for (const char* name : {"x", "y", "z", "w"}) {
        b.add_container(name, kReal);
    }
    b.add_container("i", types::Scalar(types::PrimitiveType::Int32));
    b.add_container("k", kIndex);
    b.add_container("A", types::Pointer(kReal), true);
    b.add_container("n", kIndex, true);
    // A transient pointer, needed by the row that stores the address of x.
    b.add_container("p", types::Pointer(kReal));
    // The body runs after the declarations because the helpers look up container types by name.
    body(b, b.subject().root());
    b.subject().validate();
    return b.move();
}

// target[index] = literal, in a block of its own.
void set_literal(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& target,
                 const std::string& literal, const std::string& index = "") {
    auto& block = b.add_block(parent);
    const types::IType& type = b.subject().type(target);
    // An indexed target is a pointer, so the literal takes the pointee type: A[0] = 1.5 needs a
    // Double constant, not a pointer one. The cast is unchecked; pass an index only with a pointer
    // container.
    const types::IType& scalar =
        index.empty() ? type : static_cast<const types::Pointer&>(type).pointee_type();
    add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, target), index,
                        {{&b.add_constant(block, literal, scalar), ""}});
}

// The sum gets a block of its own, so its operands are read in a later block than an earlier
// set_literal. dst may equal an operand, as in x = x + z.
void add(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& dst, const std::string& left,
         const std::string& right) {
    add_computation(b, parent, TaskletCode::fp_add, dst, "", {{left, ""}, {right, ""}});
}

// k runs from 0 while k < n. Since n is an argument, the body may run zero times, and a row must
// hold for that case too.
scf::For& loop(StructuredKRELBuilder& b, scf::Sequence& parent) {
    return b.add_for(parent, sym::symbol("k"), sym::Lt(sym::symbol("k"), sym::symbol("n")), sym::integer(0),
                     sym::parse("k + 1"));
}

// Since an empty after means "unchanged", a row cannot express a result without memlets.
struct ConstantCase {
    const char* name;
    std::function<void(StructuredKRELBuilder&, scf::Sequence&)> body;
    const char* after;  // the memlets after one run; empty when the run changes nothing
};

// In the pictures | separates blocks and T is the tasklet. Edges stand in text order within a
// block, so a replaced read moves: "T->y x->T z->T" becomes "1.5->T T->y z->T".
const std::vector<ConstantCase> constant_cases = {
    {"a literal reaches the read of the next block",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         add(b, root, "y", "x", "z");
     },
     "1.5->T T->x | 1.5->T T->y z->T"},
    {"the read in the block that assigns stays",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         auto& block = b.add_block(root);
         // One access node is both the output of the first tasklet and the input of the second,
         // which orders write before read inside the block.
         auto& x = b.add_access(block, "x");
         add_tasklet_between(b, block, TaskletCode::assign, x, "",
                             {{&b.add_constant(block, "1.5", kReal), ""}});
         add_tasklet_between(b, block, TaskletCode::fp_add, b.add_access(block, "y"), "",
                             {{&x, ""}, {&b.add_access(block, "z"), ""}});
     },
     ""},
    {"a literal written twice in its block is no constant",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         auto& block = b.add_block(root);
         // The two writes use separate access nodes with no edge between them, so the graph does
         // not say whether x ends as 1.5 or 2.5.
         add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, "x"), "",
                             {{&b.add_constant(block, "1.5", kReal), ""}});
         add_tasklet_between(b, block, TaskletCode::assign, b.add_access(block, "x"), "",
                             {{&b.add_constant(block, "2.5", kReal), ""}});
         add(b, root, "y", "x", "z");
     },
     ""},
    {"an integer literal is no constant",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "i", "3");
         add_computation(b, root, TaskletCode::int_add, "i", "", {{"i", ""}, {"i", ""}});
     },
     ""},
    {"an element set from a literal is no constant, and an element read stays",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // The read stays although both indices are 0: only whole scalars are tracked, not
         // elements.
         set_literal(b, root, "A", "1.5", "0");
         add_computation(b, root, TaskletCode::fp_add, "y", "", {{"A", "0"}, {"z", ""}});
     },
     ""},
    {"a scalar whose address is taken anywhere is never replaced",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         add(b, root, "y", "x", "z");
         // The address is taken after the last read of x, yet that read stays too. A write through
         // p could change x without any memlet naming x, so the position of the reference does not
         // matter.
         auto& block = b.add_block(root);
         b.add_reference_memlet(block, b.add_access(block, "x"), b.add_access(block, "p"), {sym::integer(0)},
                                types::Pointer(kReal));
     },
     ""},
    {"after a branch that writes, no read is replaced; the other branch still reads the literal",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         auto& branch = b.add_if_else(root);
         // The two conditions cover every n: n = 1 leaves x at 2.5, n = 5 leaves it at 1.5, so the
         // read after the branch has no single value. The second case is entered with x still 1.5.
         set_literal(b, b.add_case(branch, sym::Lt(sym::symbol("n"), sym::integer(2))), "x", "2.5");
         add(b, b.add_case(branch, sym::Ge(sym::symbol("n"), sym::integer(2))), "y", "x", "z");
         add(b, root, "w", "x", "z");
     },
     "1.5->T T->x | 2.5->T T->x | 1.5->T T->y z->T | T->w x->T z->T"},
    {"a literal set inside a branch is not used after it",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         // There is one case and no other, so with n = 5 the branch is skipped and x never becomes
         // 2.5.
         auto& branch = b.add_if_else(root);
         auto& inside = b.add_case(branch, sym::Lt(sym::symbol("n"), sym::integer(2)));
         set_literal(b, inside, "x", "2.5");
         add(b, inside, "y", "x", "z");
         add(b, root, "w", "x", "z");
     },
     "2.5->T T->x | 2.5->T T->y z->T | T->w x->T z->T"},
    {"after a loop whose body writes, no read is replaced",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         // The body reads what the previous iteration wrote: with z = 2, x is 1.5 and then 3.5.
         // The literal before the loop therefore holds neither inside nor after it.
         add(b, loop(b, root).root(), "x", "x", "z");
         add(b, root, "w", "x", "z");
     },
     ""},
    {"a body that resets the literal for the next iteration keeps its first read",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         auto& body = loop(b, root).root();
         // With n = 2 this read sees 1.5 at k = 0 and 2.5 at k = 1, so it stays, while the read
         // after the reset sees 2.5 in both iterations.
         add(b, body, "y", "x", "z");
         set_literal(b, body, "x", "2.5");
         add(b, body, "w", "x", "z");
     },
     "1.5->T T->x | T->y x->T z->T | 2.5->T T->x | 2.5->T T->w z->T"},
    {"a body that leaves the literal alone reads it",
     [](StructuredKRELBuilder& b, scf::Sequence& root) {
         set_literal(b, root, "x", "1.5");
         // The body writes only y, so x is 1.5 on each entry and also after the loop, even when no
         // iteration runs.
         add(b, loop(b, root).root(), "y", "x", "z");
         add(b, root, "w", "x", "y");
     },
     "1.5->T T->x | 1.5->T T->y z->T | 1.5->T T->w y->T"},
};

class ConstantPropagationTable : public ::testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantPropagationTable, RewritesExactlyTheReadsTheLiteralReaches) {
    const ConstantCase& row = GetParam();
    auto function = make_function(row.body);
    // Taken before the run because the pass rewrites the function in place.
    const std::string before = memlet_picture(*function);
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    passes::ConstantPropagation pass;
    const bool changed = pass.run(builder, manager, false);
    ASSERT_NO_THROW(function->validate());
    const std::string expected = *row.after == '\0' ? before : row.after;
    EXPECT_EQ(memlet_picture(*function), expected);
    // The return value must agree with the picture, so a pass that changes nothing but reports a
    // change fails here.
    EXPECT_EQ(changed, *row.after != '\0');
    EXPECT_FALSE(pass.run(builder, manager, false)) << "a second run still replaced a read";
}

// Parameter names may hold only letters, digits and underscores, so the index stands in for the
// sentence in name. Inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rows, ConstantPropagationTable, ::testing::ValuesIn(constant_cases),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(ConstantElimination, ForwardsTheLiteralAndDropsTheDeadScalar) {
    auto function = make_function([](StructuredKRELBuilder& b, scf::Sequence& root) {
        set_literal(b, root, "x", "1.5");
        // A is an argument, so the write to A[0] has to survive; x is read twice so that both
        // operands are replaced.
        add_computation(b, root, TaskletCode::fp_add, "A", "0", {{"x", ""}, {"x", ""}});
    });
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    passes::Pipeline pipeline = passes::Pipeline::constant_elimination();
    EXPECT_TRUE(pipeline.run(builder, manager));
    ASSERT_NO_THROW(function->validate());
    // The leading " | " is the first block, which stays in place with its dead write gone.
    EXPECT_EQ(memlet_picture(*function), " | 1.5->T 1.5->T T->A[0]");
    EXPECT_FALSE(function->exists("x"));
    EXPECT_FALSE(pipeline.run(builder, manager));
}

}  // namespace
}  // namespace krel::testing::constant_propagation
