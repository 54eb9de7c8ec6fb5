// The loop-carried dependency pairs against execution. Programs (written out, and generated with random
// copies between arrays and scalars) run through the reference interpreter over a small grid of symbol
// values. Replaying the trace, for every analysed loop: a read that observes a write of an earlier
// iteration, a write that overwrites the last write of an earlier iteration, and a write of a later
// iteration over an element that a read saw from before its own iteration must each be a pair of the
// analysis of that kind, and, where the pair has a distance text, the observed distance vector must lie
// in it (isl membership, the parameters fixed to the run's values).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/structured_interpreter.h"
#include "tests/unit/analysis/loop_carried_fixture.h"
#include "tests/unit/analysis/program_generator.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::Users;
using krel::testing::AccessTracer;
using krel::testing::StructuredInterpreter;
using krel::testing::TracedAccess;
using Values = symcore::SymbolValues;

// The trace, with the symbol values in effect at each access and, per iteration serial, which execution
// of its loop it belongs to.
class ValueTracer : public AccessTracer {
public:
    // Runs parallel to accesses: values[n] holds the symbols as they were at accesses[n]. Each
    // hook below restores equal lengths before it returns.
    std::vector<Values> values;
    // Indexed by iteration serial, in step with iteration_starts.
    std::vector<std::size_t> execution_of_serial;

    // Counts a loop's executions as it is entered and notes, for a newly started iteration, which
    // execution it belongs to. An inner loop in an outer loop of four iterations is entered four
    // times, so its iterations carry the numbers 1 to 4.
    void enter(const scf::ControlFlowNode& node, const Values& now) override {
        if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
            ++executions_[loop];
        }
        // Taken before the base call, since growth of iteration_starts is the only sign that this
        // node opened an iteration.
        const std::size_t serials = iteration_starts.size();
        AccessTracer::enter(node, now);
        if (iteration_starts.size() > serials) {
            // The cast relies on an iteration starting only when a direct child of the loop is
            // entered.
            execution_of_serial.push_back(
                executions_[static_cast<const scf::StructuredLoop*>(node.get_parent())]);
        }
        // resize fills only the new slots with `now`; entries of earlier accesses keep their
        // values.
        values.resize(accesses.size(), now);
    }
    // In this and the following hooks the base class must go first: it appends the accesses, and
    // the resize then gives exactly those the current values.
    void loop_init(const scf::StructuredLoop& loop, const Values& now) override {
        AccessTracer::loop_init(loop, now);
        values.resize(accesses.size(), now);
    }
    void loop_condition(const scf::StructuredLoop& loop, const Values& now) override {
        AccessTracer::loop_condition(loop, now);
        values.resize(accesses.size(), now);
    }
    void loop_update(const scf::StructuredLoop& loop, const Values& now) override {
        AccessTracer::loop_update(loop, now);
        values.resize(accesses.size(), now);
    }
    void branch_condition(const scf::IfElse& if_else, std::size_t index, const Values& now) override {
        AccessTracer::branch_condition(if_else, index, now);
        values.resize(accesses.size(), now);
    }

private:
    // Times each loop has been entered so far in this run; the first execution has number 1.
    std::map<const scf::StructuredLoop*, std::size_t> executions_;
};

// The serial of the access's iteration of the loop, or none.
long iteration_of(const TracedAccess& access, const scf::StructuredLoop* loop) {
    for (const auto& [enclosing, serial] : access.iterations) {
        if (enclosing == loop) {
            return static_cast<long>(serial);
        }
    }
    // Minus one marks an access outside the loop; callers test for it before they use the serial
    // as an index.
    return -1;
}

