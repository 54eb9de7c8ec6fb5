// Data-flow graphs generated, compiled through the driver, loaded and run on real arrays: every case is a
// branch of one function selected by its first argument, so that the compiler runs once, and writes its
// results into the output arrays, which are compared with a reference loop of the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataflow_fixture.h"
#include "dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::codegen::testing::dataflow::end_to_end {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using df::TaskletCode;
using krel::testing::add_computation;
using symbolic::parse;
using symbolic::symbol;

// The cases use fixed indices up to 5 and the 2 by 3 nest fills exactly six elements, so a smaller
// value would make them run past the arrays. The largest n the test passes is 5, which stays below
// it.
constexpr int kSize = 6;  // the length of every argument array

// The arguments: which, n, x, y, out (doubles), in the order the signature takes them.
using Entry = std::int64_t(std::int64_t, std::int64_t, double*, double*, double*);
using ReferenceKernel = std::function<void(long n, double* x, const double* y, double* res)>;

// One row of the table: the same computation twice, once as a graph added to a branch and once as
// plain C++ on the host. The position of a row in the table is also the value of the first
// argument that selects its branch, so rows can be moved or added without renumbering anything.
struct Case {
    // The prefix is what keeps the containers of different cases apart, since they all land in one
    // function: index "i" of row 0 becomes "c0_i" and that of row 1 "c1_i".
    std::string name;
    // Builds the case into its branch; names it creates start with the prefix.
    std::function<void(builder::StructuredKRELBuilder&, scf::Sequence&, const std::string&)> build;
    // It takes x as writable because a case may store into its input, and the test compares x
    // afterwards as well as the results.
    ReferenceKernel reference;
};

// Declares the index variable and appends a sequential map that counts it from 0 in steps of 1
// while it is below the bound. The bound is parsed as an expression, so "n" and "3" both work, and
// a bound of 0 gives no iterations. The returned map is still empty: the caller fills its root.
// The name must be new to the function, as the container is added here.
scf::Map& elementwise_map(builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& indvar,
                          const std::string& bound) {
    b.add_container(indvar, kInt64);
    return b.add_map(body, symbol(indvar), symbolic::Lt(symbol(indvar), parse(bound)), parse("0"),
                     parse(indvar + " + 1"), scf::ScheduleType_Sequential::create());
}

