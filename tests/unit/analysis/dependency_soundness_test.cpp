// The reaching-definition analyses against execution. Programs (written out, and generated with random
// copies between arrays and scalars in their blocks) run through the reference interpreter over a grid
// of symbol values; replaying the trace of accesses, every read must be reached, in the analysis, by the
// write it observed, a read inside a counted loop that observed a value from before the current
// iteration must be upward-exposed in that loop, and a write that outlived its iteration must escape it.
// Both precisions are checked, and the detailed results must lie inside the ordinary ones. Pointer
// programs check the same for the moves that the reference analysis links to pointer uses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/testing/access_trace.h"
#include "krel/testing/integer_box.h"
#include "krel/testing/structured_interpreter.h"
#include "tests/unit/analysis/dependency_fixture.h"
#include "tests/unit/analysis/program_generator.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::DataDependencyAnalysis;
using krel::analysis::DefinitionMap;
using krel::analysis::ReferenceAnalysis;
using krel::analysis::Users;
using krel::testing::AccessTracer;
using krel::testing::StructuredInterpreter;
using krel::testing::TracedAccess;
using Values = symcore::SymbolValues;
using Pairs = std::set<std::pair<const User*, const User*>>;

// Flattens an analysis result into (definition, read) pairs, so that a check made per traced
// access is one set look-up. It asks only for definitions(name), which is why the dependency
// analysis and the reference analysis can both be passed. In the latter case the pairs are a move
// and a use of the pointer. A definition without reads leaves no pair.
template <class Analysis> Pairs pairs_of(Analysis& analysis, const krel::StructuredKREL& function) {
    Pairs pairs;
    for (const auto& [name, type] : function.containers()) {
        for (const auto& [definition, reads] : analysis.definitions(name)) {
            for (const User* read : reads) {
                pairs.emplace(definition, read);
            }
        }
    }
    return pairs;
}

// What one precision claims, ready for look-ups.
struct Claims {
    // The pairs are taken from the analysis here, once, so the analysis must have been run before
    // a Claims is built. A later run would not show up in them.
    Claims(const std::string& name, DataDependencyAnalysis& analysis, const krel::StructuredKREL& function)
        : name(name), analysis(analysis), pairs(pairs_of(analysis, function)) {}

    std::string name;
    // Held by reference for the questions about loops, which are asked during the replay; the
    // analysis has to outlive the claim.
    DataDependencyAnalysis& analysis;
    Pairs pairs;
};

// Collects the failures and the number of comparisons for one label. The trace methods keep no
// state between calls apart from these two, since the last writes and moves are local to a call;
// one trace is therefore one complete run, replayed from its start.
class Checker {
public:
    Checker(std::string label, const Users& users) : label_(std::move(label)), users_(users) {}

    // Keeps the first six messages and drops the rest, so one wrong analysis result that shows up
    // at many reads does not flood the output. An empty list still means that nothing failed.
    void fail(const std::string& what) {
        if (failures.size() < 6) {
            failures.push_back(label_ + ": " + what);
        }
    }

