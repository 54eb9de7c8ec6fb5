// Which slots of a sequential loop a GPU kernel's thread keeps in a local: one each pointer accumulator of
// a sequential reduction (each pointer a For writes) reaches at a single index that the body does not
// move, touched by a block straight in the loop's body, through a tasklet's elements of its own type, in a
// body that leaves no iteration early; none for a reduction of another schedule. No compiler runs here: the
// kernels that use them run in tests/unit/python/gpu_register_accumulation_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::gpu::testing::kernel_register_accumulators {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using types::PrimitiveType;

// The cast is a static one, so the text has to be a comparison such as "k < K" and not an
// arithmetic expression.
sym::Condition condition(const std::string& text) {
    return symcore::rcp_static_cast<const symcore::Boolean>(sym::parse(text));
}

// reduce k < K into s and t (pointers to double), x the data, u a pointer to float; the case fills the body.
struct Body {
    // A For in place of the reduction where `schedule` is null.
    explicit Body(const scf::ScheduleType* schedule) : b("f", FunctionType_CPU) {
        const types::Pointer reals{types::Scalar(PrimitiveType::Double)};
        for (const char* name : {"s", "t", "x"}) {
            b.add_container(name, reals, true);
        }
        // The only float pointer, the target of the case that reads s through a float type.
        b.add_container("u", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        b.add_container("v", types::Scalar(PrimitiveType::Double));
        for (const char* name : {"K", "j", "k", "l", "a"}) {
            // K and j come from outside, so j is an index that nothing in the loop moves. k, l and
            // a are locals: the loop's own variable, a nested loop's variable and one changed by
            // an assignment.
            b.add_container(name, types::Scalar(PrimitiveType::Int64), name[0] == 'K' || name[0] == 'j');
        }
        if (schedule == nullptr) {
            // A For declares no reductions, so its candidates can come only from what its body
            // writes.
            reduce = &b.add_for(b.subject().root(), sym::symbol("k"), condition("k < K"), sym::zero(),
                                sym::parse("k + 1"));
            return;
        }
        // All three reductions are declared whatever the case's body touches. A case that uses
        // only s thus also checks that t and v, left alone, give no slot.
        reduce = &b.add_reduce(b.subject().root(), sym::symbol("k"), condition("k < K"), sym::zero(),
                               sym::parse("k + 1"),
                               {{scf::ReductionOperation_Add, "s"},
                                {scf::ReductionOperation_Add, "t"},
                                {scf::ReductionOperation_Add, "v"}},
                               *schedule);
    }
    // into[index] = into[index] + x[k]
    void accumulate(scf::Sequence& body, const std::string& into, const std::string& index) {
        // Appends a block to `body`, which may be the loop's own sequence or one nested in it. An
        // empty index addresses a scalar such as v.
        add_computation(b, body, TaskletCode::fp_add, into, index, {{into, index}, {"x", "k"}});
    }

    builder::StructuredKRELBuilder b;
    // The common base of both kinds of loop, as the constructor adds either a For or a reduction.
    // It points into the function that `b` owns.
    scf::StructuredLoop* reduce;
};

TEST(KernelRegisterAccumulators, ASlotQualifiesWhenTheBodyReachesItAloneAndEveryIteration) {
    struct Case {
        const char* name;
        std::function<void(Body&)> fill;
        // The slots taken, container and index, in the reductions' order.
        std::vector<std::pair<std::string, std::string>> slots;
        // The loop: a sequential reduction, one of the CUDA schedule, a For.
        enum { Sequential, CUDA, For } loop = Sequential;
    };
    const std::vector<Case> cases{
        {"slot j", [](Body& f) { f.accumulate(f.reduce->root(), "s", "j"); }, {{"s", "j"}}},
        {"slot 0, and t at j + 1 beside it",
         [](Body& f) {
             // Two containers with one slot each do not disturb one another. The result is
             // expected in the order of the reductions, s before t.
             f.accumulate(f.reduce->root(), "s", "0");
             f.accumulate(f.reduce->root(), "t", "j + 1");
         },
         {{"s", "0"}, {"t", "j + 1"}}},
        {"also in a nested loop at the same slot",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "s", "j");
             scf::For& inner = f.b.add_for(f.reduce->root(), sym::symbol("l"), condition("l < 3"),
                                           sym::zero(), sym::parse("l + 1"));
             // The inner statement uses j and not l, so it reaches the same element as the one
             // outside and the slot stays a single one.
             f.accumulate(inner.root(), "s", "j");
         },
         {{"s", "j"}}},
        {"a reduction of the CUDA schedule",
         [](Body& f) { f.accumulate(f.reduce->root(), "s", "j"); },
         {},
         Case::CUDA},
        {"a For: what it writes, not what it only reads",
         [](Body& f) { f.accumulate(f.reduce->root(), "s", "j"); },
         {{"s", "j"}},
         Case::For},
        {"a For writing t at two slots",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "t", "j");
             // The indices are equal only for j = 0; for j = 3 they are the elements 3 and 6, so
             // no single local could stand for t.
             f.accumulate(f.reduce->root(), "t", "2*j");
         },
         {},
         Case::For},
        {"a slot of the loop's variable", [](Body& f) { f.accumulate(f.reduce->root(), "s", "k"); }, {}},
        {"two slots of one container",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "s", "j");
             f.accumulate(f.reduce->root(), "s", "j + 1");
         },
         {}},
        {"a slot a nested loop moves",
         [](Body& f) {
             scf::For& inner = f.b.add_for(f.reduce->root(), sym::symbol("l"), condition("l < 3"),
                                           sym::zero(), sym::parse("l + 1"));
             f.accumulate(inner.root(), "s", "l");
             // This block stands straight in the loop's body and uses the same index text as the
             // nested one. The slot fails only because the nested loop changes l.
             f.accumulate(f.reduce->root(), "s", "l");
         },
         {}},
        {"a slot an assignment moves",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "s", "a");
             // The index has the same text in each iteration but not the same value: a grows by
             // one each time, so s[a] is another element in the next iteration.
             f.b.add_assignments(f.reduce->root(), {{sym::symbol("a"), sym::parse("a + 1")}});
         },
         {}},
        {"touched only in a branch",
         [](Body& f) {
             scf::IfElse& branch = f.b.add_if_else(f.reduce->root());
             // The slot's only use is under the condition. With K = 5 the iterations 2 to 4 would
             // not touch s[j] at all.
             f.accumulate(f.b.add_case(branch, condition("k < 2")), "s", "j");
         },
         {}},
        {"a break in the body",
         [](Body& f) {
             // This statement alone would qualify, as in the first case. The break below is what
             // rules it out, since it ends the loop when k reaches 3.
             f.accumulate(f.reduce->root(), "s", "j");
             scf::IfElse& branch = f.b.add_if_else(f.reduce->root());
             f.b.add_break(f.b.add_case(branch, condition("k > 2")));
         },
         {}},
        {"read as floats",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "s", "j");
             scf::Block& block = f.b.add_block(f.reduce->root());
             data_flow::Tasklet& copy = f.b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
             // The explicit pointer type makes this access read the element of s as a float,
             // although the accumulation above uses the same slot as a double.
             f.b.add_computational_memlet(block, f.b.add_access(block, "s"), copy, "in0", {sym::symbol("j")},
                                          types::Pointer(types::Scalar(PrimitiveType::Float)));
             f.b.add_computational_memlet(block, copy, "out", f.b.add_access(block, "u"), {sym::zero()});
         },
         {}},
        {"taken by a library node",
         [](Body& f) {
             scf::Block& block = f.b.add_block(f.reduce->root());
             auto& node = f.b.add_library_node<math::cmath::CMathNode>(
                 block, DebugInfo(), math::cmath::CMathFunction::fmax, PrimitiveType::Double);
             const types::IType& reals = f.b.subject().type("s");
             // Reads s[j] and x[k] and writes the maximum back to s[j]: one slot, straight in the
             // body and of its own type, but reached through a library node and not a tasklet.
             f.b.add_computational_memlet(block, f.b.add_access(block, "s"), node, "_in1", {sym::symbol("j")},
                                          reals);
             f.b.add_computational_memlet(block, f.b.add_access(block, "x"), node, "_in2", {sym::symbol("k")},
                                          reals);
             f.b.add_computational_memlet(block, node, "_out", f.b.add_access(block, "s"), {sym::symbol("j")},
                                          reals);
         },
         {}},
        {"a scalar accumulator", [](Body& f) { f.accumulate(f.reduce->root(), "v", ""); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const scf::ScheduleType sequential = scf::ScheduleType_Sequential::create();
        const scf::ScheduleType cuda("CUDA", scf::ScheduleTypeCategory_Offloader);
        // A null schedule makes Body build a For; the other two kinds hand over the schedule for
        // their reduction.
        Body body(c.loop == Case::For ? nullptr : c.loop == Case::CUDA ? &cuda : &sequential);
        c.fill(body);
        const std::vector<RegisterAccumulator> slots = register_accumulators(body.b.subject(), *body.reduce);
        std::vector<std::pair<std::string, std::string>> found;
        for (const RegisterAccumulator& slot : slots) {
            // The accumulators that can qualify, s and t, both point to doubles.
            EXPECT_EQ(slot.element, PrimitiveType::Double);
            found.emplace_back(slot.container, slot.index->__str__());
        }
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& [container, index] : c.slots) {
            // The expected index goes through the same parser and printer as the found one, so the
            // comparison does not depend on how a sum like j + 1 is ordered in print.
            want.emplace_back(container, sym::parse(index)->__str__());
        }
        // Compares the complete lists in order, so a slot too many fails as much as one that is
        // absent.
        EXPECT_EQ(found, want);
    }
}

}  // namespace
}  // namespace krel::gpu::testing::kernel_register_accumulators
