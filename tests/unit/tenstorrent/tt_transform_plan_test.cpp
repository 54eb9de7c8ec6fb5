// The examination of a map before it is offloaded: which maps get a plan, why the others are refused
// (every refusal reported, none thrown, the IR's JSON unchanged to the byte), and what a plan holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/analysis/arguments_analysis.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/targets/tenstorrent/transformations/tt_transform.h"
#include "krel/testing/recording_consumer.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "tt_map_fixture.h"

namespace krel::tenstorrent {
namespace {

using namespace testing;
using krel::testing::RecordingConsumer;

using TenstorrentPlan = OffloadTest;

// One row of the table. `build` gets a fresh program for its case and returns a reference into it,
// so the loop is usable only while that program lives. `refusal` is compared as the complete text
// after the report's prefix, so a row has to give the reason to the letter.
struct PlanCase {
    const char* label;
    // Builds the map (and whatever lies around it) and returns the loop to examine.
    std::function<scf::StructuredLoop&(OffloadProgram&)> build;
    // The reason of the refusal; empty for a plan.
    std::string refusal;
};

// Takes any structured loop, not just a map, so that the same body can also be put into a For
// loop. Handing the loop back lets a table row build and return it in one expression; callers that
// fill an inner loop drop the result and return the outer map.
scf::StructuredLoop& add_abc(OffloadProgram& p, scf::StructuredLoop& map) {
    p.put(map, TaskletCode::fp_add, "C", "i", {{"A", "i"}, {"B", "i"}});
    return map;
}

// map i: dst[i] = src[i] + scalar, the scalar read whole.
std::function<scf::StructuredLoop&(OffloadProgram&)> with_scalar(const std::string& scalar,
                                                                 TaskletCode code) {
    // The captures are copies because the function is kept in the static table and runs long after
    // this call's parameters are gone. The spelled-out return type matters too: without it the
    // lambda would return a copy of the map instead of a reference into the program.
    return [scalar, code](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.thousand();
        // An empty subset string stands for an access without indices. A and B are accepted
        // buffers in the first row of the table, so a refusal here comes down to the scalar's
        // type.
        p.put(map, code, "A", "i", {{"B", "i"}, {scalar, ""}});
        return map;
    };
}

// map i: buffer[i] = buffer[i] + buffer[i].
std::function<scf::StructuredLoop&(OffloadProgram&)> on_buffer(const std::string& buffer, TaskletCode code) {
    return [buffer, code](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.thousand();
        // The same buffer is both operands and the result, so it is the only array of the map and
        // a refusal for an element type can name no other argument.
        p.put(map, code, buffer, "i", {{buffer, "i"}, {buffer, "i"}});
        return map;
    };
}

// map i: C[i] = code(A[i], B[i], ...) with as many operands as the code takes.
std::function<scf::StructuredLoop&(OffloadProgram&)> body_with(TaskletCode code) {
    return [code](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.thousand();
        std::vector<std::pair<std::string, std::string>> sources{{"A", "i"}, {"B", "i"}};
        // The fused multiply-add needs a third operand. It reads C, which is also the result, so
        // that row covers a buffer that is read and written: C[i] = A[i] * B[i] + C[i].
        if (code == TaskletCode::fp_fma) {
            sources.emplace_back("C", "i");
        }
        p.put(map, code, "C", "i", sources);
        return map;
    };
}

// map i: v := value, then C[i] = A[i] + B[i].
std::function<scf::StructuredLoop&(OffloadProgram&)> assigning(const std::string& value) {
    return [value](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.thousand();
        // The assignment goes in ahead of the accepted body of `add_abc`, so the expression for v
        // is the only thing that differs from the first row and the only thing a refusal can be
        // about.
        p.assign(map.root(), "v", value);
        return add_abc(p, map);
    };
}

// map i: dst[i] = source[i] op literal, the literal a constant of the element type.
std::function<scf::StructuredLoop&(OffloadProgram&)>
with_constant(const std::string& dst, const std::string& source, const std::string& literal,
              types::PrimitiveType type, TaskletCode code) {
    // Everything is captured by copy, for the same reason as in `with_scalar`: the strings have to
    // outlive this call.
    return [=](OffloadProgram& p) -> scf::StructuredLoop& {
        scf::Map& map = p.thousand();
        builder::StructuredKRELBuilder& b = p.builder();
        scf::Block& block = b.add_block(map.root());
        data_flow::Tasklet& tasklet = b.add_tasklet(block, code, "out", {"in0", "in1"});
        b.add_computational_memlet(block, b.add_access(block, source), tasklet, "in0", {sym::symbol("i")});
        // The constant is a scalar and so takes no index. Its literal is handed over as text, sign
        // included: for "-NAN" the expected refusal names NAN alone, so the name has to be found
        // behind the minus.
        b.add_computational_memlet(block, b.add_constant(block, literal, types::Scalar(type)), tasklet, "in1",
                                   {});
        b.add_computational_memlet(block, tasklet, "out", b.add_access(block, dst), {sym::symbol("i")});
        return map;
    };
}

// Built on the first call and shared afterwards; the programs themselves come into being only when
// a test runs a row's `build`. The first row is the plain accepted map, and later rows depart from
// it in the loop header, the subsets, the argument types, the control flow or the body, so that a
// changed answer can be traced to that departure.
const std::vector<PlanCase>& plan_cases() {
    static const std::vector<PlanCase> cases{
        {"float A, B, C", [](OffloadProgram& p) -> scf::StructuredLoop& { return add_abc(p, p.thousand()); },
         ""},
        {"start 1",
         [](OffloadProgram& p) -> scf::StructuredLoop& { return add_abc(p, p.thousand("i < 1000", "1")); },
         "non zero start"},
        {"stride 2",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // The arguments of `thousand` are the condition, the start and the update, in that
             // order. The update is the complete next value, so "i + 2" means a stride of 2.
             return add_abc(p, p.thousand("i < 1000", "0", "i + 2"));
         },
         "non-1 stride"},
        {"start 1 and stride 2: the stride first",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // Both header rules are broken at once, but a refusal carries a single reason. The
             // row fixes the order of the checks: swapping them would report the start instead.
             return add_abc(p, p.thousand("i < 1000", "1", "i + 2"));
         },
         "non-1 stride"},
        {"A[i + 1]",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             // Only A is shifted; B and C keep the plain index. The message prints the subset in
             // the symbolic library's own term order, which is why "i + 1" is expected back as {1
             // + i}.
             p.put(map, TaskletCode::fp_add, "C", "i", {{"A", "i + 1"}, {"B", "i"}});
             return map;
         },
         "use of arg A with subset {1 + i} not indVar"},
        {"R[i][3], two indices",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             // The second index is a constant, yet the access is still refused: the number of
             // indices counts, and it appears in the message in brackets.
             p.put(map, TaskletCode::fp_add, "R", "i, 3", {{"A", "i"}, {"B", "i"}});
             return map;
         },
         "use of arg R is unsupported multi-dim (2)"},
        {"double buffer", on_buffer("D", TaskletCode::fp_add), "use of arg D has unsupported cb type"},
        {"int64 buffer", on_buffer("L", TaskletCode::int_add), "use of arg L has unsupported cb type"},
        {"int32 buffer", on_buffer("I", TaskletCode::int_add), ""},
        {"uint32 buffer", on_buffer("U", TaskletCode::int_add), ""},
        {"Double scalar", with_scalar("s_f64", TaskletCode::fp_add),
         "use of arg s_f64 does not map to uint32_t"},
        // A 64-bit integer travels in a word the host checks at run time (tt_combined_kernel.cpp).
        {"Int64 scalar", with_scalar("s_i64", TaskletCode::int_add), ""},
        {"Bool scalar", with_scalar("s_bool", TaskletCode::int_add), ""},
        {"Int8 scalar", with_scalar("s_i8", TaskletCode::int_add), ""},
        {"Int16 scalar", with_scalar("s_i16", TaskletCode::int_add), ""},
        {"Float scalar", with_scalar("s_f32", TaskletCode::fp_add), ""},
        {"Half scalar", with_scalar("s_half", TaskletCode::fp_add),
         "use of arg s_half is a 16-bit float scalar"},
        {"BFloat scalar", with_scalar("s_bf16", TaskletCode::fp_add),
         "use of arg s_bf16 is a 16-bit float scalar"},
        {"a bound read from an Int64 container",
         [](OffloadProgram& p) -> scf::StructuredLoop& { return add_abc(p, p.thousand("i < N")); }, ""},
        {"a scalar written in the map",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             // x_i32 is an operand and the result, both without an index. The expected reason
             // names no argument, unlike the refusals about subsets and types.
             p.put(map, TaskletCode::int_add, "x_i32", "", {{"x_i32", ""}, {"s_i32", ""}});
             return map;
         },
         "scalar output"},
        {"a buffer passed whole, sized by its allocation",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // The allocation stands outside the map and before it, 4000 bytes for A. It gives A a
             // known size, so the refusal has to come from how A is used and not from a size that
             // could not be found.
             stdlib::add_malloc_block(p.builder(), p.root(), "A", e("4000"),
                                      pointer_to(types::PrimitiveType::Float), DebugInfo());
             scf::Map& map = p.thousand();
             // B serves as both operands so that A does not occur in the ordinary statement. Its
             // only use is then the access added below to the same block.
             scf::Block& block = p.put(map, TaskletCode::fp_add, "C", "i", {{"B", "i"}, {"B", "i"}});
             data_flow::Tasklet& keep = p.builder().add_tasklet(block, TaskletCode::assign, "out", {"in"});
             // With no index and an explicit pointer type, this edge carries the pointer A itself
             // and not one of its elements. That is the use the expected message calls an empty
             // subset.
             p.builder().add_computational_memlet(block, p.builder().add_access(block, "A"), keep, "in", {},
                                                  pointer_to(types::PrimitiveType::Float));
             p.builder().add_computational_memlet(block, keep, "out", p.builder().add_access(block, "v"), {});
             return map;
         },
         "use of arg A with empty subset"},
        {"a map without arguments", [](OffloadProgram& p) -> scf::StructuredLoop& { return p.thousand(); },
         ""},
        {"a condition without a canonical bound, which the tiling refuses",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // Counting from 0 in steps of 1, `i != 1000` runs the same 1000 iterations as `i <
             // 1000`. The refusal is therefore about the form of the condition, not about how
             // often the loop runs.
             return p.builder().add_map(p.root(), sym::symbol("i"),
                                        sym::Ne(sym::symbol("i"), sym::integer(1000)), sym::zero(),
                                        e("i + 1"), scf::ScheduleType_Sequential::create());
         },
         "cannot be tiled"},
        {"a break in the map, which the tiling refuses",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             scf::IfElse& branch = p.builder().add_if_else(map.root());
             // The break is taken at i = 501, so the iterations are no longer independent of each
             // other and the header's bound no longer tells how many of them run.
             p.builder().add_break(p.builder().add_case(branch, cond("i > 500")));
             return map;
         },
         "cannot be tiled"},
        // What the combined kernel prints of the body must compile there: it defines min, max and fma.
        {"C[i] = fmod(A[i], B[i])", body_with(TaskletCode::fp_rem),
         "body calls fmod, which a Tenstorrent kernel does not define"},
        {"an unordered comparison", body_with(TaskletCode::fp_uno),
         "body calls std::isnan, which a Tenstorrent kernel does not define"},
        {"an ordered comparison", body_with(TaskletCode::fp_ord),
         "body calls std::isnan, which a Tenstorrent kernel does not define"},
        {"C[i] = A[i] * B[i] + C[i]", body_with(TaskletCode::fp_fma), ""},
        // Of the named constants, the kernel's <cstdint> defines the integer limits; nothing defines the
        // floating ones, which <cmath> would.
        {"C[i] = A[i] + NAN",
         with_constant("C", "A", "NAN", types::PrimitiveType::Float, TaskletCode::fp_add),
         "body names NAN, which a Tenstorrent kernel does not define"},
        {"C[i] = A[i] * -NAN",
         with_constant("C", "A", "-NAN", types::PrimitiveType::Float, TaskletCode::fp_mul),
         "body names NAN, which a Tenstorrent kernel does not define"},
        {"C[i] = A[i] + INFINITY",
         with_constant("C", "A", "INFINITY", types::PrimitiveType::Float, TaskletCode::fp_add),
         "body names INFINITY, which a Tenstorrent kernel does not define"},
        {"C[i] = A[i] + -INFINITY",
         with_constant("C", "A", "-INFINITY", types::PrimitiveType::Float, TaskletCode::fp_add),
         "body names INFINITY, which a Tenstorrent kernel does not define"},
        {"C[i] = fmod(A[i], NAN)",
         with_constant("C", "A", "NAN", types::PrimitiveType::Float, TaskletCode::fp_rem),
         "body calls fmod and names NAN, which a Tenstorrent kernel does not define"},
        {"C[i] = A[i] + 0x1.8p1",
         with_constant("C", "A", "0x1.8p1", types::PrimitiveType::Float, TaskletCode::fp_add), ""},
        {"C[i] = A[i] * -2.5e-3",
         with_constant("C", "A", "-2.5e-3", types::PrimitiveType::Float, TaskletCode::fp_mul), ""},
        {"I[i] = I[i] & INT32_MAX",
         with_constant("I", "I", "INT32_MAX", types::PrimitiveType::Int32, TaskletCode::int_and), ""},
        {"I[i] = I[i] + INT32_MIN",
         with_constant("I", "I", "INT32_MIN", types::PrimitiveType::Int32, TaskletCode::int_add), ""},
        {"v := i**3", assigning("i**3"),
         "body calls __tavio_sym_pow, which a Tenstorrent kernel does not define"},
        {"v := i**(1/2)", assigning("i**(1/2)"),
         "body calls sqrt, which a Tenstorrent kernel does not define"},
        {"v := i**(1/3)", assigning("i**(1/3)"),
         "body calls cbrt, which a Tenstorrent kernel does not define"},
        {"v := i**2, printed as a product", assigning("i**2"), ""},
        {"v := max(min(i + 1, 50), 3)", assigning("max(min(i + 1, 50), 3)"), ""},
        {"a branch on i**3 > 5",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // The power stands in the condition of the branch, while the statement under it is
             // the accepted one. This shows that conditions are examined as well as assignments
             // and tasklets.
             scf::Map& map = p.thousand();
             scf::IfElse& branch = p.builder().add_if_else(map.root());
             statement(p.builder(), p.builder().add_case(branch, cond("i**3 > 5")), TaskletCode::fp_add, "C",
                       "i", {{"A", "i"}, {"B", "i"}});
             return map;
         },
         "body calls __tavio_sym_pow, which a Tenstorrent kernel does not define"},
        {"a nested loop, run for each element",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             // The body goes into the inner loop, so A, B and C are still indexed by the map's
             // variable i and not by j. The map is what gets examined, hence the separate return.
             add_abc(p, p.add_for("j", "0", "j < 4", "j + 1", &map.root()));
             return map;
         },
         ""},
        {"a nested loop up to i**3 and a branch on an unordered comparison",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             // Here the offending call sits in the bound of the inner loop, a third place beside
             // assignments and branch conditions.
             scf::For& inner = p.add_for("j", "0", "j < i**3", "j + 1", &map.root());
             // The second offender is a tasklet in the map's own body, outside the inner loop.
             // Both names are expected in one message, joined by a comma, so the search may not
             // stop at the first one it finds.
             p.put(map, TaskletCode::fp_ult, "C", "i", {{"A", "i"}, {"B", "i"}});
             add_abc(p, inner);
             return map;
         },
         "body calls __tavio_sym_pow, std::isnan, which a Tenstorrent kernel does not define"},
        {"a library node in the body",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             scf::Map& map = p.thousand();
             add_abc(p, map);
             scf::Block& block = p.builder().add_block(map.root());
             // The node is added without any memlet, next to an accepted statement. Its mere
             // presence in the body is enough for the refusal.
             p.builder().add_library_node<stdlib::MemsetNode>(block, DebugInfo(), e("0"), e("4"));
             return map;
         },
         "body holds a Memset library node, which a Tenstorrent kernel cannot run"},
        {"a For loop, examined all the same",
         [](OffloadProgram& p) -> scf::StructuredLoop& {
             // The examination gives this loop a plan although `can_be_applied` throws for
             // anything but a map; a later test checks the two answers side by side.
             return add_abc(p, p.add_for("i", "0", "i < 1000", "i + 1"));
         },
         ""},
    };
    return cases;
}