    // Replays the trace of one run against both precisions.
    void dependencies(const AccessTracer& trace, std::vector<Claims>& claims) {
        // Position in the trace of the latest write to an element. The key holds the evaluated
        // index values, not the index expressions, so A[i] at i = 1 and A[1] are the same entry.
        std::map<std::pair<std::string, std::vector<mpz_class>>, std::size_t> last_write;
        for (std::size_t n = 0; n < trace.accesses.size(); ++n) {
            const TracedAccess& access = trace.accesses[n];
            const auto key = std::make_pair(access.container, access.subset);
            if (access.kind == TracedAccess::Write) {
                last_write[key] = n;
                continue;
            }
            // Moves and views neither set nor observe an element here; references() deals with
            // them.
            if (access.kind != TracedAccess::Read) {
                continue;
            }
            User* read = user_of(users_, access);
            const auto written = last_write.find(key);
            // Stays null when the run has not written the element yet, which means that the read
            // observes the initial value. Such a read needs no pair, but it must still be
            // upward-exposed in the loops around it.
            const TracedAccess* write =
                written != last_write.end() ? &trace.accesses[written->second] : nullptr;
            User* definition = write != nullptr ? user_of(users_, *write) : nullptr;
            // The observed write is a fact of the run and does not depend on the precision, so the
            // same demands are put to the ordinary and the detailed claim.
            for (Claims& claim : claims) {
                ++checks;
                if (definition != nullptr && claim.pairs.count({definition, read}) == 0) {
                    fail(claim.name + ": " + describe(read) + " observes " + describe(definition) +
                         " but is not among its reads");
                }
                for (const auto& [loop, serial] : access.iterations) {
                    // The serial selects the trace position at which this iteration began. If it
                    // began at access 10, a write at 12 belongs to the iteration and demands
                    // nothing, while a write at 7, or no write at all, means the value came from
                    // before it and the read must be exposed. With nested loops the answer can
                    // differ per loop: a write made earlier in the same outer iteration demands
                    // exposure in the inner loop only.
                    if (written != last_write.end() && written->second >= trace.iteration_starts[serial]) {
                        continue;
                    }
                    if (claim.analysis.upward_exposed_reads(const_cast<scf::StructuredLoop&>(*loop))
                            .count(read) == 0) {
                        fail(claim.name + ": " + describe(read) + " observes " +
                             (definition != nullptr ? describe(definition) : "the initial value") +
                             " from before its iteration of loop #" + std::to_string(loop->element_id()) +
                             " but is not upward-exposed there");
                    }
                }
                // An initial value has no write that could escape a loop, and the code below
                // dereferences the write.
                if (write == nullptr) {
                    continue;
                }
                // Looks from the write's side: the loop iterations it was made in are compared
                // with those around the read. Loop and serial must both match. For a write in
                // outer iteration 3 and inner iteration 7, read in outer 3 and inner 8, the outer
                // entry is found again and only the inner loop has to list the write as escaping.
                for (const auto& iteration : write->iterations) {
                    bool same = false;
                    for (const auto& other : access.iterations) {
                        same = same || other == iteration;
                    }
                    if (!same &&
                        claim.analysis
                                .escaping_definitions(const_cast<scf::StructuredLoop&>(*iteration.first))
                                .count(definition) == 0) {
                        fail(claim.name + ": " + describe(definition) + " outlives its iteration of loop #" +
                             std::to_string(iteration.first->element_id()) + " (read by " + describe(read) +
                             ") but does not escape it");
                    }
                }
            }
        }
    }

    // Replays the trace for pointers. A move replaces the whole pointer, so the key is the
    // container alone, without a subset, and a later access through any index sees the latest
    // move.
    void references(const AccessTracer& trace, const Pairs& pairs) {
        std::map<std::string, std::size_t> last_move;
        for (std::size_t n = 0; n < trace.accesses.size(); ++n) {
            const TracedAccess& access = trace.accesses[n];
            if (access.kind == TracedAccess::Move) {
                last_move[access.container] = n;
                continue;
            }
            // Reads, writes and views all count as uses of the pointer. Containers that were not
            // moved so far in this run, such as a pointer still holding its initial value, are
            // passed over because there is no move to link.
            const auto moved = last_move.find(access.container);
            if (moved == last_move.end()) {
                continue;
            }
            User* use = user_of(users_, access);
            User* move = user_of(users_, trace.accesses[moved->second]);
            ++checks;
            if (pairs.count({move, use}) == 0) {
                fail(describe(use) + " sees the pointer set by " + describe(move) +
                     " but is not among its uses");
            }
        }
    }

    std::vector<std::string> failures;
    // Counts comparisons made, passed or not, so that the tests can require that a program really
    // exercised the analysis.
    std::size_t checks = 0;

private:
    std::string label_;
    const Users& users_;
};