// a ran in an earlier iteration than b of the same execution of the loop.
bool earlier_iteration(const ValueTracer& trace, const TracedAccess& a, const TracedAccess& b,
                       const scf::StructuredLoop* loop) {
    const long first = iteration_of(a, loop);
    const long second = iteration_of(b, loop);
    // Serials keep growing through the run, so a smaller one alone could come from an earlier
    // execution of the same loop. Comparing the executions excludes that, because the loop does
    // not carry such a dependency itself.
    return first >= 0 && second >= 0 && first < second &&
           trace.execution_of_serial[static_cast<std::size_t>(first)] ==
               trace.execution_of_serial[static_cast<std::size_t>(second)];
}

// Only these containers are replayed. Loop counters and other symbols are left out, so pairs such
// as "waw j ?" are not checked here.
const std::set<std::string>& data_containers() {
    static const std::set<std::string> names = {"A", "B", "C", "x", "y", "s", "t"};
    return names;
}

// A name without a value counts as 0, so a dimension absent from both ends adds a distance of 0.
long value_of(const Values& values, const std::string& name) {
    const auto found = values.find(name);
    return found != values.end() ? found->second.get_si() : 0;
}

// Checks one run of one program: check_loop replays the trace for a loop and hands each dependency
// it sees to expect_pair, which looks it up in the analysis. It keeps references to the users and
// the analysis, so both must outlive it.
class CarriedChecker {
public:
    CarriedChecker(std::string label, const Users& users, const LoopCarriedDependencyAnalysis& analysis,
                   const Values& parameters)
        : label_(std::move(label)), users_(users), analysis_(analysis) {
        // Only N and M are fixed. Any other parameter in a distance text stays free in
        // distance_in, so membership then means that some value of it fits.
        for (const char* name : {"N", "M"}) {
            parameters_[name] = value_of(parameters, name);
        }
    }

    // The observed pair (earlier access e, later access l) of the loop must be a pair of this kind.
    void expect_pair(const scf::StructuredLoop& loop, const ValueTracer& trace, std::size_t e, std::size_t l,
                     LoopCarriedDependency type) {
        // The trace holds loops as const, while pairs takes a non-const one.
        auto& analysed = const_cast<scf::StructuredLoop&>(loop);
        User* source = user_of(users_, trace.accesses[e]);
        User* sink = user_of(users_, trace.accesses[l]);
        // Counted before the verdict, so the total says how many dependencies were observed, not
        // how many matched.
        ++checks;
        const LoopCarriedDependencyPair* match = nullptr;
        for (const LoopCarriedDependencyPair& pair : analysis_.pairs(analysed)) {
            // Ends are compared by address, so the users given to the checker must be the ones the
            // analysis built its pairs from.
            if (pair.source == source && pair.sink == sink && pair.type == type) {
                match = &pair;
            }
        }
        const std::string what = std::string(kind_name(type)) + " " + describe(source) + " -> " +
                                 describe(sink) + " in loop #" + std::to_string(loop.element_id());
        if (match == nullptr) {
            fail(what + " observed but not reported");
            return;
        }
        // An undetermined distance admits any observed one; that the pair exists is all that can
        // be asked.
        if (match->deltas.deltas.empty()) {
            return;
        }
        std::vector<long> distance;
        // The distance is measured in values of the loop variables, not in iterations: with step
        // 2, a write at i = 0 read at i = 2 has distance 2. The order of dimensions matters, since
        // distance_in matches the vector by position.
        for (const std::string& dimension : match->deltas.dimensions) {
            distance.push_back(value_of(trace.values[l], dimension) - value_of(trace.values[e], dimension));
        }
        if (!distance_in(match->deltas.deltas, distance, parameters_)) {
            std::string vector;
            for (long d : distance) {
                vector += " " + std::to_string(d);
            }
            fail(what + ": observed distance" + vector + " not in " + match->deltas.deltas);
        }
    }

