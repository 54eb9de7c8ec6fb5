// The unary, cast, fill, GELU, C-math and tasklet tensor nodes built with the C++ builder, expanded,
// compiled with OpenMP, run on real buffers and compared with what NumPy computes: every unary operation
// on float32 and float64 (abs and logical_not on int32 too, logical_not always into a Bool target),
// sigmoid and rsqrt at 0 and at large values of both signs, casts that truncate as astype and one into a
// strided view, fills from a literal and from a scalar argument, both GELU formulations against the
// reference formulas (large negative inputs included), C-math functions of one, two and three arguments
// and tasklet codes of every operand class. Every case is one node of one function, so the compiler runs
// once; the sigmoid and GELU nests run their outermost map "CPU_PARALLEL" over four threads, and their
// per-element temporaries must stay private to each thread for the results to agree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/structured/schedule_type.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::unary_end_to_end {
namespace {

namespace scf = structured_control_flow;
using cmath::CMathFunction;
using data_flow::TaskletCode;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;

// The enumerators index the table in kind_name, so both must keep the same order.
enum class Kind {
    abs,
    exp,
    sqrt,
    tanh,
    rsqrt,
    sigmoid,
    relu,
    logical_not,
    cast,
    fill_literal,
    fill_scalar,
    gelu,
    gelu_tanh,
    cmath,
    tasklet
};

// The five buffers of the function: float, double, int32, bool, int64 (the last two are targets only).
const PrimitiveType kSlots[] = {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32,
                                PrimitiveType::Bool, PrimitiveType::Int64};
// Parallel to kSlots: a type's slot number selects its buffer name here, its initial contents in
// Layout and its expected contents.
const char* const kBuffers[] = {"F", "D", "I", "B", "L"};
// Covers only the first three slots, so a scalar fill can use Float, Double or Int32 but not Bool
// or Int64.
const double kScalars[] = {1.5, -2.25, 3.0};  // sf, sd, si

// Callers use the result directly as an array index, so a type outside kSlots, which yields -1,
// must not appear in a case.
int slot_of(PrimitiveType type) {
    for (int k = 0; k < 5; ++k) {
        if (kSlots[k] == type) {
            return k;
        }
    }
    return -1;
}

using Reference = std::function<double(const std::vector<double>&)>;
using Generator = std::function<double(long)>;

// The tables initialize this aggregate by position, so the order of the fields matters. The
// members with defaults come last and are set by name afterwards.
struct Case {
    std::string name;
    Kind kind;
    PrimitiveType in, out;  // every operand's element type, the target's
    std::vector<long> shape;
    // Receives one value per operand, in operand order, and an empty vector for the fills.
    Reference reference;
    // A generator is called with the position in the whole buffer, not with the element's number
    // within the operand (see Layout::allocate).
    std::vector<Generator> operands;  // one per tensor operand
    CMathFunction function = CMathFunction::sin;
    TaskletCode code = TaskletCode::assign;
    // Each case with this flag is counted in the test's check on scheduled maps.
    bool parallel = false;
    bool strided_target = false;  // every other element of a wider region
};

// Multiples of 0.25 shifted by 0.125, from -1.875 to 2.125, so the value is never 0. For k = 1, 37
// % 17 is 3 and the result is -1.125.
double general(long k) {
    return static_cast<double>((k * 37) % 17 - 8) * 0.25 + 0.125;
}
// Runs from 0.25 to 9.25; staying above 0 keeps sqrt and rsqrt finite and real.
double positive(long k) {
    return 0.25 + static_cast<double>(k % 13) * 0.75;
}
// Zeros among small values of both signs.
double with_zeros(long k) {
    // Every third value is 0, and so are those with k % 7 == 3, such as k = 10. The others are
    // integers from -3 to 3, which Int32 holds exactly.
    return k % 3 == 0 ? 0.0 : static_cast<double>(k % 7 - 3);
}
// 0, large values of both signs and ordinary ones.
double extremes(long k) {
    // Eleven values repeat in a cycle, so the 22 elements of a case see each one twice wherever
    // its region starts in the buffer.
    const double values[] = {0.0, 1e3, -1e3, 88.0, -88.0, 1e30, -1e30, 4.0, 0.25, -0.5, 1e-3};
    return values[k % 11];
}
// Large negative inputs among ordinary ones.
double gelu_inputs(long k) {
    // The last axis of the cases that use this has 11 elements, so each row holds the whole cycle,
    // whatever its starting position.
    const double values[] = {0.0, -10.0, -30.0, -100.0, -1e3, 1e3, 2.5, -0.75, 0.125, 6.0, -3.0};
    return values[k % 11];
}
// Cast inputs whose truncation differs from rounding, of both signs.
double fractions(long k) {
    // For k = 1 the value is -8 * 1.37 = -10.96: truncation gives -10, while both rounding and
    // floor give -11.
    return static_cast<double>(k % 19 - 9) * 1.37;
}
// Integers from -11 to 11, exact in Int32 and in both floating types.
double small_ints(long k) {
    return static_cast<double>((k * 7) % 23 - 11);
}
// From 0 to 30, below the 32 bits of the shifted type, since a shift by the width or more has no
// defined result in C++.
double shift_amounts(long k) {
    return static_cast<double>(k % 31);
}

// Computes in double for every element type; expected_buffers then narrows the result with stored.
// The default branch serves kinds whose cases bring their own reference.
double unary_reference(Kind kind, double x) {
    switch (kind) {
    case Kind::abs:
        return std::fabs(x);
    case Kind::exp:
        return std::exp(x);
    case Kind::sqrt:
        return std::sqrt(x);
    case Kind::tanh:
        return std::tanh(x);
    case Kind::rsqrt:
        // Gives infinity at 0 and NaN for negative x, both of which the extremes inputs reach and
        // expect_buffer compares specially.
        return 1.0 / std::sqrt(x);
    case Kind::sigmoid:
        // At x = -1e3 the exponential overflows to infinity and the quotient becomes 0, the
        // correct limit.
        return 1.0 / (1.0 + std::exp(-x));
    case Kind::relu:
        return std::fmax(x, 0.0);
    case Kind::logical_not:
        return x == 0.0 ? 1.0 : 0.0;
    case Kind::gelu:
        return x * 0.5 * (1.0 + std::erf(x / std::sqrt(2.0)));
    case Kind::gelu_tanh:
        // The tanh approximation is close to the erf form but distinguishable: at x = 1 they give
        // about 0.84119 and 0.84134, a gap wider than the tolerances used below.
        return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
    default:
        return x;
    }
}

const char* kind_name(Kind kind) {
    // One entry per enumerator, in the order of Kind.
    static const char* const names[] = {"abs",         "exp",  "sqrt",        "tanh",  "rsqrt",
                                        "sigmoid",     "relu", "logical_not", "cast",  "fill literal",
                                        "fill scalar", "gelu", "gelu_tanh",   "cmath", "tasklet"};
    return names[static_cast<int>(kind)];
}

std::vector<Case> unary_table() {
    std::vector<Case> cases;
    const std::vector<long> matrix{6, 7};
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double}) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        for (const Kind kind : {Kind::abs, Kind::exp, Kind::sqrt, Kind::tanh, Kind::rsqrt, Kind::sigmoid,
                                Kind::relu, Kind::logical_not, Kind::gelu, Kind::gelu_tanh}) {
            // Picks inputs that suit the operation: positive ones for the roots, and a mix with
            // zeros for logical_not, which would otherwise answer 0 everywhere because general
            // never yields 0.
            const Generator values = kind == Kind::sqrt || kind == Kind::rsqrt ? Generator(positive)
                                     : kind == Kind::logical_not               ? Generator(with_zeros)
                                                                               : Generator(general);
            // Three kinds are threaded for each of the two types. They also get a larger shape, so
            // the outermost map has 16 iterations to share out.
            const bool threaded = kind == Kind::sigmoid || kind == Kind::gelu || kind == Kind::gelu_tanh;
            Case c{kind_name(kind) + suffix,
                   kind,
                   type,
                   kind == Kind::logical_not ? PrimitiveType::Bool : type,
                   threaded ? std::vector<long>{16, 33} : matrix,
                   [kind](const std::vector<double>& x) { return unary_reference(kind, x[0]); },
                   {values}};
            c.parallel = threaded;
            cases.push_back(c);
        }
        for (const Kind kind : {Kind::sigmoid, Kind::rsqrt}) {
            cases.push_back({std::string(kind_name(kind)) + " at 0 and large values" + suffix,
                             kind,
                             type,
                             type,
                             {22},
                             [kind](const std::vector<double>& x) { return unary_reference(kind, x[0]); },
                             {extremes}});
        }
        // Threaded as well, which adds two more cases per element type to the count checked in the
        // test.
        for (const Kind kind : {Kind::gelu, Kind::gelu_tanh}) {
            Case c{std::string(kind_name(kind)) + " at large negative values" + suffix,
                   kind,
                   type,
                   type,
                   {4, 11},
                   [kind](const std::vector<double>& x) { return unary_reference(kind, x[0]); },
                   {gelu_inputs}};
            c.parallel = true;
            cases.push_back(c);
        }
    }
    // The only unary cases on integers. with_zeros yields whole numbers, so the buffers hold them
    // without loss, and Int32 results are compared exactly.
    for (const Kind kind : {Kind::abs, Kind::logical_not}) {
        cases.push_back({std::string(kind_name(kind)) + " Int32",
                         kind,
                         PrimitiveType::Int32,
                         kind == Kind::logical_not ? PrimitiveType::Bool : PrimitiveType::Int32,
                         {5, 9},
                         [kind](const std::vector<double>& x) { return unary_reference(kind, x[0]); },
                         {with_zeros}});
    }
    return cases;
}

