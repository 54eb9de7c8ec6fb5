// Reduction detection as a table of loops: the accumulations it accepts (sums, products, integer min and
// max, both fused multiply-add forms, C-math fmin/fmax) and the ones it must refuse because the loop
// would compute something else as a reduction (a prefix sum, a running value read elsewhere or updated
// in a nested loop, mixed operations, an accumulator at the wrong input), with is_reduction_only.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "tests/unit/analysis/loop_carried_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::data_flow::TaskletCode;
using krel::math::cmath::CMathFunction;
using krel::math::cmath::CMathNode;
using krel::testing::add_computation;

// One loop shape with the expected answers of the analysis for it.
struct ReductionCase {
    std::string label;
    // Appends the loop to the given program and returns the loop to be queried. The reference
    // points into that program, which must stay alive while it is used.
    std::function<scf::StructuredLoop&(CarriedProgram&)> build;
    // "add s", "max C", ... in the analysis's order.
    std::vector<std::string> reductions;
    // False in two situations: no reduction was found, or one was found but something else is
    // carried between iterations too.
    bool reduction_only;
};

// Runs v from 0 to N - 1 in steps of 1. A nested loop needs another name for v, as in the case
// that passes "j".
scf::For& counted(CarriedProgram& p, scf::Sequence& parent, const std::string& v = "i") {
    return p.loop(parent, v, "0", v + " < N", v + " + 1");
}

// dst = function(inputs...) through a C-math node of doubles; each input is {container, index}.
void cmath_update(CarriedProgram& p, scf::Sequence& parent, CMathFunction function, const std::string& dst,
                  const std::vector<std::pair<std::string, std::string>>& inputs,
                  std::size_t drop_inputs = 0) {
    // Builds one block holding one library node, with a separate access node for each input and
    // for the output, even if a container repeats.
    scf::Block& block = p.builder.add_block(parent);
    auto& node = p.builder.add_library_node<CMathNode>(block, krel::DebugInfo(), function,
                                                       types::PrimitiveType::Double);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // Position decides the connector: the first input goes to "_in1", the third to "_in3". For
        // fma this separates the two factors from the addend.
        p.builder.add_computational_memlet(
            block, p.builder.add_access(block, inputs[k].first), node, "_in" + std::to_string(k + 1),
            krel::testing::single_index(inputs[k].second), p.function.type(inputs[k].first));
    }
    // The output has an empty index list, so dst is written as a scalar.
    p.builder.add_computational_memlet(block, node, "_out", p.builder.add_access(block, dst), {},
                                       p.function.type(dst));
    // Removes connector names from the end after the memlets are attached. An fma given two inputs
    // and one drop is left with "_in1" and "_in2" and no addend.
    for (std::size_t k = 0; k < drop_inputs; ++k) {
        node.inputs().pop_back();
    }
}

// Keeps the order in which the analysis lists its results, so the vector comparison in the test
// checks order as well as content.
std::vector<std::string> describe_reductions(const LoopCarriedDependencyAnalysis& analysis,
                                             scf::StructuredLoop& loop) {
    std::vector<std::string> lines;
    for (const scf::ReductionInfo& reduction : analysis.reductions(loop)) {
        lines.push_back(scf::reduction_operation_to_string(reduction.op) + " " + reduction.container);
    }
    return lines;
}

