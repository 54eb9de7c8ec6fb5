// For classification end to end: one function holds a table of loops, each a branch selected by the first
// argument, with the kind each loop must become. The parallelising pipeline runs on it, the kinds are
// checked, and the result is compiled twice: as it stands (sequential maps and reductions), and with every
// map scheduled "CPU_PARALLEL" and every reduction "VECTORIZE" through the openmp target, run on four
// threads several times. Both must compute what a plain C++ reference computes; a loop made parallel that
// is not shows as a wrong number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../codegen/dataflow_fixture.h"
#include "../codegen/dispatch_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/passes/for_classification.h"
#include "krel/passes/pipeline.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep these helpers apart from those of other tests.
namespace krel::testing::for_classification {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using builder::StructuredKRELBuilder;
using codegen::testing::LoadedLibrary;
using data_flow::TaskletCode;

// Loop variables, flags, both function arguments that are numbers, and the return value use the
// index type. Array elements and accumulators use the real type.
const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);

// The highest index is 60, reached at n = 60 by x[i + 1] and res[j + 1]. Some programs also read
// y[0] to y[3] or write res[0] to res[2] when n is 0, so the arrays may not shrink with n.
constexpr int kSize = 64;  // the length of every argument array; programs index below it for n <= 60

// which, n, x (read and written), y (read), res (written); the return value is the program's own.
using Entry = std::int64_t(std::int64_t, std::int64_t, double*, double*, double*);

// The arrays of one call. They are copied as a whole, so that the reference and the compiled
// function start from the same values and never see each other's writes.
struct Arrays {
    std::vector<double> x, y, res;
};

// A row of the table gives one computation twice, as IR and as plain C++. The two must be changed
// together, since the tests compare every element of x and res and the return value.
struct Program {
    const char* name;
    // The string is a prefix for the program's containers. All programs live in one function, and
    // without it the loop variables and accumulators of different branches would be the same
    // container.
    std::function<void(StructuredKRELBuilder&, scf::Sequence&, const std::string&)> build;
    // The kinds of the branch's loops after classification, in pre-order.
    std::vector<ElementType> kinds;
    // What the program computes, in plain C++; returns the program's return value (-1 when it has none).
    std::function<std::int64_t(long n, Arrays&)> reference;
    // Its maps may run on several threads (see the constant flag).
    bool parallel = true;
};

sym::Symbol s(const std::string& name) {
    return sym::symbol(name);
}
// Parses the text, in which names become symbols and numbers constants, so that indices can be put
// together as strings such as i + " + 1".
sym::Expression e(const std::string& text) {
    return sym::parse(text);
}

// Adds the container unless the name is taken, in which case the existing type stays. The result
// refers to the argument, so callers that pass a temporary copy it into a string in the same
// statement.
const std::string& declare(StructuredKRELBuilder& b, const std::string& name, const types::IType& type) {
    if (!b.subject().exists(name)) {
        b.add_container(name, type);
    }
    return name;
}

// Adds a loop from 0 while the variable is below the bound, and declares the variable if needed.
// With the variable p9_i and step "2" the update is p9_i + 2.
scf::For& count_up(StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   const std::string& bound, const std::string& step = "1") {
    declare(b, var, kIndex);
    return b.add_for(parent, s(var), sym::Lt(s(var), e(bound)), e("0"), e(var + " + " + step));
}

// Puts one math library node in a block of its own, wired to its operands. It is the counterpart
// of add_computation for functions that are not tasklets.
void cmath(StructuredKRELBuilder& b, scf::Sequence& parent, math::cmath::CMathFunction function,
           const std::string& dst, const std::vector<std::pair<std::string, std::string>>& inputs) {
    auto& block = b.add_block(parent);
    auto& node = b.add_library_node<math::cmath::CMathNode>(block, DebugInfo(), function,
                                                            types::PrimitiveType::Double);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        // The input connectors are numbered from one, so the first pair goes to _in1 and the
        // second to _in2.
        b.add_computational_memlet(block, b.add_access(block, inputs[k].first), node,
                                   "_in" + std::to_string(k + 1), single_index(inputs[k].second),
                                   b.subject().type(inputs[k].first));
    }
    // The empty subset means that the destination has to be a scalar.
    b.add_computational_memlet(block, node, "_out", b.add_access(block, dst), {}, b.subject().type(dst));
}

