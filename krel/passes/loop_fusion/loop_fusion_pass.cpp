/*
 * Fuses neighbouring loop nests of a function, moving the first nest's work into the second. A run
 * first builds a candidate record per loop (region arguments, bounds, alias footprint, access
 * summaries); a visitor then walks the sequences and offers loop pairs to the handler. The handler
 * descends both nests level by level and either merges bodies over equal domains or hands the pair
 * to the access-based planner. The records and the loop analysis live in the run's state and are
 * edited along with the program, because later pairs are judged from them; preparation must
 * therefore finish before the visitor starts.
 */
#include "krel/passes/loop_fusion/loop_fusion_pass.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/induction_exit_value.h"
#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/transformations/fusion/local_loop_variables.h"

namespace krel::passes::loop_fusion {

namespace {

namespace scf = structured_control_flow;

// Shared by the whole process and atomic, so runs on different threads draw different numbers.
std::atomic<int> next_run_id{0};

bool is_for_map_or_reduce(const scf::ControlFlowNode& node) {
    const ElementType kind = node.element_type();
    return kind == ElementType_For || kind == ElementType_Map || kind == ElementType_Reduce;
}

// The cast is unchecked: callers must have established with is_for_map_or_reduce that the node is
// a structured loop, so the kind test has to come first in any condition that uses both.
bool has_empty_body(scf::ControlFlowNode& node) {
    return static_cast<scf::StructuredLoop&>(node).root().size() == 0;
}

// Being noreturn lets candidate_of dereference its iterator right after the failed branch. The
// same error is raised when a child loop is missing from the copy table.
[[noreturn]] void no_candidate() {
    fail<Traced<std::out_of_range>>("unordered_map::at");
}

// A block the pair may be fused across: empty, or a single allocation and its access nodes. `names`
// receives the containers of its access nodes and `symbols` those its size reads.
bool allocation_only_block(scf::Block& block, std::unordered_set<std::string>& names,
                           std::unordered_set<std::string>& symbols) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    std::size_t library_nodes = 0;
    const stdlib::MallocNode* malloc = nullptr;
    for (const data_flow::DataFlowNode& node : graph.nodes()) {
        if (dynamic_cast<const data_flow::Tasklet*>(&node) != nullptr) {
            return false;
        }
        if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            ++library_nodes;
            malloc = dynamic_cast<const stdlib::MallocNode*>(library);
        }
    }
    // An empty block passes with both sets untouched. A block holding access nodes but no library
    // node is not empty and fails the next test, since its count is 0 and not 1.
    if (graph.nodes().empty()) {
        return true;
    }
    if (library_nodes != 1 || malloc == nullptr) {
        return false;
    }
    // Names are gathered only once the block has been accepted, so a rejected block leaves the
    // caller's sets as they were.
    for (const data_flow::DataFlowNode& node : graph.nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
            names.insert(access->data());
        }
    }
    for (const symbolic::Symbol& symbol : malloc->symbols()) {
        symbols.insert(symbol->get_name());
    }
    return true;
}

}  // namespace

// ---- State ----

