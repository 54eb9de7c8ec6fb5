// A forward data-flow analysis over the structured tree, for facts keyed by the element id of the node
// that made them. Facts enter the root, pass through a sequence's children in order, survive an if/else
// only when every way through it lets them pass, and run through a loop body until the facts that survive
// the body no longer change; a loop's header may narrow what enters and leaves it. Every control-flow node
// that takes part gets a state; only the states of leaves (blocks, assignments, returns and jumps) apply
// their transfer function, so what a walk reports against a loop header or a branch condition has no effect.
// The states' maps only grow, which is what makes the loop repeat end: a pass that brings no new entry to any
// state reports no change.
//
// The maps are ordered by element id, so that every walk over them (and whatever a state derives from the
// walk) is the same on every run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

// The state of one control-flow node: what reached it, what left it, and its transfer function.
template <class EntryMapType> class DataFlowState {
public:
    using EntryMap = EntryMapType;

    virtual ~DataFlowState() = default;

    virtual bool ran_at_least_once() const = 0;
    // The leaf step: takes the new entries in, applies the transfer function to everything that ever came
    // in and records the result; true when something new left the node (or it ran for the first time).
    virtual bool update(const EntryMap& entries) = 0;
    virtual const EntryMap& forward_exposed() const = 0;
    virtual bool update_incoming(const EntryMap& entries) = 0;
    virtual bool update_forward_exposed(const EntryMap& entries) = 0;
    // The transfer function, in place.
    virtual void apply_kills_and_changes(EntryMap& entries) const = 0;
    // What a loop's own header does to the entries (writing its induction variable, say), applied where
    // they enter the body and where they leave the loop; nothing unless a state says otherwise.
    virtual void apply_loop_header(EntryMap&) const {}
};

// Entries keyed by element id; an insertion never replaces the value already stored under its key, so
// the first value stored wins.
template <class Value, class Holder>
class ElementIdMapDataFlowState : public DataFlowState<std::map<std::uint64_t, Value>> {
public:
    using EntryMap = std::map<std::uint64_t, Value>;
    using HolderType = Holder;

    bool ran_at_least_once() const override { return has_run; }
    const EntryMap& forward_exposed() const override { return forward_exposed_entries; }

    // True when a new key came in, and on the first call whatever came.
    bool update_incoming(const EntryMap& entries) override {
        return insert_absent(incoming_entries, entries) || !has_run;
    }
    bool update_forward_exposed(const EntryMap& entries) override {
        const bool inserted = insert_absent(forward_exposed_entries, entries);
        if (!has_run) {
            has_run = true;
            return true;
        }
        return inserted;
    }
    bool update(const EntryMap& entries) override {
        if (!update_incoming(entries)) {
            return false;
        }
        EntryMap passing = incoming_entries;
        this->apply_kills_and_changes(passing);
        return update_forward_exposed(passing);
    }

protected:
    static bool insert_absent(EntryMap& target, const EntryMap& entries) {
        bool inserted = false;
        for (const auto& [key, value] : entries) {
            inserted = target.emplace(key, value).second || inserted;
        }
        return inserted;
    }

    EntryMap incoming_entries;
    EntryMap forward_exposed_entries;
    bool has_run = false;
};

// The solver. `State` is a DataFlowState; the derived analysis makes a state for each node on demand.
template <class State> class ForwardStructuredDataFlowAnalysis {
public:
    using EntryMap = typename State::EntryMap;
    using Result = std::pair<bool, const EntryMap&>;

    virtual ~ForwardStructuredDataFlowAnalysis() = default;

    virtual std::unique_ptr<State>
    create_initial_state(const structured_control_flow::ControlFlowNode& node) = 0;
    // What enters the root: nothing, unless a derived analysis says otherwise.
    virtual EntryMap boundary() { return {}; }

    // Each returns whether the node's outgoing entries changed, and those entries.
    Result solve(structured_control_flow::Sequence& sequence, const EntryMap& in);
    Result solve(structured_control_flow::IfElse& if_else, const EntryMap& in);

protected:
    State& state_of(const structured_control_flow::ControlFlowNode& node);
    // Entries that created inside the body never leave the loop nor return to the body's start; the
    // entries from before the loop are narrowed to those that reach the end of the body until a pass
    // over the body changes nothing.
    Result solve_loop(structured_control_flow::ControlFlowNode& loop, structured_control_flow::Sequence& body,
                      const EntryMap& in);

    std::unordered_map<const structured_control_flow::ControlFlowNode*, std::unique_ptr<State>> states;
};

