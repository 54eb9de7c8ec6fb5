// The passes that lower einsum and dot nodes: which nodes each takes, what it reports, and the failure
// of EinsumLower on a node that cannot be lowered.
#include <gtest/gtest.h>

#include <string>

#include "../library_nodes/einsum_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/visitor_pass.h"

namespace krel::passes::einsum_passes_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using math::tensor::EinsumNode;
using math::tensor::einsum_testing::EinsumFunction;
using math::tensor::einsum_testing::EinsumSpec;
using math::tensor::einsum_testing::operand;
using types::PrimitiveType;

// One dimension, i from 0 to 4, with D as both input and output operand. The tests add no
// container for it, as D comes with the fixture.
EinsumSpec vector_sum() {
    return {{{"i", "0", "4"}},
            {operand("D", PrimitiveType::Double, {4}, {"i"})},
            operand("D", PrimitiveType::Double, {4}, {"i"}, 8),
            true};
}

// Counts library nodes in blocks that lie directly in the sequence and does not descend into
// loops. That is enough here, because the tests place their nodes in blocks of the root.
std::size_t library_nodes(scf::Sequence& sequence) {
    std::size_t count = 0;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        if (auto* block = dynamic_cast<scf::Block*>(&sequence.at(k))) {
            count += block->dataflow().library_nodes().size();
        }
    }
    return count;
}

// The analysis manager is new for each run, so no analysis computed before an earlier change can
// be reused. The result tells whether the visitor changed the function.
template <class Visitor> bool run_visitor(EinsumFunction& f) {
    analysis::AnalysisManager manager(f.function());
    return VisitorPass<Visitor>().run(f.builder, manager, false);
}

TEST(EinsumPasses, EinsumExpansionLowersOneNodePerWalkAndSkipsChosenImplementations) {
    EinsumFunction f;
    math::tensor::einsum_testing::add_einsum_block(f.builder, f.root(), vector_sum());
    math::tensor::einsum_testing::add_einsum_block(f.builder, f.root(), vector_sum());
    EinsumNode& chosen = math::tensor::einsum_testing::add_einsum_block(f.builder, f.root(), vector_sum());
    // implementation_type() returns a reference, and assigning to it marks this third node as one
    // that EinsumExpansion must pass over.
    chosen.implementation_type() = math::blas::ImplementationType_BLAS;
    EXPECT_EQ(VisitorPass<EinsumExpansion>().name(), "EinsumExpansion");

    EXPECT_TRUE(run_visitor<EinsumExpansion>(f));
    // Three nodes minus one: a single walk stops at the first node it lowers, although a second
    // one without an implementation type is present.
    EXPECT_EQ(library_nodes(f.root()), 2u);
    analysis::AnalysisManager manager(f.function());
    Pipeline pipeline("EinsumExpansion");
    pipeline.add_pass<VisitorPass<EinsumExpansion>>();
    // One node without an implementation type is left at this point. The pipeline lowers it, which
    // brings the count from two to one.
    EXPECT_TRUE(pipeline.run(f.builder, manager));
    EXPECT_EQ(library_nodes(f.root()), 1u) << "the node with an implementation type stays";
    EXPECT_FALSE(run_visitor<EinsumExpansion>(f));

    // EinsumLower takes it whatever its implementation type.
    EXPECT_TRUE(run_visitor<EinsumLower>(f));
    EXPECT_EQ(library_nodes(f.root()), 0u);
    EXPECT_FALSE(run_visitor<EinsumLower>(f));
    f.function().validate();
}

// The two visitors treat a refusal differently: EinsumExpansion returns false and goes on, while
// EinsumLower throws.
TEST(EinsumPasses, EinsumLowerFailsOnANodeItCannotLower) {
    EinsumFunction f;
    EinsumSpec spec = vector_sum();
    spec.unique_indvars = false;
    // The spec calls its dimension i, and with unique_indvars turned off it meets this container
    // of the same name. The container is a double, and the node cannot be lowered in that setting.
    f.builder.add_container("i", types::Scalar(PrimitiveType::Double));
    math::tensor::einsum_testing::add_einsum_block(f.builder, f.root(), spec);
    EXPECT_FALSE(run_visitor<EinsumExpansion>(f)) << "a refusal is silent here";
    try {
        run_visitor<EinsumLower>(f);
        // Reached only when the call returns normally. An exception of another type is not caught
        // below and fails the test as well.
        ADD_FAILURE() << "nothing thrown";
    } catch (const InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "EinsumLower: Could not lower einsum node");
    }
    // The failed lowering must leave the node in its block.
    EXPECT_EQ(library_nodes(f.root()), 1u);
}

