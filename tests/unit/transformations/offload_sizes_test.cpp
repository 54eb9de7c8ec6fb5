// What offloading a map copies of each pointer argument, against what the map touches: for the map nests
// of krel/testing/map_nest_shapes.h (the reproducers and every seeded program) and every size tuple, the
// bytes each copy moves are those from the array's start to the last element the map reads or writes in
// a run of the reference interpreter, 0 when it touches none. Fewer would leave the kernel reading what
// was never copied; more would copy past the caller's array, which the caller sized to what the program
// touches, branches that stop the accesses before the loop's end included. Then the refusals: an index
// that no bound covers, and a branch that no range holds.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/host_offload_transform.h"
#include "krel/testing/integer_functions.h"
#include "krel/testing/map_nest_shapes.h"
#include "krel/testing/recording_consumer.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/offload_sizes.h"
#include "symcore/testing/evaluate.h"

namespace krel::transformations::testing::offload_sizes_checks {
namespace {

namespace scf = structured_control_flow;
namespace shapes = krel::testing::map_nest_shapes;

using shapes::shapes_function;
using shapes::ShapesFunction;

// The maps at the top of case `which`: the loops an offload takes.
std::vector<scf::Map*> top_maps(StructuredKREL& function, std::size_t which) {
    auto& selector = static_cast<scf::IfElse&>(function.root().at(which));
    scf::Sequence& body = selector.at(0).first;
    std::vector<scf::Map*> maps;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (auto* map = dynamic_cast<scf::Map*>(&body.at(k))) {
            maps.push_back(map);
        }
    }
    return maps;
}

long element_bytes(const std::string& array) {
    return array[0] == 'D' ? 8 : 4;
}

// Sizes that reach every corner the offload sizes treat apart (0 and 1 in each dimension, odd and even
// extents) and keep the interpreter's runs short.
const std::vector<std::array<long, 3>> kSizeTuples = {{0, 3, 2}, {1, 1, 1}, {3, 0, 2}, {4, 2, 0},
                                                      {5, 7, 3}, {7, 1, 1}, {1, 6, 2}, {6, 5, 1}};

// Per loop that contains accesses and per array, one past the highest element they touch.
using Touched = std::map<const scf::StructuredLoop*, std::map<std::string, mpz_class>>;

Touched touched(const StructuredKREL& function, const symcore::SymbolValues& values) {
    krel::testing::AccessTracer tracer;
    krel::testing::StructuredInterpreter(function, &tracer, 10'000'000).run(values);
    Touched ends;
    for (const krel::testing::TracedAccess& access : tracer.accesses) {
        if (access.subset.size() != 1) {
            continue;
        }
        for (const auto& [loop, serial] : access.iterations) {
            mpz_class& end = ends[loop][access.container];
            end = std::max(end, mpz_class(access.subset[0] + 1));
        }
    }
    return ends;
}

struct CheckedMap {
    scf::Map* map;
    OffloadSizes sizes;
};

TEST(OffloadSizes, EveryCopyMovesWhatTheMapTouchesForEverySize) {
    ShapesFunction shaped = shapes_function();
    StructuredKREL& function = *shaped.function;
    analysis::AnalysisManager manager(function);
    std::size_t checked = 0;
    std::size_t offered = 0;
    const std::size_t reproducers = shapes::reproducers().size();
    for (std::size_t which = 0; which < shaped.cases.size(); ++which) {
        const shapes::ShapeCase& c = shaped.cases[which];
        SCOPED_TRACE(c.name + "\n" + c.description);
        // The maps an offload would take. Every reproducer is one, and bounded but the one that must not
        // be (AnIndexNoBoundCovers... below).
        const bool must_bound = which < reproducers && !shapes::stays_on_host(c.name);
        std::vector<CheckedMap> maps;
        for (scf::Map* map : top_maps(function, which)) {
            ++offered;
            const auto arguments = manager.get<analysis::ArgumentsAnalysis>().arguments(manager, *map);
            // Where the layout has no tile, the copies count by the accesses' linear indices.
            OffloadSizes sizes = offload_sizes(manager, *map, arguments);
            EXPECT_TRUE(sizes.unbounded.empty() || !must_bound) << sizes.unbounded << ": " << sizes.reason;
            if (sizes.unbounded.empty()) {
                maps.push_back({map, std::move(sizes)});
            }
        }
        checked += maps.size();
        for (const auto& [n, m, k] : kSizeTuples) {
            const symcore::SymbolValues values{
                {"which", static_cast<long>(which)}, {"n", n}, {"m", m}, {"k", k}};
            SCOPED_TRACE("n = " + std::to_string(n) + ", m = " + std::to_string(m) +
                         ", k = " + std::to_string(k));
            const Touched ends = touched(function, values);
            for (const CheckedMap& checked_map : maps) {
                const auto inside = ends.find(checked_map.map);
                for (const auto& [name, bytes] : checked_map.sizes.bytes) {
                    mpq_class want = 0;
                    if (inside != ends.end()) {
                        const auto end = inside->second.find(name);
                        if (end != inside->second.end()) {
                            want = mpq_class(end->second * element_bytes(name));
                        }
                    }
                    const mpq_class got =
                        symcore::evaluate(*bytes, values, krel::testing::integer_functions());
                    EXPECT_EQ(got, want) << name << ": " << bytes->__str__();
                }
            }
        }
    }
    // Most seeded nests are offloaded, those whose indices the layout analysis cannot split (a stride of
    // 2, a row of a map that counts down) by their linear indices; the others have an access of neither
    // form, so that no offload takes them.
    EXPECT_GE(2 * checked, offered);
}

// The reproducers that must stay on the host, each refused with the argument and the reason: an index
// only its type's range bounds is not sized by that range, a linear index whose interval bound lies above
// what it reaches (a loop index in two terms, a range that reads another index) is not sized by it, an
// index that reads a value the body steps is not bounded by the loop condition that saw the value before
// the step, and a branch that bounds an index in a way no range holds is not taken for the loop's whole
// range.
TEST(OffloadSizes, WhatNoRangeBoundsIsRefusedWithItsReason) {
    struct Refusal {
        const char* case_name;
        const char* argument;
        const char* report;
    };
    const std::vector<Refusal> refusals = {
        {"bounds no index", "D0",
         "impossible HostOffloadTransform: unbounded args: D0 is accessed at l_r6, which has no bound the "
         "loop keeps fixed"},
        {"reads i twice", "D0",
         "impossible HostOffloadTransform: unbounded args: D0 is accessed at -1 - i_r25 + n + i_r25*m, which "
         "reads i_r25 in more than one term"},
        {"a range that reads i", "D0",
         "impossible HostOffloadTransform: unbounded args: D0 is accessed at m*(-1 - i_r26 + j_r26 + n), "
         "which "
         "reads j_r26, whose range depends on i_r26"},
        {"steps t before", "D1",
         "impossible HostOffloadTransform: unbounded args: D1 is accessed at 4*i_r24 + t_r24, which reads "
         "t_r24, which the loop writes"},
        {"i % 2 == 0", "D0",
         "impossible HostOffloadTransform: unbounded args: D0 is accessed where a branch on "
         "imod(i_r27, 2) == 0 bounds a loop index in a way the copy cannot follow"},
    };
    ShapesFunction shaped = shapes_function();
    StructuredKREL& function = *shaped.function;
    analysis::AnalysisManager manager(function);
    builder::StructuredKRELBuilder builder(function);
    std::size_t host_only = 0;
    for (const shapes::Reproducer& reproducer : shapes::reproducers()) {
        host_only += shapes::stays_on_host(reproducer.name) ? 1 : 0;
    }
    EXPECT_EQ(host_only, refusals.size());
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.case_name);
        std::size_t which = 0;
        while (shaped.cases[which].name.find(refusal.case_name) == std::string::npos) {
            ++which;
        }
        scf::Map& map = *top_maps(function, which).front();
        const auto arguments = manager.get<analysis::ArgumentsAnalysis>().arguments(manager, map);
        EXPECT_EQ(offload_sizes(manager, map, arguments).unbounded, refusal.argument);

