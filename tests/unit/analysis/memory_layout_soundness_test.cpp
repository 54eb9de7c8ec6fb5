// A scope's tile, and the tile of each group, must contain every index that the scope's memlets access
// while the scope runs. Programs (written out, and generated with random accesses in their blocks) run
// through the reference interpreter: at every block entered, each recorded memlet's indices are evaluated
// and checked against the tiles of all scopes then active, evaluated at those scopes' entry.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/structured_interpreter.h"
#include "tests/unit/analysis/analysis_fixture.h"
#include "tests/unit/analysis/program_generator.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::MemoryLayoutAnalysis;
using krel::analysis::MemoryTile;
using krel::testing::InterpreterObserver;
using krel::testing::StructuredInterpreter;
using Values = symcore::SymbolValues;
namespace df = krel::data_flow;

// Checks the analysis against real executions: programs are run with concrete numbers, and each
// index read is compared with the tiles that claim to contain it. One symbolic analysis is made
// per program and then tested under a whole grid of starting values. During a run the observer
// keeps the scopes currently entered together with their values at entry, since a tile's bounds
// are meant to hold from that moment on. Failures are collected as text and reported after the
// run, and the number of comparisons is returned so that a test which compared nothing does not
// pass.
const types::Scalar double_scalar(types::PrimitiveType::Double);

// Keeps a stack of active scopes through paired enter and leave calls. It holds the analysis by
// reference, so the analysis must outlive it, and one observer serves one run.
class TileObserver : public InterpreterObserver {
public:
    TileObserver(const MemoryLayoutAnalysis& analysis, std::string label)
        : analysis_(analysis), label_(std::move(label)) {}

    void enter(const scf::ControlFlowNode& node, const Values& values) override {
        // Pushed before the test for a block, so that a block is checked against its own tile too.
        // The values are copied, because the bounds must later be evaluated as of this entry even
        // after the program has changed its symbols.
        active_.emplace_back(&node, values);
        if (node.element_type() != krel::ElementType_Block) {
            return;
        }
        for (const df::Memlet& memlet : static_cast<const scf::Block&>(node).dataflow().edges()) {
            const auto* access = analysis_.access(memlet);
            if (access == nullptr) {
                continue;
            }
            // Indices use the values of now, while the tiles below use the values at each scope's
            // entry. In a loop entered with i = 0 and now at i = 3, V[i] gives index 3, to be
            // found inside bounds computed without knowing that i has moved.
            std::vector<mpz_class> indices;
            for (const auto& index : access->subset) {
                indices.push_back(StructuredInterpreter::value(*index, values));
            }
            for (const auto& [scope, at_entry] : active_) {
                check(analysis_.tile(*scope, access->container), "tile", *scope, at_entry, indices, values);
                const auto* group = analysis_.tile_group_for(*scope, memlet);
                // A memlet without a group passes null, which check() skips, just as it does for a
                // scope without a tile.
                check(group != nullptr ? &group->tile : nullptr, "group tile", *scope, at_entry, indices,
                      values);
            }
        }
    }
    void leave(const scf::ControlFlowNode&, const Values&) override { active_.pop_back(); }

    std::vector<std::string> failures;
    std::size_t checks = 0;

private:
    void check(const MemoryTile* tile, const std::string& what, const scf::ControlFlowNode& scope,
               const Values& at_entry, const std::vector<mpz_class>& indices, const Values& now) {
        // No tile means no promise, so there is nothing to violate. Returning before the counter
        // keeps such cases out of the number of checks.
        if (tile == nullptr) {
            return;
        }
        ++checks;
        std::string failure;
        // Must come first: the loop below uses one position d for the indices and for both
        // corners, and a set failure keeps it from starting.
        if (tile->min_subset.size() != indices.size()) {
            failure = "has " + std::to_string(tile->min_subset.size()) + " dimensions";
        }
        for (std::size_t d = 0; d < indices.size() && failure.empty(); ++d) {
            // A bound may name a symbol that has no usable value at the scope's entry. The
            // exception is turned into a recorded failure, so the run continues and the message
            // still names the scope.
            try {
                const mpz_class low = StructuredInterpreter::value(*tile->min_subset[d], at_entry);
                const mpz_class high = StructuredInterpreter::value(*tile->max_subset[d], at_entry);
                // Both corners are inclusive. A tile [0]..[N] entered with N = 4 accepts index 4
                // and rejects 5.
                if (indices[d] < low || high < indices[d]) {
                    failure = "dimension " + std::to_string(d) + " runs " + low.get_str() + ".." +
                              high.get_str() + " but index " + indices[d].get_str() + " is accessed";
                }
            } catch (const std::exception& error) {
                failure = std::string("cannot be evaluated at the scope's entry: ") + error.what();
            }
        }
        // Keeps the first five messages of a run, since one wrong tile tends to fail again on each
        // iteration. Comparisons are still counted beyond that.
        if (!failure.empty() && failures.size() < 5) {
            failures.push_back(label_ + ": " + what + " of " + tile->container + " in scope #" +
                               std::to_string(scope.element_id()) + " " + failure + " [entry " +
                               krel::testing::describe(at_entry) + "; now " + krel::testing::describe(now) +
                               "]");
        }
    }