    // Replays one run for one analysed loop.
    void check_loop(const scf::StructuredLoop& loop, const ValueTracer& trace) {
        using Element = std::pair<std::string, std::vector<mpz_class>>;
        // Maps an element to the index of its latest write in the trace. It is kept across
        // executions of the loop; earlier_iteration later drops writes from another execution.
        std::map<Element, std::size_t> last_write;
        // Per element, the reads since its last write that saw a value from before their iteration.
        std::map<Element, std::vector<std::size_t>> exposed_reads;
        const auto& accesses = trace.accesses;
        for (std::size_t n = 0; n < accesses.size(); ++n) {
            const TracedAccess& access = accesses[n];
            const long here = iteration_of(access, &loop);
            // Accesses outside the loop are skipped, so they never become a last write, and a
            // value from before the loop counts as not written.
            if (data_containers().count(access.container) == 0 || here < 0 ||
                (access.kind != TracedAccess::Read && access.kind != TracedAccess::Write)) {
                continue;
            }
            // The subset holds evaluated subscripts, so A[i + 1] at i = 2 and A[i] at i = 3 share
            // a key.
            const Element key{access.container, access.subset};
            const auto written = last_write.find(key);
            // False only if this same iteration already wrote the element, in which case a read
            // sees a local value and nothing from outside.
            const bool before_iteration =
                written == last_write.end() || iteration_of(accesses[written->second], &loop) != here;
            if (access.kind == TracedAccess::Read) {
                // Only the last write can be the source of the value read; older writes to the
                // element are not demanded as raw pairs.
                if (written != last_write.end() &&
                    earlier_iteration(trace, accesses[written->second], access, &loop)) {
                    expect_pair(loop, trace, written->second, n, LoopCarriedDependency::read_after_write);
                }
                if (before_iteration) {
                    exposed_reads[key].push_back(n);
                }
                // A read must not reach the code below, which would record it as the last write.
                continue;
            }
            // The overwrite is demanded only if the later write is the final one to the element in
            // its iteration.
            if (written != last_write.end() &&
                earlier_iteration(trace, accesses[written->second], access, &loop) &&
                escapes(loop, trace, n)) {
                expect_pair(loop, trace, written->second, n, LoopCarriedDependency::write_after_write);
            }
            // A write that its own iteration replaces leaves the exposed reads in place for the
            // final write to find.
            if (escapes(loop, trace, n)) {
                std::vector<std::size_t>& reads = exposed_reads[key];
                std::vector<std::size_t> kept;
                for (const std::size_t read : reads) {
                    // For s = s + A[i], the write in iteration 1 finds the reads of iterations 0
                    // and 1. The first gives a war pair and is dropped; the second belongs to the
                    // same iteration and is kept for the write in iteration 2.
                    if (earlier_iteration(trace, accesses[read], access, &loop)) {
                        expect_pair(loop, trace, read, n, LoopCarriedDependency::write_after_read);
                    } else {
                        kept.push_back(read);
                    }
                }
                reads = std::move(kept);
            }
            // Set last, because the checks above still need the previous write.
            last_write[key] = n;
        }
    }

    // Keeps at most six messages per run, so one wrong pair in a long loop does not flood the
    // output; further ones are dropped.
    void fail(const std::string& what) {
        if (failures.size() < 6) {
            failures.push_back(label_ + ": " + what);
        }
    }

    std::vector<std::string> failures;
    // Lets the tests demand that something was observed at all, as a run without dependencies
    // passes trivially.
    std::size_t checks = 0;

private:
    // No later write of the same element in the same iteration of the loop.
    static bool escapes(const scf::StructuredLoop& loop, const ValueTracer& trace, std::size_t write) {
        const TracedAccess& access = trace.accesses[write];
        const long here = iteration_of(access, &loop);
        // Scans forward only to the end of the iteration. This relies on the accesses of one
        // iteration lying next to each other in the trace, those of nested loops included.
        for (std::size_t n = write + 1; n < trace.accesses.size(); ++n) {
            const TracedAccess& later = trace.accesses[n];
            const long there = iteration_of(later, &loop);
            if (there != here) {
                return true;
            }
            if (later.kind == TracedAccess::Write && later.container == access.container &&
                later.subset == access.subset) {
                return false;
            }
        }
        // The trace ended inside the iteration, so nothing replaced the write.
        return true;
    }

