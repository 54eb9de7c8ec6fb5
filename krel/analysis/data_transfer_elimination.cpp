/*
 * Finds host and device transfers that repeat or undo one another, along with allocations and
 * frees that take part in such pairs. The visit of the tree comes first: its callbacks fill one
 * OffloadState per control-flow node with holders, pointer reads and killed containers. Next the
 * kills and reads are widened by the pointer aliases, and then the flow is solved over the states.
 * There apply_kills_and_changes matches arriving entries with the node's own holders, hands the
 * matches to the collector's lists and exposes what the node leaves behind. Entries and candidates
 * point at holders the states own, so they must not outlive the states. At the end, candidates
 * whose killer repeats in a loop without the holder are dropped.
 */
#include "krel/analysis/data_transfer_elimination.h"

#include <stdexcept>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
using offloading::DataOffloadingNode;

namespace {

// Null for a missing access, so that kills() can go through both ends of a holder in one loop. The
// result points at the node's own string and must not be kept beyond the node.
const std::string* name_of(const data_flow::AccessNode* access) {
    return access == nullptr ? nullptr : &access->data();
}

bool holds_name(const data_flow::AccessNode* access, const std::string& container) {
    return access != nullptr && access->data() == container;
}

// Two missing accesses do not count as equal: a side that could not be resolved must never make a
// pair.
bool same_name(const data_flow::AccessNode* a, const data_flow::AccessNode* b) {
    return a != nullptr && b != nullptr && a->data() == b->data();
}

// Equal subsets, element by element, and equal base types: the same bytes of a container.
bool same_window(const data_flow::Memlet* a, const data_flow::Memlet* b) {
    // A missing memlet means an unknown window, which equals nothing. The sizes are compared first
    // because the loop indexes both subsets by the dimensions of `a`: [i] against [i, 0] fails
    // here, [i] against [i + 1] in the loop.
    if (a == nullptr || b == nullptr || !(a->base_type() == b->base_type()) ||
        a->subset().size() != b->subset().size()) {
        return false;
    }
    for (std::size_t d = 0; d < a->subset().size(); ++d) {
        if (!symbolic::eq(a->subset()[d], b->subset()[d])) {
            return false;
        }
    }
    // Two empty subsets get here without a pass of the loop and count as the same window.
    return true;
}

// The device side is the start of its buffer: a rewrite that makes one buffer stand for another assumes
// it.
bool at_buffer_start(const OffloadHolder& holder) {
    if (holder.device_memlet == nullptr) {
        return false;
    }
    for (const symbolic::Expression& index : holder.device_memlet->subset()) {
        if (!symbolic::eq(index, symbolic::zero())) {
            return false;
        }
    }
    // An empty subset has no index that could differ from zero and counts as the start too.
    return true;
}

// `later` moves the bytes that `earlier` moved between the same host container and a buffer's start.
bool same_transfer_window(const OffloadHolder& earlier, const OffloadHolder& later) {
    // The null tests must stay in front: a malloc's holder has no offload node to ask for
    // compatibility.
    return earlier.offload != nullptr && later.offload != nullptr &&
           earlier.offload->is_compatible_with(*later.offload) &&
           same_name(earlier.host_access, later.host_access) &&
           same_window(earlier.host_memlet, later.host_memlet) && at_buffer_start(earlier) &&
           at_buffer_start(later);
}

// A node lies below itself, and a null node below nothing.
bool lies_below(const scf::ControlFlowNode* node, const scf::ControlFlowNode& ancestor) {
    for (; node != nullptr; node = node->get_parent()) {
        if (node == &ancestor) {
            return true;
        }
    }
    return false;
}

// An offloading node whose host and device pointers sit at the base's connector positions: an external
// transfer's do not, and the analysis cannot tell what it does.
const DataOffloadingNode* modelled_offload(const data_flow::DataFlowNode& node) {
    const auto* offload = dynamic_cast<const DataOffloadingNode*>(&node);
    // The first cast also succeeds for an external transfer, so the second is needed to sort it
    // out. Callers take null as a node of unknown effect.
    if (offload == nullptr ||
        dynamic_cast<const offloading::ExternalDataOffloadingNode*>(offload) != nullptr) {
        return nullptr;
    }
    return offload;
}

DataOffloadingNode* modelled_offload(data_flow::DataFlowNode& node) {
    // Casting the const away is sound because the node came in as non-const.
    return const_cast<DataOffloadingNode*>(
        modelled_offload(static_cast<const data_flow::DataFlowNode&>(node)));
}

data_flow::AccessNode* as_access(data_flow::DataFlowNode& node) {
    // Null for other kinds of nodes. The holder then keeps a null access, which the name tests
    // treat as no match.
    return node.element_type() == ElementType_AccessNode ? static_cast<data_flow::AccessNode*>(&node)
                                                         : nullptr;
}

// The memlets leaving one output connector of the node; exactly one is expected.
data_flow::Memlet& only_out_memlet(data_flow::DataFlowGraph& graph, const DataOffloadingNode& node,
                                   const std::string& connector) {
    data_flow::Memlet* found = nullptr;
    for (data_flow::Memlet& memlet : graph.out_edges(node)) {
        if (memlet.src_conn() != connector) {
            continue;
        }
        if (found != nullptr) {
            fail("Unsupported: offload node " + std::to_string(node.element_id()) +
                 " with multiple outputs edges on " + connector);
        }
        // The scan goes on after the first hit, so that a second memlet on the connector is
        // reported instead of one of the two being picked by edge order.
        found = &memlet;
    }
    if (found == nullptr) {
        fail<Traced<std::out_of_range>>("offload node " + std::to_string(node.element_id()) +
                                        " has no memlet on its output " + connector);
    }
    return *found;
}

}  // namespace