std::vector<Case> cast_and_fill_table() {
    const auto same = [](const std::vector<double>& x) {
        return x[0];
    };
    // std::trunc drops the fraction toward zero, as a C++ conversion to an integer does: -10.96
    // becomes -10.
    const auto truncated = [](const std::vector<double>& x) {
        return std::trunc(x[0]);
    };
    const PrimitiveType f = PrimitiveType::Float, d = PrimitiveType::Double, i = PrimitiveType::Int32;
    std::vector<Case> cases{
        {"cast Float to Int32 truncates", Kind::cast, f, i, {3, 19}, truncated, {fractions}},
        {"cast Double to Int32 truncates", Kind::cast, d, i, {19}, truncated, {fractions}},
        {"cast Int32 to Double", Kind::cast, i, d, {4, 5}, same, {small_ints}},
    };
    // The only case whose target is not dense; lay_out doubles its strides and its region.
    Case view{"cast Float into a strided Double view", Kind::cast, f, d, {3, 7}, same, {fractions}};
    view.strided_target = true;
    cases.push_back(view);
    for (const PrimitiveType type : {f, d, i}) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        // Must agree with the literal text that add_case passes for the same type, "7" for Int32
        // and "2.5" otherwise. The fill cases have no generators, because the value does not come
        // from a buffer.
        const double literal = type == i ? 7.0 : 2.5;
        cases.push_back({"fill from a literal" + suffix,
                         Kind::fill_literal,
                         type,
                         type,
                         {4, 5},
                         [literal](const std::vector<double>&) { return literal; },
                         {}});
        // The reference looks the value up by slot, so it equals the scalar argument the test
        // passes to the entry: 1.5 for Float, -2.25 for Double, 3 for Int32.
        cases.push_back({"fill from a scalar argument" + suffix,
                         Kind::fill_scalar,
                         type,
                         type,
                         {9},
                         [type](const std::vector<double>&) { return kScalars[slot_of(type)]; },
                         {}});
    }
    return cases;
}