    std::string label_;
    const Users& users_;
    const LoopCarriedDependencyAnalysis& analysis_;
    std::map<std::string, long> parameters_;
};

std::vector<Values> carried_grid() {
    std::vector<Values> sets;
    // Four runs: N is 1 or 4, M is -1 or 3. With N = 1, a loop from 0 while i < N has a single
    // iteration and carries nothing; N = 4 gives it four.
    for (const long n : {1, 4}) {
        for (const long m : {-1, 3}) {
            sets.push_back({{"N", n},
                            {"M", m},
                            {"a", 1},
                            {"b", -2},
                            {"i", 0},
                            {"j", 2},
                            {"k", -1},
                            {"w0", 0},
                            {"w1", 0},
                            {"w2", 0},
                            {"w3", 0},
                            {"__tavio_nullptr", 0}});
        }
    }
    return sets;
}

// Runs the program over the grid and checks every analysed loop; returns the number of checks.
std::size_t check_carried(Program& program, const std::string& label) {
    AnalysisManager manager(program.function);
    // Taken from the same manager as the analysis, which expect_pair needs for its comparison by
    // address. The manager must live until the last run is checked.
    const Users& users = manager.get<Users>();
    // The analysis is made once, without symbol values, and its one result has to hold for each
    // run of the grid.
    const auto& analysis = manager.get<LoopCarriedDependencyAnalysis>();
    std::vector<scf::StructuredLoop*> loops;
    collect_loops(program.root(), loops);
    std::size_t checks = 0;
    std::vector<std::string> failures;
    for (const Values& values : carried_grid()) {
        ValueTracer trace;
        try {
            // A run stopped at 3000 steps leaves a usable trace: what it recorded up to then did
            // happen and is checked like any other.
            StructuredInterpreter(program.function, &trace, 3000).run(values);
        } catch (const krel::testing::StepLimitExceeded&) {
        }
        CarriedChecker checker(label + " at " + krel::testing::describe(values), users, analysis, values);
        for (scf::StructuredLoop* loop : loops) {
            // Loops the analysis declined are skipped, so a program with only such loops returns 0
            // checks.
            if (analysis.available(*loop)) {
                checker.check_loop(*loop, trace);
            }
        }
        checks += checker.checks;
        failures.insert(failures.end(), checker.failures.begin(), checker.failures.end());
        // Ends the grid once more than six messages have gathered over the runs.
        if (failures.size() > 6) {
            break;
        }
    }
    for (const std::string& failure : failures) {
        // Non-fatal, so all gathered messages appear and the check count is still returned.
        ADD_FAILURE() << failure;
    }
    return checks;
}

struct WrittenCarriedProgram {
    std::string label;
    // Returns no loop, unlike the builder of the pair tests, because every loop found in the
    // program is checked.
    std::function<void(CarriedProgram&)> build;
};