LoopFusionPass::State::State(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : builder(builder), analysis_manager(analysis_manager), loop_analysis(builder.subject()),
      run_id(next_run_id++) {}

// For loops that must have a record: a missing one raises out_of_range. Where a missing record is
// an ordinary case, as in match and get_parent, the map is searched directly.
FusionLoopCandidate& LoopFusionPass::State::candidate_of(const scf::ControlFlowNode& loop) {
    const auto found = candidates.find(loop.element_id());
    if (found == candidates.end()) {
        no_candidate();
    }
    return *found->second;
}

// Follows the first child only and returns null at a leaf. A first child without a record, such as
// a While, raises out_of_range, so match limits its descent by the map stack depth before calling
// this.
FusionLoopCandidate* LoopFusionPass::State::get_next_level_map_stack(FusionLoopCandidate& candidate) {
    const std::vector<analysis::LoopAnalysis::Node*>& children = loop_analysis.children(candidate.loop);
    if (children.empty()) {
        return nullptr;
    }
    return &candidate_of(*children.front());
}

// Null means either an outermost loop or a parent that has no record, for instance a While. Upward
// walks end there in both cases.
FusionLoopCandidate* LoopFusionPass::State::get_parent(FusionLoopCandidate& candidate) {
    analysis::LoopAnalysis::Node* parent = loop_analysis.parent_loop(candidate.loop);
    if (parent == nullptr) {
        return nullptr;
    }
    const auto found = candidates.find(parent->element_id());
    return found == candidates.end() ? nullptr : found->second.get();
}

// ---- Pass ----

const symbolic::Assumption* LoopFusionPass::find_indvar_boundaries(const symbolic::Symbol& indvar,
                                                                   const symbolic::Assumptions& assumptions) {
    const auto found = assumptions.find(indvar);
    return found == assumptions.end() ? nullptr : &found->second;
}

void LoopFusionPass::prepare(State& state) {
    analysis::AnalysisManager& manager = state.analysis_manager;
    StructuredKREL& function = state.builder.subject();
    state.loop_analysis.run(manager);
    auto& assumptions = manager.get<analysis::AssumptionsAnalysis>();
    auto& arguments = manager.get<analysis::ArgumentsAnalysis>();

    for (analysis::LoopAnalysis::Node* node : state.loop_analysis.loops()) {
        if (!is_for_map_or_reduce(*node)) {
            continue;
        }
        auto* loop = static_cast<scf::StructuredLoop*>(node);
        // The users analysis has no entry for a loop that control never reaches (behind a return, or
        // after branches that all return), so its arguments cannot be told: it gets no candidate and is
        // never fused, which changes nothing that runs.
        const std::map<std::string, analysis::RegionArgument>* loop_arguments = nullptr;
        // The lookup comes before the candidate is created, so a loop that is skipped leaves
        // nothing behind in the state.
        try {
            loop_arguments = &arguments.arguments(manager, *loop);
        } catch (const std::out_of_range&) {
            continue;
        }
        const symbolic::Assumptions& table = assumptions.get(loop->root(), true);
        auto candidate = std::make_unique<FusionLoopCandidate>();
        candidate->loop = loop;
        candidate->assumptions = table;
        if (const symbolic::Assumption* found = find_indvar_boundaries(loop->indvar(), table)) {
            // The candidate points at the state's own copy of the assumption, not at the analysis
            // table. That entry must stay in place for as long as the candidate is consulted.
            auto [record, inserted] = state.indvar_records.insert_or_assign(loop->element_id(), *found);
            candidate->indvar_assumption = &record->second;
        }
        const symbolic::Assumption* a = candidate->indvar_assumption;
        candidate->is_map = loop->element_type() == ElementType_Map;
        candidate->footprint = analysis::alias_footprint(function, manager, *loop);
        // All three parts are needed to compare domains: first value, last value and update. With
        // one of them null the loop can still be offered, but it never counts as matching, which
        // leaves only fusion by access.
        candidate->has_bounds = a != nullptr && !a->tight_lower_bound().is_null() &&
                                !a->tight_upper_bound().is_null() && !a->map().is_null();
        // Only the region flags are set here; the access summaries of these arguments are filled
        // by the finder below.
        for (const auto& [name, region] : *loop_arguments) {
            candidate->args[name].region = region;
        }
        if (analysis::exit_value_may_be_read(manager, *loop)) {
            state.exit_value_read.insert(loop->element_id());
        }
        state.candidates[loop->element_id()] = std::move(candidate);
    }

    // The walk looks candidates up by element id and writes into them, so it has to follow the
    // loop above. Run earlier it would find an empty map, and the conflict tests would then
    // compare empty summaries.
    LoopIndirectAccessFinder finder(function, state.candidates);
    function.root().accept(finder);
}

// The state is local to the call, so no record or loop tree outlives the run. The handler keeps a
// reference to it and must not be used after the return. The result is true when at least one
// fusion was counted.
bool LoopFusionPass::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
    State state(builder, manager);
    prepare(state);

    LoopFusionHandler handler(config_, state);
    NeighboringPatternVisitor visitor(handler);
    builder.subject().root().accept(visitor);

    if (CompileStatistics::enabled_) {
        CompileStatistics::instance().add_metric("fused-by-domain",
                                                 static_cast<std::uint64_t>(state.fused_by_domain));
        CompileStatistics::instance().add_metric("fused-by-access",
                                                 static_cast<std::uint64_t>(state.fused_by_access));
    }
    return state.total_fused_count() != 0;
}

// ---- Handler ----

LoopFusionHandler::LoopFusionHandler(const LoopFusionConfig& config, LoopFusionPass::State& state)
    : state_(state), config_(config) {
    allow_accumulation_target = config.access_worker_option;
}

analysis::LoopAnalysis& LoopFusionHandler::get_loop_analysis() {
    return state_.loop_analysis;
}

FusionLoopCandidate* LoopFusionHandler::get_fuse_candidate(scf::StructuredLoop& loop) {
    return &state_.candidate_of(loop);
}

builder::StructuredKRELBuilder& LoopFusionHandler::builder() {
    return state_.builder;
}

