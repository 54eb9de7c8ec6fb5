// solve_subsets on real loop nests and the tables the assumptions analysis gives their bodies: the cases
// it must accept or refuse, and random affine pairs whose every accepted answer is checked by enumeration
// with exact integers (each consumer iteration must land on a producer iteration inside the producer's
// bounds that writes the very element it reads).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "krel/analysis/assumptions_analysis.h"
#include "krel/transformations/fusion/fusion_by_access.h"
#include "loop_fixture.h"
#include "symcore/testing/evaluate.h"

namespace krel::transformations::testing {
namespace {

namespace lf = passes::loop_fusion;
using Worker = lf::LoopFusionByAccessWorker;

struct Loop {
    std::string var, init, bound;
};

lf::Subset subset(const std::vector<std::string>& texts) {
    lf::Subset result;
    for (const std::string& text : texts) {
        result.push_back(e(text));
    }
    return result;
}

// A producer nest and a consumer nest of maps side by side (inside a For over t when `enclosed`), with
// the tables of their innermost bodies.
class TwoNests {
public:
    // `size_at_least_one`: the function assumes N >= 1.
    TwoNests(const std::vector<Loop>& producer, const std::vector<Loop>& consumer, bool enclosed = false,
             bool size_at_least_one = false)
        : program_({"N", "M"}, {"i", "i2", "j", "k", "t", "v"}) {
        if (size_at_least_one) {
            program_.function().assumption(symbolic::symbol("N")).add_lower_bound(e("1"));
        }
        scf::Sequence* parent = &program_.root();
        if (enclosed) {
            parent = &program_.add_for("t", "0", "t < N", "t + 1").root();
        }
        producer_loops = nest(producer, *parent);
        consumer_loops = nest(consumer, *parent);
        auto& assumptions = program_.manager().get<analysis::AssumptionsAnalysis>();
        producer_table = assumptions.get(producer_loops.back()->root(), true);
        consumer_table = assumptions.get(consumer_loops.back()->root(), true);
    }

    Worker::Replacements solve(const std::vector<std::string>& written,
                               const std::vector<std::string>& read) {
        return Worker::solve_subsets(subset(written), subset(read), producer_loops, consumer_loops,
                                     producer_table, consumer_table, false);
    }

    Worker::Loops producer_loops, consumer_loops;
    symbolic::Assumptions producer_table, consumer_table;

private:
    Worker::Loops nest(const std::vector<Loop>& loops, scf::Sequence& parent) {
        Worker::Loops result;
        scf::Sequence* body = &parent;
        for (const Loop& loop : loops) {
            auto& map =
                program_.add_map(loop.var, loop.init, loop.var + " < " + loop.bound, loop.var + " + 1", body);
            result.push_back(&map);
            body = &map.root();
        }
        program_.builder().add_block(*body);
        return result;
    }

