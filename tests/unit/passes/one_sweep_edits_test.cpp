// The structural passes edit each sequence in one sweep of the builder. Here each runs on a program of
// 10^4 blocks beside the element-by-element path it replaced (kept only in this test: remove_child and
// move_children at an index, one child at a time), on two copies built alike, and the JSON of both
// results must be the same text once the pass settles: a sweep that dropped, reordered or renumbered a
// child, or changed what a later decision sees, would show up as a difference. Block fusion belongs here
// too since its copies and merges follow element ids, not the nodes' addresses: two copies of one
// program fuse alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/structural_walk.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"

// Named, so that unity batches keep these helpers apart from those of other tests.
namespace krel::testing::one_sweep_edits {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
namespace df = data_flow;
using builder::StructuredKRELBuilder;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);

// A program of at least `blocks` blocks mixing, in a fixed pseudo-random order, every shape the
// structural passes fold: chains of nested and empty sequences, empty blocks, decided branches holding
// more of the same, maps that run once, guards repeating their loop's entry test (and one whose
// variable is read after it), returns in undecided branches with code behind them, runs of
// neighbouring blocks that fuse, and symbols assigned to themselves. Two programs built with the same
// arguments are the same, ids included.
class Program {
public:
    explicit Program(int blocks) : builder_("f", FunctionType_CPU) {
        for (int a = 0; a < 4; ++a) {
            builder_.add_container("A" + std::to_string(a), kRealPointer, true);
        }
        builder_.add_container("N", kIndex, true);
        scf::Sequence& root = builder_.subject().root();
        while (made_ < blocks) {
            add_shape(root, 2);
        }
    }

    StructuredKRELBuilder& builder() { return builder_; }

    std::string json() {
        return serializer::JSONSerializer().serialize(builder_.subject(), nullptr, nullptr).dump();
    }

private:
    // The multiplier and increment of a linear congruential generator: the same numbers everywhere.
    unsigned next(unsigned range) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state_ >> 33) % range);
    }

    std::string array() { return "A" + std::to_string(next(4)); }

    // A[c] = B[c] (or, with a temporary, t = A[c] then B[c] = t in two blocks, which block fusion joins).
    void copy(scf::Sequence& parent) {
        const sym::Expression slot = sym::integer(next(8));
        if (next(2) == 0) {
            assign(parent, array(), {slot}, array(), {slot});
            return;
        }
        const std::string t = "t" + std::to_string(containers_++);
        builder_.add_container(t, kReal);
        assign(parent, t, {}, array(), {slot});
        assign(parent, array(), {slot}, t, {});
    }

    void assign(scf::Sequence& parent, const std::string& dst, const std::vector<sym::Expression>& dst_index,
                const std::string& src, const std::vector<sym::Expression>& src_index) {
        scf::Block& block = builder_.add_block(parent);
        auto& tasklet = builder_.add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder_.add_computational_memlet(block, builder_.add_access(block, src), tasklet, "_a", src_index);
        builder_.add_computational_memlet(block, tasklet, "_out", builder_.add_access(block, dst), dst_index);
        ++made_;
    }

    sym::Symbol index() {
        const std::string name = "i" + std::to_string(containers_++);
        builder_.add_container(name, kIndex);
        return sym::symbol(name);
    }

    void add_shape(scf::Sequence& parent, int depth) {
        const unsigned shape = depth == 0 ? 0 : next(9);
        const sym::Symbol n = sym::symbol("N");
        switch (shape) {
        case 0:
            copy(parent);
            break;
        case 1: {
            // seq { seq { ... } ... } with an empty sequence among them.
            auto& outer = builder_.add_sequence(parent);
            add_shape(builder_.add_sequence(outer), depth - 1);
            builder_.add_sequence(outer);
            add_shape(outer, depth - 1);
            break;
        }
        case 2:
            builder_.add_block(parent);
            copy(parent);
            break;
        case 3: {
            // if (true) { ... }, else never taken.
            auto& decided = builder_.add_if_else(parent);
            auto& taken = builder_.add_case(decided, sym::__true__());
            add_shape(taken, depth - 1);
            add_shape(taken, depth - 1);
            break;
        }
        case 4: {
            // A map over i = c .. c, its body more shapes.
            const sym::Symbol i = index();
            const sym::Expression c = sym::integer(next(8));
            auto& map = builder_.add_map(parent, i, sym::Lt(i, sym::add(c, sym::one())), c,
                                         sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
            assign(map.root(), array(), {i}, array(), {i});
            // A symbol assigned to itself, in a body that is spliced out.
            const sym::Symbol j = index();
            builder_.add_assignments_at(map.root(), -10, {{j, j}});
            add_shape(map.root(), depth - 1);
            break;
        }
        case 5: {
            // if (0 < N) { for (i = 0; i < N; i++) A[i] = B[i] }; now and then i is read after it.
            const sym::Symbol i = index();
            auto& guard = builder_.add_if_else(parent);
            auto& loop = builder_.add_for(builder_.add_case(guard, sym::Lt(sym::zero(), n)), i, sym::Lt(i, n),
                                          sym::zero(), sym::add(i, sym::one()));
            assign(loop.root(), array(), {i}, array(), {i});
            if (next(4) == 0) {
                assign(parent, array(), {i}, array(), {sym::zero()});
            }
            break;
        }
        case 6: {
            // if (N < c) { ...; return; ... } else { ... }
            auto& branch = builder_.add_if_else(parent);
            const sym::Expression c = sym::integer(next(8));
            auto& low = builder_.add_case(branch, sym::Lt(n, c));
            add_shape(low, depth - 1);
            builder_.add_return(low, "");
            add_shape(low, depth - 1);
            builder_.add_block(low);
            add_shape(builder_.add_case(branch, sym::Ge(n, c)), depth - 1);
            break;
        }
        case 7: {
            // An empty while and an empty counted loop.
            builder_.add_while(parent);
            const sym::Symbol i = index();
            builder_.add_for(parent, i, sym::Lt(i, n), sym::zero(), sym::add(i, sym::one()));
            // j := j beside k := 1, and j := j alone: the block empties, and goes on a later run.
            const sym::Symbol j = index();
            const sym::Symbol k = index();
            builder_.add_assignments_at(parent, -10, {{j, j}, {k, sym::one()}});
            builder_.add_assignments_at(parent, -10, {{j, j}});
            copy(parent);
            break;
        }
        default:
            copy(parent);
            copy(parent);
            break;
        }
    }

    StructuredKRELBuilder builder_;
    std::uint64_t state_ = 52;
    int made_ = 0;
    int containers_ = 0;
};