std::vector<Case> cmath_and_tasklet_table() {
    const PrimitiveType f = PrimitiveType::Float, d = PrimitiveType::Double, i = PrimitiveType::Int32;
    std::vector<Case> cases;
    // Appends to cases by reference. The references and operands are taken by value and moved into
    // the case.
    const auto cmath_case = [&](const char* name, CMathFunction function, PrimitiveType in, PrimitiveType out,
                                Reference reference, std::vector<Generator> operands) {
        Case c{name, Kind::cmath, in, out, {3, 8}, std::move(reference), std::move(operands)};
        c.function = function;
        cases.push_back(c);
    };
    cmath_case("cmath exp10 Double", CMathFunction::exp10, d, d,
               [](const std::vector<double>& x) { return std::pow(10.0, x[0]); }, {general});
    cmath_case("cmath exp10 Float", CMathFunction::exp10, f, f,
               [](const std::vector<double>& x) { return std::pow(10.0, x[0]); }, {general});
    // atan2 is not symmetric, so this case also checks that _in1 and _in2 reach the function in
    // order.
    cmath_case("cmath atan2 Float", CMathFunction::atan2, f, f,
               [](const std::vector<double>& x) { return std::atan2(x[0], x[1]); }, {general, fractions});
    cmath_case("cmath hypot Double", CMathFunction::hypot, d, d,
               [](const std::vector<double>& x) { return std::hypot(x[0], x[1]); }, {general, fractions});
    cmath_case("cmath fma Double", CMathFunction::fma, d, d,
               [](const std::vector<double>& x) { return std::fma(x[0], x[1], x[2]); },
               {general, fractions, positive});
    // lround rounds to nearest, so -10.96 gives -11 here where the Int32 casts give -10.
    cmath_case("cmath lround Double into Int64", CMathFunction::lround, d, PrimitiveType::Int64,
               [](const std::vector<double>& x) { return static_cast<double>(std::lround(x[0])); },
               {fractions});
    const auto tasklet_case = [&](const char* name, TaskletCode code, PrimitiveType in, PrimitiveType out,
                                  Reference reference, std::vector<Generator> operands) {
        Case c{name, Kind::tasklet, in, out, {2, 13}, std::move(reference), std::move(operands)};
        c.code = code;
        cases.push_back(c);
    };
    tasklet_case("tasklet fp_fma Float", TaskletCode::fp_fma, f, f,
                 [](const std::vector<double>& x) { return x[0] * x[1] + x[2]; },
                 {general, fractions, positive});
    // The operands are Double but the target is Bool, so the case reads from D and writes to B.
    tasklet_case("tasklet fp_olt Double into Bool", TaskletCode::fp_olt, d, PrimitiveType::Bool,
                 [](const std::vector<double>& x) { return x[0] < x[1] ? 1.0 : 0.0; }, {general, fractions});
    // Operands arrive as doubles and go back to 32-bit integers for the bitwise operation;
    // negative values take part with their two's complement bits.
    tasklet_case("tasklet int_and Int32", TaskletCode::int_and, i, i,
                 [](const std::vector<double>& x) {
                     return static_cast<double>(static_cast<std::int32_t>(x[0]) &
                                                static_cast<std::int32_t>(x[1]));
                 },
                 {small_ints, with_zeros});
    // The reference shifts as unsigned, so bits leaving the top are dropped without signed
    // overflow, and then reinterprets the result: 3 shifted by 30 becomes -1073741824.
    tasklet_case("tasklet int_shl Int32 below the width", TaskletCode::int_shl, i, i,
                 [](const std::vector<double>& x) {
                     return static_cast<double>(
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(x[0]))
                                                   << static_cast<int>(x[1])));
                 },
                 {small_ints, shift_amounts});
    tasklet_case("tasklet int_abs Int32", TaskletCode::int_abs, i, i,
                 [](const std::vector<double>& x) { return std::fabs(x[0]); }, {small_ints});
    return cases;
}