// The builders capture nothing and reach the arguments by the names "x", "y", "res" and "n", so
// these must match the containers the test declares.
std::vector<Case> case_table() {
    using B = builder::StructuredKRELBuilder;
    return {
        {"element-wise over pointers",
         [](B& b, scf::Sequence& body, const std::string& p) {
             auto& map = elementwise_map(b, body, p + "i", "n");
             add_computation(b, map.root(), TaskletCode::fp_mul, "res", p + "i",
                             {{"x", p + "i"}, {"y", p + "i"}});
         },
         [](long n, double* x, const double* y, double* res) {
             for (long i = 0; i < n; ++i)
                 res[i] = x[i] * y[i];
         }},
        {"element-wise through a local array, with a constant",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The array has the fixed length kSize although the loops run to n, so it is large
             // enough only while n does not exceed kSize.
             b.add_container(p + "t", types::Array(kDouble, parse(std::to_string(kSize))));
             auto& first = elementwise_map(b, body, p + "i", "n");
             add_computation(b, first.root(), TaskletCode::fp_sub, p + "t", p + "i",
                             {{"x", p + "i"}, {"y", p + "i"}});
             // The second loop is a separate map added after the first one, so the whole local
             // array up to n is written before any of it is read.
             auto& second = elementwise_map(b, body, p + "j", "n");
             auto& block = b.add_block(second.root());
             // The inputs are taken in order as a * c + d, here t[j] * 2.5 + x[j]. For j = 1 that
             // is (-0.5 - 1.25) * 2.5 - 0.5 = -4.875.
             auto& tasklet = b.add_tasklet(block, TaskletCode::fp_fma, "o", {"a", "c", "d"});
             b.add_computational_memlet(block, b.add_access(block, p + "t"), tasklet, "a", {symbol(p + "j")});
             b.add_computational_memlet(block, b.add_constant(block, "2.5", kDouble), tasklet, "c", {});
             b.add_computational_memlet(block, b.add_access(block, "x"), tasklet, "d", {symbol(p + "j")});
             b.add_computational_memlet(block, tasklet, "o", b.add_access(block, "res"), {symbol(p + "j")});
         },
         [](long n, double* x, const double* y, double* res) {
             for (long i = 0; i < n; ++i)
                 res[i] = (x[i] - y[i]) * 2.5 + x[i];
         }},
        {"two-dimensional nest through a pointer to rows",
         [](B& b, scf::Sequence& body, const std::string& p) {
             // The arguments are plain pointers to double, so the two-index accesses need this
             // type on the memlet to be laid out: with rows of three, [i][j] lands on element i *
             // 3 + j.
             const types::Pointer rows(types::Array(kDouble, parse("3")));
             auto& outer = elementwise_map(b, body, p + "i", "2");
             auto& inner = elementwise_map(b, outer.root(), p + "j", "3");
             auto& block = b.add_block(inner.root());
             auto& tasklet = b.add_tasklet(block, TaskletCode::fp_add, "o", {"a", "c"});
             const std::vector<symbolic::Expression> ij{symbol(p + "i"), symbol(p + "j")};
             b.add_computational_memlet(block, b.add_access(block, "x"), tasklet, "a", ij, rows);
             // y is read with the indices swapped and rows of two, so [j][i] lands on element j *
             // 2 + i. For i = 0 and j = 2 the case computes res[2] = x[2] + y[4], which a mix-up
             // of row lengths or index order would change.
             b.add_computational_memlet(block, b.add_access(block, "y"), tasklet, "c",
                                        {symbol(p + "j"), symbol(p + "i")},
                                        types::Pointer(types::Array(kDouble, parse("2"))));
             b.add_computational_memlet(block, tasklet, "o", b.add_access(block, "res"), ij, rows);
         },
         [](long, double* x, const double* y, double* res) {
             for (int i = 0; i < 2; ++i)
                 for (int j = 0; j < 3; ++j)
                     res[i * 3 + j] = x[i * 3 + j] + y[j * 2 + i];
         }},
        {"a reduce summing into a scalar",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string s = p + "s";
             b.add_container(s, kDouble);
             // The sum starts from y[0] and not from zero, so the reduce has to add to the value
             // already in the scalar. An empty index string stands for a scalar access.
             add_computation(b, body, TaskletCode::assign, s, "", {{"y", "0"}});
             b.add_container(p + "i", kInt64);
             // The reduction names the scalar that the body updates, and the body must use the
             // matching operation, here an addition.
             auto& reduce = b.add_reduce(body, symbol(p + "i"), symbolic::Lt(symbol(p + "i"), parse("n")),
                                         parse("0"), parse(p + "i + 1"), {{scf::ReductionOperation_Add, s}},
                                         scf::ScheduleType_Sequential::create());
             add_computation(b, reduce.root(), TaskletCode::fp_add, s, "", {{s, ""}, {"x", p + "i"}});
             // This is placed after the reduce in the same sequence, so it stores the final sum.
             // With n = 0 it still runs and res[0] is y[0] = 1.0; with n = 5 the x values add up
             // to 5 and res[0] is 6.0.
             add_computation(b, body, TaskletCode::assign, "res", "0", {{s, ""}});
         },
         [](long n, double* x, const double* y, double* res) {
             double s = y[0];
             for (long i = 0; i < n; ++i)
                 s += x[i];
             res[0] = s;
         }},
        {"references to an element and to a scalar",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string q = p + "q", r = p + "r", s = p + "s";
             b.add_container(q, kDoublePointer);
             b.add_container(r, kDoublePointer);
             b.add_container(s, kDouble);
             add_computation(b, body, TaskletCode::assign, s, "", {{"y", "1"}});
             auto& block = b.add_block(body);
             // q = &x[2]; r = &s
             b.add_reference_memlet(block, b.add_access(block, "x"), b.add_access(block, q), {parse("2")},
                                    kDoublePointer);
             // A scalar has no element to pick, so the index list is empty and the type is that of
             // the scalar itself, while the reference into x carries a pointer type. Reading r[0]
             // later must give what was stored in s before, y[1].
             b.add_reference_memlet(block, b.add_access(block, s), b.add_access(block, r), {}, kDouble);
             // res[0] = q[1] + r[0]
             add_computation(b, body, TaskletCode::fp_add, "res", "0", {{q, "1"}, {r, "0"}});
             // q = &res[3]; q[0] = x[0]
             auto& constant = b.add_block(body);
             // The same pointer is set again in a later block, after the sum has read x through
             // it. Moving this up would make q[1] read res[4] instead of x[3].
             b.add_reference_memlet(constant, b.add_access(constant, "res"), b.add_access(constant, q),
                                    {parse("3")}, kDoublePointer);
             add_computation(b, body, TaskletCode::assign, q, "0", {{"x", "0"}});
         },
         [](long, double* x, const double* y, double* res) {
             res[0] = x[3] + y[1];
             res[3] = x[0];
         }},
        {"dereferences: scalar and array sides, in both directions",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string q = p + "q", s = p + "s", t = p + "t", u = p + "u";
             b.add_container(q, kDoublePointer);
             b.add_container(s, kDouble);
             b.add_container(t, types::Array(kDouble, parse("2")));
             b.add_container(u, types::Array(kDouble, parse("2")));
             auto& refs = b.add_block(body);
             b.add_reference_memlet(refs, b.add_access(refs, "x"), b.add_access(refs, q), {parse("4")},
                                    kDoublePointer);
             // s = *q; t = *q (two elements)
             auto& loads = b.add_block(body);
             // Both loads leave from this one access node, so a single pointer value feeds the
             // scalar and the array.
             auto& from = b.add_access(loads, q);
             // The flag gives the direction: true loads from the address the pointer holds, false
             // stores to it.
             b.add_dereference_memlet(loads, from, b.add_access(loads, s), true, kDoublePointer);
             // For an array side the memlet type has one more pointer level than for a scalar or a
             // structure. The load copies both elements, x[4] and x[5].
             b.add_dereference_memlet(loads, from, b.add_access(loads, t), true,
                                      types::Pointer(types::Pointer(types::Array(kDouble, parse("2")))));
             // res[1] = s + t[1]
             add_computation(b, body, TaskletCode::fp_add, "res", "1", {{s, ""}, {t, "1"}});
             // *q = s * 3 (into x[4]), then u = ... stored through a pointer to res[2]
             add_computation(b, body, TaskletCode::fp_mul, s, "", {{s, ""}, {"y", "3"}});
             auto& store = b.add_block(body);
             b.add_dereference_memlet(store, b.add_access(store, s), b.add_access(store, q), false,
                                      kDoublePointer);
             add_computation(b, body, TaskletCode::assign, u, "0", {{"y", "0"}});
             add_computation(b, body, TaskletCode::assign, u, "1", {{"y", "2"}});
             auto& outs = b.add_block(body);
             // The pointer moves to res only after the store into x[4]; in the other order that
             // store would end up in res[2].
             b.add_reference_memlet(outs, b.add_access(outs, "res"), b.add_access(outs, q), {parse("2")},
                                    kDoublePointer);
             auto& array_store = b.add_block(body);
             b.add_dereference_memlet(array_store, b.add_access(array_store, u), b.add_access(array_store, q),
                                      false,
                                      types::Pointer(types::Pointer(types::Array(kDouble, parse("2")))));
         },
         [](long, double* x, const double* y, double* res) {
             // The order matters here too: res[1] takes x[4] before the next line overwrites it.
             res[1] = x[4] + x[5];
             x[4] = x[4] * y[3];
             res[2] = y[0];
             res[3] = y[2];
         }},
        {"dereferences with a structure side",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string q = p + "q", s = p + "s", pair = p + "Pair";
             // The structure gets two double members so that it covers two neighbouring array
             // elements, and one load or store moves both. Its name carries the prefix like the
             // containers do.
             auto& definition = b.add_structure(pair, false);
             definition.add_member(kDouble);
             definition.add_member(kDouble);
             const types::Structure structure(pair);
             b.add_container(q, kDoublePointer);
             b.add_container(s, structure);
             // q = &x[0]; s = *q; q = &res[2]; *q = s
             auto& load = b.add_block(body);
             b.add_reference_memlet(load, b.add_access(load, "x"), b.add_access(load, q), {parse("0")},
                                    kDoublePointer);
             auto& loads = b.add_block(body);
             // The type seen through the pointer is the structure, though q is declared as a
             // pointer to double, so this one load reads x[0] and x[1].
             b.add_dereference_memlet(loads, b.add_access(loads, q), b.add_access(loads, s), true,
                                      types::Pointer(structure));
             auto& target = b.add_block(body);
             b.add_reference_memlet(target, b.add_access(target, "res"), b.add_access(target, q),
                                    {parse("2")}, kDoublePointer);
             auto& store = b.add_block(body);
             b.add_dereference_memlet(store, b.add_access(store, s), b.add_access(store, q), false,
                                      types::Pointer(structure));
         },
         [](long, double* x, const double*, double* res) {
             res[2] = x[0];
             res[3] = x[1];
         }},
    };
}

