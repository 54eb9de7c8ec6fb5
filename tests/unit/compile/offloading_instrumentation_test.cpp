// The extension of the outermost-loops plan by the library calls outside every loop: BLAS and transfer
// nodes at the top level, in branches and in while loops are added, those at any depth inside a For or a
// Map are not, nor external transfers or other library nodes; nothing the plan holds is removed.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/offloading_instrumentation.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/offloading_node.h"

namespace krel::auto_util::testing {
namespace {

namespace scf = structured_control_flow;
using symbolic::parse;
using symbolic::symbol;

// Fixture that grows one function through its builder. The node helpers each put a library node in
// a block of its own in the given sequence. The ones whose nodes a plan may have to hold return
// the node's address, because a plan is a set of Element pointers and is compared by identity, not
// by content.
struct Program {
    Program() : builder("p", FunctionType_CPU) {
        // Declares every symbol the helpers' expressions use: i and j as loop indices, n as the
        // size and loop bound.
        for (const char* name : {"i", "j", "n"}) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), true);
        }
    }
    StructuredKREL& function() { return builder.subject(); }

    const Element* gemm(scf::Sequence& sequence) {
        scf::Block& block = builder.add_block(sequence);
        return &builder.add_library_node<math::blas::GEMMNode>(
            block, DebugInfo(), math::blas::ImplementationType_BLAS, math::blas::BLAS_Precision::d,
            math::blas::BLAS_Layout::RowMajor, math::blas::BLAS_Transpose::NoTrans,
            math::blas::BLAS_Transpose::NoTrans, parse("n"), parse("n"), parse("n"), parse("n"), parse("n"),
            parse("n"));
    }
    const Element* transfer(scf::Sequence& sequence,
                            const StringEnum& code = krel::testing::kTestOffloadingCode) {
        scf::Block& block = builder.add_block(sequence);
        return &builder.add_library_node<krel::testing::TestOffloadingNode>(
            block, DebugInfo(), offloading::DataTransferDirection::H2D, offloading::BufferLifecycle::ALLOC,
            parse("n"), code);
    }
    // Returns nothing because no expected set ever names this node; its presence alone is the
    // test.
    void external_transfer(scf::Sequence& sequence) {
        scf::Block& block = builder.add_block(sequence);
        builder.add_library_node<offloading::ExternalDataOffloadingNode>(
            block, DebugInfo(), std::vector<std::string>{"n"}, "dev", 0,
            offloading::DataTransferDirection::H2D, offloading::BufferLifecycle::ALLOC);
    }
    const Element* memset(scf::Sequence& sequence) {
        scf::Block& block = builder.add_block(sequence);
        return &builder.add_library_node<stdlib::MemsetNode>(block, DebugInfo(), parse("0"), parse("n"));
    }
    // Adds a loop running from 0 while index < n in steps of 1 and returns its body, so calls can
    // be nested: the result of one is the sequence for the next.
    scf::Sequence& for_body(scf::Sequence& sequence, const char* index) {
        return builder
            .add_for(sequence, symbol(index), symbolic::Lt(symbol(index), parse("n")), parse("0"),
                     parse(std::string(index) + " + 1"))
            .root();
    }
    // Same bounds as for_body but as a sequentially scheduled Map, so both loop kinds that shut
    // calls out are covered.
    scf::Sequence& map_body(scf::Sequence& sequence, const char* index) {
        return builder
            .add_map(sequence, symbol(index), symbolic::Lt(symbol(index), parse("n")), parse("0"),
                     parse(std::string(index) + " + 1"), scf::ScheduleType_Sequential::create())
            .root();
    }

    builder::StructuredKRELBuilder builder;
};

// Places one node in each kind of position, then compares the whole set, so a node wrongly added
// fails the test just as a missing one does.
TEST(OffloadingInstrumentation, AddsTheCallsOutsideEveryLoopAndKeepsWhatThePlanHeld) {
    Program p;
    scf::Sequence& root = p.function().root();
    const Element* top = p.gemm(root);
    const Element* top_transfer = p.transfer(root);
    // These two sit at the top level like the nodes above them, so only their kind can keep them
    // out of the plan.
    p.external_transfer(root);
    p.memset(root);

    scf::IfElse& branch = p.builder.add_if_else(root);
    scf::Sequence& then_case = p.builder.add_case(branch, symbolic::Lt(symbol("n"), parse("4")));
    const Element* in_branch = p.gemm(then_case);
    scf::Sequence& else_case = p.builder.add_case(branch, symbolic::Ge(symbol("n"), parse("4")));
    const Element* in_else = p.transfer(else_case);

    // A While does not count as a loop that hides its calls: the node in its body is expected in
    // the plan.
    scf::While& loop = p.builder.add_while(root);
    const Element* in_while = p.gemm(loop.root());
    p.builder.add_break(loop.root());

    // Inside structured loops, at any depth and under branches and while loops there.
    scf::Sequence& for_body = p.for_body(root, "i");
    p.gemm(for_body);
    p.transfer(for_body);
    scf::IfElse& inner_branch = p.builder.add_if_else(for_body);
    p.gemm(p.builder.add_case(inner_branch, symbolic::Lt(symbol("i"), parse("2"))));
    // Here the While stands inside a Map, and the Map decides: the call below stays out although a
    // While at the top level would let it in.
    scf::Sequence& map_body = p.map_body(root, "j");
    scf::While& inner_while = p.builder.add_while(map_body);
    p.gemm(inner_while.root());
    p.gemm(p.for_body(p.map_body(root, "i"), "j"));

    // The While itself is not something the extension would add, so finding it afterwards shows
    // that earlier entries stay. The node top is both held already and met again by the extension,
    // and still counts once in the set.
    const Element* held = &loop;
    codegen::InstrumentationPlan plan(p.function(), {top, held});
    add_offloading_instrumentations(plan, p.function());
    EXPECT_EQ(plan.elements(),
              (std::unordered_set<const Element*>{top, held, top_transfer, in_branch, in_else, in_while}));
}

// Starts from the real outermost-loops plan instead of a handmade one. The top-level memset is the
// only library call outside the loops, and it is of a kind that is not added.
TEST(OffloadingInstrumentation, CallsOnlyInsideLoopsLeaveThePlanAsItWas) {
    Program p;
    scf::Sequence& root = p.function().root();
    p.gemm(p.for_body(root, "i"));
    p.transfer(p.map_body(root, "j"));
    p.memset(root);
    auto plan = codegen::InstrumentationPlan::outermost_loops_plan(p.function());
    // A copy taken before the extension runs, so the last comparison is against the old content.
    // The two elements are the For and the Map.
    const std::unordered_set<const Element*> loops = plan->elements();
    EXPECT_EQ(loops.size(), 2u);
    add_offloading_instrumentations(*plan, p.function());
    EXPECT_EQ(plan->elements(), loops);
}

}  // namespace
}  // namespace krel::auto_util::testing