// The detailed results lie inside the ordinary ones: reads of every definition, upward-exposed reads
// and escaping definitions of every loop. Undefined definitions differ between runs and are compared by
// the union of their reads per container.
void check_refinement(Checker& checker, Claims& ordinary, Claims& detailed,
                      const krel::StructuredKREL& function, std::vector<scf::StructuredLoop*>& loops) {
    for (const auto& [name, type] : function.containers()) {
        // Only one direction is checked: the ordinary precision may claim more than the detailed
        // one. That the detailed one does not claim too little is left to the replay.
        const DefinitionMap wide = ordinary.analysis.definitions(name);
        // Union of the reads of the container's undefined definitions at the ordinary precision.
        // It replaces a look-up by definition, which would miss because the two runs do not share
        // those users.
        std::set<const User*> wide_undefined;
        for (const auto& [definition, reads] : wide) {
            if (ordinary.analysis.is_undefined_user(*definition)) {
                wide_undefined.insert(reads.begin(), reads.end());
            }
        }
        for (const auto& [definition, reads] : detailed.analysis.definitions(name)) {
            const bool undefined = detailed.analysis.is_undefined_user(*definition);
            const auto found = wide.find(definition);
            // The early continue also protects the loop below, which dereferences the iterator
            // found for a definition that is not undefined.
            if (!undefined && found == wide.end()) {
                checker.fail("detailed: " + describe(definition) + " is no ordinary definition");
                continue;
            }
            for (const User* read : reads) {
                // For an undefined definition the iterator may be the end of the map, so that case
                // must look only at the union and not touch found->second.
                if (undefined ? wide_undefined.count(read) == 0
                              : found->second.count(const_cast<User*>(read)) == 0) {
                    checker.fail("detailed: " + describe(definition) + " reaches " + describe(read) +
                                 ", the ordinary precision says not");
                }
            }
        }
    }
    for (scf::StructuredLoop* loop : loops) {
        // Without a boundary at the ordinary precision there is nothing to hold the detailed
        // result of this loop against.
        if (!ordinary.analysis.has_loop_boundary(*loop)) {
            continue;
        }
        for (User* read : detailed.analysis.upward_exposed_reads(*loop)) {
            if (ordinary.analysis.upward_exposed_reads(*loop).count(read) == 0) {
                checker.fail("detailed: " + describe(read) +
                             " is upward-exposed only at the detailed precision");
            }
        }
        for (const auto& [definition, reads] : detailed.analysis.escaping_definitions(*loop)) {
            // Undefined definitions are left out here, as their users cannot be matched between
            // the two analyses.
            if (!detailed.analysis.is_undefined_user(*definition) &&
                ordinary.analysis.escaping_definitions(*loop).count(definition) == 0) {
                checker.fail("detailed: " + describe(definition) + " escapes only at the detailed precision");
            }
        }
    }
}

// Eight sets of values, four for N times two for M. N = 0 keeps loops from 0 to N from running at
// all, 1 gives a single iteration without a carried value, 3 and 5 give several; M = -1 and M = 2
// take the two sides of a condition such as M < 0. The remaining names have fixed values, so that
// a program may read a symbol before it assigns it.
std::vector<Values> dependency_grid() {
    std::vector<Values> sets;
    for (const long n : {0, 1, 3, 5}) {
        for (const long m : {-1, 2}) {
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
                            {"p", 7},
                            {"q", 9},
                            {"__tavio_nullptr", 0}});
        }
    }
    return sets;
}

// A, B: pointers to doubles; x, y: doubles; p, q: pointers that programs re-point.
void add_data(Program& program) {
    auto& b = program.builder;
    b.add_container("A", types::Pointer(float64()), true);
    b.add_container("B", types::Pointer(float64()), true);
    b.add_container("x", float64());
    b.add_container("y", float64());
    b.add_container("p", types::Pointer(float64()));
    b.add_container("q", types::Pointer(float64()));
}

