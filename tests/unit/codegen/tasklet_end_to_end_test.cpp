// Every tasklet code through the whole road: each is a branch of one generated function that applies it
// element-wise in a vectorised map, and the arrays it writes are compared with the operation computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dataflow_fixture.h"
#include "dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::codegen::testing::dataflow::tasklet_end_to_end {
namespace {

namespace scf = structured_control_flow;
using data_flow::TaskletCode;
using symbolic::parse;
using symbolic::symbol;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<double> kA = {kNaN, -kInf, -1.5, -0.0, 0.0, 1.0, 2.5, 7.0, 3.0};
const std::vector<double> kB = {1.0, 2.0, kNaN, 3.0, -2.0, 1.0, -0.5, 0.25, 3.0};
const std::vector<double> kC = {0.5, 1.0, 2.0, kNaN, 4.0, -8.0, 0.75, 1.0, -1.0};
// The second operand is never zero; the shift amounts are small and not negative.
const std::vector<std::int64_t> kIA = {-7, -1, 0, 1, 3, 6, 100, -100, 5};
const std::vector<std::int64_t> kIB = {2, 3, 1, -4, 5, 1, 7, 3, 5};
const std::vector<std::int64_t> kIC = {0, 1, 2, 3, 4, 5, 1, 2, 3};

bool has_floating_operands(TaskletCode code) {
    return code <= TaskletCode::fp_uno;
}

// Which operand arrays a code reads: shifts take their amount from the third array, and int_shl shifts
// only amounts, since C++ before 20 leaves shifting a negative value undefined.
std::vector<std::string> operands(TaskletCode code) {
    const std::size_t count = arity(code);
    if (code == TaskletCode::int_shl) {
        return {"ic", "ic"};
    }
    if (code == TaskletCode::int_ashr || code == TaskletCode::int_lshr) {
        return {"ia", "ic"};
    }
    const std::vector<std::string> all = has_floating_operands(code)
                                             ? std::vector<std::string>{"a", "b", "c"}
                                             : std::vector<std::string>{"ia", "ib", "ic"};
    return {all.begin(), all.begin() + static_cast<long>(count)};
}

double floating_reference(TaskletCode code, double a, double b, double c) {
    const bool unordered = std::isnan(a) || std::isnan(b);
    switch (code) {
    case TaskletCode::assign:
        return a;
    case TaskletCode::fp_neg:
        return -a;
    case TaskletCode::fp_add:
        return a + b;
    case TaskletCode::fp_sub:
        return a - b;
    case TaskletCode::fp_mul:
        return a * b;
    case TaskletCode::fp_div:
        return a / b;
    case TaskletCode::fp_rem:
        return std::fmod(a, b);
    case TaskletCode::fp_fma:
        return a * b + c;
    case TaskletCode::fp_oeq:
        return !unordered && a == b;
    case TaskletCode::fp_one:
        return !unordered && a != b;
    case TaskletCode::fp_oge:
        return !unordered && a >= b;
    case TaskletCode::fp_ogt:
        return !unordered && a > b;
    case TaskletCode::fp_ole:
        return !unordered && a <= b;
    case TaskletCode::fp_olt:
        return !unordered && a < b;
    case TaskletCode::fp_ord:
        return !unordered;
    case TaskletCode::fp_ueq:
        return unordered || a == b;
    case TaskletCode::fp_une:
        return unordered || a != b;
    case TaskletCode::fp_ugt:
        return unordered || a > b;
    case TaskletCode::fp_uge:
        return unordered || a >= b;
    case TaskletCode::fp_ult:
        return unordered || a < b;
    case TaskletCode::fp_ule:
        return unordered || a <= b;
    case TaskletCode::fp_uno:
        return unordered;
    default:
        ADD_FAILURE() << "not a floating code";
        return 0;
    }
}

std::int64_t integer_reference(TaskletCode code, std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    auto three_way = [](auto x, auto y) -> std::int64_t {
        return x < y ? -1 : (x > y ? 1 : 0);
    };
    switch (code) {
    case TaskletCode::int_add:
        return a + b;
    case TaskletCode::int_sub:
        return a - b;
    case TaskletCode::int_mul:
        return a * b;
    case TaskletCode::int_sdiv:
        return a / b;
    case TaskletCode::int_srem:
        return a % b;
    case TaskletCode::int_udiv:
        return static_cast<std::int64_t>(ua / ub);
    case TaskletCode::int_urem:
        return static_cast<std::int64_t>(ua % ub);
    case TaskletCode::int_and:
        return a & b;
    case TaskletCode::int_or:
        return a | b;
    case TaskletCode::int_xor:
        return a ^ b;
    case TaskletCode::int_shl:
        return a << b;
    case TaskletCode::int_ashr:
        return a >> b;
    case TaskletCode::int_lshr:
        return static_cast<std::int64_t>(ua >> ub);
    case TaskletCode::int_smin:
        return std::min(a, b);
    case TaskletCode::int_smax:
        return std::max(a, b);
    case TaskletCode::int_scmp:
        return three_way(a, b);
    case TaskletCode::int_umin:
        return static_cast<std::int64_t>(std::min(ua, ub));
    case TaskletCode::int_umax:
        return static_cast<std::int64_t>(std::max(ua, ub));
    case TaskletCode::int_ucmp:
        return three_way(ua, ub);
    case TaskletCode::int_eq:
        return a == b;
    case TaskletCode::int_ne:
        return a != b;
    case TaskletCode::int_sge:
        return a >= b;
    case TaskletCode::int_sgt:
        return a > b;
    case TaskletCode::int_sle:
        return a <= b;
    case TaskletCode::int_slt:
        return a < b;
    case TaskletCode::int_uge:
        return ua >= ub;
    case TaskletCode::int_ugt:
        return ua > ub;
    case TaskletCode::int_ule:
        return ua <= ub;
    case TaskletCode::int_ult:
        return ua < ub;
    case TaskletCode::int_abs:
        return a < 0 ? -a : a;
    default:
        ADD_FAILURE() << "not an integer code";
        return 0;
    }
}

std::string code_label(TaskletCode code) {
    return "tasklet code " + std::to_string(static_cast<int>(code));
}

using Entry = std::int64_t(std::int64_t, std::int64_t, const double*, const double*, const double*, double*,
                           const std::int64_t*, const std::int64_t*, const std::int64_t*, std::int64_t*);

TEST(TaskletEndToEnd, EveryCodeAgreesWithTheOperation) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("tasklets", FunctionType_CPU, kInt64);
    StructuredKREL& function = builder.subject();
    builder.add_container("which", kInt64, true);
    builder.add_container("n", kInt64, true);
    for (const char* name : {"a", "b", "c", "r"}) {
        builder.add_container(name, kDoublePointer, true);
    }
    for (const char* name : {"ia", "ib", "ic", "ir"}) {
        builder.add_container(name, kInt64Pointer, true);
    }
    builder.add_container("i", kInt64);
    const int codes = static_cast<int>(TaskletCode::int_abs) + 1;
    auto& selector = builder.add_if_else(function.root());
    for (int k = 0; k < codes; ++k) {
        const auto code = static_cast<TaskletCode>(k);
        auto& branch = builder.add_case(selector, symbolic::Eq(symbol("which"), symbolic::integer(k)));
        auto& map = builder.add_map(branch, symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                                    parse("i + 1"),
                                    scf::ScheduleType("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer));
        std::vector<std::pair<std::string, std::string>> sources;
        for (const std::string& operand : operands(code)) {
            sources.emplace_back(operand, "i");
        }
        krel::testing::add_computation(builder, map.root(), code, has_floating_operands(code) ? "r" : "ir",
                                       "i", sources);
    }
    builder.add_constant_return(function.root(), "0", kInt64);
    function.validate();

    vexo::compile::testing::TempDir dir;
    LoadedLibrary library(build_library(function, dir.path()));
    auto* entry = library.entry<Entry>("tasklets");
    ASSERT_NE(entry, nullptr);
    const std::size_t n = kA.size();
    for (int k = 0; k < codes; ++k) {
        const auto code = static_cast<TaskletCode>(k);
        std::vector<double> r(n, -99.0);
        std::vector<std::int64_t> ir(n, -99);
        entry(k, static_cast<std::int64_t>(n), kA.data(), kB.data(), kC.data(), r.data(), kIA.data(),
              kIB.data(), kIC.data(), ir.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (has_floating_operands(code)) {
                const double expected = floating_reference(code, kA[i], kB[i], kC[i]);
                EXPECT_TRUE((std::isnan(expected) && std::isnan(r[i])) || expected == r[i])
                    << code_label(code) << " at " << i << ": " << r[i] << " instead of " << expected;
            } else {
                const std::vector<std::string> names = operands(code);
                auto value = [&](const std::string& name) {
                    return name == "ia" ? kIA[i] : name == "ib" ? kIB[i] : kIC[i];
                };
                const std::int64_t expected =
                    integer_reference(code, value(names[0]), names.size() > 1 ? value(names[1]) : 0);
                EXPECT_EQ(ir[i], expected) << code_label(code) << " at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::dataflow::tasklet_end_to_end