// The innermost loop around the node, or the node itself if it is one; null outside loops. While
// needs a cast of its own as it is tested apart from StructuredLoop.
const scf::ControlFlowNode* enclosing_loop(const scf::ControlFlowNode* node) {
    for (; node != nullptr; node = node->get_parent()) {
        if (dynamic_cast<const scf::StructuredLoop*>(node) != nullptr ||
            dynamic_cast<const scf::While*>(node) != nullptr) {
            return node;
        }
    }
    return nullptr;
}

// The device side and alloc_part stay: a copy in that also allocated is left as an allocation
// alone.
void OffloadHolder::remove_h2d_parts() {
    host_access = nullptr;
    host_memlet = nullptr;
    h2d_part = false;
}

// The device side and free_part stay: a copy out that also freed is left as a free alone.
void OffloadHolder::remove_d2h_parts() {
    host_access = nullptr;
    host_memlet = nullptr;
    d2h_part = false;
}

// Afterwards the holder has no node, so element_id() must not be called on it; symbols() still
// works and gives an empty set.
void OffloadHolder::forget() {
    *this = OffloadHolder{};
}

// Needs a holder with an offload or malloc node, as node() is dereferenced unchecked.
std::uint64_t OffloadHolder::element_id() const {
    return node()->element_id();
}

const data_flow::LibraryNode* OffloadHolder::node() const {
    if (offload != nullptr) {
        return offload;
    }
    return malloc;
}

// The names whose values decide which bytes are meant: those the node itself uses and those in the
// indices of both memlets. With a host subset [i] the set holds i, since after a write of i an
// equal-looking [i] is another element.
std::set<std::string> OffloadHolder::symbols() const {
    std::set<std::string> names;
    if (node() != nullptr) {
        for (const symbolic::Symbol& symbol : node()->symbols()) {
            names.insert(symbol->get_name());
        }
    }
    for (const data_flow::Memlet* memlet : {host_memlet, device_memlet}) {
        if (memlet == nullptr) {
            continue;
        }
        for (const symbolic::Expression& index : memlet->subset()) {
            for (const symbolic::Symbol& atom : symbolic::atoms(index)) {
                names.insert(atom->get_name());
            }
        }
    }
    return names;
}