// The value stored into an element of the type: truncation and wrap-around as the assignment converts.
double stored(PrimitiveType type, double value) {
    // Applied both to the initial contents and to the expected results, so each side of the
    // comparison has gone through the same narrowing. For Bool any nonzero value becomes 1,
    // including the marker that lay_out writes.
    switch (type) {
    case PrimitiveType::Float:
        return static_cast<double>(static_cast<float>(value));
    case PrimitiveType::Int32:
    case PrimitiveType::Int64:
        return std::trunc(value);
    case PrimitiveType::Bool:
        return value != 0.0 ? 1.0 : 0.0;
    default:
        return value;
    }
}

// The initial contents of the buffers, region after region, and where each case's data lies.
struct Layout {
    // Indexed by slot_of, and kept as double for every type until typed converts them. The three
    // vectors below are indexed by case number.
    std::vector<double> values[5];
    std::vector<std::vector<long>> operand_offsets;  // per case, per operand
    // Position of the target's first element, one past the marker that opens its region.
    std::vector<long> target_offsets;
    std::vector<std::vector<long>> target_strides;

    // Appends a region to the type's buffer and returns where it starts. The generator gets start
    // + k, so two operands with the same generator usually begin at different points of its cycle.
    // Regions never overlap, which lets all cases share five buffers.
    long allocate(PrimitiveType type, long count, const Generator& value) {
        std::vector<double>& buffer = values[slot_of(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            buffer.push_back(stored(type, value(start + k)));
        }
        return start;
    }
};

// Places operands first and then the target, case by case. The first case, abs on a 6 x 7 Float
// matrix, reads F[0:42], has its marker at F[42] and writes F[43:85]; the next region starts at
// F[85].
Layout lay_out(const std::vector<Case>& cases) {
    Layout layout;
    for (const Case& c : cases) {
        std::vector<long> offsets;
        for (const Generator& operand : c.operands) {
            offsets.push_back(layout.allocate(c.in, count_of(c.shape), operand));
        }
        layout.operand_offsets.push_back(offsets);
        std::vector<long> strides = row_major(c.shape);
        // For the 3 x 7 view the strides {7, 1} become {14, 2} and the region grows to 2 * 21
        // elements plus the marker. The skipped elements keep their -5, so a write into a gap is
        // noticed.
        const long span = c.strided_target ? 2 : 1;
        for (long& stride : strides) {
            stride *= span;
        }
        // The region starts with a marker that no case writes: a target view must stay inside its elements.
        layout.target_offsets.push_back(
            layout.allocate(c.out, span * count_of(c.shape) + 1, [](long) { return -5.0; }) + 1);
        layout.target_strides.push_back(strides);
    }
    return layout;
}

// Numbering starts at 1, so two operands get _in1 and _in2. The same names go to the node and to
// its feeds and must match.
std::vector<std::string> operand_connectors(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= count; ++k) {
        names.push_back("_in" + std::to_string(k));
    }
    return names;
}