// Runs the whole table. A case is built, its JSON is recorded, and the loop is then examined twice
// by separate transforms, once with a consumer and once without. The answer has to agree both
// times, and the JSON is compared after either run.
TEST_F(TenstorrentPlan, AcceptsOrRefusesEachMapWithItsReasonAndChangesNothing) {
    for (const PlanCase& c : plan_cases()) {
        // All rows share the same assertions, so without this label a failure would not tell which
        // map it belongs to.
        SCOPED_TRACE(c.label);
        OffloadProgram p;
        scf::StructuredLoop& loop = c.build(p);
        // Taken after the case is built but before the transform exists, so a change made by the
        // constructor would show up as well as one made by the examination.
        const std::string before = p.json();
        TenstorrentTransform transform(p.builder(), p.manager(), loop, false);
        RecordingConsumer consumer;
        transform.set_report(&consumer);
        const std::unique_ptr<TransformPlan> plan =
            transform.try_create_transform_plan(p.builder(), p.manager());
        if (c.refusal.empty()) {
            // This has to be an ASSERT because the plan is dereferenced next. It also ends the
            // test, so rows after a failing one are not run.
            ASSERT_NE(plan, nullptr);
            EXPECT_EQ(plan->tile_size, 1024u);
            // Comparing the whole list checks the text and also that exactly one report was made.
            EXPECT_EQ(consumer.reports, std::vector<std::string>{"possible TenstorrentTransform"});
        } else {
            EXPECT_EQ(plan, nullptr);
            EXPECT_EQ(consumer.reports,
                      std::vector<std::string>{"impossible TenstorrentTransform: " + c.refusal});
        }
        EXPECT_EQ(p.json(), before);

        // Without a consumer the answer is the same, and silent.
        TenstorrentTransform quiet(p.builder(), p.manager(), loop, false);
        // Compares two yes-or-no answers: a plan is expected exactly when the row has no reason
        // for a refusal.
        EXPECT_EQ(quiet.try_create_transform_plan(p.builder(), p.manager()) != nullptr, c.refusal.empty());
        EXPECT_EQ(p.json(), before);
    }
}

