// What a region exchanges with its surroundings: which containers are arguments (declared ones,
// externals, transients also used outside) and how they are used, which are locals, whether all types
// are known, and the byte sizes of the arguments with the failures that leave a size unknown.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/testing/tasklet_blocks.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::ArgumentsAnalysis;
using krel::analysis::RegionArgument;
namespace df = krel::data_flow;

const types::Scalar double_element(types::PrimitiveType::Double);
const types::Scalar float_element(types::PrimitiveType::Float);

// "in out explicit scalar ptr" flags as a word of five letters, '-' for false: "ei-s-" reads as
// explicit input, input, not output, scalar, not pointer.
std::string flags(const RegionArgument& a) {
    return std::string(a.is_explicit_input ? "e" : "-") + (a.is_input ? "i" : "-") +
           (a.is_output ? "o" : "-") + (a.is_scalar ? "s" : "-") + (a.is_ptr ? "p" : "-");
}

std::map<std::string, std::string> table(const std::map<std::string, RegionArgument>& arguments) {
    std::map<std::string, std::string> result;
    for (const auto& [name, argument] : arguments) {
        result[name] = flags(argument);
    }
    return result;
}

std::map<std::string, std::string> size_texts(const std::unordered_map<std::string, sym::Expression>& sizes) {
    std::map<std::string, std::string> result;
    for (const auto& [name, size] : sizes) {
        result[name] = text(size);
    }
    return result;
}

class ArgumentsAnalysisTest : public ::testing::Test {
protected:
    ArgumentsAnalysisTest() : program({"N"}, {"i", "k"}) {
        auto& b = program.builder;
        b.add_container("A", types::Pointer(double_element), true);
        b.add_container("B", types::Array(double_element, s("N")), true);
        b.add_external("g", double_element, krel::LinkageType_External);
        b.add_container("s", double_element);
        b.add_container("tmp", double_element);
        b.add_container("x", double_element);
        b.add_container("P", types::Pointer());
        b.add_container("q", types::Pointer(double_element));
    }

    void compute(scf::Sequence& parent, df::TaskletCode code, const std::string& dst,
                 const std::string& dst_index,
                 const std::vector<std::pair<std::string, std::string>>& sources) {
        krel::testing::add_computation(program.builder, parent, code, dst, dst_index, sources);
    }

    ArgumentsAnalysis& analysis() {
        manager = std::make_unique<AnalysisManager>(program.function);
        return manager->get<ArgumentsAnalysis>();
    }

    Program program;
    std::unique_ptr<AnalysisManager> manager;
};

// One region that shows every kind of use: the loop reads A, writes B, views A and re-points q, reads
// the external g, keeps tmp, P and its induction variable to itself and hands s and q on.
TEST_F(ArgumentsAnalysisTest, TheRegionArgumentTable) {
    auto& b = program.builder;
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    compute(loop.root(), df::TaskletCode::assign, "tmp", "", {{"A", "i"}});
    compute(loop.root(), df::TaskletCode::fp_add, "B", "i", {{"tmp", ""}, {"g", ""}});
    compute(loop.root(), df::TaskletCode::assign, "s", "", {{"tmp", ""}});
    scf::Block& view = b.add_block(loop.root());
    b.add_reference_memlet(view, b.add_access(view, "A"), b.add_access(view, "q"), {sym::zero()},
                           program.function.type("A"));
    // A condition on the opaque pointer P: a use that tells no type, next to one of the null pointer.
    scf::IfElse& check = b.add_if_else(loop.root());
    b.add_case(check, sym::Ne(s("P"), sym::__nullptr__()));
    compute(program.root(), df::TaskletCode::assign, "A", "0", {{"s", ""}});
    compute(program.root(), df::TaskletCode::assign, "A", "1", {{"q", "0"}});

    ArgumentsAnalysis& result = analysis();
    const std::map<std::string, std::string> expected = {
        {"A", "eio-p"},  // read and viewed
        {"B", "-io-p"},  // only written
        {"N", "ei-s-"},  // declared, used only inside
        {"g", "ei-s-"},  // an external
        {"q", "eio-p"},  // re-pointed inside, read after
        {"s", "-ios-"},  // written inside, read after
    };
    EXPECT_EQ(table(result.arguments(*manager, loop)), expected);
    const std::unordered_set<std::string> locals = {"P", "i", "tmp"};
    EXPECT_EQ(result.locals(*manager, loop), locals);
    // P has no type, though it is only a local.
    EXPECT_FALSE(result.inferred_types(*manager, loop));

    // The whole function: only what it declares is an argument.
    const std::map<std::string, RegionArgument>& whole = result.arguments(*manager, program.root());
    std::vector<std::string> names;
    for (const auto& [name, argument] : whole) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "N", "g"}));
    EXPECT_EQ(result.locals(*manager, program.root()).count("s"), 1u);
    // The loop body alone: the induction variable comes from the loop header around it.
    EXPECT_EQ(flags(result.arguments(*manager, loop.root()).at("i")), "ei-s-");
}

