// Every fact the assumptions analysis gives for a node must hold whenever control reaches the node. The
// programs here (written out, and generated from a fixed seed) run through the reference interpreter for
// a grid of parameter values; at each node entered, every bound, tight bound and constraint of both
// tables must hold for the current symbol values, and a symbol called constant must still have the value
// it had when its scope was entered.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/testing/fact_check.h"
#include "krel/testing/structured_interpreter.h"
#include "tests/unit/analysis/analysis_fixture.h"
#include "tests/unit/analysis/program_generator.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::AssumptionsAnalysis;
using krel::testing::InterpreterObserver;
using krel::testing::StructuredInterpreter;
using Values = symcore::SymbolValues;

// The node whose tables a node shares: the nearest enclosing root, loop body or (when branches are
// scopes) branch sequence, the node itself included.
const scf::ControlFlowNode& scope_of(const scf::ControlFlowNode& node, bool branches_are_scopes) {
    // Climbs from the node until it meets a sequence that owns tables. This must match the
    // analysis's own idea of a scope, or constancy would be measured from the wrong moment.
    const scf::ControlFlowNode* current = &node;
    while (true) {
        const scf::ControlFlowNode* parent = current->get_parent();
        // The root has no parent and is its own scope, which also ends the climb for nodes outside
        // every loop.
        if (parent == nullptr) {
            return *current;
        }
        if (current->element_type() == krel::ElementType_Sequence) {
            const auto kind = parent->element_type();
            // The mask accepts the three counted loops. The body of a while loop is passed over,
            // so its nodes belong to the scope around it.
            if ((kind & (krel::ElementType_For | krel::ElementType_Map | krel::ElementType_Reduce)) != 0 ||
                (branches_are_scopes && kind == krel::ElementType_IfElse)) {
                return *current;
            }
        }
        current = parent;
    }
}

// Called by the interpreter at each node it enters, with the symbol values at that moment. It
// gathers failures instead of raising them, so the run goes on and the caller reports them
// afterwards.
class FactObserver : public InterpreterObserver {
public:
    FactObserver(const AssumptionsAnalysis& analysis, bool branches_are_scopes, std::string label)
        : analysis_(analysis), branches_are_scopes_(branches_are_scopes), label_(std::move(label)) {}

    void enter(const scf::ControlFlowNode& node, const Values& values) override {
        ++entries;
        for (const bool full : {false, true}) {
            const std::string failure = krel::testing::first_violated_fact(analysis_.get(node, full), values);
            if (!failure.empty()) {
                fail(node, std::string(full ? "full" : "plain") + " table: " + failure);
            }
        }
        const scf::ControlFlowNode& scope = scope_of(node, branches_are_scopes_);
        if (&scope == &node) {
            // Overwritten at each entry, so for a loop body the snapshot is that of the current
            // iteration: a constant symbol may differ between iterations but not within one.
            scope_entries_[&node] = values;
        }
        // Relies on a scope being entered before the nodes inside it. Without a snapshot, at would
        // throw.
        const Values& at_entry = scope_entries_.at(&scope);
        for (const auto& [symbol, facts] : analysis_.get(node, false)) {
            if (!facts.constant()) {
                continue;
            }
            const auto before = at_entry.find(symbol->get_name());
            const auto now = values.find(symbol->get_name());
            // A symbol without a value must still have none. One that had a value must still be
            // present and equal.
            const bool same = before == at_entry.end() ? now == values.end()
                                                       : now != values.end() && now->second == before->second;
            if (!same) {
                fail(node, symbol->get_name() +
                               " is called constant but changed since its scope was entered [" +
                               krel::testing::describe(values) + "]");
            }
        }
    }

    std::vector<std::string> failures;
    std::size_t entries = 0;

private:
    void fail(const scf::ControlFlowNode& node, const std::string& what) {
        // A wrong fact in a loop would fail at every iteration, so just the first five failures of
        // a run are kept.
        if (failures.size() < 5) {
            failures.push_back(label_ + ", node #" + std::to_string(node.element_id()) + ": " + what);
        }
    }

    // Held by reference: the analysis has to outlive the observer.
    const AssumptionsAnalysis& analysis_;
    bool branches_are_scopes_;
    std::string label_;
    std::unordered_map<const scf::ControlFlowNode*, Values> scope_entries_;
};

