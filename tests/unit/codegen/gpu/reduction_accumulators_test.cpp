// The accumulator analysis both GPU reduce dispatchers share: the element type of an accumulator, the slot
// the body reduces into (and the bodies that reduce into none, several or a moving one), the identity table
// and the choice between atomicAdd and a combine function with its name. No compiler runs here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"

namespace krel::gpu::testing::reduction_accumulators {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using krel::testing::thrown_message;
using types::PrimitiveType;

// Builds a small reduction in memory for each case, runs the accumulator helpers on it and
// compares the result or the exact exception text. The index tests go through Body: a case's fill
// function adds statements to the reduce body, then accumulator_index looks for the slot of 's',
// either directly or through index_message when a refusal is expected. The type, identity and
// naming tests need no reduce body and call their helpers on a list of containers or plain enum
// values. Messages start with the dispatcher's name, so most cases fix one dispatcher and a few
// repeat the call with the other.
constexpr auto kKernel = ReductionDispatcher::Kernel;
constexpr auto kOffload = ReductionDispatcher::Offload;

// The static cast converts nothing, so the text has to parse to a boolean such as "i < N"; an
// arithmetic text such as "i + 1" must not be passed here.
sym::Condition condition(const std::string& text) {
    return symcore::rcp_static_cast<const symcore::Boolean>(sym::parse(text));
}

// reduce i < N over s (a device pointer to double), with a body that each case fills.
struct Body {
    Body() : b("f", FunctionType_CPU) {
        const types::Scalar real(PrimitiveType::Double);
        b.add_container("s", types::Pointer(types::StorageType("NV_Generic"), 0, "", real), true);
        b.add_container("x", types::Pointer(types::StorageType("NV_Generic"), 0, "", real), true);
        // The loop symbols have separate roles in the cases: i is the variable of the reduce, k is
        // set by inner loops or assignments, and j is set by nothing, so an index in j alone names
        // one slot for the whole reduction. The test on the first letter passes true for N, as for
        // s and x, and false for the others.
        for (const char* name : {"N", "i", "j", "k"}) {
            b.add_container(name, types::Scalar(PrimitiveType::Int64), name[0] == 'N');
        }
        // The node belongs to the program held by b, so the pointer kept here is usable only while
        // this Body's builder lives. The body is still empty at this point.
        reduce = &b.add_reduce(b.subject().root(), sym::symbol("i"), condition("i < N"), sym::zero(),
                               sym::parse("i + 1"), {{scf::ReductionOperation_Add, "s"}},
                               scf::ScheduleType("CUDA", scf::ScheduleTypeCategory_Offloader));
    }
    // s[index] = s[index] + x[i] in the sequence.
    void accumulate(scf::Sequence& into, const std::string& index) {
        // One index text serves both the read and the write of s, so the two cannot disagree
        // within a block. The operand x[i] follows the reduction variable in every case, which
        // also shows that i in another container's index does not make the access to s a scatter.
        add_computation(b, into, TaskletCode::fp_add, "s", index, {{"s", index}, {"x", "i"}});
    }
    // Returns the text of the refusal; the index itself is dropped, so cases that expect success
    // call accumulator_index directly.
    std::string index_message(ReductionDispatcher dispatcher = kKernel) {
        return thrown_message<InvalidKRELException>([&] { accumulator_index(*reduce, "s", dispatcher); });
    }