// The position of a program in the table is also its selector value and the number in its prefix.
// Tests find its branch by that same position, so inserting a row shifts all three together.
std::vector<Program> program_table() {
    using B = StructuredKRELBuilder;
    using E = ElementType;
    return {
        {"independent iterations",
         [](B& b, scf::Sequence& body, const std::string& p) {
             auto& loop = count_up(b, body, p + "i", "n");
             // Iteration i writes only res[i], and nothing reads res, so the iterations may run in
             // any order.
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", p + "i",
                             {{"x", p + "i"}, {"y", p + "i"}});
         },
         {E::ElementType_Map},
         [](long n, Arrays& a) -> std::int64_t {
             for (long i = 0; i < n; ++i)
                 a.res[i] = a.x[i] + a.y[i];
             return -1;
         }},
        {"a sum",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string sum = declare(b, p + "s", kReal);
             // The accumulator starts from an array element and not from zero. A reduction that
             // drops the start value, or adds it once per thread, then gives a wrong sum, and for
             // n = 0 the result must be y[0] itself.
             add_computation(b, body, TaskletCode::assign, sum, "", {{"y", "0"}});
             auto& loop = count_up(b, body, p + "i", "n");
             // The loop touches the accumulator in this one addition and nowhere else, which is
             // what makes it a reduction.
             add_computation(b, loop.root(), TaskletCode::fp_add, sum, "", {{sum, ""}, {"x", p + "i"}});
             add_computation(b, body, TaskletCode::assign, "res", "0", {{sum, ""}});
         },
         {E::ElementType_Reduce},
         [](long n, Arrays& a) -> std::int64_t {
             double sum = a.y[0];
             for (long i = 0; i < n; ++i)
                 sum += a.x[i];
             a.res[0] = sum;
             return -1;
         }},
        {"a maximum through int_smax",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string m = declare(b, p + "m", kIndex), q = declare(b, p + "q", kIndex), i = p + "i";
             // For n = 0 the result is this start value, -7. For n = 7 the candidates 5i - i*i are
             // 0, 4, 6, 6, 4, 0 and -6, so the maximum is 6 and lies inside the range, not at
             // either end.
             b.add_assignments(body, {{s(m), e("-7")}});
             auto& loop = count_up(b, body, i, "n");
             // The candidate is written before it is read in each iteration, so it carries nothing
             // from one iteration to the next and does not stand in the way of the reduction.
             b.add_assignments(loop.root(), {{s(q), e("5*" + i + " - " + i + "*" + i)}});
             add_computation(b, loop.root(), TaskletCode::int_smax, m, "", {{m, ""}, {q, ""}});
             // This return ends the function inside the branch, so the common return of -1 at the
             // end is not reached.
             b.add_return(body, m);
         },
         {E::ElementType_Reduce},
         [](long n, Arrays&) -> std::int64_t {
             std::int64_t m = -7;
             for (long i = 0; i < n; ++i)
                 m = std::max<std::int64_t>(m, 5 * i - i * i);
             return m;
         }},
        {"a maximum through fmax",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string m = declare(b, p + "m", kReal);
             add_computation(b, body, TaskletCode::assign, m, "", {{"y", "1"}});
             auto& loop = count_up(b, body, p + "i", "n");
             // The maximum is computed by a library node here, so classification has to recognise
             // a reduction that contains no tasklet.
             cmath(b, loop.root(), math::cmath::CMathFunction::fmax, m, {{m, ""}, {"x", p + "i"}});
             add_computation(b, body, TaskletCode::assign, "res", "1", {{m, ""}});
         },
         {E::ElementType_Reduce},
         [](long n, Arrays& a) -> std::int64_t {
             double m = a.y[1];
             for (long i = 0; i < n; ++i)
                 m = std::fmax(m, a.x[i]);
             a.res[1] = m;
             return -1;
         }},
        {"a fused multiply-add accumulation",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string sum = declare(b, p + "s", kReal);
             add_computation(b, body, TaskletCode::assign, sum, "", {{"y", "2"}});
             auto& loop = count_up(b, body, p + "i", "n");
             // The accumulator is the addend, the third input. As a factor it would not make a
             // sum, and the reference passes its operands to std::fma in the same order.
             add_computation(b, loop.root(), TaskletCode::fp_fma, sum, "",
                             {{"x", p + "i"}, {"y", p + "i"}, {sum, ""}});
             add_computation(b, body, TaskletCode::assign, "res", "2", {{sum, ""}});
         },
         {E::ElementType_Reduce},
         [](long n, Arrays& a) -> std::int64_t {
             double sum = a.y[2];
             for (long i = 0; i < n; ++i)
                 sum = std::fma(a.x[i], a.y[i], sum);
             a.res[2] = sum;
             return -1;
         }},
        {"a prefix sum",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string sum = declare(b, p + "s", kReal);
             add_computation(b, body, TaskletCode::assign, sum, "", {{"y", "3"}});
             auto& loop = count_up(b, body, p + "i", "n");
             add_computation(b, loop.root(), TaskletCode::fp_add, sum, "", {{sum, ""}, {"x", p + "i"}});
             // Each partial sum is stored, so the intermediate values of the accumulator are part
             // of the result. That rules out a reduction, although the addition before it is the
             // same as in the plain sum.
             add_computation(b, loop.root(), TaskletCode::assign, "res", p + "i", {{sum, ""}});
         },
         {E::ElementType_For},
         [](long n, Arrays& a) -> std::int64_t {
             double sum = a.y[3];
             for (long i = 0; i < n; ++i) {
                 sum += a.x[i];
                 a.res[i] = sum;
             }
             return -1;
         }},
        {"a[i] = a[i + 1]",
         [](B& b, scf::Sequence& body, const std::string& p) {
             auto& loop = count_up(b, body, p + "i", "n");
             // Iteration i reads x[i + 1], which iteration i + 1 overwrites. If the later one ran
             // first, x[i] would be computed from the new value, so the order must be kept.
             add_computation(b, loop.root(), TaskletCode::fp_add, "x", p + "i",
                             {{"x", p + "i + 1"}, {"y", p + "i"}});
         },
         {E::ElementType_For},
         [](long n, Arrays& a) -> std::int64_t {
             for (long i = 0; i < n; ++i)
                 a.x[i] = a.x[i + 1] + a.y[i];
             return -1;
         }},
        {"a break out of the loop, and one out of a nested loop",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", j = p + "j";
             auto& loop = count_up(b, body, i, "n");
             auto& stop = b.add_if_else(loop.root());
             // The test comes before the computation, so at n = 7 and n = 60 this loop writes
             // res[0] to res[4] and not res[5]. Iterations after the break must not run, which
             // keeps the loop sequential.
             b.add_break(b.add_case(stop, sym::Eq(s(i), e("5"))));
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{"x", i}, {"y", i}});
             auto& other = count_up(b, body, j, "n");
             auto& inner = b.add_while(other.root());
             // This break leaves only the inner while loop, so the loop over j still runs all its
             // iterations and can become a map. A check that looked for any break below the loop
             // would refuse it.
             b.add_break(inner.root());
             add_computation(b, other.root(), TaskletCode::fp_mul, "res", j + " + 1", {{"x", j}, {"y", j}});
         },
         {E::ElementType_For, E::ElementType_Map},
         [](long n, Arrays& a) -> std::int64_t {
             for (long i = 0; i < n && i != 5; ++i)
                 a.res[i] = a.x[i] + a.y[i];
             // The loops stay separate and in this order, because the second overwrites res[1] and
             // the elements after it that the first has written.
             for (long j = 0; j < n; ++j)
                 a.res[j + 1] = a.x[j] * a.y[j];
             return -1;
         }},
        {"the loop variable read after the loop",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i";
             auto& loop = count_up(b, body, i, "n");
             add_computation(b, loop.root(), TaskletCode::fp_mul, "res", i, {{"x", i}, {"y", i}});
             // The variable's final value, n for the inputs used here, is the return value. A map
             // would not provide it, so the loop stays as it is despite its independent
             // iterations.
             b.add_return(body, i);
         },
         {E::ElementType_For},
         [](long n, Arrays& a) -> std::int64_t {
             long i = 0;
             for (; i < n; ++i)
                 a.res[i] = a.x[i] * a.y[i];
             return i;
         }},
        {"a stride-2 loop",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i";
             auto& loop = count_up(b, body, i, "n", "2");
             // At n = 7 the loop visits 0, 2, 4 and 6 and reads up to x[7], one past n but well
             // inside the array. The written elements differ between iterations, so the larger
             // step does not prevent a map.
             add_computation(b, loop.root(), TaskletCode::fp_sub, "res", i, {{"x", i + " + 1"}, {"y", i}});
         },
         {E::ElementType_Map},
         [](long n, Arrays& a) -> std::int64_t {
             for (long i = 0; i < n; i += 2)
                 a.res[i] = a.x[i + 1] - a.y[i];
             return -1;
         }},
        {"a body-local buffer and a body-local scalar",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", buffer = p + "buf", t = declare(b, p + "t", kReal);
             b.add_container(buffer, types::Pointer(types::StorageType(
                                                        "CPU_Stack", e("16"), types::AllocationType::Managed,
                                                        types::AllocationType::Unmanaged, sym::Expression()),
                                                    0, "", kReal));
             auto& loop = count_up(b, body, i, "n");
             // Element 0 of the buffer and the scalar t are both written before they are read in
             // each iteration and are not used after the loop. Each iteration can therefore have
             // its own copy, and sharing them between threads would mix up the results.
             add_computation(b, loop.root(), TaskletCode::fp_add, buffer, "0", {{"x", i}, {"y", i}});
             add_computation(b, loop.root(), TaskletCode::fp_mul, t, "", {{buffer, "0"}, {"x", i}});
             add_computation(b, loop.root(), TaskletCode::assign, "res", i, {{t, ""}});
         },
         {E::ElementType_Map},
         [](long n, Arrays& a) -> std::int64_t {
             for (long i = 0; i < n; ++i)
                 a.res[i] = (a.x[i] + a.y[i]) * a.x[i];
             return -1;
         }},
        {"a flag set to a constant",
         [](B& b, scf::Sequence& body, const std::string& p) {
             const std::string i = p + "i", flag = declare(b, p + "flag", kIndex);
             b.add_assignments(body, {{s(flag), e("0")}});
             auto& loop = count_up(b, body, i, "n");
             // Iterations write the same container, but the same constant, so their order does not
             // matter. The value is still read after the loop: the function returns 0 for n = 0
             // and 1 otherwise.
             b.add_assignments(loop.root(), {{s(flag), e("1")}});
             add_computation(b, loop.root(), TaskletCode::fp_add, "res", i, {{"y", i}, {"y", i}});
             b.add_return(body, flag);
         },
         {E::ElementType_Map},
         [](long n, Arrays& a) -> std::int64_t {
             std::int64_t flag = 0;
             for (long i = 0; i < n; ++i) {
                 flag = 1;
                 a.res[i] = a.y[i] + a.y[i];
             }
             return flag;
         },
         /*parallel=*/false},
    };
}