// Programs over the symbols the generator uses and the containers above.
struct DataProgram : Program {
    // The containers are added in the constructor body, after the base has set up the builder, so
    // that a build function or a generator can use them at once.
    DataProgram() : Program({"N", "M"}, {"i", "j", "k", "a", "b", "w0", "w1", "w2", "w3"}) {
        add_data(*this);
    }
};

// Runs the program over the grid and checks both analyses; returns the number of checks made.
std::size_t check_dependencies(Program& program, const std::string& label, bool references) {
    // Analyses the program once and then executes it at the grid points, with the same claims for
    // all of them, because the analyses do not depend on symbol values. The program must be
    // complete before the call: nothing may be added to it while the users and definitions are in
    // use.
    AnalysisManager manager(program.function);
    const Users& users = manager.get<Users>();
    std::vector<Claims> claims;
    DataDependencyAnalysis& ordinary = manager.get<DataDependencyAnalysis>();
    // A second instance beside the manager's, because one object holds the result of one
    // precision. The flag has to be set before run(), and the run takes the same manager, so that
    // both results speak of the users that the trace is mapped to.
    DataDependencyAnalysis detailed(program.function);
    detailed.detailed = true;
    detailed.run(manager);
    // The order matters: check_refinement gets element 0 as the ordinary and element 1 as the
    // detailed claim.
    claims.emplace_back("ordinary", ordinary, program.function);
    claims.emplace_back("detailed", detailed, program.function);
    std::vector<scf::StructuredLoop*> loops;
    collect_loops(program.root(), loops);

    Checker checker(label, users);
    // Compares the two results with each other, without a run, so a difference is reported even
    // where no grid point executes the code concerned.
    check_refinement(checker, claims[0], claims[1], program.function, loops);
    Pairs moves;
    if (references) {
        moves = pairs_of(manager.get<ReferenceAnalysis>(), program.function);
    }
    for (const Values& values : dependency_grid()) {
        // Declared outside the try block so that the accesses recorded before the step limit
        // survive it. Generated programs and while loops may go on for long; the beginning of a
        // run is still good evidence, since a read's observed write comes before the read.
        AccessTracer trace;
        try {
            StructuredInterpreter(program.function, &trace, 3000).run(values);
        } catch (const krel::testing::StepLimitExceeded&) {
        }
        // A new checker per grid point puts the symbol values into the label of its messages. Its
        // count and failures are then added to the checker for the whole program.
        Checker run(label + " at " + krel::testing::describe(values), users);
        run.dependencies(trace, claims);
        if (references) {
            run.references(trace, moves);
        }
        checker.checks += run.checks;
        for (const std::string& failure : run.failures) {
            checker.failures.push_back(failure);
        }
        // Stops once more than six messages are gathered. With exactly six the next point still
        // runs and can add six more, so at most twelve are reported for a program.
        if (checker.failures.size() > 6) {
            break;
        }
    }
    // These failures are not fatal: all gathered messages appear, and the caller gets its count
    // back and decides whether to go on.
    for (const std::string& failure : checker.failures) {
        ADD_FAILURE() << failure;
    }
    return checker.checks;
}

// A program as a label for messages and a function that fills an empty DataProgram.
struct DependencyProgram {
    std::string label;
    std::function<void(Program&)> build;
};

// Appends a branch to the parent. With with_else a second case holds the negated condition, "!(N <
// 2)" for "N < 2", so that exactly one case is taken; without it control may pass by the branch,
// and *else_case keeps whatever value it had.
scf::IfElse& branch_on(Program& p, scf::Sequence& parent, const std::string& condition, bool with_else,
                       scf::Sequence** then_case, scf::Sequence** else_case) {
    scf::IfElse& if_else = p.builder.add_if_else(parent);
    *then_case = &p.branch(if_else, condition);
    if (with_else) {
        *else_case = &p.branch(if_else, "!(" + condition + ")");
    }
    return if_else;
}