// Follows one map with four buffers, two scalars and three locals through to the contents of its
// plan. With 1000 elements of four bytes a buffer takes 4000 bytes, a page of 1024 elements takes
// 4096, and so one page holds it.
TEST_F(TenstorrentPlan, ListsBuffersInNameOrderWithPagesOf1024Elements) {
    OffloadProgram p;
    scf::Map& map = p.thousand();
    // C[i] = A[i] + B[i]; I[i] = I[i] + s_i16.
    add_abc(p, map);
    p.put(map, TaskletCode::int_add, "I", "i", {{"I", "i"}, {"s_i16", ""}});
    // w and v are also written without an index, as x_i32 is in the table, but here the map is
    // accepted and both turn up among the plan's locals, together with the loop variable i.
    p.put(map, TaskletCode::fp_add, "w", "", {{"A", "i"}, {"s_f32", ""}});
    // s_i16 is now used three times in the map, yet it may appear only once among the scalar
    // arguments.
    p.put(map, TaskletCode::int_add, "v", "", {{"s_i16", ""}, {"s_i16", ""}});
    TenstorrentTransform transform(p.builder(), p.manager(), map, false);
    const std::unique_ptr<TransformPlan> plan = transform.try_create_transform_plan(p.builder(), p.manager());
    ASSERT_NE(plan, nullptr);

    std::vector<std::string> buffers;
    for (const TransferArg& arg : plan->transfer_args) {
        // Name, sizes and direction are folded into one string per buffer, so a single comparison
        // below covers the order of the list as well as its values, and a failure prints them
        // readably.
        buffers.push_back(arg.name + " " + arg.size->__str__() + " page " + arg.page_size->__str__() +
                          " padded " + arg.padded_size->__str__() + (arg.region.is_output ? " out" : " in"));
        EXPECT_EQ(arg.type->primitive_type(),
                  arg.name == "I" ? types::PrimitiveType::Int32 : types::PrimitiveType::Float);
    }
    EXPECT_EQ(buffers, (std::vector<std::string>{
                           "A 4000 page 4096 padded 4096 in", "B 4000 page 4096 padded 4096 in",
                           "C 4000 page 4096 padded 4096 out", "I 4000 page 4096 padded 4096 out"}));
    std::vector<std::string> scalars;
    for (const ScalarArg& arg : plan->scalar_args) {
        scalars.push_back(arg.name);
        EXPECT_EQ(arg.type->type_id(), types::TypeID::Scalar);
    }
    // s_i16 comes first in the body but second here, so the order follows the names and not the
    // order of use.
    EXPECT_EQ(scalars, (std::vector<std::string>{"s_f32", "s_i16"}));
    // Sorted, whatever order the analysis' set holds them in.
    EXPECT_EQ(plan->locals, (std::vector<std::string>{"i", "v", "w"}));

    // The examination may run again on the unchanged IR and gives the same plan.
    const std::unique_ptr<TransformPlan> again =
        transform.try_create_transform_plan(p.builder(), p.manager());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->transfer_args.size(), plan->transfer_args.size());
    EXPECT_EQ(again->locals, plan->locals);
}

