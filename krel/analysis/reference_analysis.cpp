/*
 * Works out which moves of a pointer may reach each of its uses, and from that whether two parts
 * of a function may touch the same memory under different names. One walk over the region tree
 * carries three sets: open moves, which may still reach what follows; closed moves, which no later
 * use can see; and undefined uses, which a move further out may also reach. Loops and branches are
 * walked with fresh sets that are then joined to the surrounding ones. The footprint functions
 * follow the recorded moves back to the containers the pointers were taken from and compare the
 * names used on each side.
 */
#include "krel/analysis/reference_analysis.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/use_regions.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

namespace {

// The null symbol is ruled out first, so that its type is never looked up.
bool reference_is_pointer(const Function& function, const std::string& container) {
    static const std::string null_name = symbolic::__nullptr__()->get_name();
    return container != null_name && function.type(container).type_id() == types::TypeID::Pointer;
}

}  // namespace

ReferenceAnalysis::ReferenceAnalysis(StructuredKREL& krel) : Analysis(krel), node_(krel.root()) {}

// Defined here, where use_regions.h is included, because destroying the regions held by regions_
// needs the complete type.
ReferenceAnalysis::~ReferenceAnalysis() = default;

// Starts from empty results, so it can run again. dominance_ and regions_ are set for the walk
// only and dropped at its end; attach and visit_block depend on them and must not be called
// outside it.
void ReferenceAnalysis::run(AnalysisManager& manager) {
    results_.clear();
    Users& users = manager.get<Users>();
    dominance_ = &manager.get<DominanceAnalysis>();
    regions_ = std::make_unique<UseRegions>(node_);

    UserSet undefined;
    DefinitionsByContainer open_definitions;
    DefinitionsByContainer closed_definitions;
    visit_sequence(users, node_, undefined, open_definitions, closed_definitions);
    // Moves still open at the end of the function have met all their uses, so they are recorded
    // like the closed ones.
    closed_definitions.take(std::move(open_definitions));
    for (auto& [container, definitions] : closed_definitions.groups()) {
        for (auto& [definition, uses] : definitions) {
            results_.add(definition, std::move(uses));
        }
    }
    dominance_ = nullptr;
    regions_.reset();
}

DefinitionMap ReferenceAnalysis::definitions(const std::string& container) {
    return results_.definitions(container);
}

std::unordered_map<User*, UserSet, AddressHash> ReferenceAnalysis::defined_by(const std::string& container) {
    return results_.defined_by(container);
}

UserSet ReferenceAnalysis::defined_by(User& use) {
    return results_.defined_by(use);
}

UserSet ReferenceAnalysis::defines(User& definition) {
    return results_.defines(definition);
}

// Links the use to every open move of its container. The use also stays undefined unless one of
// these moves is certain to have run before it, so that an enclosing region can add older moves.
// After a move made in only one branch, a use is linked to that move and remains undefined.
void ReferenceAnalysis::attach(User& use, DefinitionsByContainer& open_definitions, UserSet& undefined) {
    bool replaced = false;
    if (ReachMap* held = open_definitions.find(use.container())) {
        held->link_all(&use);
        for (auto it = held->begin(); !replaced && it != held->end(); ++it) {
            replaced =
                regions_->unconditional_in(*it->first, regions_->common_region(use, *it->first), false);
        }
    }
    if (!replaced) {
        undefined.insert(&use);
    }
}

void ReferenceAnalysis::visit_sequence(Users& users, scf::Sequence& node, UserSet& undefined,
                                       DefinitionsByContainer& open_definitions,
                                       DefinitionsByContainer& closed_definitions) {
    // Assignment blocks set integer symbols only.
    struct Dispatch {
        ReferenceAnalysis& self;
        Users& users;
        UserSet& undefined;
        DefinitionsByContainer& open;
        DefinitionsByContainer& closed;

        void operator()(scf::Block& child) { self.visit_block(users, child, undefined, open, closed); }
        void operator()(scf::AssignmentBlock&) {}
        void operator()(scf::StructuredLoop& child) { self.visit_for(users, child, undefined, open, closed); }
        void operator()(scf::IfElse& child) { self.visit_if_else(users, child, undefined, open, closed); }
        void operator()(scf::While& child) { self.visit_while(users, child, undefined, open, closed); }
        void operator()(scf::Return& child) { self.visit_return(users, child, undefined, open, closed); }
        void operator()(scf::Sequence& child) { self.visit_sequence(users, child, undefined, open, closed); }
    };
    // The dispatcher hands the same three sets to every child, so what one child opens or closes
    // is seen by its later siblings.
    for_each_region_child(node, Dispatch{*this, users, undefined, open_definitions, closed_definitions});
}