// The programs are small enough to follow by hand, and each is built into its own DataProgram. The
// expected count above zero catches a program whose reads are never executed, which would
// otherwise pass without having tested anything.
TEST(DependencySoundness, WrittenPrograms) {
    const std::vector<DependencyProgram> programs = {
        {"a write of one element per iteration and a read of a fixed one",
         [](Program& p) {
             // At i = 0 the read of A[1] observes the initial value, at i = 1 the write of the
             // same iteration, and at i = 2 and 3 that write from i = 1, which therefore must
             // escape. After the loop A[0] holds the value of the first copy at i = 3, not that of
             // A[i].
             scf::For& loop = p.loop(p.root(), "i", "0", "i < 4", "i + 1");
             copy_block(p, loop.root(), "A", {"0"}, "x", {});
             copy_block(p, loop.root(), "A", {"i"}, "y", {});
             copy_block(p, loop.root(), "x", {}, "A", {"1"});
             copy_block(p, p.root(), "y", {}, "A", {"0"});
         }},
        {"an inner loop that may not run covers a later read",
         [](Program& p) {
             // At i = 0 the inner loop is empty and x = A[0] sees the initial value; from i = 1 on
             // the inner write at j = 0 comes first and hides the write of A[0] that ended the
             // previous outer iteration.
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             scf::For& inner = p.loop(outer.root(), "j", "0", "j < i", "j + 1");
             copy_block(p, inner.root(), "A", {"j"}, "x", {});
             copy_block(p, inner.root(), "y", {}, "x", {});
             copy_block(p, outer.root(), "x", {}, "A", {"0"});
             copy_block(p, outer.root(), "x", {}, "y", {});
             copy_block(p, outer.root(), "A", {"0"}, "y", {});
         }},
        {"a loop-carried array element and a private one",
         [](Program& p) {
             // With N = 3, A[i - 1] reads the initial A[0] at i = 1 and the element written one
             // iteration earlier at i = 2, while B[i] is read only in the iteration that wrote it.
             scf::For& loop = p.loop(p.root(), "i", "1", "i < N", "i + 1");
             copy_block(p, loop.root(), "x", {}, "A", {"i - 1"});
             copy_block(p, loop.root(), "A", {"i"}, "x", {});
             copy_block(p, loop.root(), "B", {"i"}, "x", {});
             copy_block(p, loop.root(), "y", {}, "B", {"i"});
         }},
        {"a complete branch writing one element of an array written whole before",
         [](Program& p) {
             // The branch replaces element 0 in both cases, so the last read sees a write from the
             // branch. A[2] must still be reached by the loop: a write of one element must not
             // hide the writes of the others.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < 4", "i + 1");
             copy_block(p, loop.root(), "A", {"i"}, "x", {});
             scf::Sequence* then_case = nullptr;
             scf::Sequence* else_case = nullptr;
             branch_on(p, p.root(), "N < 2", true, &then_case, &else_case);
             copy_block(p, *then_case, "A", {"0"}, "y", {});
             copy_block(p, *else_case, "A", {"0"}, "x", {});
             copy_block(p, p.root(), "y", {}, "A", {"2"});
             copy_block(p, p.root(), "y", {}, "A", {"0"});
         }},
        {"a complete branch over a scalar, one case writing it only in a loop",
         [](Program& p) {
             // With M = -1 and N = 0 the case is taken but its loop does not run, and the final
             // read sees the first write of x. Treating the branch as covering x would lose that
             // pair.
             copy_block(p, p.root(), "x", {}, "y", {});
             scf::Sequence* then_case = nullptr;
             scf::Sequence* else_case = nullptr;
             branch_on(p, p.root(), "M < 0", true, &then_case, &else_case);
             scf::For& loop = p.loop(*then_case, "i", "0", "i < N", "i + 1");
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             copy_block(p, *else_case, "x", {}, "B", {"0"});
             copy_block(p, p.root(), "y", {}, "x", {});
         }},
        {"writes skipped by a break and by a continue",
         [](Program& p) {
             // With N = 5, iteration 1 leaves by the continue and iteration 2 by the break, so the
             // reads after the loop see the first writes of x and B[0] from i = 2. With N = 1
             // neither is taken and they see the second writes.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             copy_block(p, loop.root(), "B", {"0"}, "x", {});
             scf::Sequence* stop = nullptr;
             scf::Sequence* skip = nullptr;
             branch_on(p, loop.root(), "i == 2", false, &stop, &skip);
             p.builder.add_break(*stop);
             // The two pointers swap places here: skip receives the new case, and stop is not
             // written because there is no second case.
             branch_on(p, loop.root(), "i == 1", false, &skip, &stop);
             p.builder.add_continue(*skip);
             copy_block(p, loop.root(), "x", {}, "y", {});
             copy_block(p, loop.root(), "B", {"0"}, "y", {});
             copy_block(p, p.root(), "y", {}, "x", {});
             copy_block(p, p.root(), "y", {}, "B", {"0"});
         }},
        {"a complete branch whose case breaks",
         [](Program& p) {
             // The copy placed behind the break is not executed. With N = 3 the loop ends at i = 1
             // and the final read observes x = A[1] from the start of that iteration, although
             // both cases of the branch contain a write of x.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             scf::Sequence* then_case = nullptr;
             scf::Sequence* else_case = nullptr;
             branch_on(p, loop.root(), "i == 1", true, &then_case, &else_case);
             p.builder.add_break(*then_case);
             copy_block(p, *then_case, "x", {}, "B", {"0"});
             copy_block(p, *else_case, "x", {}, "B", {"1"});
             copy_block(p, p.root(), "y", {}, "x", {});
         }},
        {"a return in a branch and a while loop with a counter",
         [](Program& p) {
             // At w0 = 0 the read of A[w0 - 1] finds the initial value, at w0 = 1 the element
             // written in the iteration before. With M = -1 the return ends the run, so the last
             // read is executed only for M = 2.
             p.assign(p.root(), "w0", "0");
             scf::While& loop = p.builder.add_while(p.root());
             scf::Sequence* stop = nullptr;
             scf::Sequence* unused = nullptr;
             branch_on(p, loop.root(), "N <= w0", false, &stop, &unused);
             p.builder.add_break(*stop);
             copy_block(p, loop.root(), "A", {"w0"}, "x", {});
             copy_block(p, loop.root(), "x", {}, "A", {"w0 - 1"});
             p.assign(loop.root(), "w0", "w0 + 1");
             scf::Sequence* out = nullptr;
             branch_on(p, p.root(), "M < 0", false, &out, &unused);
             copy_block(p, *out, "y", {}, "A", {"1"});
             p.builder.add_return(*out, "");
             copy_block(p, p.root(), "y", {}, "A", {"0"});
         }},
        {"symbols written in loop bodies and read by headers and subsets",
         [](Program& p) {
             // With N = 3, a is 2 and the inner loop runs once, for j = 2, leaving a = 3. The
             // body's own step and the header's take i from 0 to 2, where the inner loop starts at
             // 3 and does not run, so A[a - 1] reads with the a of an earlier outer iteration.
             p.assign(p.root(), "a", "N - 1");
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             scf::For& inner = p.loop(outer.root(), "j", "a", "j < N", "j + 1");
             p.assign(inner.root(), "a", "j + 1");
             copy_block(p, inner.root(), "A", {"a"}, "B", {"j"});
             copy_block(p, outer.root(), "x", {}, "A", {"a - 1"});
             p.assign(outer.root(), "i", "i + 1");
         }},
        {"a block that writes and reads one node",
         [](Program& p) {
             // The node for x is the target of the first copy and the source of the second, so the
             // read must be linked to a write in its own block. A[i + 1] is then read as A[i] one
             // iteration later.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             scf::Block& block = p.builder.add_block(loop.root());
             df::AccessNode& middle = copy(p, block, "x", {}, "A", {"i"});
             copy(p, block, "A", {"i + 1"}, "x", {}, &middle);
             copy_block(p, p.root(), "y", {}, "A", {"N"});
         }},
        {"an update that reads a symbol the body writes after a continue",
         [](Program& p) {
             // With N = 5, i goes from 0 to 2 because the body set a to 2. At i = 2 the continue
             // skips that assignment, and the update reads the a written at i = 0, so this header
             // read is exposed to earlier iterations.
             p.assign(p.root(), "a", "1");
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + a");
             scf::Sequence* skip = nullptr;
             scf::Sequence* unused = nullptr;
             branch_on(p, loop.root(), "i == 2", false, &skip, &unused);
             p.builder.add_continue(*skip);
             p.assign(loop.root(), "a", "2");
         }},
    };
    for (const DependencyProgram& written : programs) {
        DataProgram program;
        written.build(program);
        EXPECT_GT(check_dependencies(program, written.label, false), 0u) << written.label;
    }
}