// The padded size is the number of pages, rounded up, times the page size. For 4097 bytes that is
// 2 pages of 4096, so 8192; an exact 4096 must stay 4096 and not gain a page, and a single byte
// still takes a whole one.
TEST_F(TenstorrentPlan, PaddedSizeIsTheSizeRoundedUpToWholePages) {
    const types::Pointer floats = pointer_to(types::PrimitiveType::Float);
    const analysis::RegionArgument flags{true, true, false, false, true};
    for (const auto& [size, padded] : std::vector<std::pair<std::string, std::string>>{
             {"4000", "4096"}, {"4096", "4096"}, {"4097", "8192"}, {"1", "4096"}}) {
        EXPECT_EQ(TransferArg("A", floats, e(size), e("4096"), flags).padded_size->__str__(), padded) << size;
    }
    // A symbolic size stays a ceiling over pages.
    const TransferArg symbolic("A", floats, e("4*N"), e("4096"), flags);
    // Nothing is known about N, so the rounding may not be simplified away: for N = 1 the raw size
    // is 4 bytes but a page is 4096. The check only rules out the raw size and leaves the form of
    // the expression open.
    EXPECT_FALSE(sym::eq(symbolic.padded_size, e("4*N")));
}

TEST_F(TenstorrentPlan, APointerArgumentTheSizeTableLeavesOutIsRefused) {
    // The landed arguments analysis sizes every argument once it says the sizes are known; this is the
    // guard behind the examination, which would otherwise index the table past its end.
    const std::map<std::string, analysis::RegionArgument> arguments{{"A", {true, true, false, false, true}},
                                                                    {"B", {true, true, true, false, true}},
                                                                    {"s", {true, true, false, true, false}}};
    // s has no entry in any of these size tables and is never complained about, since only the
    // arguments to be transferred need a size. An empty string means there is no refusal.
    EXPECT_EQ(unsized_transfer_arg_refusal(arguments, {{"A", e("4")}, {"B", e("4")}}), "");
    EXPECT_EQ(unsized_transfer_arg_refusal(arguments, {{"A", e("4")}}), "transfer arg B not sized");
    // An entry that is present but holds a null expression counts as missing, so looking up the
    // name alone would not be enough.
    EXPECT_EQ(unsized_transfer_arg_refusal(arguments, {{"A", sym::Expression()}, {"B", e("4")}}),
              "transfer arg A not sized");
}