// Adds one block to the root for case k, which must be the index lay_out used for it. The target's
// feed comes first, then the operands in order.
void add_case(TensorFunction& t, const Case& c, const Layout& layout, std::size_t k) {
    // The C-math and tasklet nodes are given their connector names; the other nodes use the fixed
    // names X and Y.
    const bool named = c.kind == Kind::cmath || c.kind == Kind::tasklet;
    const std::vector<std::string> operands =
        named ? operand_connectors(c.operands.size()) : std::vector<std::string>{"X"};
    std::vector<LibraryNodeFeed> feeds{
        {named ? "_out" : "Y", kBuffers[slot_of(c.out)],
         tensor_view(c.out, c.shape, layout.target_strides[k], layout.target_offsets[k])}};
    // Operand views are dense, in line with expected_buffers, which reads element e at offset + e.
    // The fills have no operands and skip this loop, so X is fed below.
    for (std::size_t n = 0; n < c.operands.size(); ++n) {
        feeds.push_back({operands[n], kBuffers[slot_of(c.in)],
                         tensor_view(c.in, c.shape, {}, layout.operand_offsets[k][n])});
    }
    if (c.kind == Kind::fill_literal) {
        feeds.push_back(
            {"X", c.in == PrimitiveType::Int32 ? "7" : "2.5", shared_type(types::Scalar(c.in)), true});
    } else if (c.kind == Kind::fill_scalar) {
        feeds.push_back({"X", scalar_of(c.in), shared_type(types::Scalar(c.in))});
    }
    const std::vector<symbolic::Expression> shape = extents(c.shape);
    // Each case gets its own source line, k + 1, which tells the nodes apart in debug information.
    const DebugInfo info("unary.py", "kernel", static_cast<std::size_t>(k + 1), 1,
                         static_cast<std::size_t>(k + 1), 20);
    const auto impl = data_flow::ImplementationType_NONE;
    // The null pointer only carries the node type for deduction and is never dereferenced. Only
    // the cast passes a quantization, its target type; the other nodes keep Void.
    const auto add = [&](auto* tag, PrimitiveType quantization = PrimitiveType::Void) {
        using Node = std::remove_pointer_t<decltype(tag)>;
        krel::testing::add_library_node_block<Node>(t.builder, t.root(), feeds, info, shape, quantization,
                                                    impl);
    };
    // There is no default branch, so a new Kind needs a case here or its node is never added.
    switch (c.kind) {
    case Kind::abs:
        return add(static_cast<AbsNode*>(nullptr));
    case Kind::exp:
        return add(static_cast<ExpNode*>(nullptr));
    case Kind::sqrt:
        return add(static_cast<SqrtNode*>(nullptr));
    case Kind::tanh:
        return add(static_cast<TanhNode*>(nullptr));
    case Kind::rsqrt:
        return add(static_cast<RsqrtNode*>(nullptr));
    case Kind::sigmoid:
        return add(static_cast<SigmoidNode*>(nullptr));
    case Kind::relu:
        return add(static_cast<ReLUNode*>(nullptr));
    case Kind::logical_not:
        return add(static_cast<LogicalNotNode*>(nullptr));
    case Kind::cast:
        return add(static_cast<CastNode*>(nullptr), c.out);
    case Kind::fill_literal:
    case Kind::fill_scalar:
        return add(static_cast<FillNode*>(nullptr));
    // One node class serves both formulations, and the flag selects the tanh approximation.
    case Kind::gelu:
    case Kind::gelu_tanh:
        krel::testing::add_library_node_block<GELUNode>(t.builder, t.root(), feeds, info, shape,
                                                        c.kind == Kind::gelu_tanh, PrimitiveType::Void, impl);
        return;
    case Kind::cmath:
        krel::testing::add_library_node_block<CMathTensorNode>(
            t.builder, t.root(), feeds, info, c.function, "_out", operands, shape, PrimitiveType::Void, impl);
        return;
    case Kind::tasklet:
        krel::testing::add_library_node_block<TaskletTensorNode>(
            t.builder, t.root(), feeds, info, c.code, "_out", operands, shape, PrimitiveType::Void, impl);
        return;
    }
}