void DataTransferEliminationCandidateCollector::add(std::vector<EliminationCandidate>& list,
                                                    const ExposedOffload& entry, OffloadHolder* killer) {
    // A match can turn up again when a node's state is applied more than once; the key lets it in
    // once per list, holder and killer. The list's address is part of the key, so the lists must
    // not move.
    if (listed_.emplace(&list, entry.holder, killer).second) {
        list.push_back({entry.holder, entry.container, killer});
    }
}

// The collector is the analysis that creates the states, so the candidates and free sites of
// different nodes gather in one place.
OffloadState::OffloadState(DataTransferEliminationCandidateCollector& collector) : collector_(collector) {}

void OffloadState::found_offload_node(scf::Block& block, DataOffloadingNode& node) {
    OffloadHolder holder;
    holder.offload = &node;
    holder.block = &block;
    const bool none = node.transfer_direction() == offloading::DataTransferDirection::NONE;
    // A copy in, or an allocation alone, is an H2D entry; a copy out, or a free alone, a node holder. A
    // node that neither copies, allocates nor frees records nothing.
    const bool h2d_entry = node.is_h2d() || (none && node.is_alloc());
    const bool node_holder = node.is_d2h() || (none && node.is_free());
    // An allocation is noted unless the node copies out, a free unless it copies in. A copy in
    // that allocates sets alloc_part and h2d_part; a free alone sets free_part and nothing else.
    holder.alloc_part = node.is_alloc() && !node.is_d2h();
    holder.free_part = node.is_free() && !node.is_h2d();
    holder.h2d_part = node.is_h2d();
    holder.d2h_part = node.is_d2h();

    data_flow::DataFlowGraph& graph = block.dataflow();
    // Either index may be negative when there is no such connector. The tests below check that
    // before the cast to size_t, where -1 would become a huge index and make at() throw.
    const int host_input = node.host_ptr_input_idx();
    const int device_input = node.dev_ptr_input_idx();
    const bool host_side = node.has_transfer();
    for (data_flow::Memlet& memlet : graph.in_edges(node)) {
        const auto& inputs = node.inputs();
        if (host_side && host_input >= 0 &&
            memlet.dst_conn() == inputs.at(static_cast<std::size_t>(host_input))) {
            holder.host_memlet = &memlet;
            holder.host_access = as_access(memlet.src());
        } else if (device_input >= 0 &&
                   memlet.dst_conn() == inputs.at(static_cast<std::size_t>(device_input))) {
            holder.device_access = as_access(memlet.src());
            holder.device_memlet = &memlet;
        }
    }
    // For a copy in or an allocation alone the device pointer comes out of the node, and the
    // output's memlet replaces a device side found at the inputs. For other nodes the loop still
    // insists on exactly one memlet per output but records nothing.
    const bool writes_device = node.is_h2d() || (!node.has_transfer() && node.is_alloc());
    for (const std::string& output : node.outputs()) {
        data_flow::Memlet& memlet = only_out_memlet(graph, node, output);
        if (writes_device) {
            holder.device_access = as_access(memlet.dst());
            holder.device_memlet = &memlet;
        }
    }
    if (!h2d_entry && !node_holder) {
        return;
    }
    // The copy overwrites the host container, which ends arriving entries of that name. It stays
    // out of pointer_kills_, because exposable() would otherwise reject this very copy and it
    // could never leave the node as an entry.
    if (node.is_d2h() && holder.host_access != nullptr) {
        killed_containers.insert(holder.host_access->data());
    }
    if (h2d_entry) {
        add_h2d_entry(holder);
        return;
    }
    // The holder lives behind a unique_ptr, so its address holds when the map grows; entries and
    // free sites keep that address. A node recorded before keeps its first holder.
    OffloadHolder& stored =
        *node_holders.emplace(node.element_id(), std::make_unique<OffloadHolder>(holder)).first->second;
    if (holder.free_part && holder.device_access != nullptr) {
        auto& sites = collector_.device_free_sites[holder.device_access->data()];
        bool listed = false;
        // A node may be recorded again, but its free site is listed once.
        for (const DeviceFreeSite& site : sites) {
            listed = listed || site.node == &node;
        }
        if (!listed) {
            sites.push_back({&block, &node, &stored});
        }
    }
}