// ---- The element-by-element paths ----

// The pass's own handling of the cases of an if/else, which the sweep does not touch.
bool fold_cases(const passes::DeadCFGElimination& pass, StructuredKRELBuilder& builder,
                scf::IfElse& if_else) {
    bool changed = false;
    for (std::size_t i = 0; i < if_else.size();) {
        if (sym::is_false(if_else.at(i).second)) {
            builder.remove_case(if_else, i, DebugInfo());
            changed = true;
        } else {
            ++i;
        }
    }
    if (if_else.size() > 0 && pass.is_dead(if_else.at(if_else.size() - 1).first)) {
        builder.remove_case(if_else, if_else.size() - 1, DebugInfo());
        changed = true;
    }
    if (if_else.size() == 2 && sym::eq(if_else.at(0).second->logical_not(), if_else.at(1).second)) {
        if (if_else.at(1).first.size() == 0) {
            builder.remove_case(if_else, 1, DebugInfo());
            changed = true;
        } else if (if_else.at(0).first.size() == 0) {
            builder.remove_case(if_else, 0, DebugInfo());
            changed = true;
        }
    }
    return changed;
}

// The empty For loops whose variable is read outside them, asked of the program before the run edits it
// (as the pass does: a walk in the middle of the edits would meet removed elements).
std::set<const scf::ControlFlowNode*> loops_read_after(const passes::DeadCFGElimination& pass,
                                                       StructuredKRELBuilder& builder,
                                                       analysis::AnalysisManager& manager) {
    std::set<const scf::ControlFlowNode*> read_after;
    analysis::Users users(builder.subject());
    users.run(manager);
    passes::StructuralWorkList work{&builder.subject().root()};
    while (!work.empty()) {
        scf::ControlFlowNode* node = work.front();
        work.pop_front();
        passes::append_nested(*node, work);
        if (node->element_type() != ElementType_For || !pass.is_dead(*node)) {
            continue;
        }
        auto& loop = static_cast<scf::StructuredLoop&>(*node);
        std::optional<analysis::UsersView> reached;
        try {
            reached.emplace(users, loop);
        } catch (const std::out_of_range&) {
            continue;  // never reached: nothing reads what it leaves
        }
        const std::string& name = loop.indvar()->get_name();
        const std::vector<analysis::User*> own = reached->uses(name);
        for (const analysis::User* use : users.uses(name)) {
            if (std::find(own.begin(), own.end(), use) == own.end()) {
                read_after.insert(node);
                break;
            }
        }
    }
    return read_after;
}