TEST(ReductionDetection, AccumulationsAcceptedAndRefused) {
    using P = CarriedProgram;
    const std::vector<ReductionCase> cases = {
        {"s = s + a[i]",
         [](P& p) -> scf::StructuredLoop& {
             // The basic form: s is read once and written once per iteration, by the same
             // addition, and nothing else touches it.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             return loop;
         },
         {"add s"},
         true},
        {"c[0] = int_smax(c[0], c[i + 1])",
         [](P& p) -> scf::StructuredLoop& {
             // Index i + 1 starts at 1 and does not meet element 0, yet the second read of the
             // accumulator's container is enough for refusal.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::int_smax, "C", "0",
                             {{"C", "0"}, {"C", "i + 1"}});
             return loop;
         },
         {},
         false},
        {"c[0] = int_smax(c[0], u)",
         [](P& p) -> scf::StructuredLoop& {
             // An array element at a constant index serves as accumulator just like a scalar,
             // since u is a different container and does not change in the loop.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::int_smax, "C", "0",
                             {{"C", "0"}, {"u", ""}});
             return loop;
         },
         {"max C"},
         true},
        {"s = s * a[i] and t = t + a[i], listed by name",
         [](P& p) -> scf::StructuredLoop& {
             // t is updated first but s is expected first, which shows that the list follows
             // container names and not program order.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "t", "", {{"t", ""}, {"A", "i"}});
             add_computation(p.builder, loop.root(), TaskletCode::fp_mul, "s", "", {{"s", ""}, {"A", "i"}});
             return loop;
         },
         {"mul s", "add t"},
         true},
        {"b[i] = b[i] + a[i]: nothing carries",
         [](P& p) -> scf::StructuredLoop& {
             // Each iteration reads and writes its own element, so no value passes to the next
             // one. Without a reduction, reduction_only is false even though nothing is carried.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "B", "i", {{"B", "i"}, {"A", "i"}});
             return loop;
         },
         {},
         false},
        {"s = s - a[i]",
         [](P& p) -> scf::StructuredLoop& {
             // Subtraction is refused even with the running value on the left.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_sub, "s", "", {{"s", ""}, {"A", "i"}});
             return loop;
         },
         {},
         false},
        {"s added in one block and multiplied in another",
         [](P& p) -> scf::StructuredLoop& {
             // Mixed operations cannot be regrouped: from s = 1 with a = 2 and b = 3, adding then
             // multiplying gives 9, while multiplying then adding gives 5.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             scf::IfElse& test = p.builder.add_if_else(loop.root());
             add_computation(p.builder, p.branch(test, "i < 2"), TaskletCode::fp_mul, "s", "",
                             {{"s", ""}, {"B", "i"}});
             return loop;
         },
         {},
         false},
        {"s added in both cases of a branch",
         [](P& p) -> scf::StructuredLoop& {
             // Several updates are accepted when they use the same operation, and they yield one
             // entry. The second case also has s as the right operand, which makes no difference
             // to an addition.
             scf::For& loop = counted(p, p.root());
             scf::IfElse& test = p.builder.add_if_else(loop.root());
             add_computation(p.builder, p.branch(test, "i < 2"), TaskletCode::fp_add, "s", "",
                             {{"s", ""}, {"A", "i"}});
             add_computation(p.builder, p.branch(test, "2 <= i"), TaskletCode::fp_add, "s", "",
                             {{"B", "i"}, {"s", ""}});
             return loop;
         },
         {"add s"},
         true},
        {"s = fma(a[i], b[i], s)",
         [](P& p) -> scf::StructuredLoop& {
             // With s as the third input the result is a[i]*b[i] + s, a plain sum of products, so
             // the operation is reported as add.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_fma, "s", "",
                             {{"A", "i"}, {"B", "i"}, {"s", ""}});
             return loop;
         },
         {"add s"},
         true},
        {"s = fma(s, b[i], a[i]): the running value is multiplied",
         [](P& p) -> scf::StructuredLoop& {
             // Here s becomes s*b[i] + a[i], which depends on iteration order. From s = 1, the
             // pairs (b, a) = (2, 3) then (1, 4) give 5 and 9; swapped they give 5 and 13.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_fma, "s", "",
                             {{"s", ""}, {"B", "i"}, {"A", "i"}});
             return loop;
         },
         {},
         false},
        {"C-math s = fma(a[i], b[i], s)",
         [](P& p) -> scf::StructuredLoop& {
             // The same roles as in the tasklet form, this time reached through the connector
             // "_in3" of a library node.
             scf::For& loop = counted(p, p.root());
             cmath_update(p, loop.root(), CMathFunction::fma, "s", {{"A", "i"}, {"B", "i"}, {"s", ""}});
             return loop;
         },
         {"add s"},
         true},
        {"C-math s = fmax(s, a[i])",
         [](P& p) -> scf::StructuredLoop& {
             scf::For& loop = counted(p, p.root());
             cmath_update(p, loop.root(), CMathFunction::fmax, "s", {{"s", ""}, {"A", "i"}});
             return loop;
         },
         {"max s"},
         true},
        {"C-math s = fmin(a[i], s)",
         [](P& p) -> scf::StructuredLoop& {
             // The accumulator is the second input here and the first in the fmax case; both
             // positions are accepted.
             scf::For& loop = counted(p, p.root());
             cmath_update(p, loop.root(), CMathFunction::fmin, "s", {{"A", "i"}, {"s", ""}});
             return loop;
         },
         {"min s"},
         true},
        {"an unvalidated C-math fma with two inputs disqualifies s",
         [](P& p) -> scf::StructuredLoop& {
             // The last argument drops one connector, so the node has no third input. The analysis
             // must refuse s without relying on an addend being there.
             scf::For& loop = counted(p, p.root());
             cmath_update(p, loop.root(), CMathFunction::fma, "s", {{"A", "i"}, {"s", ""}}, 1);
             return loop;
         },
         {},
         false},
        {"a prefix sum: s = s + a[i]; b[i] = s",
         [](P& p) -> scf::StructuredLoop& {
             // Every partial sum is stored: a = 1, 2, 3 from s = 0 must leave 1, 3, 6 in b.
             // Combining partial results after the loop would lose those values.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             copy_block(p, loop.root(), "B", {"i"}, "s", {});
             return loop;
         },
         {},
         false},
        {"the running value read and written through one node",
         [](P& p) -> scf::StructuredLoop& {
             scf::For& loop = counted(p, p.root());
             scf::Block& block = p.builder.add_block(loop.root());
             // This access node is both the target of the addition and the source of the copy
             // below. The extra read of s therefore has no access node of its own and shows only
             // as an edge leaving the written node.
             auto& sum = p.builder.add_access(block, "s");
             krel::testing::add_tasklet_between(
                 p.builder, block, TaskletCode::fp_add, sum, "",
                 {{&p.builder.add_access(block, "s"), ""}, {&p.builder.add_access(block, "A"), "i"}});
             copy(p, block, "B", {"i"}, "s", {}, &sum);
             return loop;
         },
         {},
         false},
        {"s + s reads the running value twice",
         [](P& p) -> scf::StructuredLoop& {
             // The added value is itself the running value, so s doubles each time, 1, 2, 4, and
             // there is no independent contribution to accumulate.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"s", ""}});
             return loop;
         },
         {},
         false},
        {"an update of s inside a nested loop",
         [](P& p) -> scf::StructuredLoop& {
             // Both updates are additions, but one runs in the inner loop, and that alone is
             // expected to rule s out for the outer loop.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             scf::For& inner = counted(p, loop.root(), "j");
             add_computation(p.builder, inner.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"B", "j"}});
             return loop;
         },
         {},
         false},
        {"the accumulator read in a condition",
         [](P& p) -> scf::StructuredLoop& {
             // The condition reads u by name, with no access node for that read, so looking only
             // at the data flow of blocks would miss it. An integer accumulator is used because
             // conditions are symbolic.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::int_add, "u", "", {{"u", ""}, {"C", "i"}});
             scf::IfElse& test = p.builder.add_if_else(loop.root());
             copy_block(p, p.branch(test, "u < 5"), "B", {"i"}, "y", {});
             return loop;
         },
         {},
         false},
        {"a sum beside a loop-carried array",
         [](P& p) -> scf::StructuredLoop& {
             // The two answers part here: s is still listed, but b[i + 1] = b[i] hands a value to
             // the next iteration, so the loop is not made of reductions only.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             copy_block(p, loop.root(), "B", {"i + 1"}, "B", {"i"});
             return loop;
         },
         {"add s"},
         false},
        {"an element that moves with the loop variable",
         [](P& p) -> scf::StructuredLoop& {
             // Iteration 0 writes A[1] and iteration 1 reads it. The value is carried and added
             // to, but it moves along the array instead of staying in one accumulator element.
             scf::For& loop = counted(p, p.root());
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "A", "i + 1",
                             {{"A", "i"}, {"y", ""}});
             return loop;
         },
         {},
         false},
    };
    for (const ReductionCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh program per case keeps containers and loops of one case from reaching another.
        CarriedProgram program;
        scf::StructuredLoop& loop = c.build(program);
        // Created after build has finished, so the analysis runs on the complete loop.
        AnalysisManager manager(program.function);
        auto& analysis = manager.get<LoopCarriedDependencyAnalysis>();
        // The remaining checks need a result for this loop. A failed ASSERT leaves the whole test,
        // so later table entries are then not run.
        ASSERT_TRUE(analysis.available(loop));
        EXPECT_EQ(describe_reductions(analysis, loop), c.reductions);
        // The yes-or-no query must agree with the list, also when the list is empty.
        EXPECT_EQ(analysis.has_reductions(loop), !c.reductions.empty());
        EXPECT_EQ(analysis.is_reduction_only(loop), c.reduction_only);
    }
}

}  // namespace
}  // namespace analysis_test