TEST(LoopCarriedSoundness, WrittenPrograms) {
    const std::vector<WrittenCarriedProgram> programs = {
        {"the examples in one loop each",
         [](CarriedProgram& p) {
             scf::For& sum = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             copy_block(p, sum.root(), "s", {}, "A", {"i"});
             // Together the two loops show each kind: raw on A here, war on B in the second loop,
             // and waw on s and on A[0].
             copy_block(p, sum.root(), "A", {"i + 1"}, "A", {"i"});
             scf::For& shift = p.loop(p.root(), "j", "0", "j < N", "j + 1");
             copy_block(p, shift.root(), "B", {"j"}, "B", {"j + 1"});
             copy_block(p, shift.root(), "A", {"0"}, "B", {"j"});
         }},
        {"a nest with distances in both loops",
         [](CarriedProgram& p) {
             scf::For& outer = p.loop(p.root(), "i", "1", "i < N", "i + 1");
             scf::For& inner = p.loop(outer.root(), "j", "1", "j < N", "j + 1");
             // The read is at N*(i - 1) + (j - 1), one step back in both loops. With N = 4, i = 2
             // and j = 2 it reads A[5], written at i = 1 and j = 1.
             copy_block(p, inner.root(), "A", {"N*i + j"}, "A", {"N*i + j - N - 1"});
             // Reads the element of A that the next j writes: with N = 4, i = 1 and j = 1 that is
             // A[6], written at j = 2.
             copy_block(p, inner.root(), "B", {"j"}, "A", {"N*i + j + 1"});
             copy_block(p, inner.root(), "x", {}, "B", {"j - 1"});
         }},
        {"a stride-2 loop and a reversed access",
         [](CarriedProgram& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < 2*N", "i + 2");
             copy_block(p, loop.root(), "A", {"i + 2"}, "A", {"i"});
             // With N = 4, i = 0 reads B[0] and writes B[4], while i = 4 reads B[4] and writes
             // B[0]. The same two iterations thus give a raw and a war pair at distance 4.
             copy_block(p, loop.root(), "B", {"N - i"}, "B", {"i"});
         }},
        {"a conditional write and a read of an element written only sometimes",
         [](CarriedProgram& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             scf::IfElse& test = p.builder.add_if_else(loop.root());
             // With N = 4, iterations 0 and 1 write A[1] and A[2], which the next iteration reads.
             // The read of A[3] finds no write from the loop, so the raw pair holds for only part
             // of the iterations.
             copy_block(p, p.branch(test, "i < 2"), "A", {"i + 1"}, "y", {});
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             copy_block(p, loop.root(), "A", {"i"}, "x", {});
         }},
    };
    for (const WrittenCarriedProgram& written : programs) {
        CarriedProgram program;
        written.build(program);
        // Fails if no dependency was observed, for instance because none of the loops was
        // analysed.
        EXPECT_GT(check_carried(program, written.label), 0u) << written.label;
    }
}

TEST(LoopCarriedSoundness, GeneratedPrograms) {
    // The fixed seed repeats the same programs from run to run with one standard library; another
    // may map the random numbers differently.
    std::mt19937 random(5959);
    std::size_t checks = 0;
    for (int n = 0; n < 40; ++n) {
        CarriedProgram program;
        const auto fill = [&](scf::Block& block, const std::vector<std::string>& readable) {
            const auto pick = [&](const std::vector<std::string>& from) {
                // The list must not be empty, since size() - 1 would wrap around.
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            const auto index = [&] {
                const std::string v = pick(readable);
                // One subscript built on a readable name: shifted either way, doubled, reversed or
                // constant, so that distances of different signs and sizes arise.
                return std::vector<std::string>{pick({v, v + " + 1", v + " - 1", "2*" + v, "N - " + v, "0"})};
            };
            const int statements = 1 + std::uniform_int_distribution<int>(0, 2)(random);
            for (int s = 0; s < statements; ++s) {
                // With just four names to draw from, the statements often meet on the same
                // container.
                const std::string dst = pick({"A", "B", "x", "s"});
                const std::string src = pick({"A", "B", "x", "s"});
                const bool dst_array = dst == "A" || dst == "B";
                const bool src_array = src == "A" || src == "B";
                // Scalars get an empty subscript list, so all accesses to one share a single
                // element in the replay.
                copy(program, block, dst, dst_array ? index() : std::vector<std::string>{}, src,
                     src_array ? index() : std::vector<std::string>{});
            }
        };
        ProgramGenerator(program, random, n % 3 == 0, fill).generate();
        checks += check_carried(program, "generated program " + std::to_string(n));
        // Stops at the first failing program, whose number is in the messages.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // Single programs may observe nothing, so the lower bound is on the sum over all of them.
    EXPECT_GT(checks, 100u);
}

}  // namespace
}  // namespace analysis_test
