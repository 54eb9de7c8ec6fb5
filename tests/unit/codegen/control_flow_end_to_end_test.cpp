// Control flow generated, compiled through the driver, loaded and run, against the reference interpreter:
// all programs of the table are branches of one function, selected by its first argument, so that the
// compiler runs once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/structured_interpreter.h"

namespace krel::codegen::testing {
namespace {

namespace scf = structured_control_flow;
using symbolic::parse;
using symbolic::symbol;

// Type of the arguments, the symbols and the return value. The std::int64_t signature given to
// library.entry below must stay in step with it.
const types::Scalar kInt64(types::PrimitiveType::Int64);

// Builds one program into its branch, naming its symbols with the prefix; returns the container returned.
using ProgramBuilder =
    std::function<std::string(builder::StructuredKRELBuilder&, scf::Sequence&, const std::string&)>;

// A program's position in the table is the value of "which" that selects it. The name appears in
// failure messages.
struct Program {
    std::string name;
    ProgramBuilder build;
};

// Naming helper created inside each program's builder. All programs share one function, so the
// prefix keeps their containers apart: "s" of program 3 is "p3_s". It holds the builder by
// reference and must not outlive it.
class Programs {
public:
    Programs(builder::StructuredKRELBuilder& builder, std::string prefix)
        : builder_(builder), prefix_(std::move(prefix)) {}