void OffloadState::found_malloc(scf::Block& block, stdlib::MallocNode& node) {
    data_flow::Memlet* only = nullptr;
    std::size_t count = 0;
    for (data_flow::Memlet& memlet : block.dataflow().out_edges(node)) {
        if (memlet.src_conn() == node.outputs().at(0)) {
            only = &memlet;
            ++count;
        }
    }
    // Without an edge `only` would be null below; with several, one host memlet could not stand
    // for all uses of the memory.
    if (count != 1) {
        fail("Unsupported: malloc node " + std::to_string(node.element_id()) + " with other than 1 output");
    }
    auto holder = std::make_unique<OffloadHolder>();
    holder->malloc = &node;
    holder->block = &block;
    holder->host_memlet = only;
    holder->host_access = as_access(only->dst());
    node_holders.emplace(node.element_id(), std::move(holder));
}

void OffloadState::add_h2d_entry(const OffloadHolder& holder) {
    h2d_entries.emplace(holder.offload->element_id(), std::make_unique<OffloadHolder>(holder));
}

// These reads matter for mallocs: once something reads the memory, the entry of its malloc is
// dropped or not exposed at all.
void OffloadState::found_ptr_read(const std::string& container, const data_flow::Memlet* memlet) {
    pointer_reads[container].push_back(memlet);
}

// Ends the entries carried under this name and, through pointer_kills_, also those that have it as
// their other end. A copy in carried under its device buffer thus ends when its host container is
// written.
void OffloadState::found_ptr_write(const std::string& container, const data_flow::Memlet*) {
    killed_containers.insert(container);
    pointer_kills_.insert(container);
}

// Treated like a write, since whoever holds the pointer from here on may write through it.
void OffloadState::found_escape(const std::string& container) {
    killed_containers.insert(container);
    pointer_kills_.insert(container);
}

// Besides the pointer kills this ends transfers that merely mention the container in a size or
// index: a write of n ends an entry of size n although neither of its ends is called n.
void OffloadState::found_value_write(const std::string& container) {
    killed_containers.insert(container);
    pointer_kills_.insert(container);
    symbol_kills_.insert(container);
}

// Needs the complete alias classes, so it runs after the whole tree was visited. Symbol kills are
// not widened: a write through an alias changes memory, not the value a symbol holds.
void OffloadState::widen_kills(const std::function<std::vector<std::string>(const std::string&)>& aliases) {
    for (std::unordered_set<std::string>* kills : {&killed_containers, &pointer_kills_}) {
        // Collected apart because inserting into the set while iterating over it could rehash it
        // and invalidate the iterator.
        std::vector<std::string> added;
        for (const std::string& name : *kills) {
            for (std::string& other : aliases(name)) {
                added.push_back(std::move(other));
            }
        }
        kills->insert(added.begin(), added.end());
    }
    // Gathered first for the same reason, as pointer_reads[name] may add a key. A name can be
    // among its own aliases and get its memlets twice, which does no harm where the lists are only
    // tested for being empty.
    std::vector<std::pair<std::string, const data_flow::Memlet*>> reads;
    for (const auto& [name, memlets] : pointer_reads) {
        for (const std::string& other : aliases(name)) {
            for (const data_flow::Memlet* memlet : memlets) {
                reads.emplace_back(other, memlet);
            }
        }
    }
    for (const auto& [name, memlet] : reads) {
        pointer_reads[name].push_back(memlet);
    }
}

// With the flag set, apply_kills_and_changes empties the arriving entries and returns, so nothing
// passes this node and nothing starts at it.
bool OffloadState::found_full_barrier(scf::ControlFlowNode&) {
    node_holders.clear();
    full_barrier = true;
    return true;
}