    const MemoryLayoutAnalysis& analysis_;
    std::string label_;
    std::vector<std::pair<const scf::ControlFlowNode*, Values>> active_;
};

// Containers every test program may access: P and R point to doubles (indices split where proven), V
// is an array of N doubles, A an array of N rows of 5.
void add_arrays(Program& program) {
    auto& b = program.builder;
    // Two pointers keep different ways of indexing apart. Accesses to one container that disagree
    // in their number of dimensions leave it without a tile, and then nothing would be checked for
    // it.
    b.add_container("P", types::Pointer(double_scalar), true);
    b.add_container("R", types::Pointer(double_scalar), true);
    b.add_container("V", types::Array(double_scalar, s("N")), true);
    b.add_container("A", types::Array(types::Array(double_scalar, sym::integer(5)), s("N")), true);
    b.add_container("x", double_scalar);
}

void read(Program& program, scf::Block& block, const std::string& container,
          const std::vector<std::string>& subset) {
    program.read(block, container, subset);
}

// Analyses the program once and runs it once per value set, so the same symbolic bounds have to
// hold for all the starting values. Returns the total number of comparisons and reports failures
// to the current test.
std::size_t check_layouts(Program& program, const std::vector<Values>& value_sets, const std::string& label) {
    AnalysisManager manager(program.function);
    const MemoryLayoutAnalysis& analysis = manager.get<MemoryLayoutAnalysis>();
    std::size_t checks = 0;
    for (const Values& values : value_sets) {
        TileObserver observer(analysis, label + " at " + krel::testing::describe(values));
        // A program may loop for longer than the 5000 steps allowed. That is not a failure: what
        // was checked up to then still counts. The observer's stack may be left non-empty, which
        // is why the next value set gets a new observer.
        try {
            StructuredInterpreter(program.function, &observer, 5000).run(values);
        } catch (const krel::testing::StepLimitExceeded&) {
        }
        checks += observer.checks;
        for (const std::string& failure : observer.failures) {
            ADD_FAILURE() << failure;
        }
    }
    return checks;
}

std::vector<Values> layout_grid() {
    std::vector<Values> sets;
    // Five values of N times three of M give 15 sets. Negative and zero sizes matter because loops
    // such as i < N then do not run, and because bounds with min and max switch sides.
    for (const long n : {-1, 0, 1, 4, 6}) {
        for (const long m : {-2, 0, 3}) {
            sets.push_back({{"N", n}, {"M", m}, {"a", 1}, {"b", -2}, {"i", 0}, {"j", 3}, {"k", -1}});
        }
    }
    return sets;
}

struct LayoutProgram {
    std::string label;
    std::function<void(Program&)> build;
};