TEST_F(ArgumentsAnalysisTest, ARegionThatUsesNothing) {
    scf::Block& empty = program.builder.add_block(program.root());
    ArgumentsAnalysis& result = analysis();
    EXPECT_TRUE(result.arguments(*manager, empty).empty());
    EXPECT_TRUE(result.locals(*manager, empty).empty());
    EXPECT_TRUE(result.inferred_types(*manager, empty));
    EXPECT_TRUE(result.argument_size_known(*manager, empty, false));
    EXPECT_TRUE(result.argument_sizes(*manager, empty, false).empty());
    EXPECT_TRUE(result.argument_element_sizes(*manager, empty, false).empty());
}

// Scalars count their own bytes; arrays and pointers the span of the region's tile.
TEST_F(ArgumentsAnalysisTest, SizesFromTypesAndTiles) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    compute(loop.root(), df::TaskletCode::fp_add, "B", "i + 1", {{"A", "i + 2"}, {"g", ""}});
    compute(loop.root(), df::TaskletCode::assign, "s", "", {{"A", "i"}});
    compute(program.root(), df::TaskletCode::assign, "x", "", {{"s", ""}});

    ArgumentsAnalysis& result = analysis();
    EXPECT_TRUE(result.argument_size_known(*manager, loop, false));
    const std::map<std::string, std::string> sizes = {
        {"A", "8*(2 + N)"}, {"B", "8*(1 + N)"}, {"N", "8"}, {"g", "8"}, {"s", "8"}};
    const auto& computed = result.argument_sizes(*manager, loop, false);
    std::map<std::string, std::string> normalised;
    for (const auto& [name, size] : computed) {
        normalised[name] = text(sym::expand(size));
    }
    std::map<std::string, std::string> expanded;
    for (const auto& [name, size] : sizes) {
        expanded[name] = text(sym::expand(e(size)));
    }
    EXPECT_EQ(normalised, expanded);
    const std::map<std::string, std::string> elements = {
        {"A", "8"}, {"B", "8"}, {"N", "8"}, {"g", "8"}, {"s", "8"}};
    EXPECT_EQ(size_texts(result.argument_element_sizes(*manager, loop, true)), elements);
    // The flag changes nothing, and the maps are the cached ones.
    EXPECT_EQ(&result.argument_sizes(*manager, loop, true), &computed);
}

// The first argument in name order without a size ends the computation: quiet mode reports it and keeps
// the sizes found before; every later request for the maps raises the failure again.
TEST_F(ArgumentsAnalysisTest, AnUnknownSizeQuietlyAndRaised) {
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    program.builder.add_container("Q", types::Pointer(double_element), true);
    // A linear index into Q that cannot be split into dimensions: no tile.
    compute(loop.root(), df::TaskletCode::fp_add, "B", "i", {{"A", "i"}, {"Q", "i*N + i + 1"}});

    ArgumentsAnalysis& result = analysis();
    EXPECT_FALSE(result.argument_size_known(*manager, loop, false));
    EXPECT_FALSE(result.argument_size_known(*manager, loop, true));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            result.argument_sizes(*manager, loop, attempt == 0);
            ADD_FAILURE() << "no failure on attempt " << attempt;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Tile not found for Q");
        }
    }
    EXPECT_THROW(result.argument_element_sizes(*manager, loop, false), std::runtime_error);
    EXPECT_FALSE(result.argument_size_known(*manager, loop, false));
}