// Tells whether the first loop can be carried past the block between the two. The fused body
// stands where the second loop stands, behind the block, so only the first loop changes sides and
// only its arguments are compared with the block's containers.
bool LoopFusionHandler::check_no_overlap(const scf::StructuredLoop& first, const scf::StructuredLoop& second,
                                         const std::unordered_set<std::string>& names) {
    FusionLoopCandidate& candidate = state_.candidate_of(first);
    state_.candidate_of(second);
    for (const auto& [name, arg] : candidate.args) {
        if (names.count(name) > 0) {
            return false;
        }
    }
    return true;
}

// Guards the size of the allocation between the loops. If the first loop computes n and the block
// allocates n bytes, moving the loop behind the block would make the allocation read the n from
// before the loop. Merely reading n is harmless, hence the test on is_output.
bool LoopFusionHandler::writes_none_of(const scf::StructuredLoop& loop,
                                       const std::unordered_set<std::string>& symbols) {
    for (const auto& [name, arg] : state_.candidate_of(loop).args) {
        if (arg.region.is_output && symbols.count(name) > 0) {
            return false;
        }
    }
    return true;
}

// Compares two argument maps by container name and returns, in this order, whether the pair may be
// fused, whether it shares data, and whether the summaries conflict. The summaries are consulted
// only for pointers that the first writes and the second reads. It relies on local_indices_, which
// match sets for the current pair beforehand.
FusionCheckResult LoopFusionHandler::check_ins_outs(const ArgMap& first, const ArgMap& second,
                                                    symbolic::ExpressionMap& renaming, bool use_local,
                                                    bool not_both_maps) {
    if (first.empty()) {
        return {true, false, false};
    }
    bool ok = true;
    bool dependent = false;
    bool conflict = false;
    for (const auto& [name, a1] : first) {
        const auto found = second.find(name);
        if (found == second.end() || local_indices_.count(name) > 0) {
            continue;
        }
        const FusionArg& a2 = found->second;
        // The first nest reads what the second writes. If the first reads A[i-1] and the second
        // writes A[i], fused iteration 1 would read an A[0] that iteration 0 has already
        // overwritten. No subset is examined: the pair is refused outright. A container that both
        // nests read and write lands here too, because this test comes first.
        if (a1.region.is_input && a2.region.is_output) {
            dependent = true;
            ok = false;
        } else if (a1.region.is_output && a2.region.is_input) {
            dependent = true;
            if (!a1.region.is_ptr) {
                // No summary follows a scalar: fused, each iteration of the second loop would read its own
                // iteration's value instead of the one the first loop left.
                conflict = true;
            } else {
                // Local summaries hold subsets as written, so the renaming is what brings both
                // sides to the same variables. Nested ones cover the inner loops as well, with
                // canonical symbols in place of the variables. The descent in match uses the
                // former, the final check on the chosen pair the latter.
                const FusionArgCommonAccesses& s1 = use_local ? a1.local_accesses : a1.nested_accesses;
                const FusionArgCommonAccesses& s2 = use_local ? a2.local_accesses : a2.nested_accesses;
                conflict = conflict || s1.subset_conflicts_with(s2, renaming);
            }
        } else if (a1.region.is_ptr && a2.region.is_ptr && a1.region.is_explicit_input) {
            // A pointer that both sides read explicitly ties the nests together without forbidding
            // anything by itself. It matters in the return below, where a tie between loops that
            // are not both maps makes the pair unfusable.
            dependent = dependent || a2.region.is_explicit_input;
        }
    }
    // Dependent loops are fused only if both are maps; for other loops any tie found above is
    // enough to refuse. Independent loops pass whatever their kind.
    return {ok && !(dependent && not_both_maps), dependent, conflict};
}

FusionCheckResult LoopFusionHandler::check_ins_outs(FusionLoopCandidate& first, FusionLoopCandidate& second,
                                                    symbolic::ExpressionMap& renaming, bool use_local,
                                                    bool not_both_maps) {
    return check_ins_outs(first.args, second.args, renaming, use_local, not_both_maps);
}

// True when both loops provably run over the same values. The caller must already have entered
// this level's pair in the renaming: for i = i + 1 against j = j + 1, the entry i to j turns the
// first update into j + 1, which then equals the second. Bounds are compared as they stand. A
// hazard on either side ends the matter first.
bool LoopFusionHandler::loop_match(FusionLoopCandidate& a, FusionLoopCandidate& b,
                                   symbolic::ExpressionMap& renaming) {
    if (a.hazard || b.hazard || a.indvar_assumption == nullptr || b.indvar_assumption == nullptr) {
        return false;
    }
    const symbolic::Assumption& x = *a.indvar_assumption;
    const symbolic::Assumption& y = *b.indvar_assumption;
    const symbolic::Expression x_map =
        x.map().is_null() ? x.map() : symbolic::Expression(x.map()->subs(renaming));
    return symbolic::null_safe_eq(x.tight_lower_bound(), y.tight_lower_bound()) &&
           symbolic::null_safe_eq(x.tight_upper_bound(), y.tight_upper_bound()) &&
           symbolic::null_safe_eq(x_map, y.map());
}