// Puts the whole table into one function, compiles and loads it once, then calls it for each case
// with three lengths. Each call gets fresh arrays, and the reference runs on copies of them, so
// neither side sees what the other wrote.
TEST(DataFlowEndToEnd, CasesAgreeWithReferenceLoops) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("dataflow", FunctionType_CPU, kInt64);
    StructuredKREL& function = builder.subject();
    builder.add_container("which", kInt64, true);
    builder.add_container("n", kInt64, true);
    // The third argument marks the container as a function argument, and the order of these calls,
    // after "which" and "n", has to match the parameters of Entry, since the cast to that type
    // checks nothing.
    for (const char* array : {"x", "y", "res"}) {
        builder.add_container(array, kDoublePointer, true);
    }
    const std::vector<Case> cases = case_table();
    auto& selector = builder.add_if_else(function.root());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The condition compares with the index k, the same number the loop further down passes as
        // the first argument.
        auto& branch = builder.add_case(
            selector, symbolic::Eq(symbol("which"), symbolic::integer(static_cast<long>(k))));
        cases[k].build(builder, branch, "c" + std::to_string(k) + "_");
    }
    // The return follows the selection, so every branch falls through to it. The value satisfies
    // the int64 return type and the test does not use it.
    builder.add_constant_return(function.root(), "0", kInt64);
    function.validate();

    // The directory is declared before the library, so it is destroyed after it, and the library's
    // files outlive its use.
    vexo::compile::testing::TempDir dir;
    LoadedLibrary library(build_library(function, dir.path()));
    auto* entry = library.entry<Entry>("dataflow");
    // A fatal check is needed, because the loop below calls through this pointer.
    ASSERT_NE(entry, nullptr);

    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Length 0 checks that loops may run no iterations, and 5 leaves the last element beyond
        // the loop bound. The cases that ignore n must give the same result for all three.
        for (const long n : {0L, 1L, 5L}) {
            // The -1.0 marks elements that nobody wrote: after the element-wise cases with n = 5,
            // res[5] must still hold it, so a loop that runs one step too far shows up.
            std::vector<double> x(kSize), y(kSize), res(kSize, -1.0);
            for (int i = 0; i < kSize; ++i) {
                // The inputs are small multiples of 0.25, so the sums and products of the cases
                // are exact in a double. That is why the results can be compared for equality, and
                // why a fused multiply-add gives the same value as separate steps.
                x[i] = 1.5 * i - 2.0;
                y[i] = 0.25 * i * i + 1.0;
            }
            // The copies are taken before either side runs, since both may change x and res.
            std::vector<double> expected_x = x, expected_res = res;
            cases[k].reference(n, expected_x.data(), y.data(), expected_res.data());
            entry(static_cast<std::int64_t>(k), n, x.data(), y.data(), res.data());
            EXPECT_EQ(res, expected_res) << cases[k].name << " at n = " << n;
            // This catches a missing store into x[4] in the case that writes it, and a stray write
            // to x in the others.
            EXPECT_EQ(x, expected_x) << cases[k].name << " at n = " << n;
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::dataflow::end_to_end