    // A fresh Int64 symbol of this program.
    std::string var(const std::string& name) {
        const std::string full = prefix_ + name;
        // The first mention declares the container and later mentions reuse it, so programs need
        // no separate declarations.
        if (!builder_.subject().exists(full)) {
            builder_.add_container(full, kInt64);
        }
        return full;
    }
    // Expressions and conditions name the program's symbols with a leading '$'.
    std::string text(const std::string& source) {
        // With the prefix "p0_", "$s + $i*$i" becomes "p0_s + p0_i*p0_i". Names without '$', such
        // as n and m, pass through unchanged and so refer to the function's arguments. Each
        // expanded name is also declared, through var.
        std::string out;
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (source[i] != '$') {
                out += source[i];
                continue;
            }
            std::size_t end = i + 1;
            while (end < source.size() &&
                   (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
                ++end;
            }
            out += var(source.substr(i + 1, end - i - 1));
            // The loop's own increment then lands on the character after the name. Setting i to
            // end would drop that character.
            i = end - 1;
        }
        return out;
    }
    symbolic::Expression e(const std::string& source) { return parse(text(source)); }
    // Targets are written without '$', values with it. All pairs go into one map and so into one
    // set of simultaneous assignments, whose values read the state from before the set. Steps that
    // depend on each other need separate calls. A value already expanded by text() holds no '$'
    // any more, so expanding it again in e() changes nothing.
    void assign(scf::Sequence& parent, std::vector<std::pair<std::string, std::string>> assignments) {
        scf::Assignments map;
        for (const auto& [target, value] : assignments) {
            map[symbol(var(target))] = e(value);
        }
        builder_.add_assignments(parent, map);
    }

private:
    builder::StructuredKRELBuilder& builder_;
    std::string prefix_;
};

// The lambdas run when build is called, not when the table is made. Each one must assign its
// result container on every path that reaches the end of its branch, because the caller returns
// that container there.
std::vector<Program> program_table() {
    using B = builder::StructuredKRELBuilder;
    return {
        {"for with a positive step",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}});
             // Sum of squares below n: n = 5 gives 0 + 1 + 4 + 9 + 16 = 30. For n = -3 or 0 the
             // body does not run and s keeps its 0.
             auto& loop = b.add_for(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), symbol("n")), p.e("0"),
                                    p.e("$i + 1"));
             p.assign(loop.root(), {{"s", p.text("$s + $i*$i")}});
             return p.var("s");
         }},
        {"for with a negative step",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}});
             // Counts down from n: n = 5 visits 5, 3, 1 and gives 9. An odd n steps from 1 to -1,
             // past zero, so the condition has to be an ordering and not an inequality test.
             auto& loop = b.add_for(body, symbol(p.var("i")), symbolic::Gt(p.e("$i"), parse("0")), parse("n"),
                                    p.e("$i - 2"));
             p.assign(loop.root(), {{"s", p.text("$s + $i")}});
             return p.var("s");
         }},
        {"for with a symbolic step",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}});
             // The step is the argument m: n = 5, m = 4 visits 0, 4, 8, 12 and gives 4 + 24 = 28.
             // With a positive n, m must be positive too, or i would not reach the bound.
             auto& loop = b.add_for(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), parse("3*n")),
                                    parse("0"), p.e("$i + m"));
             p.assign(loop.root(), {{"s", p.text("$s + 1 + $i")}});
             return p.var("s");
         }},
        {"nested for loops, the inner bound read from the outer variable",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}});
             auto& outer = b.add_for(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), parse("n")),
                                     parse("0"), p.e("$i + 1"));
             // The bound includes i, so row i adds 0 + 1 + ... + i. For n = 5 the rows add 0, 1,
             // 3, 6 and 10, which is 20.
             auto& inner = b.add_for(outer.root(), symbol(p.var("j")), symbolic::Le(p.e("$j"), p.e("$i")),
                                     parse("0"), p.e("$j + 1"));
             p.assign(inner.root(), {{"s", p.text("$s + $i - $j")}});
             return p.var("s");
         }},
        {"while with break and continue",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}, {"i", "0"}});
             auto& loop = b.add_while(body);
             // The increment comes before both tests. Placed after the continue, it would be
             // skipped once i equals m, and the loop would not end.
             p.assign(loop.root(), {{"i", p.text("$i + 1")}});
             auto& leave = b.add_if_else(loop.root());
             b.add_break(b.add_case(leave, symbolic::Gt(p.e("$i"), parse("n"))));
             auto& skip = b.add_if_else(loop.root());
             // Skips the addition for one value of i: n = 5, m = 2 gives 1 + 3 + 4 + 5 = 13. When
             // m is greater than n, the break comes first and nothing is skipped.
             b.add_continue(b.add_case(skip, symbolic::Eq(p.e("$i"), parse("m"))));
             p.assign(loop.root(), {{"s", p.text("$s + $i")}});
             return p.var("s");
         }},
        {"nested if/else chains",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             // The conditions at each level are complementary, so exactly one assignment to r
             // runs. n = -3, m = 1 gives 3; n = 1, m = 2 gives 2; n = 5, m = 2 gives -3.
             auto& outer = b.add_if_else(body);
             auto& below = b.add_case(outer, symbolic::Lt(parse("n"), parse("m")));
             auto& inner = b.add_if_else(below);
             p.assign(b.add_case(inner, symbolic::Lt(parse("n"), parse("0"))), {{"r", "-n"}});
             p.assign(b.add_case(inner, symbolic::Ge(parse("n"), parse("0"))), {{"r", "2*n"}});
             p.assign(b.add_case(outer, symbolic::Ge(parse("n"), parse("m"))), {{"r", "m - n"}});
             return p.var("r");
         }},
        {"sequential map",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "0"}});
             // The body carries s from one iteration to the next, which relies on the sequential
             // schedule. The odd numbers add up to n squared, 25 for n = 5.
             auto& map = b.add_map(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), parse("n")), parse("0"),
                                   p.e("$i + 1"), scf::ScheduleType_Sequential::create());
             p.assign(map.root(), {{"s", p.text("$s + 2*$i + 1")}});
             return p.var("s");
         }},
        {"sequential map unrolled in full",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"s", "n"}});
             scf::ScheduleType schedule = scf::ScheduleType_Sequential::create();
             schedule.set_property("unroll", "full");
             // The trip count is the constant 4. Doubling s at each step makes the result depend
             // on the order and number of the copies: n = 1 runs through 2, 5, 12, 27.
             auto& map = b.add_map(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), parse("4")), parse("0"),
                                   p.e("$i + 1"), schedule);
             p.assign(map.root(), {{"s", p.text("$s*2 + $i")}});
             return p.var("s");
         }},
        {"sequential reduce",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             // Starting from 1, not from the neutral 0 of addition, shows whether the initial
             // value survives the reduction: n = 5, m = 2 gives 1 + 2*15 = 31.
             p.assign(body, {{"s", "1"}});
             auto& reduce = b.add_reduce(
                 body, symbol(p.var("i")), symbolic::Le(p.e("$i"), parse("n")), parse("1"), p.e("$i + 1"),
                 {{scf::ReductionOperation_Add, p.var("s")}}, scf::ScheduleType_Sequential::create());
             p.assign(reduce.root(), {{"s", p.text("$s + $i*m")}});
             return p.var("s");
         }},
        {"swap block",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"i", "n"}, {"j", "m"}});
             // Both values are read before either is written. n = 5, m = 2 gives i = 2, j = 5 and
             // the result 205; writing one after the other would give 202 or 505.
             p.assign(body, {{"i", p.text("$j")}, {"j", p.text("$i")}});
             p.assign(body, {{"r", p.text("100*$i + $j")}});
             return p.var("r");
         }},
        {"simultaneous assignments in a loop",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             p.assign(body, {{"a", "0"}, {"b", "1"}});
             auto& loop = b.add_for(body, symbol(p.var("k")), symbolic::Lt(p.e("$k"), parse("n")), parse("0"),
                                    p.e("$k + 1"));
             // Reads both targets in both directions of the name order.
             p.assign(loop.root(),
                      {{"a", p.text("$b")}, {"b", p.text("$a + $b")}, {"c", p.text("$a - $b + m")}});
             // Puts both values into one result. The pair moves along the Fibonacci numbers, so n
             // = 5 ends at a = 5, b = 8 and gives 5008. At n = 12, b is 233, still below 1000, so
             // the two do not overlap.
             p.assign(body, {{"r", p.text("1000*$a + $b")}});
             return p.var("r");
         }},
        {"return from inside a loop",
         [](B& b, scf::Sequence& body, const std::string& prefix) {
             Programs p(b, prefix);
             auto& loop = b.add_for(body, symbol(p.var("i")), symbolic::Lt(p.e("$i"), parse("100")),
                                    parse("0"), p.e("$i + 1"));
             auto& found = b.add_if_else(loop.root());
             // Returns the first i whose square exceeds n: 0 for n = -3, 3 for n = 5, 4 for n =
             // 12.
             auto& then = b.add_case(found, symbolic::Gt(p.e("$i*$i"), parse("n")));
             p.assign(then, {{"r", p.text("$i")}});
             b.add_return(then, p.var("r"));
             // Reached when the loop runs out, which takes n of at least 99*99 = 9801.
             p.assign(body, {{"r", "-1"}});
             return p.var("r");
         }},
    };
}