// Checks the levels from the candidate down to and including last, following first children. These
// are the loops that vanish when the body of last is moved out, so a later reader of one of their
// variables would lose its value.
bool LoopFusionHandler::exit_value_read_between(FusionLoopCandidate& candidate,
                                                const FusionLoopCandidate* last) {
    for (FusionLoopCandidate* level = &candidate; level != nullptr;
         level = state_.get_next_level_map_stack(*level)) {
        if (state_.exit_value_read.count(level->loop->element_id()) > 0) {
            return true;
        }
        if (level == last) {
            return false;
        }
    }
    return false;
}

// Wider than the check along one chain: it covers every loop of the subtree, siblings included,
// because fusion by access may remove the whole producer.
bool LoopFusionHandler::exit_value_read_in_subtree(FusionLoopCandidate& candidate) {
    analysis::LoopAnalysis& loops = state_.loop_analysis;
    for (auto it = loops.get_loop_iterator(candidate.loop), end = loops.get_subtree_end(candidate.loop);
         it != end; ++it) {
        if (state_.exit_value_read.count((*it)->element_id()) > 0) {
            return true;
        }
    }
    return false;
}

// Guards against capture. If i is to become j while the first nest has a loop of its own over j,
// an access A[i][j] would turn into A[j][j] and the two indices would merge. Entries that map a
// name to itself change nothing and are skipped.
bool LoopFusionHandler::renames_apart(scf::StructuredLoop& first, const symbolic::ExpressionMap& renaming) {
    std::set<std::string> bound;
    transformations::collect_loop_variables(first, bound);
    for (const auto& [from, to] : renaming) {
        if (symbolic::eq(from, to)) {
            continue;
        }
        for (const symbolic::Symbol& name : symbolic::atoms(to)) {
            if (bound.count(name->get_name()) > 0) {
                return false;
            }
        }
    }
    return true;
}

// Levels strictly above last must hold exactly one node, the next loop. Only the body of last is
// carried over and the rest of the nest is deleted, so any other statement up there would be lost.
// The body of last itself may hold anything, since it moves whole.
bool LoopFusionHandler::only_the_next_level_above(FusionLoopCandidate& candidate,
                                                  const FusionLoopCandidate* last) {
    for (FusionLoopCandidate* level = &candidate; level != nullptr && level != last;
         level = state_.get_next_level_map_stack(*level)) {
        if (level->loop->root().size() != 1) {
            return false;
        }
    }
    return true;
}