// Here the moves are checked as well as the ordinary reads and writes, since copies through p and
// q are traced accesses too.
TEST(DependencySoundness, WrittenPointerPrograms) {
    const std::vector<DependencyProgram> programs = {
        {"a move skipped by a break",
         [](Program& p) {
             // With N = 3 the break at i = 1 leaves p at A[1], with N = 1 the loop ends normally
             // and p points to B[0]. Both moves must therefore reach the use after the loop.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             point(p, p.builder.add_block(loop.root()), "p", "A", {"i"});
             scf::Sequence* stop = nullptr;
             scf::Sequence* unused = nullptr;
             branch_on(p, loop.root(), "i == 1", false, &stop, &unused);
             p.builder.add_break(*stop);
             point(p, p.builder.add_block(loop.root()), "p", "B", {"0"});
             copy_block(p, p.root(), "x", {}, "p", {"0"});
         }},
        {"a move in a loop that may not run, then a use",
         [](Program& p) {
             // At i = 0 the use sees the move made before the loops, because the inner loop is
             // empty; at i = 1 it sees the inner move at j = 0.
             point(p, p.builder.add_block(p.root()), "p", "A", {"N"});
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             scf::For& inner = p.loop(outer.root(), "j", "0", "j < i", "j + 1");
             point(p, p.builder.add_block(inner.root()), "p", "A", {"j"});
             copy_block(p, outer.root(), "x", {}, "p", {"0"});
             point(p, p.builder.add_block(outer.root()), "p", "B", {"0"});
         }},
        {"moves in both cases of a complete branch and a view",
         [](Program& p) {
             // Both cases move p, so the view that sets q sees one of those two moves and not the
             // first one; the read through q in turn depends on the move of q.
             point(p, p.builder.add_block(p.root()), "p", "A", {"0"});
             scf::Sequence* then_case = nullptr;
             scf::Sequence* else_case = nullptr;
             branch_on(p, p.root(), "N < 2", true, &then_case, &else_case);
             point(p, p.builder.add_block(*then_case), "p", "A", {"1"});
             point(p, p.builder.add_block(*else_case), "p", "B", {"1"});
             point(p, p.builder.add_block(p.root()), "q", "p", {"1"});
             copy_block(p, p.root(), "x", {}, "q", {"0"});
         }},
    };
    for (const DependencyProgram& written : programs) {
        DataProgram program;
        written.build(program);
        EXPECT_GT(check_dependencies(program, written.label, true), 0u) << written.label;
    }
}

