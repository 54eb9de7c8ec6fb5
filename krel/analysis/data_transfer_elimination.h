// Which host/device transfers of a structured function repeat or undo one another. The facts are exposed
// offloads: a copy from device to host, a device allocation (possibly filled from the host), a freed
// device buffer that had been filled from the host, or a host buffer fresh from malloc, each still intact
// at a program point. Where one meets a later offloading node that undoes or repeats it, the pair becomes
// an elimination candidate for the transfer-minimisation pass, which builds this analysis, runs it once,
// reads the candidate lists and the device free sites, and drops it: the analysis manager never caches it.
//
// An exposed offload dies where its host or its device container is written (through the pointer, by
// another transfer, by a new allocation, or by a new value of the pointer itself) or escapes, where a
// symbol of its size or of its memlets' subsets gets a new value, where a library node that the analysis
// cannot see through touches either container, where its host buffer is read (a malloc entry), and at the
// end of an if/else that some way through does not let it pass. A pointer made from another (a reference
// memlet) is the same memory for all of this: what kills one kills the other. A pair matches only on the
// same host container, the same memlet subsets and the same size. A node's own transfers are
// exposed only when nothing else in the node touches their containers, since the order of the events
// inside one block is not known. A candidate whose later node stands in a loop that does not also hold
// the earlier node is dropped: on the loop's next pass the earlier fact no longer holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/base_user_visitor.h"
#include "krel/analysis/forward_structured_data_flow.h"
#include "krel/analysis/pointer_analyzers.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"

namespace krel::analysis {

class AnalysisManager;

// The innermost For, Map, Reduce or While holding the node (the node itself included), or null.
const structured_control_flow::ControlFlowNode*
enclosing_loop(const structured_control_flow::ControlFlowNode* node);

// One recorded offloading or malloc node. Every pointer points into the IR and owns nothing.
struct OffloadHolder {
    offloading::DataOffloadingNode* offload = nullptr;  // null in a malloc entry
    stdlib::MallocNode* malloc = nullptr;               // null in an offloading entry
    // The host side: the access node feeding the host-pointer input of a transfer (or written by the
    // malloc) and that memlet; null where the node has no host side or its end is no access node.
    data_flow::AccessNode* host_access = nullptr;
    data_flow::Memlet* host_memlet = nullptr;
    // The device side: what an allocation writes, else what enters the device-pointer input, and that
    // memlet.
    data_flow::AccessNode* device_access = nullptr;
    data_flow::Memlet* device_memlet = nullptr;
    // The block whose graph holds the node.
    structured_control_flow::Block* block = nullptr;
    bool alloc_part = false;
    bool free_part = false;
    bool h2d_part = false;
    bool d2h_part = false;

    // The minimisation pass calls these after it removed that part from the IR, and forget() after it
    // removed the whole node: a holder without a node is stale, and every candidate naming it is skipped.
    void remove_h2d_parts();
    void remove_d2h_parts();
    void forget();

    std::uint64_t element_id() const;
    // The node itself (the offloading node, or the malloc); null once forgotten.
    const data_flow::LibraryNode* node() const;
    // The symbols its effect depends on: those of the node's size and of its memlets' subsets.
    std::set<std::string> symbols() const;
};

// A fact: the holder's effect, exposed under a container name. A freed buffer that had been filled from
// the host keeps, as `source`, the transfer that filled it: the data it holds is that transfer's.
struct ExposedOffload {
    OffloadHolder* holder = nullptr;
    std::string container;
    OffloadHolder* source = nullptr;
};

struct DeviceFreeSite {
    structured_control_flow::Block* block = nullptr;
    offloading::DataOffloadingNode* node = nullptr;
    // The node's record, through which the pass learns that the node went.
    OffloadHolder* holder = nullptr;
};

// An exposed fact (`holder`, `container`) and the recorded node that matched it.
struct EliminationCandidate {
    OffloadHolder* holder = nullptr;
    std::string container;
    OffloadHolder* killer = nullptr;
};

class DataTransferEliminationCandidateCollector {
public:
    // An exposed device-to-host copy (or freed buffer filled from the host), then a copy from the same
    // host container to the device.
    std::vector<EliminationCandidate> transfer_pairs;
    // A fresh host buffer copied into a newly allocated device buffer.
    std::vector<EliminationCandidate> malloc_first_transfers;
    // A device buffer copied back and freed, unchanged since it was allocated and filled from the host.
    std::vector<EliminationCandidate> redundant_d2h_transfers;
    // Every node that frees each device container, in walk order, each node once.
    std::unordered_map<std::string, std::vector<DeviceFreeSite>> device_free_sites;