// Decides the fate of one pair. It descends both nests in step, remembers the deepest pair of
// levels that matches and may be fused, and then tries fusion by domain on that pair before
// falling back to fusion by access. An empty result means that nothing was changed.
FusionMatchResult LoopFusionHandler::match(scf::StructuredLoop& first, scf::StructuredLoop& second,
                                           bool move) {
    const auto f1 = state_.candidates.find(first.element_id());
    const auto f2 = state_.candidates.find(second.element_id());
    if (f1 == state_.candidates.end() || f2 == state_.candidates.end()) {
        return {};
    }
    FusionLoopCandidate& c1 = *f1->second;
    FusionLoopCandidate& c2 = *f2->second;
    const analysis::LoopInfo info1 = state_.loop_analysis.loop_info(&first);
    const analysis::LoopInfo info2 = state_.loop_analysis.loop_info(&second);
    // Side effects on one side keep their order after fusion; on both sides they would be
    // interleaved iteration by iteration.
    if (info1.has_side_effects && info2.has_side_effects) {
        return {};
    }
    // The records below compare containers by name: a view of one of them is another name for it.
    if (analysis::footprints_meet(c1.footprint, c2.footprint)) {
        return {};
    }
    // Each nest's own loop variables, even where the names agree, are no container the two exchange.
    local_indices_ = transformations::shared_local_loop_variables(state_.builder.subject(), first, second);
    // Turned into the index of the last level of each map stack: a depth of 3 gives 2, so levels
    // 0, 1 and 2 are compared, and a depth of 1 compares just the outermost loops.
    const int d1 = static_cast<int>(info1.map_stack_depth) - 1;
    const int d2 = static_cast<int>(info2.map_stack_depth) - 1;
    const bool both_maps = c1.is_map && c2.is_map;
    bool matching = c1.has_bounds && c2.has_bounds;
    bool all_matched = true;
    symbolic::ExpressionMap renaming;
    FusionLoopCandidate* best_a = nullptr;
    FusionLoopCandidate* best_b = nullptr;
    bool leaves_required = false;

    FusionLoopCandidate* a = &c1;
    FusionLoopCandidate* b = &c2;
    for (int i = 0; a != nullptr && b != nullptr; ++i) {
        // Every level must know its domain, not only the outermost: two absent bounds are no proof that
        // two inner loops run alike.
        if (matching && (!a->has_bounds || !b->has_bounds)) {
            matching = false;
        }
        if (matching) {
            const symbolic::Expression key = a->loop->indvar();
            // The entry is added before the comparison because loop_match needs it, and removed
            // again on a mismatch, so that the renaming holds matched levels only. Once matching
            // is false it stays false: inner loops cannot be paired below outer loops that differ.
            renaming.emplace(key, b->loop->indvar());
            matching = loop_match(*a, *b, renaming);
            if (!matching) {
                renaming.erase(key);
                all_matched = false;
            }
        } else {
            all_matched = false;
        }
        const FusionCheckResult r = check_ins_outs(*a, *b, renaming, true, !both_maps);
        // Nests of equal depth may be fused even when they share no data, but then leaves_required
        // demands that the chosen loops have no children. Nests of unequal depth must share data
        // at each level visited, or the pair is dropped altogether.
        if (d1 == d2) {
            if (r.subset_conflict) {
                break;
            }
            if (r.fusable && r.dependent) {
                if (matching) {
                    best_a = a;
                    best_b = b;
                }
                // For dependent nests, the descent goes on after a good level because a deeper
                // pair is preferred; a later failure still leaves best_a and best_b at the last
                // good one.
                if (i >= d1) {
                    break;
                }
            } else if (r.fusable) {
                if (matching) {
                    best_a = a;
                    best_b = b;
                }
                if (i >= d1) {
                    leaves_required = true;
                    break;
                }
                leaves_required = true;
            } else {
                matching = false;
                if (i >= d1) {
                    break;
                }
            }
        } else {
            if (!r.dependent) {
                return {};
            }
            if (r.subset_conflict) {
                break;
            }
            if (r.fusable) {
                if (matching) {
                    best_a = a;
                    best_b = b;
                }
            } else {
                matching = false;
            }
            // With last levels 0 and 2 the descent stops after level 0, since the shallower nest
            // has nothing left to pair with the deeper one.
            if (i >= std::min(d1, d2)) {
                break;
            }
        }
        if (i < d1) {
            a = state_.get_next_level_map_stack(*a);
        }
        if (i < d2) {
            b = state_.get_next_level_map_stack(*b);
        }
    }

    if (best_a != nullptr) {
        if (leaves_required && (!state_.loop_analysis.children(best_a->loop).empty() ||
                                !state_.loop_analysis.children(best_b->loop).empty())) {
            return {};
        }
        // The whole body of best_a is about to move, inner loops included, so the pair is checked
        // again with the nested summaries. A refusal here ends the attempt, whereas a subset
        // conflict only rules out fusion by domain and leaves fusion by access open.
        const FusionCheckResult r2 = check_ins_outs(*best_a, *best_b, renaming, false, !both_maps);
        if (!r2.fusable) {
            return {};
        }
        // The first nest's matched loops go: none of their variables may be read afterwards, and none of
        // the levels above the fused one may hold anything besides the next level.
        const bool domain_allowed = config_.fuse_by_domain && !r2.subset_conflict &&
                                    !exit_value_read_between(c1, best_a) &&
                                    only_the_next_level_above(c1, best_a) && renames_apart(first, renaming);
        if (domain_allowed) {
            return fuse_contents(&first, best_a, best_b, renaming, best_b->loop->root(), move);
        }
        if (!config_.fuse_by_access) {
            return {};
        }
        const bool leaves = state_.loop_analysis.children(best_a->loop).empty() && all_matched &&
                            state_.loop_analysis.children(best_b->loop).empty();
        return try_complex_fuse_producer_into_consumer(c1, c2, move, leaves);
    }
    if (!config_.fuse_by_access) {
        return {};
    }
    const bool leaves = state_.loop_analysis.children(&first).empty() && all_matched &&
                        state_.loop_analysis.children(&second).empty();
    return try_complex_fuse_producer_into_consumer(c1, c2, move, leaves);
}