// Every buffer after every case's target got what NumPy computes.
void expected_buffers(const std::vector<Case>& cases, const Layout& layout,
                      std::vector<double> (&expected)[5]) {
    // Starting from the initial contents means that operands, markers and gaps are expected to
    // stay unchanged, so a stray write anywhere in a buffer fails the comparison.
    for (int s = 0; s < 5; ++s) {
        expected[s] = layout.values[s];
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        // Arguments are read from the initial contents, not from the expected ones. That is
        // correct because no target region overlaps an operand.
        const std::vector<double>& operands = layout.values[slot_of(c.in)];
        const std::vector<long> dense = row_major(c.shape);
        for (long element = 0; element < count_of(c.shape); ++element) {
            std::vector<double> arguments;
            for (const long offset : layout.operand_offsets[k]) {
                arguments.push_back(operands.at(static_cast<std::size_t>(offset + element)));
            }
            // Turns the dense element number into indices and applies the target's strides. In the
            // strided 3 x 7 view, element 9 is row 1, column 2, and lands at 14 + 4 = 18 past the
            // target offset.
            long position = layout.target_offsets[k];
            for (std::size_t d = 0; d < c.shape.size(); ++d) {
                position += (element / dense[d]) % c.shape[d] * layout.target_strides[k][d];
            }
            expected[slot_of(c.out)].at(static_cast<std::size_t>(position)) =
                stored(c.out, c.reference(arguments));
        }
    }
}

// Within a relative tolerance (absolute below 1); NaN and the infinities exactly.
template <class T>
void expect_buffer(const T* actual, const std::vector<double>& expected, double tolerance,
                   const char* buffer) {
    // Stops after ten mismatches per buffer, so that one broken operation does not flood the
    // output.
    int reported = 0;
    for (std::size_t k = 0; k < expected.size() && reported < 10; ++k) {
        const double got = static_cast<double>(actual[k]);
        const double want = expected[k];
        // With a tolerance of 1e-5, an expected 200 allows an error of 2e-3 and an expected 0.01
        // allows 1e-5. A tolerance of 0 demands equality. An unexpected NaN fails, since its
        // comparison is false, and infinities must agree in sign.
        const bool same = std::isnan(want) ? std::isnan(got)
                          : std::isinf(want)
                              ? got == want
                              : std::fabs(got - want) <= tolerance * std::fmax(1.0, std::fabs(want));
        if (!same) {
            ADD_FAILURE() << buffer << "[" << k << "] = " << got << ", expected " << want;
            ++reported;
        }
    }
}