bool dead_cfg_one_at_a_time(const passes::DeadCFGElimination& pass, StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& manager) {
    const std::set<const scf::ControlFlowNode*> read_after = loops_read_after(pass, builder, manager);
    bool changed = false;
    passes::StructuralWorkList work{&builder.subject().root()};
    while (!work.empty()) {
        scf::ControlFlowNode* node = work.front();
        work.pop_front();
        if (node->element_type() == ElementType_AssignmentBlock) {
            auto& assignments = static_cast<scf::AssignmentBlock&>(*node).assignments();
            sym::SymbolSet self_assigned;
            for (const auto& [symbol, expression] : assignments) {
                if (sym::eq(symbol, expression)) {
                    self_assigned.insert(symbol);
                }
            }
            for (const auto& symbol : self_assigned) {
                assignments.erase(symbol);
            }
            changed |= !self_assigned.empty();
            continue;
        }
        if (node->element_type() == ElementType_IfElse) {
            changed |= fold_cases(pass, builder, static_cast<scf::IfElse&>(*node));
            passes::append_nested(*node, work);
            continue;
        }
        if (node->element_type() != ElementType_Sequence) {
            passes::append_nested(*node, work);
            continue;
        }
        auto& sequence = static_cast<scf::Sequence&>(*node);
        for (std::size_t i = 0; i < sequence.size();) {
            scf::ControlFlowNode& child = sequence.at(i);
            if (child.element_type() == ElementType_Return) {
                while (i + 1 < sequence.size()) {
                    builder.remove_child(sequence, i + 1);
                    changed = true;
                }
                break;
            }
            if (pass.is_dead(child)) {
                if (child.element_type() == ElementType_For) {
                    auto& loop = static_cast<scf::StructuredLoop&>(child);
                    if (read_after.count(&child) != 0) {
                        const sym::Expression trips = loop.num_iterations();
                        if (trips.is_null()) {
                            ++i;
                            continue;
                        }
                        builder.add_assignments_at(
                            sequence, static_cast<int>(i + 1),
                            {{loop.indvar(),
                              sym::add(loop.init(), sym::mul(sym::Expression(loop.stride()), trips))}},
                            loop.debug_info());
                    }
                }
                builder.remove_child(sequence, i);
                changed = true;
                continue;
            }
            if (child.element_type() == ElementType_IfElse) {
                auto& if_else = static_cast<scf::IfElse&>(child);
                if (sym::is_true(if_else.at(0).second)) {
                    builder.move_children(if_else.at(0).first, sequence, i + 1);
                    builder.remove_child(sequence, i);
                    changed = true;
                    continue;
                }
            }
            if (child.element_type() == ElementType_Map) {
                auto& map = static_cast<scf::Map&>(child);
                if (passes::DeadCFGElimination::is_trivial(&map)) {
                    const sym::Expression indvar = map.indvar();
                    const sym::Expression init = map.init();
                    map.root().replace(indvar, init);
                    builder.move_children(map.root(), sequence, i + 1);
                    builder.remove_child(sequence, i);
                    changed = true;
                    continue;
                }
            }
            ++i;
        }
        passes::append_nested(sequence, work);
    }
    return changed;
}

bool sequence_fusion_one_at_a_time(StructuredKRELBuilder& builder) {
    return passes::sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        bool changed = false;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            while (i < sequence.size() && sequence.at(i).element_type() == ElementType_Sequence) {
                builder.move_children(static_cast<scf::Sequence&>(sequence.at(i)), sequence, i + 1);
                builder.remove_child(sequence, i);
                changed = true;
            }
        }
        return changed;
    });
}