// Puts the contents of first in front of those of second, expressed in the second nest's
// variables, then brings records and loop tree into line. With move the first nest is deleted
// afterwards; without it a copy is inserted and the nest stays.
FusionMatchResult LoopFusionHandler::fuse_contents(scf::ControlFlowNode* first_loop,
                                                   FusionLoopCandidate* first, FusionLoopCandidate* second,
                                                   const symbolic::ExpressionMap& renaming,
                                                   scf::Sequence& target, bool move) {
    builder::StructuredKRELBuilder& edit = state_.builder;
    // The incoming nodes first go into a sequence of their own, so that the renaming touches them
    // and not the statements the target already holds. The sequence is dissolved into the front of
    // the target below. An empty target needs no such separation.
    scf::Sequence& dest = target.size() == 0 ? target : edit.add_sequence_before(target, target.at(0));
    scf::Sequence& source = first->loop->root();
    deepcopy::StructuredKRELDeepCopy::NodeTable copies;
    if (move) {
        edit.move_children(source, dest);
    } else {
        copies = deepcopy::StructuredKRELDeepCopy(edit, dest, source).insert();
    }
    update_fused_seq(dest, renaming);
    if (&dest != &target) {
        edit.move_children(dest, target, 0);
        edit.remove_from_parent(dest);
    }

    analysis::LoopAnalysis& loops = state_.loop_analysis;
    // Taken by value, because the loop tree is edited further down while this list is still being
    // walked. The local infos are likewise read before the tree changes.
    const std::vector<analysis::LoopAnalysis::Node*> kids = loops.children(first->loop);
    const bool had_children = !loops.children(second->loop).empty() || !kids.empty();
    const analysis::LocalLoopInfo first_local = loops.loop_info_local(first->loop);
    const analysis::LocalLoopInfo second_local = loops.loop_info_local(second->loop);
    copying_ = !move;
    // Must run before the tree is edited: it finds the moved loops by their pre-order range and
    // climbs the parent links of the first nest, both of which still describe the old shape here.
    update_candidate_state(first_loop, first, second, renaming);
    copying_ = false;
    // Moved or copied to the front one by one, the last first, so that they keep their order.
    for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
        if (move) {
            loops.moved_loop(*kid, second->loop, true);
        } else {
            const auto copy = copies.find(*kid);
            if (copy == copies.end()) {
                no_candidate();
            }
            loops.copied_loop(*kid, second->loop, const_cast<scf::ControlFlowNode*>(copy->second), true);
        }
    }
    // The flags describe the body as it now is: both loops' contents together.
    loops.added_local_contents(
        second->loop, first_local.contains_side_effects || second_local.contains_side_effects,
        first_local.contains_non_perfectly_nested || second_local.contains_non_perfectly_nested);
    if (move) {
        loops.removed_loop(first_loop);
        edit.remove_from_parent(*first_loop);
    }
    ++state_.fused_by_domain;
    // The first field says that the first loop has left its sequence, so it is false for a copy.
    // The second asks the visitor to walk the fused loop when either side had inner loops, since
    // these may now be neighbours.
    return {move, had_children, nullptr};
}

FusionMatchResult LoopFusionHandler::try_complex_fuse_producer_into_consumer(FusionLoopCandidate& first,
                                                                             FusionLoopCandidate& second,
                                                                             bool, bool leaves) {
    FusionByAccessOutcome outcome;
    if (exit_value_read_in_subtree(first)) {
        // The producer must stay: only a plan that keeps it (registers) is applied.
        std::unique_ptr<Plan> plan = try_create_fusion_by_access_plan(first, second, false);
        // A plan with outer_target is turned down here even though it could be applied otherwise,
        // and the program is left unchanged.
        if (plan == nullptr || plan->outer_target) {
            return {};
        }
        outcome = apply_fusion_by_access_plan(std::move(plan));
    } else {
        outcome = try_fuse_by_access(first, second, leaves);
    }
    if (outcome.applied) {
        ++state_.fused_by_access;
    }
    return {outcome.producer_removed, outcome.revisit, nullptr};
}

// ---- Records ----

void LoopFusionHandler::update_fused_seq(scf::Sequence& sequence, const symbolic::ExpressionMap& renaming) {
    sequence.replace(renaming);
}

// A name new to the target takes over the whole record. Otherwise the summaries are merged and the
// flags joined with or: a container written by the first nest and read by the second ends up as
// both input and output, which is how the fused loop then looks to its next neighbour.
void LoopFusionHandler::merge_record(const std::string& name, const FusionArg& arg, ArgMap& target) {
    const auto found = target.find(name);
    if (found == target.end()) {
        target.emplace(name, arg);
        return;
    }
    FusionArg& into = found->second;
    into.local_accesses.merge_into(arg.local_accesses, nullptr);
    into.nested_accesses.merge_into(arg.nested_accesses, nullptr);
    into.region.is_explicit_input = into.region.is_explicit_input || arg.region.is_explicit_input;
    into.region.is_input = into.region.is_input || arg.region.is_input;
    into.region.is_output = into.region.is_output || arg.region.is_output;
    into.region.is_scalar = into.region.is_scalar || arg.region.is_scalar;
    into.region.is_ptr = into.region.is_ptr || arg.region.is_ptr;
}