// Builds one function with a branch per program, so that a single compilation covers the whole
// table. The name is also the symbol under which the compiled function is looked up.
std::unique_ptr<StructuredKREL> build_corpus(const std::string& name) {
    StructuredKRELBuilder builder(name, FunctionType_CPU, kIndex);
    builder.add_container("which", kIndex, true);
    builder.add_container("n", kIndex, true);
    for (const char* array : {"x", "y", "res"}) {
        builder.add_container(array, kRealPointer, true);
    }
    StructuredKREL& function = builder.subject();
    const std::vector<Program> programs = program_table();
    // The selector has to be the first element of the root, because selector_of finds it by that
    // position.
    auto& selector = builder.add_if_else(function.root());
    for (std::size_t k = 0; k < programs.size(); ++k) {
        // The condition compares the argument with the program's index, so a call with which = 3
        // runs the fourth program alone.
        auto& branch = builder.add_case(selector, sym::Eq(s("which"), sym::integer(static_cast<long>(k))));
        programs[k].build(builder, branch, "p" + std::to_string(k) + "_");
    }
    // Branches without a return of their own fall through to here, which matches the -1 that their
    // references return.
    builder.add_constant_return(function.root(), "-1", kIndex);
    function.validate();
    return builder.move();
}

// The counted loops below the node, in pre-order.
void counted_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    // Recurses into sequences, loop bodies, branches and while bodies. Other nodes, such as
    // blocks, have nothing to search and end the recursion.
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            counted_loops(sequence->at(k), loops);
        }
    } else if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        // The loop is recorded before its body is searched, which gives the pre-order that the
        // kinds in the table are written in. Plain loops, maps and reductions all pass this cast.
        loops.push_back(loop);
        counted_loops(loop->root(), loops);
    } else if (auto* if_else = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < if_else->size(); ++k) {
            counted_loops(if_else->at(k).first, loops);
        }
    } else if (auto* while_loop = dynamic_cast<scf::While*>(&node)) {
        // The while loop itself is not recorded, so it does not appear among the expected kinds,
        // but counted loops in its body would.
        counted_loops(while_loop->root(), loops);
    }
}