class ConditionEliminationOneAtATime : public passes::ConditionElimination {
public:
    using ConditionElimination::ConditionElimination;

    bool accept(scf::Sequence& sequence) override {
        bool eliminated = false;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (sequence.at(i).element_type() != ElementType_IfElse) {
                continue;
            }
            auto& if_else = static_cast<scf::IfElse&>(sequence.at(i));
            if (if_else.size() == 1 && if_else.at(0).first.size() == 1 &&
                is_counted(if_else.at(0).first.at(0).element_type())) {
                eliminated |= eliminate_condition(sequence, if_else);
            }
        }
        return eliminated;
    }
    using ConditionElimination::accept;

private:
    static bool is_counted(ElementType type) {
        return type == ElementType_For || type == ElementType_Map || type == ElementType_Reduce;
    }
};

// Block fusion as it was: a fusable pair leaves its right block to remove_child, which shifts the rest.
class BlockFusionOneAtATime : public passes::BlockFusion {
public:
    BlockFusionOneAtATime(StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                          bool no_libnodes)
        : BlockFusion(builder, manager, no_libnodes) {}

    bool accept(scf::Sequence& sequence) override {
        bool fused = false;
        for (std::size_t i = 0; i + 1 < sequence.size();) {
            scf::ControlFlowNode& left = sequence.at(i);
            scf::ControlFlowNode& right = sequence.at(i + 1);
            if (left.element_type() == ElementType_Block && right.element_type() == ElementType_Block) {
                auto& first = static_cast<scf::Block&>(left);
                auto& second = static_cast<scf::Block&>(right);
                if (can_be_applied(first.dataflow(), second.dataflow())) {
                    apply(first, second);
                    builder_.remove_child(sequence, i + 1);
                    fused = true;
                    continue;
                }
            }
            ++i;
        }
        return fused;
    }
    using BlockFusion::accept;
};

// Integer tasklets on scalars for symbol promotion, put into the program before both runs: x = N + c
// after every third child of every sequence, and in every fifth sequence but the root one x = N >> 1,
// whose test asks the assumptions analysis and so keeps its sequence on the pass's one-at-a-time path
// (the root, the one long sequence, is swept).
bool add_integer_blocks(StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    std::vector<scf::Sequence*> sequences;
    passes::StructuralWorkList work{&builder.subject().root()};
    while (!work.empty()) {
        scf::ControlFlowNode* node = work.front();
        work.pop_front();
        passes::append_nested(*node, work);
        if (node->element_type() == ElementType_Sequence) {
            sequences.push_back(static_cast<scf::Sequence*>(node));
        }
    }
    int made = 0;
    for (std::size_t k = 0; k < sequences.size(); ++k) {
        scf::Sequence& sequence = *sequences[k];
        for (std::size_t i = sequence.size(); i > 0; --i) {
            const bool shift = k % 5 == 4 && i == sequence.size();
            if (i % 3 != 0 && !shift) {
                continue;
            }
            const std::string x = "x" + std::to_string(made++);
            builder.add_container(x, kIndex);
            scf::Block& block = builder.add_block_at(sequence, static_cast<int>(i));
            auto& tasklet = builder.add_tasklet(
                block, shift ? df::TaskletCode::int_ashr : df::TaskletCode::int_add, "_out", {"_a", "_b"});
            builder.add_computational_memlet(block, builder.add_access(block, "N"), tasklet, "_a", {});
            builder.add_computational_memlet(
                block, builder.add_constant(block, shift ? "1" : std::to_string(i % 7), kIndex), tasklet,
                "_b", {});
            builder.add_computational_memlet(block, tasklet, "_out", builder.add_access(block, x), {});
        }
    }
    return made > 0;
}

// The promotion loop before the sweep: each promoted block's assignment block inserted in front of it
// by a search for the block, shifting every later child.
bool symbol_promotion_one_at_a_time(StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    passes::SymbolPromotion promotion;
    return passes::sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        bool changed = false;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            scf::ControlFlowNode& child = sequence.at(i);
            if (child.element_type() == ElementType_Block &&
                promotion.can_be_applied(builder, manager, static_cast<scf::Block&>(child).dataflow())) {
                promotion.apply(builder, manager, sequence, static_cast<scf::Block&>(child));
                changed = true;
                ++i;
            }
        }
        return changed;
    });
}