// Entries come in two families. Frees, mallocs and copies out are carried under the host container
// and meet copies in; allocations are carried under the device buffer and meet copies out and
// frees. The first holder of that name decides, and any answer but NotKilled ends the entry.
std::pair<int, OffloadHolder*> OffloadState::find_killing_entry_node(const ExposedOffload& entry) const {
    const OffloadHolder& h = *entry.holder;
    if (h.free_part || h.malloc != nullptr || h.d2h_part) {
        for (const auto& [id, r] : h2d_entries) {
            if (!holds_name(r->host_access, entry.container)) {
                continue;
            }
            if (h.offload != nullptr) {
                // What the host container holds came from the copy back, or from the host itself into the
                // freed buffer: the copy in must move those very bytes.
                const OffloadHolder& filled = h.d2h_part || entry.source == nullptr ? h : *entry.source;
                // The copy in must fit the node whose buffer it would reuse and also the window
                // that was filled. After a copy out to A[0], a compatible copy in from A[0] gives
                // TransferPair, one from A[k] gives Killed.
                const bool pair = h.offload->is_compatible_with(*r->offload) && r->h2d_part &&
                                  same_transfer_window(filled, *r);
                return {pair ? TransferPair : Killed, r.get()};
            }
            // Memory fresh from malloc holds no values yet, so a first copy in that also allocates
            // its buffer has nothing to carry over. A copy into an existing buffer just ends the
            // entry.
            const bool fresh = r->offload->is_alloc() && r->offload->is_h2d();
            return {fresh ? MallocFirstTransfer : Killed, r.get()};
        }
        return {NotKilled, nullptr};
    }
    if (h.alloc_part && h.device_access != nullptr) {
        for (const auto& [id, p] : node_holders) {
            if (!holds_name(p->device_access, entry.container)) {
                continue;
            }
            // A node that keeps the buffer alive, or does not fit the allocation, ends the entry
            // without a match.
            if (!h.offload->is_compatible_with(*p->offload) || !p->free_part) {
                return {Killed, p.get()};
            }
            // After a free alone the host container still holds what was copied in; the caller
            // turns this into an entry under the host name.
            if (!p->d2h_part) {
                return {FreeAfterTransfer, p.get()};
            }
            // A copy back is redundant only into the bytes the buffer was filled from.
            return {h.h2d_part && same_transfer_window(h, *p) ? RedundantD2H : Killed, p.get()};
        }
    }
    return {NotKilled, nullptr};
}

// Looks for a second writer in the same node: another copy in or allocation on the holder's device
// buffer, or another copy out to its host container. `matched` is exempt, being the partner the
// entry is about to meet; with null, all of them count.
bool OffloadState::written_by_other_transfer(const OffloadHolder& holder,
                                             const OffloadHolder* matched) const {
    if (holder.device_access != nullptr) {
        for (const auto& [id, r] : h2d_entries) {
            if (r.get() != matched && same_name(r->device_access, holder.device_access)) {
                return true;
            }
        }
    }
    if (holder.host_access != nullptr) {
        for (const auto& [id, q] : node_holders) {
            if (q.get() != matched && q->d2h_part && same_name(q->host_access, holder.host_access)) {
                return true;
            }
        }
    }
    return false;
}

bool OffloadState::symbols_written(const OffloadHolder* holder) const {
    // Null is the missing source of an ordinary entry. The test for empty kills avoids building
    // the set of names for nothing.
    if (holder == nullptr || symbol_kills_.empty()) {
        return false;
    }
    for (const std::string& name : holder->symbols()) {
        if (symbol_kills_.count(name) != 0) {
            return true;
        }
    }
    return false;
}

bool OffloadState::kills(const OffloadHolder& h, const OffloadHolder* matched) const {
    for (const std::string* end : {name_of(h.host_access), name_of(h.device_access)}) {
        if (end != nullptr && pointer_kills_.count(*end) != 0) {
            return true;
        }
    }
    return symbols_written(&h) || written_by_other_transfer(h, matched);
}

// An entry left by a free rests on two nodes, the free and the copy in that filled the buffer, and
// both have to survive.
bool OffloadState::kills(const ExposedOffload& entry, const OffloadHolder* matched) const {
    return kills(*entry.holder, matched) ||
           (entry.source != nullptr && entry.source != entry.holder && kills(*entry.source, matched));
}