// x · y into r in a block of its own.
math::blas::DotNode& add_dot_block(EinsumFunction& f, const StringEnum& implementation) {
    // The caller must have added E and r to the function beforehand, while D is already there.
    auto& block = f.builder.add_block(f.root());
    auto& dot = f.builder.add_library_node<math::blas::DotNode>(
        block, DebugInfo(), implementation, math::blas::BLAS_Precision::d, symbolic::symbol("N"));
    const types::Pointer vector{types::Scalar(PrimitiveType::Double)};
    // The inputs have empty subsets and a pointer type, so the node receives the vectors
    // themselves and not one element of each.
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "D"),
                                       static_cast<df::CodeNode&>(dot), "__x", {}, vector);
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "E"),
                                       static_cast<df::CodeNode&>(dot), "__y", {}, vector);
    // The result is written as a scalar, which is what lets DotExpansion lower this node.
    f.builder.add_computational_memlet(block, static_cast<df::CodeNode&>(dot), "__out",
                                       f.builder.add_access(block, "r"), {},
                                       types::Scalar(PrimitiveType::Double));
    return dot;
}

// Unlike EinsumExpansion, this visitor ignores the implementation type and goes on after a change:
// of three nodes, one walk lowers the two that are wired.
TEST(EinsumPasses, DotExpansionLowersDotNodesOfEveryImplementationType) {
    EinsumFunction f;
    f.builder.add_container("E", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
    f.builder.add_container("r", types::Scalar(PrimitiveType::Double));
    add_dot_block(f, math::blas::ImplementationType_BLAS);
    add_dot_block(f, data_flow::ImplementationType_NONE);
    // Unlowerable: its output reaches no scalar.
    auto& stuck = f.builder.add_block(f.root());
    f.builder.add_library_node<math::blas::DotNode>(stuck, DebugInfo(), data_flow::ImplementationType_NONE,
                                                    math::blas::BLAS_Precision::d, symbolic::symbol("N"));
    EXPECT_EQ(VisitorPass<DotExpansion>().name(), "DotExpansion");

    EXPECT_TRUE(run_visitor<DotExpansion>(f));
    EXPECT_EQ(library_nodes(f.root()), 1u) << "both wired nodes in one walk";
    EXPECT_FALSE(run_visitor<DotExpansion>(f)) << "the block whose node cannot be expanded reports nothing";
}

// The same two nodes are run through both settings of the flag, first the restricted one and then
// the full one.
TEST(EinsumPasses, DotExpansionPassLeavesTheCBLASCallsAloneWhenAskedTo) {
    EinsumFunction f;
    f.builder.add_container("E", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
    f.builder.add_container("r", types::Scalar(PrimitiveType::Double));
    add_dot_block(f, math::blas::ImplementationType_BLAS);
    add_dot_block(f, data_flow::ImplementationType_NONE);
    analysis::AnalysisManager manager(f.function());
    DotExpansionPass empty_type_only(true);
    EXPECT_EQ(empty_type_only.name(), "DotExpansion");
    EXPECT_TRUE(empty_type_only.run(f.builder, manager, false));
    EXPECT_EQ(library_nodes(f.root()), 1u) << "the CBLAS call stays";
    // The remaining node was refused and not merely put off to a later walk, so a second run
    // changes nothing.
    EXPECT_FALSE(empty_type_only.run(f.builder, manager, false));
    // With the flag off the implementation type no longer matters, and the last node goes too.
    EXPECT_TRUE(DotExpansionPass(false).run(f.builder, manager, false));
    EXPECT_EQ(library_nodes(f.root()), 0u);
}

}  // namespace
}  // namespace krel::passes::einsum_passes_test