void ReferenceAnalysis::visit_block(Users& users, scf::Block& node, UserSet& undefined,
                                    DefinitionsByContainer& open_definitions,
                                    DefinitionsByContainer& closed_definitions) {
    // Topological order puts the source of a move before its target. In p = p + 1 the read side is
    // therefore still linked to the older move, and the new one opens afterwards.
    for (data_flow::DataFlowNode* data_node : node.dataflow().topological_sort()) {
        if (data_node->element_type() != ElementType_AccessNode) {
            continue;
        }
        auto& access = static_cast<data_flow::AccessNode&>(*data_node);
        const std::string& container = access.data();
        if (!reference_is_pointer(krel_, container)) {
            continue;
        }
        if (users.has_user(container, &access, Use::MOVE)) {
            User* move = users.get_user(container, &access, Use::MOVE);
            // A jump between the two moves may carry the older target past the newer one.
            open_definitions.move_if(container, closed_definitions, [&](User& definition) {
                // An older move is closed only if this one is sure to follow it: both lie in the
                // same block, or the new one post-dominates the old. Otherwise both stay open, and
                // later uses are linked to both.
                return Users::scope(&definition) == &node || dominance_->post_dominates(*move, definition);
            });
            // Opened with no uses yet, so a move that nothing reads still appears in the results.
            open_definitions.try_emplace(move);
        }
        // Runs after the move has been opened, so further uses at the same access node see the new
        // target.
        for (const Use use : {Use::READ, Use::WRITE, Use::VIEW}) {
            if (users.has_user(container, &access, use)) {
                attach(*users.get_user(container, &access, use), open_definitions, undefined);
            }
        }
    }
}

// Walks a loop body on its own sets, then joins it twice: with itself, for values that come round
// from the previous iteration, and with the code before the loop. If p is read and then moved in
// the body, the read is linked both to that move and to the moves open before the loop.
void ReferenceAnalysis::visit_body(Users& users, scf::Sequence& body, UserSet& undefined,
                                   DefinitionsByContainer& open_definitions,
                                   DefinitionsByContainer& closed_definitions) {
    UserSet body_undefined;
    DefinitionsByContainer body_open;
    DefinitionsByContainer body_closed;
    visit_sequence(users, body, body_undefined, body_open, body_closed);
    closed_definitions.take(std::move(body_closed));
    for (User* use : body_undefined) {
        // A move late in one iteration reaches the uses early in the next.
        if (ReachMap* held = body_open.find(use->container())) {
            held->link_all(use);
        }
        // Must come before the body's moves are added to the outer ones. Otherwise attach could
        // take a move late in the body for one that precedes the use, and the use would lose its
        // link to regions further out.
        attach(*use, open_definitions, undefined);
    }
    // The body may run zero times: the outer moves stay open.
    open_definitions.take(std::move(body_open));
}

void ReferenceAnalysis::visit_for(Users& users, scf::StructuredLoop& node, UserSet& undefined,
                                  DefinitionsByContainer& open_definitions,
                                  DefinitionsByContainer& closed_definitions) {
    visit_body(users, node.root(), undefined, open_definitions, closed_definitions);
}

void ReferenceAnalysis::visit_while(Users& users, scf::While& node, UserSet& undefined,
                                    DefinitionsByContainer& open_definitions,
                                    DefinitionsByContainer& closed_definitions) {
    visit_body(users, node.root(), undefined, open_definitions, closed_definitions);
}

