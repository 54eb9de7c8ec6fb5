/*
 * Exercises CodeSnippetFactory through its public calls: where output goes, named text streams,
 * de-duplicated line sets, and library dependencies that claim globally unique ids. TestLibrary
 * objects stand in for real libraries, each built from a name, its includes, its ids and, for
 * some, replacement includes to use when it gives an id up. The dependency tests are
 * order-sensitive, because a claim made by one require_dependency call decides whether a later one
 * succeeds, yields or throws. Libraries are passed by address and are declared before the factory
 * that uses them, so they outlive it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "test_library.h"

namespace krel::codegen {
namespace {

using Library = testing::TestLibrary;

// Turns an expected throw into comparable text, so one EXPECT_EQ checks both that the call threw
// and what it said. Only std::runtime_error and its subclasses are caught; another exception type
// escapes and fails the test.
std::string runtime_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no exception)";
}

TEST(CodeSnippetFactory, PathsFromThePairOrDefaults) {
    const CodeSnippetFactory bare(nullptr);
    EXPECT_EQ(bare.output_path(), ".");
    EXPECT_TRUE(bare.header_path().empty());
    // A named pair, because the factory is given its address; a temporary could not be passed this
    // way.
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/tmp/out", "/tmp/out/f.h"};
    const CodeSnippetFactory bound(&paths);
    EXPECT_EQ(bound.output_path(), "/tmp/out");
    EXPECT_EQ(bound.header_path(), "/tmp/out/f.h");
}

TEST(CodeSnippetFactory, RequireReturnsOneStreamPerNameAndRefusesAnotherExtension) {
    CodeSnippetFactory factory(nullptr);
    // The reference is kept across the 200 insertions below and compared by address afterwards, so
    // a container that moved its values would fail here.
    PrettyPrinter& first = factory.require("kernel", "cu", true);
    first << "a";
    // Streams stay put while many more snippets are made (the map rehashes meanwhile).
    for (int i = 0; i < 200; ++i) {
        factory.require("marker" + std::to_string(i), "", false);
    }
    PrettyPrinter& again = factory.require("kernel", "cu", false);
    EXPECT_EQ(&first, &again);
    // Writing through the second reference appends to the same text, giving "ab" rather than a
    // fresh "b".
    again << "b";
    const auto it = factory.find("kernel");
    ASSERT_NE(it, factory.snippets().end());
    EXPECT_EQ(it->second.stream().str(), "ab");
    EXPECT_TRUE(it->second.is_as_file()) << "the second call's flag is ignored";
    EXPECT_EQ(it->second.name(), "kernel");
    EXPECT_EQ(it->second.extension(), "cu");
    EXPECT_EQ(factory.find("never"), factory.snippets().end());

    // Extensions are passed without a leading dot and the message adds it. A mismatch is an error
    // even though the name exists, since one snippet has one extension.
    EXPECT_EQ(runtime_error_text([&] { factory.require("kernel", "rocm.cpp", true); }),
              "Code snippet kernel already exists with '.cu', but was required with '.rocm.cpp'");
    // The refused request must leave the text already collected untouched.
    EXPECT_EQ(factory.find("kernel")->second.stream().str(), "ab");
}

TEST(CodeSnippetFactory, LineSetsKeepEachLineOnce) {
    CodeSnippetFactory factory(nullptr);
    // The second pass repeats all three lines, so each set still holds one entry; only the
    // distinct "int h;" brings the globals to two.
    for (int i = 0; i < 2; ++i) {
        factory.add_setup("s();");
        factory.add_teardown("t();");
        factory.add_global("int g;");
    }
    factory.add_global("int h;");
    EXPECT_EQ(factory.setup_snippets().size(), 1u);
    EXPECT_EQ(factory.teardown_snippets().size(), 1u);
    EXPECT_EQ(factory.globals_snippets().size(), 2u);
}

TEST(CodeSnippetFactory, DependenciesClaimTheirIdsOnceAndConflictsAreNamed) {
    const Library blas("blas", {"cblas.h"}, {"bfloat16"});
    const Library other("other_blas", {"cblas.h"}, {"half", "bfloat16"});
    const Library math("math", {"cmath"}, {});
    CodeSnippetFactory factory(nullptr);
    EXPECT_TRUE(factory.get_used_lib_dependencies().empty());

    // Asking about conflicts claims nothing: the require_dependency call after it still returns
    // true as the first one.
    EXPECT_FALSE(factory.check_for_conflicts(&blas).has_value());
    EXPECT_TRUE(factory.require_dependency(&blas));
    EXPECT_FALSE(factory.require_dependency(&blas));
    EXPECT_TRUE(factory.is_available(&blas));

    // "half" is free and "bfloat16" is held by blas, so the answer pairs the clashing id with its
    // present holder.
    const auto conflict = factory.check_for_conflicts(&other);
    ASSERT_TRUE(conflict.has_value());
    EXPECT_EQ(conflict->first, "bfloat16");
    EXPECT_EQ(conflict->second, &blas);

    EXPECT_EQ(runtime_error_text([&] { factory.require_dependency(&other); }),
              "Cannot add 'other_blas', conflicting globally unique id 'bfloat16' with 'blas'");
    // The id before the conflicting one stays claimed, and the failed dependency keeps its entry.
    EXPECT_TRUE(factory.is_available(&other));
    // Its only id is "half", which no successful call claimed; the error naming other_blas proves
    // that the failed call left that claim behind.
    const Library half_user("half_user", {}, {"half"});
    EXPECT_EQ(runtime_error_text([&] { factory.require_dependency(&half_user); }),
              "Cannot add 'half_user', conflicting globally unique id 'half' with 'other_blas'");

    // Only made available, then required: its ids are checked at that point.
    factory.add_available_dependency(&math);
    EXPECT_TRUE(factory.is_available(&math));
    EXPECT_TRUE(factory.require_dependency(&math));
    EXPECT_FALSE(factory.require_dependency(&math));

    std::vector<std::string> names;
    for (const LibDependency* dependency : factory.get_used_lib_dependencies()) {
        names.emplace_back(dependency->name());
    }
    // The list is sorted by name, not by order of addition, and includes the two libraries whose
    // require_dependency call threw.
    EXPECT_EQ(names, (std::vector<std::string>{"blas", "half_user", "math", "other_blas"}));
}

std::vector<std::string> includes_of(const CodeSnippetFactory& factory) {
    std::vector<std::string> includes;
    factory.enumerate_includes(includes);
    return includes;
}

TEST(CodeSnippetFactory, ALibraryThatCanYieldAClaimedIdGivesItUpInEitherOrder) {
    // The fourth argument is what makes a library able to yield: these includes replace cblas.h
    // once it gives its id up.
    const Library blas("blas", {"cblas.h"}, {"bfloat16"}, std::vector<std::string>{"cblas_renamed.h"});
    const Library device("device", {"device.h"}, {"bfloat16", "half"});
    // Alone, the yielding library keeps its own includes.
    {
        CodeSnippetFactory factory(nullptr);
        EXPECT_TRUE(factory.require_dependency(&blas));
        EXPECT_EQ(includes_of(factory), (std::vector<std::string>{"cblas.h"}));
    }
    for (const bool blas_first : {true, false}) {
        SCOPED_TRACE(blas_first ? "blas first" : "device first");
        CodeSnippetFactory factory(nullptr);
        for (const Library* library :
             blas_first ? std::vector{&blas, &device} : std::vector{&device, &blas}) {
            EXPECT_TRUE(factory.require_dependency(library));
            // Repeating the call returns false for the yielding library too, so giving up an id
            // still counts as being required.
            EXPECT_FALSE(factory.require_dependency(library));
        }
        // Both orders must end in the same includes; with blas first, its choice of header changes
        // after it was already added.
        EXPECT_EQ(includes_of(factory), (std::vector<std::string>{"cblas_renamed.h", "device.h"}));
        // The id now belongs to the library that did not yield: a third claimer clashes with it.
        const Library third("third", {}, {"bfloat16"});
        EXPECT_EQ(runtime_error_text([&] { factory.require_dependency(&third); }),
                  "Cannot add 'third', conflicting globally unique id 'bfloat16' with 'device'");
    }
    // Both able to yield: the one added second gives the id up.
    const Library twin("blas_twin", {"twin.h"}, {"bfloat16"}, std::vector<std::string>{"twin_renamed.h"});
    CodeSnippetFactory factory(nullptr);
    factory.require_dependency(&blas);
    factory.require_dependency(&twin);
    EXPECT_EQ(includes_of(factory), (std::vector<std::string>{"cblas.h", "twin_renamed.h"}));
}

TEST(CodeSnippetFactory, AvailableOnlyDependencyIsUsedWithoutClaiming) {
    const Library blas("blas", {"cblas.h"}, {"bfloat16"});
    const Library twin("blas_twin", {"cblas.h"}, {"bfloat16"});
    CodeSnippetFactory factory(nullptr);
    factory.add_available_dependency(&twin);
    EXPECT_TRUE(factory.require_dependency(&blas));
    // Both count as used, although twin was only made available and its id was not checked against
    // the one blas claims.
    ASSERT_EQ(factory.get_used_lib_dependencies().size(), 2u);
    // Requiring the only-available twin now conflicts and leaves it not required, so it conflicts again.
    EXPECT_THROW(factory.require_dependency(&twin), std::runtime_error);
    EXPECT_THROW(factory.require_dependency(&twin), std::runtime_error);
}

}  // namespace
}  // namespace krel::codegen