    // Appends the candidate unless the list holds one with the same holder and killer already: a leaf
    // meets the same entry again when its sequence is solved again.
    void add(std::vector<EliminationCandidate>& list, const ExposedOffload& entry, OffloadHolder* killer);

private:
    std::set<std::tuple<const void*, const OffloadHolder*, const OffloadHolder*>> listed_;
};

using OffloadEntryMap = std::map<std::uint64_t, ExposedOffload>;

// The per-node state: what the node's own offloading and malloc nodes and pointer uses are, and the
// transfer function that kills, matches and exposes entries.
class OffloadState : public ElementIdMapDataFlowState<ExposedOffload, OffloadHolder> {
public:
    // How an exposed entry ends at a node.
    enum Kind : int {
        NotKilled = 0,
        Killed = 1,
        TransferPair = 2,
        MallocFirstTransfer = 3,
        FreeAfterTransfer = 4,
        RedundantD2H = 5,
    };

    explicit OffloadState(DataTransferEliminationCandidateCollector& collector);

    // Record one library node of `block`. std::runtime_error "Unsupported: offload node <id> with multiple
    // outputs edges on <connector>" for an output connector with several memlets, std::out_of_range for
    // one with none; "Unsupported: malloc node <id> with other than 1 output" for a malloc whose output has
    // not exactly one memlet.
    void found_offload_node(structured_control_flow::Block& block, offloading::DataOffloadingNode& node);
    void found_malloc(structured_control_flow::Block& block, stdlib::MallocNode& node);
    void add_h2d_entry(const OffloadHolder& holder);
    void found_ptr_read(const std::string& container, const data_flow::Memlet* memlet);
    void found_ptr_write(const std::string& container, const data_flow::Memlet* memlet);
    void found_escape(const std::string& container);
    // The container, a pointer or a symbol, gets a new value here.
    void found_value_write(const std::string& container);
    bool found_full_barrier(structured_control_flow::ControlFlowNode& node);

    // (kind, the recorded node that decided it), before kills.
    std::pair<int, OffloadHolder*> find_killing_entry_node(const ExposedOffload& entry) const;
    void apply_kills_and_changes(OffloadEntryMap& entries) const override;
    // A loop header that writes a symbol (its induction variable) kills what depends on it, at the loop's
    // entry and at its exit.
    void apply_loop_header(OffloadEntryMap& entries) const override;
    // Every kill of a container is a kill of each container in its class as well.
    void widen_kills(const std::function<std::vector<std::string>(const std::string&)>& aliases);

    // Containers written through their pointer or escaping here, and host containers a device-to-host
    // copy of this node overwrites.
    std::unordered_set<std::string> killed_containers;
    std::map<std::uint64_t, std::unique_ptr<OffloadHolder>> h2d_entries;
    std::map<std::uint64_t, std::unique_ptr<OffloadHolder>> node_holders;
    std::unordered_map<std::string, std::vector<const data_flow::Memlet*>> pointer_reads;
    bool full_barrier = false;

private:
    // A write or escape of either end of the entry's holder (or of its source), a new value of one of
    // their symbols, or a transfer of this node other than `matched` that writes one of their containers.
    bool kills(const OffloadHolder& holder, const OffloadHolder* matched) const;
    bool kills(const ExposedOffload& entry, const OffloadHolder* matched) const;
    bool symbols_written(const OffloadHolder* holder) const;
    // Whether another transfer of this node writes the holder's host or device container.
    bool written_by_other_transfer(const OffloadHolder& holder, const OffloadHolder* matched) const;
    // The holder's own fact may leave the node.
    bool exposable(const OffloadHolder& holder, const std::string& container) const;