struct Runs {
    // Counts the runs that reached their end. The entries below also include those of runs cut off
    // by the step limit.
    std::size_t completed = 0;
    std::size_t entries = 0;
};

// Runs the program for every value set under the manager's instance (with the global assumptions) and
// under a private instance that also uses branch conditions; every failure is reported.
Runs check_program(Program& program, const std::vector<Values>& value_sets, const sym::Assumptions& global,
                   const std::string& label) {
    AnalysisManager manager(program.function, global);
    const auto& cached = manager.get<AssumptionsAnalysis>();
    AssumptionsAnalysis conditioned(program.function, true);
    conditioned.run(manager);

    Runs runs;
    // Each instance is paired with the scope rule it was built for: the manager's ignores
    // branches, the private one treats them as scopes.
    for (const auto& [analysis, branches] :
         std::vector<std::pair<const AssumptionsAnalysis*, bool>>{{&cached, false}, {&conditioned, true}}) {
        for (const Values& values : value_sets) {
            // A new observer for every value set, so that no snapshot of an earlier run is
            // compared with the values of this one.
            FactObserver observer(*analysis, branches,
                                  label + (branches ? " (conditions)" : "") + " at " +
                                      krel::testing::describe(values));
            // The limit of 5000 stops loops that would not end, which the written and generated
            // bodies can produce by changing their own bounds.
            StructuredInterpreter interpreter(program.function, &observer, 5000);
            try {
                interpreter.run(values);
                ++runs.completed;
            } catch (const krel::testing::StepLimitExceeded&) {
                // A generated program that does not terminate: what was entered so far was checked.
            }
            // Placed after the catch, so the entries of a run that was cut off count too.
            runs.entries += observer.entries;
            for (const std::string& failure : observer.failures) {
                ADD_FAILURE() << failure;
            }
        }
    }
    return runs;
}

std::vector<Values> grid(const std::vector<long>& n_values, const std::vector<long>& m_values) {
    std::vector<Values> sets;
    for (const long n : n_values) {
        for (const long m : m_values) {
            // Every pairing of N and M is tried, so five and three values give 15 sets. The other
            // symbols start from fixed values, some of them negative.
            sets.push_back({{"N", n}, {"M", m}, {"a", 1}, {"b", -2}, {"i", 0}, {"j", 3}, {"k", -1}});
        }
    }
    return sets;
}

// ---- Written programs -------------------------------------------------------------------------------------

struct WrittenAssumptionsProgram {
    std::string label;
    std::function<void(Program&)> build;
};