// Only symbol writes are looked at here. An entry whose size or index names a symbol written by
// the loop would mean different bytes from one iteration to the next.
void OffloadState::apply_loop_header(OffloadEntryMap& entries) const {
    for (auto it = entries.begin(); it != entries.end();) {
        const ExposedOffload& entry = it->second;
        const bool written = symbols_written(entry.holder) || symbols_written(entry.source);
        it = written ? entries.erase(it) : std::next(it);
    }
}

// A malloc whose memory is read in the same node is not exposed, as the state keeps no order
// between the two. The holder passes itself as the match so that it does not count as its own
// second writer.
bool OffloadState::exposable(const OffloadHolder& holder, const std::string& container) const {
    if (holder.malloc != nullptr) {
        const auto reads = pointer_reads.find(container);
        if (reads != pointer_reads.end() && !reads->second.empty()) {
            return false;
        }
    }
    return !kills(holder, &holder);
}

// Arriving entries are handled before the node's own holders are added; the other way round, the
// new entries would be matched against the node they come from.
void OffloadState::apply_kills_and_changes(OffloadEntryMap& entries) const {
    if (full_barrier) {
        entries.clear();
        return;
    }
    // Kept aside until the loop ends: added at once, they could be visited in it and would disturb
    // the iteration.
    std::vector<ExposedOffload> freed;
    for (auto it = entries.begin(); it != entries.end();) {
        const ExposedOffload& entry = it->second;
        if (entry.holder->malloc != nullptr) {
            const auto reads = pointer_reads.find(entry.container);
            if (reads != pointer_reads.end() && !reads->second.empty()) {
                it = entries.erase(it);
                continue;
            }
        }
        // This comes before the search for a partner, so a container written in this node yields
        // no candidate even if a fitting transfer follows.
        if (killed_containers.count(entry.container) != 0) {
            it = entries.erase(it);
            continue;
        }
        auto [kind, killer] = find_killing_entry_node(entry);
        // A partner was found, but something else in the node touched an end or a symbol of the
        // entry: the match is withdrawn and the entry dropped.
        if (kills(entry, killer)) {
            kind = Killed;
        }
        switch (kind) {
        case NotKilled:
            ++it;
            continue;
        case TransferPair:
            collector_.add(collector_.transfer_pairs, entry, killer);
            break;
        case MallocFirstTransfer:
            collector_.add(collector_.malloc_first_transfers, entry, killer);
            break;
        case RedundantD2H:
            collector_.add(collector_.redundant_d2h_transfers, entry, killer);
            break;
        case FreeAfterTransfer:
            // An allocation without a copy in has no host side and leaves nothing to pair.
            // Otherwise the entry changes its name: buffer D filled from A becomes an entry for A,
            // with the free as holder and the copy in as source, which a later copy in of A can
            // meet.
            if (entry.holder->host_access != nullptr) {
                freed.push_back({killer, entry.holder->host_access->data(), entry.holder});
            }
            break;
        default:
            // Killed ends here: the entry goes without leaving a candidate.
            break;
        }
        it = entries.erase(it);
    }
    // Copies out and mallocs start under their host container. A free alone starts nothing here;
    // it goes on through `freed` if its allocation arrived.
    for (const auto& [id, holder] : node_holders) {
        if ((holder->d2h_part || holder->malloc != nullptr) && holder->host_access != nullptr &&
            exposable(*holder, holder->host_access->data())) {
            entries.emplace(id, ExposedOffload{holder.get(), holder->host_access->data()});
        }
    }
    for (const ExposedOffload& entry : freed) {
        // The source is tested with the free as its match, since the free is the partner it has
        // just met.
        if (exposable(*entry.holder, entry.container) && !kills(*entry.source, entry.holder)) {
            entries.emplace(entry.holder->offload->element_id(), entry);
        }
    }
    // Carried under the device buffer, not the host container, because the next node of interest
    // is the one that frees this buffer.
    for (const auto& [id, holder] : h2d_entries) {
        if (holder->alloc_part && holder->device_access != nullptr &&
            exposable(*holder, holder->device_access->data())) {
            entries.emplace(id, ExposedOffload{holder.get(), holder->device_access->data()});
        }
    }
}