TEST(MemoryLayoutSoundness, WrittenPrograms) {
    const std::vector<LayoutProgram> programs = {
        {"a loop followed by a block",
         [](Program& p) {
             // With N = 4 the loop reads 0..3 and the block reads 9. With N = -1 the loop is
             // skipped and the block reads 4, so the sequence's tile must hold for both.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             read(p, p.builder.add_block(loop.root()), "V", {"i"});
             read(p, p.builder.add_block(p.root()), "V", {"N + 5"});
         }},
        {"a loop and a block in a loop body",
         [](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             read(p, p.builder.add_block(outer.root()), "P", {"i - 3"});
             // The inner loop starts at the outer index and moves by two, so its range shifts on
             // each outer iteration. For N = 4 and i = 1, j takes 1 and 3, and P is read at 2 and
             // 4.
             scf::For& inner = p.loop(outer.root(), "j", "i", "j < N", "j + 2");
             read(p, p.builder.add_block(inner.root()), "P", {"j + 1"});
             read(p, p.builder.add_block(inner.root()), "A", {"i", "j - i"});
         }},
        {"a linear index into a nest",
         [](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "0", "i < M", "i + 1");
             scf::Map& inner = p.map(outer.root(), "j", "0", "j < N", "j + 1");
             // With M = 3 and N = 4 the index runs from 0 to 11. The read of R below swaps the
             // roles, using M as the row length and i as the column.
             read(p, p.builder.add_block(inner.root()), "P", {"i*N + j"});
             read(p, p.builder.add_block(inner.root()), "R", {"j*M + i"});
         }},
        {"branches and a while loop",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N && i < 9", "i + 1");
             scf::IfElse& if_else = p.builder.add_if_else(loop.root());
             read(p, p.builder.add_block(p.branch(if_else, "i < 3")), "V", {"i + 4"});
             read(p, p.builder.add_block(p.branch(if_else, "5 <= i")), "V", {"2*i"});
             p.assign(loop.root(), "k", "0");
             // k is advanced before the read, and the loop breaks once i <= k. For i = 3 the reads
             // are V[1], V[2] and V[3], while for i = 0 it stops before reading.
             scf::While& counting = p.builder.add_while(loop.root());
             scf::IfElse& stop = p.builder.add_if_else(counting.root());
             p.builder.add_break(p.branch(stop, "i <= k"));
             p.assign(counting.root(), "k", "k + 1");
             read(p, p.builder.add_block(counting.root()), "V", {"k"});
         }},
        {"a symbol the loop changes",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             read(p, p.builder.add_block(loop.root()), "V", {"N - 1"});
             // The bound shrinks while the loop runs, so N at a read is not N at entry. Entered
             // with N = 6, the first read is V[5], the next V[4], then V[3], and the loop ends at
             // i = 3. Bounds stated for the loop are evaluated with N = 6.
             p.assign(loop.root(), "N", "N - 1");
             read(p, p.builder.add_block(loop.root()), "V", {"i"});
         }},
    };
    for (const LayoutProgram& written : programs) {
        Program program({"N", "M"}, {"i", "j", "k", "a", "b"});
        add_arrays(program);
        written.build(program);
        // Without this, an analysis that returned no tiles at all would pass, as there would be
        // nothing to contradict.
        EXPECT_GT(check_layouts(program, layout_grid(), written.label), 0u) << written.label;
    }
}

TEST(MemoryLayoutSoundness, GeneratedPrograms) {
    // A fixed seed repeats the same programs on each run with the same standard library, so the
    // program number in a failure message is enough to find it again.
    std::mt19937 random(424242);
    std::size_t checks = 0;
    for (int n = 0; n < 120; ++n) {
        Program program({"N", "M"}, {"i", "j", "k", "a", "b", "w0", "w1", "w2", "w3"});
        add_arrays(program);
        // Handed to the generator, which calls it with a block and the names that may be read
        // there. It adds one or two reads to that block.
        const auto fill = [&](scf::Block& block, const std::vector<std::string>& readable) {
            // The list must not be empty, because size() - 1 would wrap around to a huge upper
            // limit.
            const auto pick = [&](const std::vector<std::string>& from) {
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            const int reads = 1 + std::uniform_int_distribution<int>(0, 1)(random);
            for (int r = 0; r < reads; ++r) {
                const std::string x = pick(readable);
                const std::string y = pick(readable);
                // Mixes unit and doubled strides, falling indices, parameter offsets, a constant
                // and a linear index that may split. x and y are drawn independently and can be
                // the same name, which gives forms such as i + i.
                const std::string index = pick({x, x + " + 1", x + " - 1", "2*" + x, x + " + " + y,
                                                "N - " + x, x + " + M", "3", x + "*N + " + y});
                switch (std::uniform_int_distribution<int>(0, 3)(random)) {
                case 0:
                    read(program, block, "P", {index});
                    break;
                case 1:
                    read(program, block, "R", {x + "*5 + " + y});
                    break;
                case 2:
                    read(program, block, "V", {index});
                    break;
                default:
                    read(program, block, "A", {x, y});
                    break;
                }
            }
        };
        ProgramGenerator(program, random, n % 3 == 0, fill).generate();
        checks += check_layouts(program, layout_grid(), "generated program " + std::to_string(n));
        // Stops at the first program that fails, so its messages are not buried under those of
        // later ones.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // A floor for the whole set of programs. It catches an analysis that has become so cautious
    // that few tiles remain to be compared.
    EXPECT_GT(checks, 5000u);
}

}  // namespace
}  // namespace analysis_test