void ReferenceAnalysis::visit_if_else(Users& users, scf::IfElse& node, UserSet& undefined,
                                      DefinitionsByContainer& open_definitions,
                                      DefinitionsByContainer& closed_definitions) {
    // Conditions are evaluated before any branch runs, so their pointers see only the moves open
    // before the node. An atom may be a symbol that is no container, hence the test for existence.
    for (std::size_t i = 0; i < node.size(); ++i) {
        for (const symbolic::Symbol& atom : symbolic::atoms(node.at(i).second)) {
            const std::string& name = atom->get_name();
            if (krel_.exists(name) && krel_.type(name).type_id() == types::TypeID::Pointer) {
                attach(*users.get_user(name, &node, Use::READ), open_definitions, undefined);
            }
        }
    }
    const std::size_t n = node.size();
    std::vector<UserSet> branch_undefined(n);
    std::vector<DefinitionsByContainer> branch_open(n);
    // Each branch starts from empty sets: a move in one case can never reach a use in another,
    // since only one of them runs.
    for (std::size_t i = 0; i < n; ++i) {
        DefinitionsByContainer branch_closed;
        visit_sequence(users, node.at(i).first, branch_undefined[i], branch_open[i], branch_closed);
        closed_definitions.take(std::move(branch_closed));
    }
    // All branches are attached before any branch's moves are opened outside, which would
    // otherwise link a use in one case to a move in its sibling.
    for (std::size_t i = 0; i < n; ++i) {
        for (User* use : branch_undefined[i]) {
            attach(*use, open_definitions, undefined);
        }
    }
    // Outer moves stay open, whether or not the cases cover every value.
    for (std::size_t i = 0; i < n; ++i) {
        open_definitions.take(std::move(branch_open[i]));
    }
}

void ReferenceAnalysis::visit_return(Users&, scf::Return&, UserSet&, DefinitionsByContainer& open_definitions,
                                     DefinitionsByContainer& closed_definitions) {
    // Nothing after a return in this region is reached, so the open moves take no further uses.
    closed_definitions.take(std::move(open_definitions));
}

// Collects in origins the containers that the pointers at the given uses were taken from,
// following chains of moves. With p = &A[0] and q = &p[4], a use of q yields p and A. False means
// that some target could not be traced; the origins found until then are kept. A use that no move
// reaches adds nothing and does not make the result false.
bool collect_reference_origins(Users& users, ReferenceAnalysis& references, const std::vector<User*>& uses,
                               std::set<std::string>& origins, std::set<const User*>& seen_moves) {
    bool known = true;
    for (User* use : uses) {
        for (User* move : references.defined_by(*use)) {
            // A move that was already followed is skipped. This also ends the recursion on cycles,
            // such as p = &p[1] in a loop, where the source is reached by the very same move.
            if (!seen_moves.insert(move).second) {
                continue;
            }
            if (move->element() == nullptr || move->element()->element_type() != ElementType_AccessNode) {
                known = false;
                continue;
            }
            auto& moved = static_cast<data_flow::AccessNode&>(*move->element());
            for (data_flow::Memlet& memlet : moved.get_parent().in_edges(moved)) {
                if (memlet.type() != data_flow::MemletType::Reference ||
                    memlet.src().element_type() != ElementType_AccessNode) {
                    // A pointer loaded from memory can point anywhere, so its origin is unknown.
                    known = known && memlet.type() != data_flow::MemletType::Dereference_Src;
                    continue;
                }
                auto& source = static_cast<data_flow::AccessNode&>(memlet.src());
                origins.insert(source.data());
                if (users.has_user(source.data(), &source, Use::VIEW)) {
                    // The recursive call stands first so that it runs, and adds its origins, even
                    // when known is already false.
                    known = collect_reference_origins(users, references,
                                                      {users.get_user(source.data(), &source, Use::VIEW)},
                                                      origins, seen_moves) &&
                            known;
                }
            }
        }
    }
    return known;
}

