// A small function to grow trees in, blocks named after the one container they access, and the check
// that a pass kept what a run of the tree does: the blocks entered, in order, whether and what it
// returned, and the final values of the given symbols, for each of a range of parameter values.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/structured_interpreter.h"
#include "tree_shape.h"

namespace krel::testing {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// The fixture's symbols, and integer constants, for tests that build their trees by hand.
namespace tree_symbols {
inline const sym::Symbol n = sym::symbol("n");
inline const sym::Symbol i = sym::symbol("i");
inline const sym::Symbol j = sym::symbol("j");
inline const sym::Symbol k = sym::symbol("k");
inline sym::Expression c(long value) {
    return sym::integer(value);
}
}  // namespace tree_symbols

struct Tree {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();

    Tree() {
        const types::Scalar index(types::PrimitiveType::Int64);
        builder.add_container("n", index, true);
        for (const char* name : {"i", "j", "k"}) {
            builder.add_container(name, index);
        }
        for (const char* name : {"A", "B", "C", "D", "E"}) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Double));
        }
    }

    // A block whose graph holds one access node of the container (not dead, but doing nothing).
    scf::Block& block(scf::Sequence& parent, const std::string& name) {
        scf::Block& result = builder.add_block(parent);
        builder.add_access(result, name);
        return result;
    }

    std::string shape() const { return tree_shape(builder.subject().root()); }
};

struct TreeFixture : ::testing::Test, Tree {};

// What one run of the tree does that its blocks' data flow could observe.
struct RunRecord {
    std::vector<std::uint64_t> blocks;
    bool returned = false;
    std::string returned_data;
    symcore::SymbolValues values;
    bool operator==(const RunRecord&) const = default;
};

class BlockRecorder : public InterpreterObserver {
public:
    void enter(const scf::ControlFlowNode& node, const symcore::SymbolValues&) override {
        // An empty block does nothing a run could observe.
        if (node.element_type() == ElementType_Block &&
            !static_cast<const scf::Block&>(node).dataflow().nodes().empty()) {
            blocks.push_back(node.element_id());
        }
    }
    std::vector<std::uint64_t> blocks;
};

inline std::vector<RunRecord> run_records(const StructuredKREL& function,
                                          const std::vector<long>& parameter_values,
                                          const std::vector<std::string>& observed) {
    std::vector<RunRecord> records;
    for (const long n : parameter_values) {
        BlockRecorder recorder;
        const InterpreterResult result =
            StructuredInterpreter(function, &recorder).run({{"n", n}, {"i", 0}, {"j", 0}, {"k", 0}});
        RunRecord record{recorder.blocks, result.returned, result.returned_data, {}};
        for (const auto& name : observed) {
            if (const auto it = result.values.find(name); it != result.values.end()) {
                record.values.emplace(name, it->second);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Runs `transform` and expects every run for n in -2..4 (i, j and k start at 0) to do what it did before.
// Fusing blocks changes which blocks a run enters; `compare_blocks` false leaves that out.
inline void expect_same_runs(const StructuredKREL& function, const std::function<void()>& transform,
                             const std::vector<std::string>& observed = {"n", "i", "j", "k"},
                             bool compare_blocks = true) {
    const std::vector<long> values{-2, -1, 0, 1, 2, 3, 4};
    const auto before = run_records(function, values, observed);
    transform();
    const auto after = run_records(function, values, observed);
    for (std::size_t v = 0; v < values.size(); ++v) {
        if (compare_blocks) {
            EXPECT_EQ(before[v].blocks, after[v].blocks) << "n = " << values[v];
        }
        EXPECT_EQ(before[v].returned, after[v].returned) << "n = " << values[v];
        EXPECT_EQ(before[v].values, after[v].values) << "n = " << values[v];
    }
}

struct ShapeCase {
    const char* name;
    std::function<void(Tree&)> build;
    const char* before;
    // After one run, and whether that run reported a change.
    const char* after;
    bool changed;
    // Whether runs of the tree end, so that they can be compared.
    bool terminates = true;
};

// Builds each case, runs the pass once (through `run`, which answers what the pass reported) and checks
// the trees before and after, the report, and, for trees whose runs end, that the runs stayed the same
// as far as the observed symbols go. With `fixed_point`, a second run must report no change and leave
// the tree as the first left it.
inline void check_cases(const std::vector<ShapeCase>& cases, const std::function<bool(Tree&)>& run,
                        const std::vector<std::string>& observed, bool fixed_point = false) {
    for (const ShapeCase& test : cases) {
        SCOPED_TRACE(test.name);
        Tree f;
        test.build(f);
        ASSERT_EQ(f.shape(), test.before);
        const auto transform = [&] {
            EXPECT_EQ(run(f), test.changed);
        };
        if (test.terminates) {
            expect_same_runs(f.builder.subject(), transform, observed);
        } else {
            transform();
        }
        EXPECT_EQ(f.shape(), test.after);
        if (fixed_point) {
            EXPECT_FALSE(run(f));
            EXPECT_EQ(f.shape(), test.after);
        }
    }
}

// The cases for a pass P (default-constructed for every run) named `name`, every symbol of the fixture
// observed, each result a fixed point.
template <class P>
void check_fixed_point_cases(const std::vector<ShapeCase>& cases, const std::string& name) {
    EXPECT_EQ(P().name(), name);
    check_cases(
        cases, [](Tree& f) { return P().run(f.builder, f.manager, false); }, {"n", "i", "j", "k"}, true);
}

}  // namespace krel::testing