// The cast is unchecked and relies on the selector still being the first element of the root after
// the passes have run.
scf::IfElse& selector_of(StructuredKREL& function) {
    return static_cast<scf::IfElse&>(function.root().at(0));
}

// What a call is judged by. The array y is left out because programs only read it. The comparison
// of doubles is exact, without a tolerance, which the choice of values in inputs() makes possible.
struct Outcome {
    std::int64_t returned;
    std::vector<double> x, res;
    bool operator==(const Outcome&) const = default;
};

std::vector<std::pair<long, Arrays>> inputs() {
    // The fixed seed makes each call return the same data, so both variants and all repeated runs
    // are checked against the same values.
    std::mt19937 generator(5917);
    // Multiples of 1/8 up to 4: every sum and product of the programs is exact, so that a fused
    // multiply-add, a reordered or vectorised sum and the reference agree to the bit.
    std::uniform_int_distribution<int> eighths(-32, 32);
    const auto value = [&eighths](std::mt19937& g) {
        return eighths(g) / 8.0;
    };
    std::vector<std::pair<long, Arrays>> result;
    // The lengths cover a loop that does not run, a single iteration, a range just past the break
    // at 5, and the longest range the arrays allow.
    for (const long n : {0L, 1L, 7L, 60L}) {
        // The result array starts with a known value, so an element that a program should have
        // left alone shows up as a difference.
        Arrays arrays{std::vector<double>(kSize), std::vector<double>(kSize),
                      std::vector<double>(kSize, -0.5)};
        for (int k = 0; k < kSize; ++k) {
            arrays.x[k] = value(generator);
            arrays.y[k] = value(generator);
        }
        result.emplace_back(n, std::move(arrays));
    }
    return result;
}