    LoopProgram program_;
};

std::string text(const Worker::Replacements& replacements) {
    std::string out;
    for (const auto& [index, value] : replacements) {
        out += (out.empty() ? "" : ", ") + index->__str__() + " -> " + value->__str__();
    }
    return out;
}

TEST(SolveSubsets, TheCasesOfTheTable) {
    const Loop i{"i", "0", "N"}, i_wide{"i", "0", "N + 1"}, i2{"i2", "0", "N"}, j{"j", "0", "N"},
        k{"k", "0", "N"}, i_rows{"i", "0", "M"}, j_rows{"j", "0", "M"};
    struct Row {
        const char* name;
        std::vector<Loop> producer;
        std::vector<std::string> written;
        std::vector<Loop> consumer;
        std::vector<std::string> read;
        std::string expected;  // "" for a refusal
    };
    const std::vector<Row> rows = {
        {"the same element", {i}, {"i"}, {j}, {"j"}, "i -> j"},
        {"A[N] is read and never written", {i}, {"i"}, {j}, {"j + 1"}, ""},
        {"a wider producer writes it", {i_wide}, {"i"}, {j}, {"j + 1"}, "i -> 1 + j"},
        {"only even elements are written", {i}, {"2*i"}, {j}, {"j"}, ""},
        {"an equal dimension adds no equation", {i}, {"0", "i"}, {j}, {"0", "j"}, "i -> j"},
        {"two equations for one variable", {i}, {"i", "i"}, {j, k}, {"j", "k"}, ""},
        {"two variables, transposed", {i, i2}, {"i", "i2"}, {j, k}, {"k", "j"}, "i -> k, i2 -> j"},
        {"a foreign symbol in the solution", {i}, {"i"}, {j}, {"j + v"}, ""},
        {"a non-linear equation", {i}, {"i*i"}, {j}, {"j"}, ""},
        {"lengths differ", {i}, {"i"}, {j}, {"j", "0"}, ""},
        {"no dimension", {i}, {}, {j}, {}, ""},
        {"linear offsets split into their dimensions",
         {i_rows, i2},
         {"i*N + i2"},
         {j_rows, k},
         {"j*N + k"},
         "i -> j, i2 -> k"},
        // A loop variable is local to its loop: both nests over i are two variables.
        {"one name in both nests", {i}, {"i"}, {i}, {"i"}, "i -> i"},
        {"one name, a shifted read of a wider producer", {i_wide}, {"i"}, {i}, {"i + 1"}, "i -> 1 + i"},
        {"one name, a read beyond the producer", {i}, {"i"}, {i}, {"i + 1"}, ""},
        {"one name, a read of the producer's earlier element", {i}, {"i"}, {i}, {"i - 1"}, ""},
        {"two names in both nests, transposed", {i, j}, {"i", "j"}, {i, j}, {"j", "i"}, "i -> j, j -> i"},
        {"one name of four, linear offsets",
         {i_rows, i2},
         {"i*N + i2"},
         {i_rows, k},
         {"i*N + k"},
         "i -> i, i2 -> k"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TwoNests nests(row.producer, row.consumer);
        EXPECT_EQ(text(nests.solve(row.written, row.read)), row.expected);
    }
}

TEST(SolveSubsets, ASymbolWithoutAnEntryIsRefusedWithoutAnException) {
    // v has no entry in either table: the map texts cannot be built.
    TwoNests nests({{"i", "0", "N"}}, {{"j", "0", "N"}});
    Worker::Replacements result;
    EXPECT_NO_THROW(result = nests.solve({"v", "i"}, {"v", "j"}));
    EXPECT_TRUE(result.empty());
    // The variable of a loop around both nests is fixed within them: a parameter of both maps.
    TwoNests enclosed({{"i", "0", "N"}}, {{"j", "0", "N"}}, /*enclosed=*/true);
    EXPECT_EQ(text(enclosed.solve({"t", "i"}, {"t", "j"})), "i -> j");
}

TEST(SolveSubsets, ConsumerReadsCoverTheProducersWrites) {
    const auto covers = [](const std::vector<std::vector<std::string>>& reads, bool size_at_least_one) {
        TwoNests nests({{"i", "0", "N + 1"}}, {{"j", "0", "N"}}, false, size_at_least_one);
        std::vector<lf::Subset> subsets;
        for (const auto& read : reads) {
            subsets.push_back(subset(read));
        }
        return Worker::consumer_reads_cover(subset({"i"}), subsets, nests.producer_table,
                                            nests.consumer_table);
    };
    EXPECT_TRUE(covers({{"j"}, {"j + 1"}}, true));
    // With N = 0 the producer still writes A[0] and the consumer runs no iteration.
    EXPECT_FALSE(covers({{"j"}, {"j + 1"}}, false));
    EXPECT_FALSE(covers({{"j"}}, true));
    EXPECT_FALSE(covers({{"j + 1"}}, true));
    EXPECT_FALSE(covers({}, true));
    EXPECT_FALSE(covers({{"j", "0"}}, true));
}

// Every consumer iteration of every size N in 0..6 goes to a producer iteration in bounds that writes
// what it reads; returns the first counterexample, "" when there is none. The producer's variable is i,
// the consumer's `consumer_variable`.
std::string check_by_enumeration(const Worker::Replacements& replacements,
                                 const std::vector<std::string>& written,
                                 const std::vector<std::string>& read, int producer_extra, int consumer_extra,
                                 const std::string& consumer_variable) {
    for (long n = 0; n <= 6; ++n) {
        for (long j = 0; j < n + consumer_extra; ++j) {
            const symcore::SymbolValues consumer{{"N", n}, {"M", n}, {consumer_variable, j}};
            const symcore::rational_class i = symcore::evaluate(*replacements.at(0).second, consumer);
            if (i.get_den() != 1 || i < 0 || i >= n + producer_extra) {
                return "N " + std::to_string(n) + ", j " + std::to_string(j) + ": i out of bounds";
            }
            const symcore::SymbolValues producer{{"N", n}, {"M", n}, {"i", i.get_num()}};
            for (std::size_t p = 0; p < written.size(); ++p) {
                if (symcore::evaluate(*e(written[p]), producer) != symcore::evaluate(*e(read[p]), consumer)) {
                    return "N " + std::to_string(n) + ", j " + std::to_string(j) + ": another element";
                }
            }
        }
    }
    return "";
}

TEST(SolveSubsets, AcceptedRandomAffinePairsHoldOnEveryIteration) {
    std::mt19937 generator(62);
    const int scales[] = {-1, 1, 1, 2};
    std::uniform_int_distribution<int> scale(0, 3), offset(-1, 1), extra(0, 2);
    int accepted = 0;
    int accepted_over_one_name = 0;
    for (int round = 0; round < 150; ++round) {
        const int a = scales[scale(generator)], b = offset(generator);
        const int p = scales[scale(generator)], q = offset(generator);
        const int producer_extra = extra(generator), consumer_extra = extra(generator);
        // Every other pair has both nests over i, as front ends build them.
        const std::string j = round % 2 == 0 ? "j" : "i";
        const std::vector<std::string> written{std::to_string(a) + "*i + " + std::to_string(b), "0"};
        const std::vector<std::string> read{std::to_string(p) + "*" + j + " + " + std::to_string(q), "0"};
        SCOPED_TRACE(written[0] + " written, " + read[0] + " read, extents N + " +
                     std::to_string(producer_extra) + " and N + " + std::to_string(consumer_extra));
        TwoNests nests({{"i", "0", "N + " + std::to_string(producer_extra)}},
                       {{j, "0", "N + " + std::to_string(consumer_extra)}});
        const Worker::Replacements result = nests.solve(written, read);
        if (result.empty()) {
            continue;
        }
        ++accepted;
        accepted_over_one_name += j == "i" ? 1 : 0;
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(check_by_enumeration(result, written, read, producer_extra, consumer_extra, j), "");
    }
    // Not a vacuous run: the identities and shifts among the pairs are accepted, over one name too.
    EXPECT_GT(accepted, 3);
    EXPECT_GT(accepted_over_one_name, 1);
}

}  // namespace
}  // namespace krel::transformations::testing