    // Written through the pointer or escaping: the containers of the first kill rule.
    std::unordered_set<std::string> pointer_kills_;
    // Symbols and pointers that get a new value here.
    std::unordered_set<std::string> symbol_kills_;
    DataTransferEliminationCandidateCollector& collector_;
};

// The callbacks through which the pointer analyzers report to the analysis.
class ForwardingEscapePolicy {
public:
    virtual ~ForwardingEscapePolicy() = default;
    virtual void on_escape(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                           const Element* element) = 0;
    virtual void on_write_via(const std::string& container,
                              const structured_control_flow::ControlFlowNode* node,
                              const data_flow::Memlet* memlet) = 0;
    virtual void on_read_via(const std::string& container,
                             const structured_control_flow::ControlFlowNode* node,
                             const data_flow::Memlet* memlet) = 0;
};

// Containers joined by reference and dereference memlets: names of the same memory.
class AliasClasses {
public:
    void join(const std::string& a, const std::string& b);
    // The other names in the class of `name`; empty when it has none.
    std::vector<std::string> members(const std::string& name) const;

private:
    std::string find(const std::string& name) const;
    std::map<std::string, std::string> parent_;
};

class DataTransferEliminationAnalysis : public BaseUserVisitor,
                                        public ForwardStructuredDataFlowAnalysis<OffloadState>,
                                        private ForwardingEscapePolicy,
                                        private PointerEscapeAnalyzer<ForwardingEscapePolicy>,
                                        private PointerUsedAnalyzer<ForwardingEscapePolicy>,
                                        public DataTransferEliminationCandidateCollector {
public:
    DataTransferEliminationAnalysis(StructuredKREL& krel, AnalysisManager& manager);

    // The walk that records every block's offloading nodes and pointer uses, then the solver over the
    // tree. Called once. The recorders' failures propagate; the IR is never changed.
    void run();

    std::unique_ptr<OffloadState>
    create_initial_state(const structured_control_flow::ControlFlowNode& node) override;

    using BaseUserVisitor::visit;
    // The symbols an assignment block assigns get new values there.
    bool visit(structured_control_flow::AssignmentBlock& node) override;
    // The node's uses, then its record when it is an offloading or a malloc node; any other library node
    // ends every fact about the containers it is wired to.
    void handle_lib_node(structured_control_flow::Block& block, data_flow::LibraryNode& node) override;

    void use_as_symbol_read(const std::string& container,
                            const structured_control_flow::ControlFlowNode* node, const Element* element,
                            SymbolReadLocation location, int index, symbolic::Expression expression) override;
    void use_as_symbol_write(const symbolic::Symbol& symbol,
                             const structured_control_flow::ControlFlowNode* node, const Element* element,
                             SymbolWriteLocation location) override;
    void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_return_src(const std::string& container,
                           const structured_control_flow::Return& node) override;

private:
    // An offloading node's own pointer arguments are no reads, writes or escapes of their containers.
    void on_escape(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                   const Element* element) override;
    void on_write_via(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                      const data_flow::Memlet* memlet) override;
    void on_read_via(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                     const data_flow::Memlet* memlet) override;

    // Drops the candidates whose killer lies in a loop that does not hold their holder.
    static void keep_loop_invariant(std::vector<EliminationCandidate>& candidates);

    using Escape = PointerEscapeAnalyzer<ForwardingEscapePolicy>;
    using Used = PointerUsedAnalyzer<ForwardingEscapePolicy>;

    StructuredKREL& krel_;
    AliasClasses aliases_;
};

}  // namespace krel::analysis