        krel::testing::RecordingConsumer consumer;
        krel::testing::HostOffloadTransform offload(map);
        offload.set_report(&consumer);
        EXPECT_FALSE(offload.can_be_applied(builder, manager));
        // The fixture renames each case's loop variables with a running number, which every shape added
        // before these cases moves on: the reports are compared with the numbers left out.
        const auto unnumbered = [](const std::string& text) {
            return std::regex_replace(text, std::regex("_r[0-9]+"), "_r");
        };
        ASSERT_EQ(consumer.reports.size(), 1u);
        EXPECT_EQ(unnumbered(consumer.reports.front()), unnumbered(refusal.report));
    }
}

// A branch that compares an index with a value that need not be an integer bounds it as C compares them:
// i < 2.5 runs i = 0, 1 and 2 (i <= 2, where i <= x - 1 would stop the copies at 2.5 elements), i > 2.5
// from 3, i == 2.5 never. A double argument x has no rounding the copy sizes can state: taking i < x to
// hold everywhere would copy B up to n + 5 elements where the caller's array may hold 8 (x = 2.5), so
// the copy is refused, with the branch named. An integer literal beside a rounded one still narrows.
TEST(OffloadSizes, ABranchOnADoubleBoundsTheIndexAsCComparesOrIsRefused) {
    struct Row {
        const char* condition;
        // The iterations [first, end) that may take the branch, for n and k; null where it is refused.
        std::pair<long, long> (*taken)(long n, long k);
    };
    using Range = std::pair<long, long>;
    const auto whole = [](long n, long) {
        return Range{0, n};
    };
    const auto up_to_three = [](long n, long) {
        return Range{0, std::min(n, 3L)};
    };
    const auto from_three = [](long n, long) {
        return Range{3, n};
    };
    const auto three_to_k = [](long n, long k) {
        return Range{3, std::min(n, k)};
    };
    const auto never = [](long, long) {
        return Range{0, 0};
    };
    const auto up_to_k = [](long n, long k) {
        return Range{0, std::min(n, k)};
    };
    const std::vector<Row> rows = {
        {"i < x", nullptr},
        {"i <= x", nullptr},
        {"2*i > x", nullptr},
        {"i + x < 4", nullptr},
        {"i < x && i < k", nullptr},
        {"i < x || i >= n", nullptr},
        {"i < 2.5", up_to_three},
        {"i <= 2.5", up_to_three},
        {"2*i < 5.0", up_to_three},
        {"i > 2.5", from_three},
        {"i >= 2.5 && i < k", three_to_k},
        {"i == 2.5", never},
        {"i != 2.5", whole},
        {"i < k", up_to_k},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.condition);
        // map i [0, n): if <condition>: B[i + 5] = A[i]
        builder::StructuredKRELBuilder b("f", FunctionType_CPU);
        const types::Scalar index(types::PrimitiveType::Int64);
        const types::Scalar real(types::PrimitiveType::Double);
        for (const char* name : {"n", "k"}) {
            b.add_container(name, index, true);
        }
        b.add_container("x", real, true);
        for (const char* name : {"A", "B"}) {
            b.add_container(name, types::Pointer(real), true);
        }
        b.add_container("i", index);
        scf::Map& map =
            b.add_map(b.subject().root(), symbolic::symbol("i"), shapes::parsed_condition("i < n"),
                      symbolic::zero(), symbolic::parse("i + 1"), scf::ScheduleType_Sequential::create());
        scf::Sequence& taken = b.add_case(b.add_if_else(map.root()), shapes::parsed_condition(row.condition));
        krel::testing::add_computation(b, taken, data_flow::TaskletCode::assign, "B", "i + 5", {{"A", "i"}});
        StructuredKREL& function = b.subject();
        analysis::AnalysisManager manager(function);
        auto& arguments_analysis = manager.get<analysis::ArgumentsAnalysis>();
        ASSERT_TRUE(arguments_analysis.argument_size_known(manager, map, false));
        const OffloadSizes sizes = offload_sizes(manager, map, arguments_analysis.arguments(manager, map));
        if (row.taken == nullptr) {
            EXPECT_EQ(sizes.unbounded, "A");
            EXPECT_NE(sizes.reason.find("compares a loop index with a value that need not be an integer"),
                      std::string::npos)
                << sizes.reason;
            continue;
        }
        ASSERT_EQ(sizes.unbounded, "") << sizes.reason;
        for (const auto& [n, k] :
             std::vector<std::pair<long, long>>{{0, 2}, {1, 0}, {3, 2}, {4, 9}, {7, 9}}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", k = " + std::to_string(k));
            const auto [first, end] = row.taken(n, k);
            const symcore::SymbolValues values{{"n", n}, {"k", k}};
            const auto bytes = [&](const char* name) {
                return symcore::evaluate(*sizes.bytes.at(name), values, krel::testing::integer_functions());
            };
            EXPECT_EQ(bytes("A"), mpq_class(end > first ? 8 * end : 0)) << sizes.bytes.at("A")->__str__();
            EXPECT_EQ(bytes("B"), mpq_class(end > first ? 8 * (end + 5) : 0))
                << sizes.bytes.at("B")->__str__();
        }
    }
}

}  // namespace
}  // namespace krel::transformations::testing::offload_sizes_checks