    builder::StructuredKRELBuilder b;
    scf::Reduce* reduce;
};

// Separates what can supply the slot from what is merely checked against it. Accesses directly in
// the body or in a nested For supply it; those found only in a branch or a while loop do not, yet
// they still have to agree with a slot found elsewhere.
TEST(GPUReductionAccumulators, TheIndexIsTheOneSlotTheBodyReducesInto) {
    struct Case {
        const char* name;
        std::function<void(Body&)> fill;
        std::string index;  // empty: the message below
        std::string message;
    };
    // Shared start of the kernel dispatcher's messages; each refused case appends its reason. The
    // offload prefix is tested separately after the table.
    const std::string tail = "GPUReduceDispatcher: accumulator 's' ";
    const std::vector<Case> cases{
        {"slot 0", [](Body& f) { f.accumulate(f.reduce->root(), "0"); }, "0", ""},
        {"slot j, read and written alike", [](Body& f) { f.accumulate(f.reduce->root(), "j"); }, "j", ""},
        {"in a nested loop's body",
         [](Body& f) {
             // The index j + 1 does not use k, so all three passes of the inner loop reduce into
             // the same slot and the nested access is accepted.
             scf::For& inner = f.b.add_for(f.reduce->root(), sym::symbol("k"), condition("k < 3"),
                                           sym::zero(), sym::parse("k + 1"));
             f.accumulate(inner.root(), "j + 1");
         },
         "j + 1", ""},
        {"the same slot in two blocks",
         [](Body& f) {
             // Two spellings of one product: the slots are compared as symbolic expressions, not
             // as text, so 2*j and j*2 count as consistent.
             f.accumulate(f.reduce->root(), "2*j");
             f.accumulate(f.reduce->root(), "j*2");
         },
         "2*j", ""},
        {"only in a branch",
         [](Body& f) {
             scf::IfElse& branch = f.b.add_if_else(f.reduce->root());
             f.accumulate(f.b.add_case(branch, condition("j < 1")), "0");
         },
         "", tail + "is not accessed in the reduce body"},
        {"only in a while loop", [](Body& f) { f.accumulate(f.b.add_while(f.reduce->root()).root(), "0"); },
         "", tail + "is not accessed in the reduce body"},
        {"only through two indices",
         [](Body& f) {
             // This first block copies x[i] to itself and never touches s, so the body is not
             // empty when the search runs.
             add_computation(f.b, f.reduce->root(), TaskletCode::assign, "x", "i", {{"x", "i"}});
             scf::Block& block = f.b.add_block(f.reduce->root());
             auto& tasklet = f.b.add_tasklet(block, TaskletCode::assign, "out", {"in0"});
             f.b.add_computational_memlet(block, f.b.add_access(block, "x"), tasklet, "in0",
                                          {sym::symbol("i")});
             // Writes s with the two indices 0 and 1. Such an access does not count as a single
             // slot, so the result is "is not accessed" and not a complaint about inconsistent
             // indices.
             f.b.add_computational_memlet(block, tasklet, "out", f.b.add_access(block, "s"),
                                          {sym::zero(), sym::one()}, types::Scalar(PrimitiveType::Double));
         },
         "", tail + "is not accessed in the reduce body"},
        {"slots 0 and 1",
         [](Body& f) {
             f.accumulate(f.reduce->root(), "0");
             f.accumulate(f.reduce->root(), "1");
         },
         "", tail + "is accessed with inconsistent indices in the reduce body"},
        {"slot 0, and slot 1 in a branch",
         [](Body& f) {
             // The access at slot 0 supplies the candidate, and the one in the branch then
             // contradicts it. Without the first access this case would end as "is not accessed",
             // like the branch case above.
             f.accumulate(f.reduce->root(), "0");
             scf::IfElse& branch = f.b.add_if_else(f.reduce->root());
             f.accumulate(f.b.add_case(branch, condition("j < 1")), "1");
         },
         "", tail + "is accessed with inconsistent indices in the reduce body"},
        {"slot j, and slot j in a while loop",
         [](Body& f) {
             // Counterpart of the case above: the while loop repeats the slot already found
             // outside it, so it is accepted.
             f.accumulate(f.reduce->root(), "j");
             f.accumulate(f.b.add_while(f.reduce->root()).root(), "j");
         },
         "j", ""},
        {"at the induction variable", [](Body& f) { f.accumulate(f.reduce->root(), "i"); }, "",
         tail +
             "index depends on the reduction variable 'i'; this is a scatter, not a reduction into a single "
             "slot"},
        {"at an index using it", [](Body& f) { f.accumulate(f.reduce->root(), "j + i"); }, "",
         tail +
             "index depends on the reduction variable 'i'; this is a scatter, not a reduction into a single "
             "slot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Body per case, because fill adds statements to the program and leftovers would
        // change the slots the next case sees.
        Body body;
        c.fill(body);
        // An empty index selects the refusal path, so an accepted case must state its index, even
        // when that is "0".
        if (c.index.empty()) {
            EXPECT_EQ(body.index_message(), c.message);
            continue;
        }
        const sym::Expression index = accumulator_index(*body.reduce, "s", kKernel);
        EXPECT_TRUE(sym::eq(index, sym::parse(c.index))) << index->__str__();
    }
    // The offload dispatcher's own name.
    Body body;
    body.accumulate(body.reduce->root(), "i");
    // rfind with position 0 can match only at the start, so this is a prefix test: it pins the
    // dispatcher's name and leaves the rest of the sentence to the table above.
    EXPECT_EQ(
        body.index_message(kOffload).rfind("GPUOffloadReduceDispatcher: accumulator 's' index depends", 0),
        0u);
}

// A slot that a symbol set inside the body moves (a matrix product's column map inside its sum over k) would
// merge every column into one partial: refused, naming the reduction, the element that sets the symbol and
// the container; a symbol set before the reduction is one slot.
TEST(GPUReductionAccumulators, ASlotThatTheBodyMovesIsRefused) {
    struct Case {
        const char* name;
        // Fills the body; returns the setter the message names, empty where the index is taken.
        std::function<std::string(Body&)> fill;
    };
    // Element ids exist only once the node has been built, which is why fill returns the setter's
    // name instead of the table storing it.
    const auto loop_name = [](const scf::ControlFlowNode& loop) {
        return "loop #" + std::to_string(loop.element_id());
    };
    const std::vector<Case> cases{
        {"the variable of a map inside",
         [&](Body& f) {
             scf::Map& columns =
                 f.b.add_map(f.reduce->root(), sym::symbol("k"), condition("k < 3"), sym::zero(),
                             sym::parse("k + 1"), scf::ScheduleType_Sequential::create());
             // With j = 2 the inner map would reduce into slots 6, 7 and 8 as k runs from 0 to 2;
             // j is fixed during the reduction, k is not.
             f.accumulate(columns.root(), "3*j + k");
             return loop_name(columns);
         }},
        {"the variable of a For in a branch",
         [&](Body& f) {
             scf::IfElse& branch = f.b.add_if_else(f.reduce->root());
             scf::For& inner = f.b.add_for(f.b.add_case(branch, condition("j < 1")), sym::symbol("k"),
                                           condition("k < 3"), sym::zero(), sym::parse("k + 1"));
             // This access stands outside the loop that sets k, and that loop is itself in a
             // branch, yet the index is refused: a setter anywhere in the body is enough. The
             // access is also what supplies a slot, since one in the branch alone would not be
             // found.
             f.accumulate(f.reduce->root(), "k");
             f.accumulate(inner.root(), "k");
             return loop_name(inner);
         }},
        {"a symbol assigned in the body",
         [&](Body& f) {
             // The index k + 1 does not mention i, so a check for the reduction variable alone
             // would miss that the slot follows it through k.
             scf::AssignmentBlock& set =
                 f.b.add_assignments(f.reduce->root(), {{sym::symbol("k"), sym::parse("i")}});
             f.accumulate(f.reduce->root(), "k + 1");
             return "assignment #" + std::to_string(set.element_id());
         }},
        {"a symbol assigned before the reduction",
         [&](Body& f) {
             // The same index as in the previous case, but k is set to N ahead of the reduce and
             // stays put, so the slot is N + 1 throughout.
             f.b.add_assignments_before(f.b.subject().root(), *f.reduce,
                                        {{sym::symbol("k"), sym::parse("N")}});
             f.accumulate(f.reduce->root(), "k + 1");
             return std::string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Body body;
        const std::string setter = c.fill(body);
        if (setter.empty()) {
            // The expected index is written out here and not taken from the table, so another
            // accepted case would have to reduce into k + 1 as well.
            EXPECT_TRUE(sym::eq(accumulator_index(*body.reduce, "s", kKernel), sym::parse("k + 1")));
            continue;
        }
        for (const ReductionDispatcher dispatcher : {kKernel, kOffload}) {
            // The message names 'k' literally, so every refused case has to move its slot through
            // that symbol.
            EXPECT_EQ(body.index_message(dispatcher),
                      std::string(reduction_dispatcher_name(dispatcher)) + ": accumulator 's' of reduce #" +
                          std::to_string(body.reduce->element_id()) + " is indexed by 'k', which " + setter +
                          " inside the reduction sets: the slot moves within the body, so the reduction has "
                          "no one slot to merge into");
        }
    }
}

TEST(GPUReductionAccumulators, ElementTypesComeFromAPointerToAScalar) {
    builder::StructuredKRELBuilder b("f", FunctionType_CPU);
    const types::Scalar uint(PrimitiveType::UInt32);
    b.add_container("p", types::Pointer(types::StorageType("AMD_Generic"), 0, "", uint), true);
    b.add_container("scalar", types::Scalar(PrimitiveType::Int64), true);
    b.add_container("opaque", types::Pointer(), true);
    b.add_container("rows", types::Pointer(types::Array(uint, sym::integer(4))), true);
    // A reference to the builder's own program, so the container "array" added further down is
    // visible through it.
    const StructuredKREL& f = b.subject();
    EXPECT_EQ(accumulator_element_type(f, "p", kKernel), PrimitiveType::UInt32);
    EXPECT_EQ(accumulator_element_type(f, "p", kOffload), PrimitiveType::UInt32);
    // The dispatchers differ on a plain scalar: offload takes its type directly, while the kernel
    // dispatcher refuses the same container below.
    EXPECT_EQ(accumulator_element_type(f, "scalar", kOffload), PrimitiveType::Int64);
    const auto message = [&](const char* name, ReductionDispatcher dispatcher) {
        return thrown_message<InvalidKRELException>([&] { accumulator_element_type(f, name, dispatcher); });
    };
    EXPECT_EQ(message("scalar", kKernel), "GPUReduceDispatcher: reduction accumulator 'scalar' must be a "
                                          "device-resident pointer (offload it before scheduling)");
    EXPECT_EQ(message("opaque", kKernel),
              "GPUReduceDispatcher: reduction accumulator 'opaque' has no pointee type");
    EXPECT_EQ(message("rows", kOffload),
              "GPUOffloadReduceDispatcher: reduction accumulator 'rows' must point to a scalar");
    b.add_container("array", types::Array(uint, sym::integer(4)), true);
    EXPECT_EQ(message("array", kOffload),
              "GPUOffloadReduceDispatcher: reduction accumulator 'array' must be a device pointer or scalar");
}

TEST(GPUReductionAccumulators, IdentitiesMergesAndCombineNames) {
    constexpr auto Add = scf::ReductionOperation_Add;
    constexpr auto Mul = scf::ReductionOperation_Mul;
    constexpr auto Min = scf::ReductionOperation_Min;
    constexpr auto Max = scf::ReductionOperation_Max;
    struct Row {
        scf::ReductionOperation op;
        PrimitiveType type;
        const char* identity;  // empty: the width message
    };
    // An identity leaves the other operand unchanged, as in min(x, INT32_MAX) = x. For an unsigned
    // max that is 0 at any width, so UInt16 and UInt128 pass, whereas the other integer min and
    // max rows need a limit constant and are refused outside 32 and 64 bits.
    const std::vector<Row> rows{
        {Add, PrimitiveType::Int16, "0"},
        {Mul, PrimitiveType::Half, "1"},
        {Min, PrimitiveType::Float, "INFINITY"},
        {Max, PrimitiveType::X86_FP80, "-INFINITY"},
        {Min, PrimitiveType::Int32, "INT32_MAX"},
        {Min, PrimitiveType::Int64, "INT64_MAX"},
        {Max, PrimitiveType::Int32, "INT32_MIN"},
        {Max, PrimitiveType::Int64, "INT64_MIN"},
        {Min, PrimitiveType::UInt32, "UINT32_MAX"},
        {Min, PrimitiveType::UInt64, "UINT64_MAX"},
        {Max, PrimitiveType::UInt16, "0"},
        {Max, PrimitiveType::UInt128, "0"},
        {Min, PrimitiveType::Int16, ""},
        {Max, PrimitiveType::Bool, ""},
        {Min, PrimitiveType::UInt8, ""},
        {Max, PrimitiveType::Int128, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(types::primitive_type_to_string(row.type)) + " " + std::to_string(row.op));
        if (*row.identity != '\0') {
            EXPECT_EQ(reduction_identity(row.op, row.type, kKernel), row.identity);
        } else {
            EXPECT_EQ(
                thrown_message<InvalidKRELException>([&] { reduction_identity(row.op, row.type, kKernel); }),
                "GPUReduceDispatcher: unsupported integer width for min/max reduction");
        }
    }
    // Even Add, whose identity is plain 0 above, rejects a value that is no known type, and with
    // std::invalid_argument, not with the width message.
    EXPECT_THROW(reduction_identity(Add, static_cast<PrimitiveType>(19), kKernel), std::invalid_argument);

    // atomicAdd on both devices: Float, Double, the 32-bit integers and UInt64; not Int64 nor narrow types.
    for (PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32,
                               PrimitiveType::UInt32, PrimitiveType::UInt64}) {
        EXPECT_TRUE(has_native_atomic_add(type)) << types::primitive_type_to_string(type);
    }
    for (PrimitiveType type : {PrimitiveType::Int64, PrimitiveType::Int16, PrimitiveType::Half,
                               PrimitiveType::Bool, PrimitiveType::UInt128, PrimitiveType::X86_FP80}) {
        EXPECT_FALSE(has_native_atomic_add(type)) << types::primitive_type_to_string(type);
    }

    // Spaces in the type's spelling become underscores, since the result must be one identifier:
    // "long long" gives the suffix long_long.
    EXPECT_EQ(reduction_combine_function(Add, PrimitiveType::Int64, "long long", kKernel),
              "__tavio_reduce_combine_add_long_long");
    EXPECT_EQ(reduction_combine_function(Max, PrimitiveType::UInt32, "unsigned int", kOffload),
              "__tavio_reduce_combine_max_unsigned_int");
    EXPECT_EQ(reduction_combine_function(Mul, PrimitiveType::Double, "double", kKernel),
              "__tavio_reduce_combine_mul_double");
    // Max over UInt16 has an identity in the table above but no combine function, so passing
    // reduction_identity does not mean that the type can be merged.
    EXPECT_EQ(
        thrown_message<InvalidKRELException>(
            [&] { reduction_combine_function(Max, PrimitiveType::UInt16, "unsigned short", kKernel); }),
        "GPUReduceDispatcher: only 32/64-bit reduction accumulators are supported in the atomics baseline");
    // Int16 is too narrow as well, yet the message is about the operation, which shows that the
    // operation is checked before the width.
    EXPECT_EQ(thrown_message<InvalidKRELException>([&] {
                  reduction_combine_function(static_cast<scf::ReductionOperation>(7), PrimitiveType::Int16,
                                             "short", kOffload);
              }),
              "GPUOffloadReduceDispatcher: unknown reduction operation");
}

}  // namespace
}  // namespace krel::gpu::testing::reduction_accumulators