// Runs each program on each input, once in plain C++ and once compiled, on separate copies of the
// same arrays.
void expect_reference(Entry* entry, const std::vector<Program>& programs, const char* variant) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
        for (const auto& [n, given] : inputs()) {
            Arrays expected = given;
            const std::int64_t returned = programs[k].reference(n, expected);
            Arrays actual = given;
            const std::int64_t got =
                entry(static_cast<std::int64_t>(k), n, actual.x.data(), actual.y.data(), actual.res.data());
            // Whole arrays are compared, not just the first n elements, so writes past the loop's
            // range are noticed too.
            EXPECT_EQ((Outcome{got, actual.x, actual.res}), (Outcome{returned, expected.x, expected.res}))
                << variant << ": " << programs[k].name << " at n = " << n;
        }
    }
}

// The corpus after the parallelising pipeline, which must have changed it and then settle.
std::unique_ptr<StructuredKREL> classified(const std::string& name) {
    // The builder and the manager work on the function owned here and end with this call. The
    // caller gets the function alone and makes its own builder if it wants to change more.
    auto function = build_corpus(name);
    StructuredKRELBuilder builder(*function);
    analysis::AnalysisManager manager(*function);
    EXPECT_TRUE(passes::Pipeline::data_parallelism().run(builder, manager));
    EXPECT_NO_THROW(function->validate());
    // The first run must reach a state in which no pass of the pipeline finds more to do, and a
    // result of false is the evidence for that.
    EXPECT_FALSE(passes::Pipeline::data_parallelism().run(builder, manager))
        << "a second run still changed the function";
    return function;
}