// ---- The comparison ----

using Run = std::function<bool(StructuredKRELBuilder&, analysis::AnalysisManager&)>;

struct PassCase {
    std::string name;
    Run sweep;
    Run one_at_a_time;
    // Run on both copies first, when the pass expects what an earlier pass leaves.
    Run prepare = nullptr;
};

const std::vector<PassCase>& pass_cases() {
    static const std::vector<PassCase> cases = {
        {"DeadCFGElimination",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::DeadCFGElimination().run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return dead_cfg_one_at_a_time(passes::DeadCFGElimination(), b, m);
         }},
        {"DeadCFGEliminationWithEmptyLoops",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::DeadCFGElimination(true).run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return dead_cfg_one_at_a_time(passes::DeadCFGElimination(true), b, m);
         }},
        {"SequenceFusion",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::SequenceFusion().run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager&) {
             return sequence_fusion_one_at_a_time(b);
         }},
        {"ConditionElimination",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::VisitorPass<passes::ConditionElimination>().run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return ConditionEliminationOneAtATime(b, m).visit();
         },
         // As in its pipeline, after the code behind returns is gone: the users analysis it asks has no
         // place for unreachable code.
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::DeadCFGElimination().run(b, m, false);
         }},
        {"BlockFusion",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::VisitorPass<passes::BlockFusion>().run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return BlockFusionOneAtATime(b, m, false).visit();
         }},
        {"SymbolPromotion",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::SymbolPromotion().run(b, m, false);
         },
         symbol_promotion_one_at_a_time, add_integer_blocks},
        {"NoLibnodesBlockFusion",
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return passes::NoLibnodesBlockFusionPass().run(b, m, false);
         },
         [](StructuredKRELBuilder& b, analysis::AnalysisManager& m) {
             return BlockFusionOneAtATime(b, m, true).visit();
         }},
    };
    return cases;
}

// "" for the same text, else where the first difference lies, with some text around it: a whole
// program is too long to print.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    if (at == a.size() && at == b.size()) {
        return "";
    }
    const std::size_t from = at < 300 ? 0 : at - 300;
    return "at " + std::to_string(at) + ":\n" + a.substr(from, 600) + "\n---\n" + b.substr(from, 600);
}

class OneSweepEdits : public ::testing::TestWithParam<PassCase> {};

// Each pass on its own, run both ways until it settles (three runs at most), then the two results compared.
TEST_P(OneSweepEdits, LeavesWhatTheOneAtATimePathLeaves) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check the sweep's memory, which a smaller program exercises alike; the one-at-a-time
    // path is quadratic, and 10^4 blocks of it cost minutes under them.
    constexpr int kBlocks = 2000;
#else
    constexpr int kBlocks = 10000;
#endif
    const PassCase& c = GetParam();
    Program swept(kBlocks);
    Program stepped(kBlocks);
    if (c.prepare != nullptr) {
        for (Program* program : {&swept, &stepped}) {
            analysis::AnalysisManager manager(program->builder().subject());
            c.prepare(program->builder(), manager);
        }
    }
    int changing_runs = 0;
    for (int run = 0; run < 3; ++run) {
        // A fresh manager per run, as a pipeline invalidates its analyses after a change.
        analysis::AnalysisManager swept_manager(swept.builder().subject());
        analysis::AnalysisManager stepped_manager(stepped.builder().subject());
        const bool changed = c.sweep(swept.builder(), swept_manager);
        ASSERT_EQ(changed, c.one_at_a_time(stepped.builder(), stepped_manager)) << "run " << run;
        if (!changed) {
            break;
        }
        ++changing_runs;
    }
    EXPECT_EQ(first_difference(swept.json(), stepped.json()), "");
    // The program gives every pass work.
    EXPECT_GT(changing_runs, 0);
}

INSTANTIATE_TEST_SUITE_P(StructuralPasses, OneSweepEdits, ::testing::ValuesIn(pass_cases()),
                         [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.name; });

}  // namespace
}  // namespace krel::testing::one_sweep_edits