// The manager is the analyses' common constructor argument; this one asks it for nothing.
DataTransferEliminationAnalysis::DataTransferEliminationAnalysis(StructuredKREL& krel, AnalysisManager&)
    : Escape(krel, *this), Used(krel, *this), krel_(krel) {}

void AliasClasses::join(const std::string& a, const std::string& b) {
    const std::string first = find(a);
    const std::string second = find(b);
    // Linking a root to itself would make find() loop forever.
    if (first != second) {
        parent_[second] = first;
    }
}

// Roots have no entry in parent_, so a name that was never joined is its own root. After join(a,
// b) and join(b, c), both b and c point at a, and find(c) gives a.
std::string AliasClasses::find(const std::string& name) const {
    std::string at = name;
    for (auto found = parent_.find(at); found != parent_.end(); found = parent_.find(at)) {
        at = found->second;
    }
    return at;
}

// parent_ lists names other than roots, so the root is added by hand unless it was asked for. With
// b and c under a, members(a) gives b and c, while members(b) gives b, c and a. A name never
// joined gives an empty list.
std::vector<std::string> AliasClasses::members(const std::string& name) const {
    std::vector<std::string> names;
    if (parent_.empty()) {
        return names;
    }
    const std::string root = find(name);
    for (const auto& [member, parent] : parent_) {
        if (find(member) == root) {
            names.push_back(member);
        }
    }
    if (root != name) {
        names.push_back(root);
    }
    return names;
}

// The order matters: an alias may be found after the states it affects were filled, and the solver
// relies on the widened kills.
void DataTransferEliminationAnalysis::run() {
    krel_.root().accept(*this);
    for (auto& [node, state] : states) {
        state->widen_kills([this](const std::string& name) { return aliases_.members(name); });
    }
    solve(krel_.root(), boundary());
    keep_loop_invariant(transfer_pairs);
    keep_loop_invariant(malloc_first_transfers);
    keep_loop_invariant(redundant_d2h_transfers);
}

// Looks at the innermost loop around the killer. A copy out before a loop and a copy in inside it
// are dropped, since the second runs many times for one run of the first. Both in the same loop
// body are kept, and so is a killer outside loops.
void DataTransferEliminationAnalysis::keep_loop_invariant(std::vector<EliminationCandidate>& candidates) {
    std::vector<EliminationCandidate> kept;
    for (EliminationCandidate& candidate : candidates) {
        const scf::ControlFlowNode* loop = enclosing_loop(candidate.killer->block);
        if (loop == nullptr || lies_below(candidate.holder->block, *loop)) {
            kept.push_back(std::move(candidate));
        }
    }
    candidates = std::move(kept);
}

std::unique_ptr<OffloadState>
DataTransferEliminationAnalysis::create_initial_state(const scf::ControlFlowNode&) {
    return std::make_unique<OffloadState>(*this);
}

void DataTransferEliminationAnalysis::handle_lib_node(scf::Block& block, data_flow::LibraryNode& node) {
    BaseUserVisitor::handle_lib_node(block, node);
    if (auto* offload = modelled_offload(node)) {
        state_of(block).found_offload_node(block, *offload);
        return;
    }
    if (auto* malloc = dynamic_cast<stdlib::MallocNode*>(&node)) {
        state_of(block).found_malloc(block, *malloc);
        return;
    }
    // What any other library node does with the containers it is wired to is not known here (an external
    // transfer calls functions of the caller's; a call may keep a pointer): every fact about them ends.
    OffloadState& state = state_of(block);
    const data_flow::DataFlowGraph& graph = block.dataflow();
    // Inputs end like outputs, because a pointer passed in is enough for the node to write what it
    // points to.
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src())) {
            state.found_value_write(access->data());
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst())) {
            state.found_value_write(access->data());
        }
    }
}

bool DataTransferEliminationAnalysis::visit(scf::AssignmentBlock& node) {
    BaseUserVisitor::visit(node);
    // A symbol reported more than once does no harm, as the kills are sets.
    for (const auto& [symbol, value] : node.assignments()) {
        state_of(node).found_value_write(symbol->get_name());
    }
    return true;
}