// Returns an array instead of a vector because std::vector<bool> is packed and cannot supply a
// bool pointer. The extra element is value-initialized and lies outside what expect_buffer
// compares.
template <class T> std::unique_ptr<T[]> typed(const std::vector<double>& values) {
    auto result = std::make_unique<T[]>(values.size() + 1);
    for (std::size_t k = 0; k < values.size(); ++k) {
        result[k] = static_cast<T>(values[k]);
    }
    return result;
}

using Entry = void(float*, double*, std::int32_t*, float, double, std::int32_t, float, double, std::int32_t,
                   bool*, std::int64_t*);

TEST(TensorUnaryEndToEnd, EveryOperationComputesWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    std::vector<Case> cases = unary_table();
    // The order of the cases is final after this loop: layout, root children and expected values
    // all refer to a case by its index.
    for (const auto& table : {cast_and_fill_table(), cmath_and_tasklet_table()}) {
        cases.insert(cases.end(), table.begin(), table.end());
    }
    const Layout layout = lay_out(cases);

    TensorFunction t;
    // B and L are added after the fixture's own containers, which is why they are the last two
    // parameters of Entry.
    t.builder.add_container("B", types::Pointer(types::Scalar(PrimitiveType::Bool)), true);
    t.builder.add_container("L", types::Pointer(types::Scalar(PrimitiveType::Int64)), true);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        add_case(t, cases[k], layout, k);
    }
    t.function().validate();
    ASSERT_TRUE(krel::testing::expand_for_codegen(t.builder));
    // The scheduling loop finds case k as child k of the root, so expansion must leave exactly one
    // child per case.
    ASSERT_EQ(t.root().size(), cases.size());
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    std::size_t threaded = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        if (cases[k].parallel) {
            threaded += krel::testing::schedule_outermost_maps(
                t.builder, dynamic_cast<scf::Sequence&>(t.root().at(k)), parallel);
        }
    }
    // Five threaded cases for each of the two types, with one outermost map each: sigmoid, gelu
    // and gelu_tanh on general inputs, and both GELU forms on large negative ones.
    EXPECT_EQ(threaded, 10u);
    t.function().validate();

    vexo::compile::testing::TempDir dir;
    // Set before the library is built and called, because an OpenMP runtime reads the variable
    // when it initializes; the object stays alive until the test ends.
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    auto library = build_tensor_library(t.function(), dir.path());
    auto* entry = library->entry<Entry>("t");
    ASSERT_NE(entry, nullptr);

    // Copies made from the layout, which itself stays untouched, so the expected contents can
    // still be derived from it after the call.
    auto floats = typed<float>(layout.values[0]);
    auto doubles = typed<double>(layout.values[1]);
    auto ints = typed<std::int32_t>(layout.values[2]);
    auto flags = typed<bool>(layout.values[3]);
    auto longs = typed<std::int64_t>(layout.values[4]);
    // The arguments follow Entry by position. The first three scalars are the values the scalar
    // fills expect; the other three are zero, and no reference depends on them.
    entry(floats.get(), doubles.get(), ints.get(), static_cast<float>(kScalars[0]), kScalars[1],
          static_cast<std::int32_t>(kScalars[2]), 0.0f, 0.0, 0, flags.get(), longs.get());

    std::vector<double> expected[5];
    expected_buffers(cases, layout, expected);
    // Float results are allowed more error than Double ones because the references are computed in
    // double. Integer and Bool buffers must match exactly.
    expect_buffer(floats.get(), expected[0], 1e-5, "F");
    expect_buffer(doubles.get(), expected[1], 1e-12, "D");
    expect_buffer(ints.get(), expected[2], 0.0, "I");
    expect_buffer(flags.get(), expected[3], 0.0, "B");
    expect_buffer(longs.get(), expected[4], 0.0, "L");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::unary_end_to_end