// Contrasts the two questions a transform answers. `can_be_applied` throws for a loop that is not
// a map and returns false for a map that gets refused, whereas `try_create_transform_plan`
// examines either kind of loop.
TEST_F(TenstorrentPlan, CanBeAppliedOnlyAsksAboutMaps) {
    OffloadProgram p;
    scf::For& loop = p.add_for("i", "0", "i < 1000", "i + 1");
    add_abc(p, loop);
    const std::string before = p.json();
    TenstorrentTransform transform(p.builder(), p.manager(), loop, false);
    EXPECT_EQ(krel::testing::thrown_message<transformations::InvalidTransformationDescriptionException>(
                  [&] { transform.can_be_applied(p.builder(), p.manager()); }),
              "TenstorrentTransform: can only offload Map nodes.");
    // Asked of the same transform right after the throw, so the exception must leave it usable.
    // The JSON comparison that follows covers both calls.
    EXPECT_NE(transform.try_create_transform_plan(p.builder(), p.manager()), nullptr);
    EXPECT_EQ(p.json(), before);

    OffloadProgram q;
    scf::Map& map = q.thousand();
    add_abc(q, map);
    EXPECT_TRUE(
        TenstorrentTransform(q.builder(), q.manager(), map, false).can_be_applied(q.builder(), q.manager()));
    // The strided map has no body, so its header alone decides. A refusal comes back here as
    // false, without an exception.
    scf::Map& strided = q.thousand("i < 1000", "0", "i + 2");
    EXPECT_FALSE(TenstorrentTransform(q.builder(), q.manager(), strided, false)
                     .can_be_applied(q.builder(), q.manager()));
}

