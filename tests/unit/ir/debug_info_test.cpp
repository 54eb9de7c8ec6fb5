/*
 * Checks when DebugInfo counts as present and how merge combines two locations. Results are
 * flattened by fields into a Location and compared member by member, so a failure shows which part
 * differs. The merge rules are a table of named rows, each run as its own parameterized test.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "krel/ir/debug_info.h"

namespace {

using krel::DebugInfo;

struct Location {
    std::string filename;
    std::string function;
    std::uint64_t start_line, start_column, end_line, end_column;
    bool has;
};

// The list fills Location by position, so the getters must follow its member order. Lines and
// columns share one type, and a swapped pair would still compile.
Location fields(const DebugInfo& info) {
    return {info.filename(), info.function(),   info.start_line(), info.start_column(),
            info.end_line(), info.end_column(), info.has()};
}

void expect_location(const DebugInfo& actual, const Location& expected) {
    const Location got = fields(actual);
    EXPECT_EQ(got.filename, expected.filename);
    EXPECT_EQ(got.function, expected.function);
    EXPECT_EQ(got.start_line, expected.start_line);
    EXPECT_EQ(got.start_column, expected.start_column);
    EXPECT_EQ(got.end_line, expected.end_line);
    EXPECT_EQ(got.end_column, expected.end_column);
    EXPECT_EQ(got.has, expected.has);
}

TEST(DebugInfo, ConstructorsSetPresence) {
    expect_location(DebugInfo(), {"", "", 0, 0, 0, 0, false});
    expect_location(DebugInfo("a.py", 3, 4, 5, 6), {"a.py", "", 3, 4, 5, 6, true});
    expect_location(DebugInfo("a.py", "f", 3, 4, 5, 6), {"a.py", "f", 3, 4, 5, 6, true});
    // Nothing relates start and end.
    expect_location(DebugInfo("a.py", "f", 9, 9, 1, 1), {"a.py", "f", 9, 9, 1, 1, true});
}

// The name becomes part of the test name, so it must be unique among the rows and use only
// letters, digits and underscores.
struct MergeCase {
    const char* name;
    DebugInfo first;
    DebugInfo second;
    Location expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class DebugInfoMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(DebugInfoMerge, Merges) {
    const MergeCase& c = GetParam();
    expect_location(DebugInfo::merge(c.first, c.second), c.expected);
}

// An empty side yields the other one. Different files, or two different non-empty functions, keep
// the first location whole, while an empty function name is filled from the other side. Otherwise
// the smaller start line and the larger end line win, each with its own column: 1:4 to 5:4 merged
// with 3:2 to 8:1 gives 1:4 to 8:1. On equal lines the second column is taken even if that narrows
// the range, so 3:2 to 5:7 followed by 3:9 to 5:1 gives 3:9 to 5:1. In the last row a signed
// comparison would read UINT64_MAX as -1 and pick the wrong ends.
const MergeCase merge_cases[] = {
    {"both_empty", DebugInfo(), DebugInfo(), {"", "", 0, 0, 0, 0, false}},
    {"empty_first", DebugInfo(), DebugInfo("a.py", "f", 3, 1, 4, 2), {"a.py", "f", 3, 1, 4, 2, true}},
    {"empty_second", DebugInfo("a.py", "f", 3, 1, 4, 2), DebugInfo(), {"a.py", "f", 3, 1, 4, 2, true}},
    {"different_files_keep_first",
     DebugInfo("a.py", "f", 10, 1, 12, 2),
     DebugInfo("b.py", "f", 1, 1, 20, 2),
     {"a.py", "f", 10, 1, 12, 2, true}},
    {"different_functions_keep_first",
     DebugInfo("a.py", "f", 10, 1, 12, 2),
     DebugInfo("a.py", "g", 1, 1, 20, 2),
     {"a.py", "f", 10, 1, 12, 2, true}},
    {"function_from_second",
     DebugInfo("a.py", "", 10, 1, 12, 2),
     DebugInfo("a.py", "g", 11, 1, 11, 2),
     {"a.py", "g", 10, 1, 12, 2, true}},
    {"function_from_first",
     DebugInfo("a.py", "f", 11, 1, 11, 2),
     DebugInfo("a.py", "", 10, 1, 12, 2),
     {"a.py", "f", 10, 1, 12, 2, true}},
    {"equal_lines_take_second_columns",
     DebugInfo("a.py", "f", 3, 9, 5, 1),
     DebugInfo("a.py", "f", 3, 2, 5, 7),
     {"a.py", "f", 3, 2, 5, 7, true}},
    {"equal_lines_narrow_to_second",
     DebugInfo("a.py", "f", 3, 2, 5, 7),
     DebugInfo("a.py", "f", 3, 9, 5, 1),
     {"a.py", "f", 3, 9, 5, 1, true}},
    {"first_encloses_second",
     DebugInfo("a.py", "f", 2, 5, 9, 3),
     DebugInfo("a.py", "f", 4, 1, 6, 8),
     {"a.py", "f", 2, 5, 9, 3, true}},
    {"second_encloses_first",
     DebugInfo("a.py", "f", 4, 1, 6, 8),
     DebugInfo("a.py", "f", 2, 5, 9, 3),
     {"a.py", "f", 2, 5, 9, 3, true}},
    {"overlap_start_first_end_second",
     DebugInfo("a.py", "f", 1, 4, 5, 4),
     DebugInfo("a.py", "f", 3, 2, 8, 1),
     {"a.py", "f", 1, 4, 8, 1, true}},
    {"large_lines_compare_unsigned",
     DebugInfo("a.py", "f", UINT64_MAX, 1, UINT64_MAX, 2),
     DebugInfo("a.py", "f", 1, 3, 2, 4),
     {"a.py", "f", 1, 3, UINT64_MAX, 2, true}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DebugInfoMerge, testing::ValuesIn(merge_cases),
                         [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

}  // namespace