namespace {

// Fills a table from each container to the names through which it is reached. A write through q,
// with q taken from p and p from A, enters q under q, p and A. Each use also enters its container
// under its own name, which is all there is to do for one that is no pointer.
void add_uses(StructuredKREL& function, Users& users, ReferenceAnalysis& references,
              const std::vector<User*>& uses, std::map<std::string, std::set<std::string>>& names,
              bool& unknown) {
    for (User* use : uses) {
        const std::string& name = use->container();
        names[name].insert(name);
        if (!function.exists(name) || function.type(name).type_id() != types::TypeID::Pointer) {
            continue;
        }
        std::set<std::string> origins;
        // Fresh for every use: a set shared between uses would skip moves followed for an earlier
        // use and lose their origins for this one.
        std::set<const User*> seen;
        unknown = !collect_reference_origins(users, references, {use}, origins, seen) || unknown;
        for (const std::string& origin : origins) {
            // An origin that the function does not declare has no container to be listed under; it
            // either counts as null or makes the whole footprint unknown.
            if (function.exists(origin)) {
                names[origin].insert(name);
            } else if (!symbolic::is_nullptr(symbolic::symbol(origin))) {
                // A raw address may be anything; a null pointer reaches nothing.
                unknown = true;
            }
        }
    }
}

// A container missing from the table adds no names.
void add_names(const std::map<std::string, std::set<std::string>>& table, const std::string& container,
               std::set<std::string>& names) {
    const auto found = table.find(container);
    if (found != table.end()) {
        names.insert(found->second.begin(), found->second.end());
    }
}

void merge_table(std::map<std::string, std::set<std::string>>& into,
                 const std::map<std::string, std::set<std::string>>& from) {
    for (const auto& [container, names] : from) {
        into[container].insert(names.begin(), names.end());
    }
}

// True when a container the writer writes is touched by the other side and the two sides together
// use more than one name for it. A write of A through p against a read of A itself gives the names
// p and A, so they meet. If both sides use only p there is one name, and the answer is false
// although both touch A: such a conflict shows under the shared name and is not reported here.
bool meets_under_two_names(const AliasFootprint& writer, const AliasFootprint& other) {
    for (const auto& [container, written_by] : writer.writes) {
        if (other.reads.count(container) == 0 && other.writes.count(container) == 0) {
            continue;
        }
        std::set<std::string> names(written_by.begin(), written_by.end());
        add_names(writer.reads, container, names);
        add_names(other.reads, container, names);
        add_names(other.writes, container, names);
        if (names.size() > 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Afterwards the footprint covers the nodes of both. The unknown mark can be set by a merge but
// never cleared.
void AliasFootprint::merge(const AliasFootprint& other) {
    merge_table(reads, other.reads);
    merge_table(writes, other.writes);
    unknown = unknown || other.unknown;
}

// The footprint of everything used under the node, reads and writes apart, since two reads of the
// same memory do not conflict.
AliasFootprint alias_footprint(StructuredKREL& function, AnalysisManager& manager,
                               scf::ControlFlowNode& node) {
    AliasFootprint found;
    Users& users = manager.get<Users>();
    auto& references = manager.get<ReferenceAnalysis>();
    const UsersView view(users, node);
    add_uses(function, users, references, view.reads(), found.reads, found.unknown);
    add_uses(function, users, references, view.writes(), found.writes, found.unknown);
    return found;
}

// An unknown footprint meets any other that touches something, even one that only reads. The name
// test looks from the writing side, so it is made in both directions; two footprints without
// writes and without unknown pointers never meet.
bool footprints_meet(const AliasFootprint& first, const AliasFootprint& second) {
    const auto touches = [](const AliasFootprint& footprint) {
        return !footprint.reads.empty() || !footprint.writes.empty();
    };
    return (first.unknown && touches(second)) || (second.unknown && touches(first)) ||
           meets_under_two_names(first, second) || meets_under_two_names(second, first);
}

// Builds both footprints anew on each call. To compare many nodes, keep their footprints and call
// footprints_meet on them.
bool views_may_meet(StructuredKREL& function, AnalysisManager& manager, scf::ControlFlowNode& first,
                    scf::ControlFlowNode& second) {
    return footprints_meet(alias_footprint(function, manager, first),
                           alias_footprint(function, manager, second));
}

}  // namespace krel::analysis