// Pins down what counts as free of nested loops: a block, or a sequence whose contents are, at any
// depth, only blocks and further sequences. An empty sequence qualifies too.
TEST_F(TenstorrentPlan, HasNoNestedLoopsOnlyForSequencesOfBlocks) {
    OffloadProgram p;
    scf::Sequence& root = p.root();
    scf::Block& block = p.builder().add_block(root);
    EXPECT_TRUE(has_no_nested_loops(block));
    scf::Sequence& empty = p.builder().add_sequence(root);
    EXPECT_TRUE(has_no_nested_loops(empty));
    scf::Sequence& blocks = p.builder().add_sequence(root);
    p.builder().add_block(blocks);
    // The second block lies one sequence deeper, so the answer has to come from descending into
    // nested sequences and not just from the direct children.
    p.builder().add_block(p.builder().add_sequence(blocks));
    EXPECT_TRUE(has_no_nested_loops(blocks));

    scf::Sequence& deep_loop = p.builder().add_sequence(root);
    // A harmless block comes first and the loop sits a level further down, so a check that stops
    // at the first child or does not descend would wrongly say yes.
    p.builder().add_block(deep_loop);
    scf::Sequence& inner = p.builder().add_sequence(deep_loop);
    p.add_for("j", "0", "j < 4", "j + 1", &inner);
    EXPECT_FALSE(has_no_nested_loops(deep_loop));
    scf::Sequence& branch = p.builder().add_sequence(root);
    // The branch has no cases and there is no loop near it, yet the answer is no: a branch
    // disqualifies a sequence just as a loop does, whatever the function's name suggests.
    p.builder().add_if_else(p.builder().add_sequence(branch));
    EXPECT_FALSE(has_no_nested_loops(branch));
    // The map is empty, so the loop node itself is what makes the answer no.
    EXPECT_FALSE(has_no_nested_loops(p.thousand()));
    // The whole root now holds loops and branches.
    EXPECT_FALSE(has_no_nested_loops(root));
}

}  // namespace
}  // namespace krel::tenstorrent