TEST(ControlFlowEndToEnd, ProgramsAgreeWithTheInterpreter) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("programs", FunctionType_CPU, kInt64);
    StructuredKREL& function = builder.subject();
    for (const char* argument : {"which", "n", "m"}) {
        // The calls through entry pass their values in this order. All three have the same type,
        // so the C++ compiler would not notice a swap.
        builder.add_container(argument, kInt64, true);
    }
    const std::vector<Program> programs = program_table();
    auto& selector = builder.add_if_else(function.root());
    for (std::size_t k = 0; k < programs.size(); ++k) {
        auto& branch = builder.add_case(
            selector, symbolic::Eq(symbol("which"), symbolic::integer(static_cast<long>(k))));
        const std::string result = programs[k].build(builder, branch, "p" + std::to_string(k) + "_");
        builder.add_return(branch, result);
    }
    // Stands after the selector, so it is reached when no case matches "which".
    builder.add_constant_return(function.root(), "-7", kInt64);
    function.validate();

    // Declared before the library and therefore destroyed after it.
    vexo::compile::testing::TempDir dir;
    LoadedLibrary library(build_library(function, dir.path()));
    auto* entry = library.entry<std::int64_t(std::int64_t, std::int64_t, std::int64_t)>("programs");
    ASSERT_NE(entry, nullptr);

    // Runs the same function object that was compiled, so both sides start from one structure.
    const krel::testing::StructuredInterpreter interpreter(function);
    for (std::size_t k = 0; k < programs.size(); ++k) {
        for (const long n : {-3L, 0L, 1L, 5L, 12L}) {
            // The values of m stay positive because the program with the symbolic step needs that
            // to end.
            for (const long m : {1L, 2L, 4L}) {
                const auto expected = interpreter.run({{"which", k}, {"n", n}, {"m", m}});
                // Checked first because the expectation below looks up the returned container by
                // name.
                ASSERT_TRUE(expected.returned);
                EXPECT_EQ(entry(static_cast<std::int64_t>(k), n, m),
                          expected.values.at(expected.returned_data).get_si())
                    << programs[k].name << " at n = " << n << ", m = " << m;
            }
        }
    }
    // No program selected: the constant return at the end.
    EXPECT_EQ(entry(static_cast<std::int64_t>(programs.size()), 1, 1), -7);
}

}  // namespace
}  // namespace krel::codegen::testing
