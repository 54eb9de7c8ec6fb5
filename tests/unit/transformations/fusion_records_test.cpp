// The merge rules of loop fusion's access summaries, as tables of observation sequences: what each merge
// returns and what the record holds afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "krel/symbolic/isl_text.h"
#include "krel/transformations/fusion/fusion_records.h"
#include "loop_fixture.h"

namespace krel::transformations::testing {
namespace {

namespace lf = passes::loop_fusion;
using lf::Subset;

Subset subset(const std::vector<std::string>& texts) {
    Subset result;
    for (const std::string& text : texts) {
        result.push_back(e(text));
    }
    return result;
}

class FusionRecords : public ::testing::Test {
protected:
    FusionRecords()
        : first(&program.builder().add_block(program.root())),
          second(&program.builder().add_block(program.root())) {}

    LoopProgram program;
    scf::Block* first;
    scf::Block* second;
};

TEST_F(FusionRecords, CommonBlockKeepsOneBlockUntilASecondOneIsSeen) {
    // Block 0 is null, 1 the first block, 2 the second; each step is (block, multiple, returns).
    struct Step {
        int block;
        bool multiple;
        bool changed;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int block;
        bool multiple;
    };
    const std::vector<Row> rows = {
        {"nothing seen", {{0, false, false}}, 0, false},
        {"one block", {{1, false, true}, {1, false, false}, {0, false, false}}, 1, false},
        {"two blocks", {{1, false, true}, {2, false, true}, {1, false, false}}, 0, true},
        {"multiple given", {{0, true, true}, {0, true, false}, {1, false, false}}, 0, true},
        {"multiple after a block", {{2, false, true}, {1, true, true}}, 2, true},
    };
    const scf::Block* blocks[] = {nullptr, first, second};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lf::FusionArgCommonBlock record;
        for (const Step& step : row.steps) {
            EXPECT_EQ(record.merge_into(const_cast<scf::Block*>(blocks[step.block]), step.multiple),
                      step.changed);
        }
        EXPECT_EQ(record.multiple, row.multiple);
        if (!row.multiple) {
            EXPECT_EQ(record.block, blocks[row.block]);
        }
        // The record form merges the same way.
        lf::FusionArgCommonBlock copy;
        EXPECT_EQ(copy.merge_into(record), record.multiple || record.block != nullptr);
        EXPECT_EQ(copy.multiple, record.multiple);
    }
}

TEST_F(FusionRecords, CommonAccessesRecordOneSubsetAndMarkTheSecond) {
    struct Step {
        std::optional<std::vector<std::string>> subset;
        bool mark;
        bool changed;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        bool inconsistent;
        std::optional<std::vector<std::string>> subset;
    };
    using Texts = std::vector<std::string>;
    const std::vector<Row> rows = {
        {"no subset without marking changes nothing", {{std::nullopt, false, false}}, false, std::nullopt},
        {"no subset with marking",
         {{std::nullopt, true, true}, {std::nullopt, true, false}},
         true,
         std::nullopt},
        {"the same subset twice", {{Texts{"i"}, false, true}, {Texts{"i"}, false, false}}, false, Texts{"i"}},
        {"the same subset, marked", {{Texts{"i"}, false, true}, {Texts{"i"}, true, true}}, true, Texts{"i"}},
        {"two subsets",
         {{Texts{"i"}, false, true}, {Texts{"i + 1"}, false, true}, {Texts{"j"}, false, false}},
         true,
         Texts{"i"}},
        {"a later subset is never recorded",
         {{std::nullopt, true, true}, {Texts{"i"}, false, false}, {Texts{"i"}, true, false}},
         true,
         std::nullopt},
        {"recorded and marked at once", {{Texts{"i", "0"}, true, true}}, true, Texts{"i", "0"}},
        {"lengths differ", {{Texts{"i"}, false, true}, {Texts{"i", "0"}, false, true}}, true, Texts{"i"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lf::FusionArgCommonAccesses record;
        for (const Step& step : row.steps) {
            const std::optional<Subset> given =
                step.subset ? std::optional<Subset>(subset(*step.subset)) : std::nullopt;
            EXPECT_EQ(record.merge_subset(given, step.mark, nullptr), step.changed);
        }
        EXPECT_EQ(record.inconsistent, row.inconsistent);
        ASSERT_EQ(record.subset.has_value(), row.subset.has_value());
        if (row.subset) {
            EXPECT_TRUE(symbolic::vectors_of_expressions_match(*record.subset, subset(*row.subset)));
        }
    }
}

TEST_F(FusionRecords, MergesRenameBeforeComparingAndCarryBlocksAndMarks) {
    const symbolic::ExpressionMap renaming{{e("j"), e("i")}};
    lf::FusionArgCommonAccesses outer;
    EXPECT_TRUE(outer.merge_into(first, subset({"i"}), false, /*is_write=*/true, nullptr));
    EXPECT_EQ(outer.write_block.block, first);
    EXPECT_EQ(outer.read_block.block, nullptr);
    // A[j] read in the second block is A[i] once renamed: only the read block changes.
    EXPECT_TRUE(outer.merge_into(second, subset({"j"}), false, /*is_write=*/false, &renaming));
    EXPECT_FALSE(outer.inconsistent);
    EXPECT_EQ(outer.read_block.block, second);
    EXPECT_FALSE(outer.merge_into(second, subset({"j"}), false, false, &renaming));

    // Merging a whole record: its mark and both of its blocks come along.
    lf::FusionArgCommonAccesses inner;
    inner.merge_into(second, subset({"k"}), false, true, nullptr);
    inner.merge_into(second, subset({"k + 1"}), false, true, nullptr);
    ASSERT_TRUE(inner.inconsistent);
    EXPECT_TRUE(outer.merge_into(inner, nullptr));
    EXPECT_TRUE(outer.inconsistent);
    EXPECT_TRUE(outer.write_block.multiple);
    EXPECT_FALSE(outer.merge_into(inner, nullptr));
}

TEST_F(FusionRecords, SubsetConflicts) {
    struct Row {
        const char* name;
        std::optional<std::vector<std::string>> a, b;
        bool a_inconsistent, b_inconsistent;
        bool conflict;
    };
    using Texts = std::vector<std::string>;
    const std::vector<Row> rows = {
        {"equal under the renaming", Texts{"j", "0"}, Texts{"i", "0"}, false, false, false},
        {"different", Texts{"j + 1"}, Texts{"i"}, false, false, true},
        {"renaming applies to the first only", Texts{"i"}, Texts{"j"}, false, false, true},
        {"one side has no subset", Texts{"j"}, std::nullopt, false, false, false},
        {"neither has one", std::nullopt, std::nullopt, false, false, false},
        {"an inconsistent side conflicts with anything", std::nullopt, std::nullopt, true, false, true},
        {"also the other side", Texts{"j"}, Texts{"i"}, false, true, true},
    };
    symbolic::ExpressionMap renaming{{e("j"), e("i")}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        lf::FusionArgCommonAccesses a;
        lf::FusionArgCommonAccesses b;
        if (row.a) {
            a.subset = subset(*row.a);
        }
        if (row.b) {
            b.subset = subset(*row.b);
        }
        a.inconsistent = row.a_inconsistent;
        b.inconsistent = row.b_inconsistent;
        EXPECT_EQ(a.subset_conflicts_with(b, renaming), row.conflict);
    }
}

TEST_F(FusionRecords, ReplaceRewritesBothSummariesAndTheTableAtOnce) {
    EXPECT_TRUE(symbolic::vectors_of_expressions_match(
        lf::updated_subset(subset({"i + j", "2 * i"}), {{e("i"), e("j")}, {e("j"), e("i")}}),
        subset({"j + i", "2 * j"})));

    lf::FusionLoopCandidate candidate;
    lf::FusionArg& arg = candidate.args["A"];
    arg.local_accesses.subset = subset({"i"});
    arg.nested_accesses.subset = subset({"i", "k"});
    lf::FusionArg& untouched = candidate.args["B"];
    symbolic::Assumption bounds(symbolic::symbol("k"));
    bounds.add_upper_bound(e("i + 3"));
    candidate.assumptions.emplace(symbolic::symbol("k"), bounds);

    candidate.replace({{e("i"), e("j")}});
    EXPECT_TRUE(symbolic::vectors_of_expressions_match(*arg.local_accesses.subset, subset({"j"})));
    EXPECT_TRUE(symbolic::vectors_of_expressions_match(*arg.nested_accesses.subset, subset({"j", "k"})));
    EXPECT_FALSE(untouched.local_accesses.subset.has_value());
    EXPECT_TRUE(candidate.assumptions.at(symbolic::symbol("k")).contains_upper_bound(e("j + 3")));

    EXPECT_TRUE(arg.saw_access_locally());
    EXPECT_FALSE(untouched.saw_access_locally());
    EXPECT_TRUE((lf::FusionArg{{}, {true, std::nullopt, {}, {}}, {}}).saw_access_locally());
    EXPECT_FALSE(candidate.hazard);
    candidate.aliasing_encountered();
    EXPECT_TRUE(candidate.hazard);
}

}  // namespace
}  // namespace krel::transformations::testing