void DataTransferEliminationAnalysis::use_as_symbol_read(const std::string& container,
                                                         const scf::ControlFlowNode* node,
                                                         const Element* element, SymbolReadLocation location,
                                                         int index, symbolic::Expression expression) {
    Escape::use_as_symbol_read(container, node, element, location, index, std::move(expression));
}

void DataTransferEliminationAnalysis::use_as_symbol_write(const symbolic::Symbol& symbol,
                                                          const scf::ControlFlowNode* node, const Element*,
                                                          SymbolWriteLocation) {
    state_of(*node).found_value_write(symbol->get_name());
}

void DataTransferEliminationAnalysis::use_as_src_node(const std::string& container,
                                                      const data_flow::AccessNode& node,
                                                      const data_flow::Memlet& memlet,
                                                      const scf::Block& block) {
    // Both bases have to see the use; their findings come back through on_escape, on_write_via and
    // on_read_via.
    Escape::use_as_src_node(container, node, memlet, block);
    Used::use_as_src_node(container, node, memlet, block);
}

void DataTransferEliminationAnalysis::use_as_dst_node(const std::string& container,
                                                      const data_flow::AccessNode& node,
                                                      const data_flow::Memlet& memlet,
                                                      const scf::Block& block) {
    Used::use_as_dst_node(container, node, memlet, block);
    // A new pointer (a reference, a value a tasklet computes) or a new value of a symbol. The recorded
    // nodes' own outputs are their allocations, which the state reads itself.
    const data_flow::DataFlowNode& source = memlet.src();
    const bool recorded =
        dynamic_cast<const stdlib::MallocNode*>(&source) != nullptr || modelled_offload(source) != nullptr;
    // Without the exception a malloc or copy in would kill the container it was just recorded for,
    // and its holder would never be exposed.
    if (memlet.is_dst_write() && !recorded) {
        state_of(block).found_value_write(container);
    }
    // After these the two containers may point into the same memory. The join holds for the whole
    // tree, wherever the memlet stands.
    if (memlet.type() == data_flow::MemletType::Reference ||
        memlet.type() == data_flow::MemletType::Dereference_Src ||
        memlet.type() == data_flow::MemletType::Dereference_Dst) {
        if (const auto* from = dynamic_cast<const data_flow::AccessNode*>(&source)) {
            aliases_.join(from->data(), container);
        }
    }
}

void DataTransferEliminationAnalysis::use_as_return_src(const std::string& container,
                                                        const scf::Return& node) {
    Escape::use_as_return_src(container, node);
}

namespace {

// External transfers do not count, so pointers handed to them still go on as escapes, writes or
// reads.
bool into_offloading_node(const data_flow::Memlet& memlet) {
    return modelled_offload(memlet.dst()) != nullptr;
}

}  // namespace

void DataTransferEliminationAnalysis::on_escape(const std::string& container,
                                                const scf::ControlFlowNode* node, const Element* element) {
    // A pointer handed to a modelled node does not escape, as its holder describes the use. The
    // element's type is tested before the static_cast, which would be undefined for anything but a
    // memlet.
    if (node->element_type() == ElementType_Block && element->element_type() == ElementType_Memlet &&
        into_offloading_node(static_cast<const data_flow::Memlet&>(*element))) {
        return;
    }
    state_of(*node).found_escape(container);
}

void DataTransferEliminationAnalysis::on_write_via(const std::string& container,
                                                   const scf::ControlFlowNode* node,
                                                   const data_flow::Memlet* memlet) {
    // The copies of modelled nodes are judged by their holders; counted as writes here as well,
    // they would end the entries they are meant to match.
    if (!into_offloading_node(*memlet)) {
        state_of(*node).found_ptr_write(container, memlet);
    }
}

void DataTransferEliminationAnalysis::on_read_via(const std::string& container,
                                                  const scf::ControlFlowNode* node,
                                                  const data_flow::Memlet* memlet) {
    // Left out for the same reason: a first copy in would otherwise count as a read of fresh
    // memory, and no malloc could be matched with it.
    if (!into_offloading_node(*memlet)) {
        state_of(*node).found_ptr_read(container, memlet);
    }
}

}  // namespace krel::analysis