TEST(AssumptionsSoundness, WrittenPrograms) {
    const std::vector<WrittenAssumptionsProgram> programs = {
        {"the bound shrinks while the loop runs",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.builder.add_block(loop.root());
             // Blocks stand on both sides of the write. From N = 7 the fourth iteration enters
             // with i = 3 and N = 4, and the second block then sees N = 3, where i <= -1 + N no
             // longer holds.
             p.assign(loop.root(), "N", "N - 1");
             p.builder.add_block(loop.root());
         }},
        {"the induction variable skips ahead",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             p.assign(loop.root(), "i", "i + 2");
             p.builder.add_block(loop.root());
         }},
        {"the start value moves",
         [](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "a", "i < N", "i + 1");
             p.assign(loop.root(), "a", "a + 3");
             p.builder.add_block(loop.root());
         }},
        {"a triangular nest with steps and branches",
         [](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N && i < M", "i + 1");
             // The start j = i and the step 3 make the first branch reachable: for i = 0 and N =
             // 7, j takes 0, 3 and 6, and j == i + 3 holds at 3.
             scf::Map& inner = p.map(outer.root(), "j", "i", "j < N", "j + 3");
             scf::IfElse& if_else = p.builder.add_if_else(inner.root());
             p.builder.add_block(p.branch(if_else, "j == i + 3"));
             p.builder.add_block(p.branch(if_else, "i + 1 < j"));
             p.builder.add_block(p.branch(if_else, "5 <= j"));
             p.builder.add_block(p.branch(if_else, "2*j <= N"));
         }},
        {"a while loop counting with break and continue",
         [](Program& p) {
             p.assign(p.root(), "k", "0");
             scf::While& loop = p.builder.add_while(p.root());
             scf::IfElse& stop = p.builder.add_if_else(loop.root());
             p.builder.add_break(p.branch(stop, "N <= k"));
             // Counting comes before the continue, so the pass with k == 2 skips the inner loop
             // but still makes progress towards the break.
             p.assign(loop.root(), "k", "k + 1");
             scf::IfElse& skip = p.builder.add_if_else(loop.root());
             p.builder.add_continue(p.branch(skip, "k == 2"));
             scf::For& inner = p.loop(loop.root(), "i", "k", "i <= N", "i + 2");
             p.builder.add_block(inner.root());
         }},
        {"a return inside the nest",
         [](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "M", "i < N", "i + 1");
             scf::For& inner = p.loop(outer.root(), "j", "0", "j < i", "j + 1");
             scf::IfElse& if_else = p.builder.add_if_else(inner.root());
             // With M = 0 and N = 7 the return is reached at i = 3, j = 1, so the run ends in the
             // middle of both loops.
             p.builder.add_return(p.branch(if_else, "i + j == 4"), "");
             p.builder.add_block(inner.root());
         }},
        {"descending and doubling loops",
         [](Program& p) {
             scf::For& down = p.loop(p.root(), "i", "N", "0 < i", "i - 2");
             scf::For& up = p.loop(down.root(), "j", "1", "j < N", "2*j");
             scf::IfElse& if_else = p.builder.add_if_else(up.root());
             p.builder.add_block(p.branch(if_else, "j < i"));
             p.builder.add_block(p.branch(if_else, "i <= j"));
         }},
        {"a nested loop reusing the induction variable",
         [](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             // The inner start reads the outer value of i. For N = 4 the inner loop runs with 1,
             // 2, 3 and leaves i at 4, which the last block sees although the outer header asked
             // for i < 4.
             scf::For& inner = p.loop(outer.root(), "i", "i + 1", "i < N", "i + 1");
             p.builder.add_block(inner.root());
             p.builder.add_block(outer.root());
         }},
    };
    for (const WrittenAssumptionsProgram& written : programs) {
        Program program({"N", "M"}, {"i", "j", "k", "a", "b"});
        written.build(program);
        // N = -1 and N = 0 cover loops whose body is not entered at all. No global assumptions are
        // passed.
        const Runs runs = check_program(program, grid({-1, 0, 1, 4, 7}, {0, 2, 9}), {}, written.label);
        EXPECT_GT(runs.completed, 0u) << written.label;
    }
}

// ---- Generated programs -----------------------------------------------------------------------------------

TEST(AssumptionsSoundness, GeneratedPrograms) {
    // One generator feeds all programs in turn, so program n depends on everything drawn before
    // it, and changing one draw alters the programs that follow.
    std::mt19937 random(20240611);
    Runs total;
    for (int n = 0; n < 150; ++n) {
        Program program({"N", "M"}, {"i", "j", "k", "a", "b", "w0", "w1", "w2", "w3"});
        ProgramGenerator(program, random, n % 3 == 0).generate();

        // Every third program runs under a global range of N.
        sym::Assumptions global;
        std::vector<long> n_values = {-1, 0, 2, 5};
        // A different third from the one that sets the generator's flag above, so the two
        // variations do not fall on the same program.
        if (n % 3 == 1) {
            sym::Assumption range(s("N"));
            range.add_lower_bound(sym::zero());
            range.tight_lower_bound(sym::zero());
            range.add_upper_bound(sym::integer(6));
            range.constant(true);
            global.emplace(s("N"), range);
            // The values must lie in the assumed range 0 to 6. Keeping -1 would break the global
            // fact itself and say nothing about the analysis.
            n_values = {0, 2, 5};
        }
        // Twelve value sets under two instances make 24 runs per program, or 18 where N has a
        // global range. Over 150 programs that is 3300 runs, of which more than 1000 must finish.
        const Runs runs = check_program(program, grid(n_values, {-1, 1, 3}), global,
                                        "generated program " + std::to_string(n));
        total.completed += runs.completed;
        total.entries += runs.entries;
        // Stops at the first program with a failure, so the output stays with one program, whose
        // number is in the label.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The generator must produce programs that run to their end.
    EXPECT_GT(total.completed, 1000u);
    EXPECT_GT(total.entries, 10000u);
}

}  // namespace
}  // namespace analysis_test