void LoopFusionHandler::update_candidate_state(scf::ControlFlowNode* first_loop, FusionLoopCandidate* first,
                                               FusionLoopCandidate* second,
                                               const symbolic::ExpressionMap& renaming) {
    // Taken before any renaming. The variable of the dissolved loop is left out of the merged
    // records, as that loop no longer exists in the fused nest.
    const std::string indvar = first->loop->indvar()->get_name();
    if (!copying_) {
        // Renaming comes before merging, so the second nest receives subsets already written in
        // its own variables.
        update_moved_candidate_states(first, renaming);
        update_candidate_args_up(first_loop, first, second,
                                 [&](const std::string& name, FusionArg& arg, ArgMap& target) {
                                     if (name != indvar) {
                                         merge_record(name, arg, target);
                                     }
                                 });
        return;
    }
    // A copy: the first nest still stands with its own variables, so its records stay as they are and
    // renamed copies of them are folded in.
    update_candidate_args_up(
        first_loop, first, second, [&](const std::string& name, FusionArg& arg, ArgMap& target) {
            if (name == indvar) {
                return;
            }
            FusionArg renamed = arg;
            for (FusionArgCommonAccesses* accesses : {&renamed.local_accesses, &renamed.nested_accesses}) {
                if (accesses->subset.has_value()) {
                    accesses->subset = updated_subset(*accesses->subset, renaming);
                }
            }
            merge_record(name, renamed, target);
        });
}

void LoopFusionHandler::update_moved_candidate_states(FusionLoopCandidate* first,
                                                      const symbolic::ExpressionMap& renaming) {
    const analysis::LocalLoopInfo& local = state_.loop_analysis.loop_info_local(first->loop);
    const analysis::LoopAnalysis::LoopList& loops = state_.loop_analysis.loops_in_pre_order();
    // Pre-order numbering makes a subtree one contiguous range, both ends included: a loop with id
    // 3 whose last descendant has id 5 covers 3, 4 and 5. The numbers are valid only until the
    // loop tree is next changed.
    for (std::size_t k = local.loop_id; k <= local.last_child_id; ++k) {
        const auto found = state_.candidates.find(loops.at(k)->element_id());
        if (found != state_.candidates.end()) {
            found->second->replace(renaming);
        }
    }
}

// Merges the first nest's records into the second's level by level, climbing both parent chains in
// step. It stops below the parent of node, so the loop enclosing both nests is not merged into
// itself. Footprints are joined too, or later alias tests on the fused loop would miss the
// containers it took over.
void LoopFusionHandler::update_candidate_args_up(scf::ControlFlowNode* node, FusionLoopCandidate* first,
                                                 FusionLoopCandidate* second, const Merge& merge) {
    if (!merge) {
        throw Traced<std::bad_function_call>();
    }
    analysis::LoopAnalysis::Node* stop = state_.loop_analysis.parent_loop(node);
    FusionLoopCandidate* x = first;
    FusionLoopCandidate* y = second;
    while (x != nullptr && y != nullptr && x->loop != stop) {
        for (auto& [name, arg] : x->args) {
            merge(name, arg, y->args);
        }
        y->footprint.merge(x->footprint);
        x = state_.get_parent(*x);
        y = state_.get_parent(*y);
    }
}

// The counterpart for fusion by access. A container that the plan routes through a temporary is
// left out, so the producer's record of it does not reach the consumer; other records are merged
// unchanged. The table points into the plan, which must outlive the call.
void LoopFusionHandler::update_copied_leaf_contents_from_first_to_second(const Plan& plan,
                                                                         FusionLoopCandidate* first,
                                                                         FusionLoopCandidate* second) {
    std::unordered_map<std::string, const FusionRegCandidate*> regs;
    for (const FusionRegCandidate& reg : plan.regs) {
        regs[reg.container] = &reg;
    }
    update_candidate_args_up(plan.producer_loop, first, second,
                             [&](const std::string& name, FusionArg& arg, ArgMap& target) {
                                 const auto reg = regs.find(name);
                                 if (reg != regs.end() && reg->second->use_temporary) {
                                     return;
                                 }
                                 merge_record(name, arg, target);
                             });
}

// ---- Visitor ----