// The pointers belong to the function, so they are valid only while it lives and its loops are not
// replaced. Changing a schedule between two calls is fine, as the list is built again each time.
std::vector<scf::StructuredLoop*> loops_of_program(StructuredKREL& function, std::size_t k) {
    std::vector<scf::StructuredLoop*> loops;
    counted_loops(selector_of(function).at(k).first, loops);
    return loops;
}

TEST(ForClassification, LoopsBecomeWhatTheirDependencesAllow) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<Program> programs = program_table();
    auto function = classified("classified");
    for (std::size_t k = 0; k < programs.size(); ++k) {
        // The kinds are gathered first and compared as one list, so a missing or extra loop fails
        // the check just as a wrong kind does.
        std::vector<ElementType> kinds;
        for (scf::StructuredLoop* loop : loops_of_program(*function, k)) {
            kinds.push_back(loop->element_type());
            // Classification changes what a loop is, not how it is run. The other test relies on
            // this and assigns the schedules itself.
            EXPECT_EQ(loop->schedule_type().value(), "SEQUENTIAL") << programs[k].name;
        }
        EXPECT_EQ(kinds, programs[k].kinds) << programs[k].name;
    }
    // Declared before the library so that it is destroyed after it: the directory is still there
    // while the library built in it is loaded.
    vexo::compile::testing::TempDir dir;
    LoadedLibrary library(codegen::testing::build_library(*function, dir.path()));
    auto* entry = library.entry<Entry>("classified");
    ASSERT_NE(entry, nullptr);
    // The sequential run checks the classification alone. If it fails here, threads and vector
    // instructions are not the cause.
    expect_reference(entry, programs, "sequential");
}

// Maps on four threads, reductions vectorised; the flag's map stays sequential, since the OpenMP
// dispatcher shares a scalar that the function reads after the map.
TEST(ForClassification, ParallelMapsAndVectorisedReductionsComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<Program> programs = program_table();
    auto function = classified("parallel");
    StructuredKRELBuilder builder(*function);
    for (std::size_t k = 0; k < programs.size(); ++k) {
        for (scf::StructuredLoop* loop : loops_of_program(*function, k)) {
            // Loops that stayed plain loops get no new schedule, and neither does a map whose
            // program is marked as not parallel.
            if (loop->element_type() == ElementType_Map && programs[k].parallel) {
                builder.update_schedule_type(
                    *loop, scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
            } else if (loop->element_type() == ElementType_Reduce) {
                builder.update_schedule_type(
                    *loop, scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
            }
        }
    }
    vexo::compile::testing::TempDir dir;
    // Set before the library is loaded and run, because an OpenMP runtime reads this variable when
    // it starts. Four threads are requested even on a machine with fewer cores.
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    // The compiler settings come from the openmp target, since the parallel maps need OpenMP
    // support in the build.
    LoadedLibrary library(codegen::testing::build_library(*function, dir.path(), nullptr, nullptr, {},
                                                          vexo::target::openmp_target.configure_compiler));
    auto* entry = library.entry<Entry>("parallel");
    ASSERT_NE(entry, nullptr);
    // A loop wrongly run in parallel can still give the right numbers when the threads happen to
    // take turns, so the whole table is run four times.
    for (int run = 0; run < 4; ++run) {
        expect_reference(entry, programs, "parallel");
    }
}

}  // namespace
}  // namespace krel::testing::for_classification