// The byte size of a pointer argument read by the loop in several patterns: the highest element the
// loop can reach, or no size at all when an access cannot be bounded.
TEST(ArgumentsAnalysisSizes, APointerIsSizedToTheHighestElementItsLoopReaches) {
    struct Case {
        const char* label;
        std::vector<std::string> reads;
        // The size, or the failure.
        const char* size;
    };
    const std::vector<Case> cases = {
        {"unit stride", {"i"}, "8*N"},
        {"unit stride and a constant", {"i", "0"}, "8 + 8*max(0, -1 + N)"},
        {"offsets", {"i + 3", "i - 1"}, "24 + 8*N"},
        {"a constant beyond the loop", {"i", "N + 4"}, "40 + 8*N"},
        {"a stride of two next to a constant", {"2*i", "0"}, "Tile not found for A"},
        {"a constant next to a stride of two", {"0", "2*i"}, "Tile not found for A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Program program({"N"}, {"i"});
        program.builder.add_container("A", types::Pointer(double_element), true);
        program.builder.add_container("x", double_element);
        scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
        for (const std::string& index : c.reads) {
            krel::testing::add_computation(program.builder, loop.root(), df::TaskletCode::assign, "x", "",
                                           {{"A", index}});
        }
        AnalysisManager manager(program.function);
        auto& result = manager.get<ArgumentsAnalysis>();
        std::string size;
        try {
            size = text(sym::expand(result.argument_sizes(manager, loop, false).at("A")));
        } catch (const std::runtime_error& error) {
            size = error.what();
        }
        EXPECT_EQ(size, c.size);
    }
}

// A pointer whose uses disagree on its element type has a tile but no element size.
TEST_F(ArgumentsAnalysisTest, APointerWithoutInferredType) {
    auto& b = program.builder;
    b.add_container("R", types::Pointer(), true);
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    for (const types::Scalar* element : {&double_element, &float_element}) {
        scf::Block& block = b.add_block(loop.root());
        df::Tasklet& tasklet = b.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
        b.add_computational_memlet(block, b.add_access(block, "R"), tasklet, "in", {e("i")},
                                   types::Pointer(*element));
        b.add_computational_memlet(block, tasklet, "out", b.add_access(block, "x"), {});
    }

    ArgumentsAnalysis& result = analysis();
    EXPECT_EQ(flags(result.arguments(*manager, loop).at("R")), "ei--p");
    EXPECT_FALSE(result.inferred_types(*manager, loop));
    EXPECT_FALSE(result.argument_size_known(*manager, loop, false));
    try {
        result.argument_sizes(*manager, loop, false);
        ADD_FAILURE() << "a size without an element type";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not infer type for argument: R");
    }
}

// A heap allocation anywhere in the function gives the size of all it holds, not only of what the region
// touches (the loop reads 8*N bytes of an allocation of 80*N); allocations must agree on it, and an
// allocation says nothing about the element type, which the uses must still tell.
TEST_F(ArgumentsAnalysisTest, SizesFromHeapAllocations) {
    struct Case {
        const char* what;
        std::vector<const char*> allocations;  // sizes of the mallocs of M, in the order of the program
        bool typed;                            // the loop reads M as doubles; else as doubles and floats
        const char* size;                      // null: unknown
        const char* failure;
    };
    const Case cases[] = {
        {"one allocation", {"80*N"}, true, "80*N", nullptr},
        {"two that agree", {"80*N", "80*N"}, true, "80*N", nullptr},
        {"two that disagree", {"80*N", "16*N"}, true, nullptr, "Allocation sizes disagree for M"},
        {"an allocation of a pointer without type",
         {"80*N"},
         false,
         nullptr,
         "Could not infer type for argument: M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Program heap({"N"}, {"i"});
        auto& b = heap.builder;
        b.add_container("M", types::Pointer(), true);
        b.add_container("x", double_element);
        for (const char* size : c.allocations) {
            krel::stdlib::add_malloc_block(b, heap.root(), "M", e(size), types::Pointer(), krel::DebugInfo());
        }
        scf::For& loop = heap.loop(heap.root(), "i", "0", "i < N", "i + 1");
        for (const types::Scalar* element : {&double_element, &float_element}) {
            if (element == &float_element && c.typed) {
                break;
            }
            scf::Block& block = b.add_block(loop.root());
            df::Tasklet& tasklet = b.add_tasklet(block, df::TaskletCode::assign, "out", {"in"});
            b.add_computational_memlet(block, b.add_access(block, "M"), tasklet, "in", {e("i")},
                                       types::Pointer(*element));
            b.add_computational_memlet(block, tasklet, "out", b.add_access(block, "x"), {});
        }

        AnalysisManager local(heap.function);
        ArgumentsAnalysis& result = local.get<ArgumentsAnalysis>();
        EXPECT_EQ(result.argument_size_known(local, loop, false), c.size != nullptr);
        // The raising form fails alike on every request.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (c.size != nullptr) {
                EXPECT_EQ(text(sym::expand(result.argument_sizes(local, loop, attempt == 0).at("M"))),
                          text(sym::expand(e(c.size))));
                continue;
            }
            try {
                result.argument_sizes(local, loop, attempt == 0);
                ADD_FAILURE() << "no failure on attempt " << attempt;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.failure);
            }
        }
    }
}

}  // namespace
}  // namespace analysis_test