TEST(DependencySoundness, GeneratedPrograms) {
    // A fixed seed repeats the same programs from run to run with a given standard library, so the
    // number in a failure's label is enough to find the program again.
    std::mt19937 random(4545);
    std::size_t checks = 0;
    for (int n = 0; n < 80; ++n) {
        DataProgram program;
        // Handed to the generator to fill a block, together with the symbols that may be read
        // there. Indices are built only from those symbols, N and constants.
        const auto fill = [&](scf::Block& block, const std::vector<std::string>& readable) {
            const auto pick = [&](const std::vector<std::string>& from) {
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            // For i this gives i, i + 1, i - 1, 2*i, N - i, 0 or 1. Shifted and constant forms
            // often meet on one element in different iterations, which is what makes carried and
            // hidden writes.
            const auto index = [&] {
                const std::string v = pick(readable);
                return std::vector<std::string>{
                    pick({v, v + " + 1", v + " - 1", "2*" + v, "N - " + v, "0", "1"})};
            };
            // Starts as null for a new block, so a node is reused only within the block it was
            // added to.
            df::AccessNode* last = nullptr;
            const int statements = 1 + std::uniform_int_distribution<int>(0, 2)(random);
            for (int s = 0; s < statements; ++s) {
                const std::string dst = pick({"A", "B", "x", "y"});
                const std::string src = pick({"A", "B", "x", "y"});
                const auto dst_index = dst == "A" || dst == "B" ? index() : std::vector<std::string>{};
                const auto src_index = src == "A" || src == "B" ? index() : std::vector<std::string>{};
                // Now and then the next statement reads what this one wrote, through the same node.
                const bool chain = last != nullptr && last->data() == src && src_index.empty();
                last = &copy(program, block, dst, dst_index, src, src_index, chain ? last : nullptr);
            }
        };
        ProgramGenerator(program, random, n % 3 == 0, fill).generate();
        checks += check_dependencies(program, "generated program " + std::to_string(n), false);
        // Stops at the first failing program; later ones would mostly bury its messages.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // A lower bound on the total, so that a generator that yields programs with hardly any reads
    // does not pass unnoticed.
    EXPECT_GT(checks, 10000u);
}

TEST(DependencySoundness, GeneratedPointerPrograms) {
    std::mt19937 random(4646);
    std::size_t checks = 0;
    for (int n = 0; n < 60; ++n) {
        DataProgram program;
        const auto fill = [&](scf::Block& block, const std::vector<std::string>& readable) {
            const auto pick = [&](const std::vector<std::string>& from) {
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            // One statement per block: two chances in five for a move into an array, and one each
            // for a read through a pointer, a write through a pointer, and a pointer set from
            // another pointer.
            switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:
            case 1:
                point(program, block, pick({"p", "q"}), pick({"A", "B"}), {pick(readable)});
                break;
            case 2:
                copy(program, block, "x", {}, pick({"p", "q"}), {"0"});
                break;
            case 3:
                copy(program, block, pick({"p", "q"}), {"1"}, "y", {});
                break;
            default:
                // q = &p[1]: a view of p and a move of q.
                point(program, block, "q", "p", {"1"});
                break;
            }
        };
        ProgramGenerator(program, random, false, fill).generate();
        // A test of the pointer itself now and then.
        if (n % 4 == 0) {
            // Added after generation, at the end of the root, so the condition uses p after
            // whichever moves the run has made. This use sits in a branch condition and not in a
            // block, a place the other statements here do not cover.
            scf::IfElse& test = program.builder.add_if_else(program.root());
            scf::Sequence& taken = program.builder.add_case(test, sym::Eq(s("p"), sym::__nullptr__()));
            point(program, program.builder.add_block(taken), "q", "A", {"0"});
        }
        checks += check_dependencies(program, "generated pointer program " + std::to_string(n), true);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(checks, 1000u);
}

}  // namespace
}  // namespace analysis_test