bool NeighboringPatternVisitor::visit(scf::Sequence& sequence) {
    if (sequence.size() < 2) {
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            sequence.at(i).accept(*this);
        }
        return true;
    }
    // Offers the pair and walks what the answer asks for; returns how far the walk moves on: `fused_step`
    // when the first loop left the sequence (the fused loop stands where it stood or one further),
    // `kept_step` otherwise.
    const auto offer = [&](scf::ControlFlowNode& cur, scf::ControlFlowNode& partner, std::size_t fused_step,
                           std::size_t kept_step) {
        auto& first = static_cast<scf::StructuredLoop&>(cur);
        const FusionMatchResult r = handler_.match(first, static_cast<scf::StructuredLoop&>(partner), true);
        // Once fused, the first loop has been taken out of the sequence and must not be touched
        // again; if it stayed, its own body still has to be searched for pairs.
        if (!r.fused) {
            first.accept(*this);
        }
        if (r.revisit) {
            (r.node != nullptr ? *r.node : partner).accept(*this);
        }
        return r.fused ? fused_step : kept_step;
    };
    std::size_t i = 0;
    // Fusion shortens the sequence, so the size and the nodes at i are fetched afresh in each
    // round.
    while (i < sequence.size()) {
        scf::ControlFlowNode& cur = sequence.at(i);
        if (!is_for_map_or_reduce(cur)) {
            cur.accept(*this);
            ++i;
            continue;
        }
        // Nothing to fuse and nothing to walk.
        if (has_empty_body(cur)) {
            ++i;
            continue;
        }
        if (i + 1 >= sequence.size()) {
            cur.accept(*this);
            ++i;
            continue;
        }
        scf::ControlFlowNode& next = sequence.at(i + 1);
        if (is_for_map_or_reduce(next)) {
            if (has_empty_body(next)) {
                ++i;
                continue;
            }
            // With loops L1, L2, L3, fusing L1 into L2 leaves L2, L3. A step of 0 keeps i on the
            // fused loop, which is then offered together with L3, so a whole row can collapse into
            // one loop.
            i += offer(cur, next, 0, 1);
            continue;
        }
        if (i + 2 >= sequence.size() || next.element_type() != ElementType_Block) {
            ++i;
            continue;
        }
        std::unordered_set<std::string> names;
        std::unordered_set<std::string> symbols;
        if (!allocation_only_block(static_cast<scf::Block&>(next), names, symbols)) {
            ++i;
            continue;
        }
        scf::ControlFlowNode& after = sequence.at(i + 2);
        if (!is_for_map_or_reduce(after) || has_empty_body(after) ||
            !handler_.check_no_overlap(static_cast<scf::StructuredLoop&>(cur),
                                       static_cast<scf::StructuredLoop&>(after), names) ||
            !handler_.writes_none_of(static_cast<scf::StructuredLoop&>(cur), symbols)) {
            i += 2;
            continue;
        }
        // Fusing L1 across block B into L2 leaves B, L2, so a step of 1 lands on the fused loop.
        // If L1 stayed, a step of 2 lands on L2, which gets its turn as the first of a pair.
        i += offer(cur, after, 1, 2);
    }
    return true;
}

// ---- Debug printers ----

std::ostream& operator<<(std::ostream& out, const symbolic::Symbol& symbol) {
    return out << (symbol.is_null() ? std::string("null") : symbol->get_name());
}

// Prints a missing expression as the word null instead of dereferencing it; bounds and maps of an
// assumption may well be absent.
std::ostream& operator<<(std::ostream& out, const symbolic::Expression& expression) {
    return out << (expression.is_null() ? std::string("null") : expression->__str__());
}

namespace {

std::ostream& print_set(std::ostream& out, const symbolic::ExpressionSet& set) {
    out << "{";
    bool first = true;
    for (const symbolic::Expression& element : set) {
        out << (first ? "" : ", ");
        // The qualified call selects this namespace's null-aware printer and switches off
        // argument-dependent lookup, so a printer declared next to the expression type does not
        // compete with it.
        loop_fusion::operator<<(out, element);
        first = false;
    }
    return out << "}";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const symbolic::Assumption& assumption) {
    out << "\t"
        << "const: " << (assumption.constant() ? "true" : "false") << std::endl;
    out << "\t"
        << "map: " << assumption.map() << std::endl;
    print_set(out << "\t"
                  << "lower_bounds: ",
              assumption.lower_bounds())
        << std::endl;
    print_set(out << "\t"
                  << "upper_bounds: ",
              assumption.upper_bounds())
        << std::endl;
    out << "\ttight_lower: " << assumption.tight_lower_bound() << std::endl;
    out << "\ttight_upper: " << assumption.tight_upper_bound() << std::endl;
    print_set(out << "\t"
                  << "constraints: ",
              assumption.constraints())
        << std::endl;
    return out;
}

std::ostream& operator<<(std::ostream& out, const symbolic::Assumptions& assumptions) {
    for (const auto& [symbol, assumption] : assumptions) {
        out << "\t" << symbol << ":"
            << "\n"
            << assumption << "\n";
    }
    return out;
}

}  // namespace krel::passes::loop_fusion