template <class State>
State&
ForwardStructuredDataFlowAnalysis<State>::state_of(const structured_control_flow::ControlFlowNode& node) {
    auto found = states.find(&node);
    if (found == states.end()) {
        found = states.emplace(&node, create_initial_state(node)).first;
    }
    return *found->second;
}

template <class State>
typename ForwardStructuredDataFlowAnalysis<State>::Result
ForwardStructuredDataFlowAnalysis<State>::solve(structured_control_flow::Sequence& sequence,
                                                const EntryMap& in) {
    namespace scf = structured_control_flow;
    State& own = state_of(sequence);
    own.update_incoming(in);
    const EntryMap* current = &in;
    bool changed = true;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (!changed) {
            return {false, own.forward_exposed()};
        }
        scf::ControlFlowNode& child = sequence.at(i);
        switch (child.element_type()) {
        case ElementType_Sequence: {
            auto [child_changed, out] = solve(static_cast<scf::Sequence&>(child), *current);
            changed = child_changed;
            current = &out;
            break;
        }
        case ElementType_IfElse: {
            auto [child_changed, out] = solve(static_cast<scf::IfElse&>(child), *current);
            changed = child_changed;
            current = &out;
            break;
        }
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce: {
            auto [child_changed, out] =
                solve_loop(child, static_cast<scf::StructuredLoop&>(child).root(), *current);
            changed = child_changed;
            current = &out;
            break;
        }
        case ElementType_While: {
            auto [child_changed, out] = solve_loop(child, static_cast<scf::While&>(child).root(), *current);
            changed = child_changed;
            current = &out;
            break;
        }
        default: {
            State& leaf = state_of(child);
            changed = leaf.update(*current);
            current = &leaf.forward_exposed();
            break;
        }
        }
    }
    if (changed) {
        return {own.update_forward_exposed(*current), *current};
    }
    return {false, own.forward_exposed()};
}

template <class State>
typename ForwardStructuredDataFlowAnalysis<State>::Result
ForwardStructuredDataFlowAnalysis<State>::solve_loop(structured_control_flow::ControlFlowNode& loop,
                                                     structured_control_flow::Sequence& body,
                                                     const EntryMap& in) {
    State& own = state_of(loop);
    own.update_incoming(in);
    EntryMap working = in;
    own.apply_loop_header(working);
    bool body_changed = false;
    while (true) {
        auto [changed, out] = solve(body, working);
        if (!changed) {
            break;
        }
        for (auto it = working.begin(); it != working.end();) {
            it = out.count(it->first) == 0 ? working.erase(it) : std::next(it);
        }
        body_changed = true;
    }
    own.apply_loop_header(working);
    const bool changed = body_changed && own.update_forward_exposed(working);
    return {changed, own.forward_exposed()};
}

template <class State>
typename ForwardStructuredDataFlowAnalysis<State>::Result
ForwardStructuredDataFlowAnalysis<State>::solve(structured_control_flow::IfElse& if_else,
                                                const EntryMap& in) {
    State& own = state_of(if_else);
    own.update_incoming(in);
    EntryMap merged;
    for (std::size_t i = 0; i < if_else.size(); ++i) {
        auto [changed, out] = solve(if_else.at(i).first, in);
        static_cast<void>(changed);
        if (i == 0) {
            merged = out;
            continue;
        }
        for (auto it = merged.begin(); it != merged.end();) {
            it = out.count(it->first) == 0 ? merged.erase(it) : std::next(it);
        }
    }
    // Without a case that is surely taken, control may pass by every case: what did not enter the
    // if/else cannot leave it either. An undecidable disjunction counts as incomplete.
    if (!if_else.is_surely_complete()) {
        for (auto it = merged.begin(); it != merged.end();) {
            it = in.count(it->first) == 0 ? merged.erase(it) : std::next(it);
        }
    }
    const bool changed = own.update_forward_exposed(merged);
    return {changed, own.forward_exposed()};
}

}  // namespace krel::analysis
