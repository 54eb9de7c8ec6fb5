#include "krel/targets/gpu/passes/device_resident_arg_promotion.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/offloading/external_data_offloading_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using offloading::DataOffloadingNode;

namespace {

using Names = std::unordered_set<std::string>;

// A transfer of the base's own connectors: an external one hands the pointer to functions of the caller's,
// which take it for host memory as they were written to.
bool is_transfer(const data_flow::DataFlowNode& node) {
    return dynamic_cast<const DataOffloadingNode*>(&node) != nullptr &&
           dynamic_cast<const offloading::ExternalDataOffloadingNode*>(&node) == nullptr;
}

// A candidate's access node with a memlet that does not go to or come from a transfer (an external one counts
// as a host use).
class HostUseFinder : public visitor::ImmutableStructuredKRELVisitor {
public:
    HostUseFinder(StructuredKREL& function, analysis::AnalysisManager& manager, const Names& candidates)
        : ImmutableStructuredKRELVisitor(function, manager), candidates_(&candidates) {}

    bool accept(scf::Block& block) override {
        data_flow::DataFlowGraph& graph = block.dataflow();
        for (data_flow::AccessNode* access : graph.data_nodes()) {
            if (candidates_->count(access->data()) == 0) {
                continue;
            }
            bool host = false;
            for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                host = host || !is_transfer(memlet.dst());
            }
            for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                host = host || !is_transfer(memlet.src());
            }
            if (host) {
                found_ = access->data();
                return true;
            }
        }
        return false;
    }

    // The candidate whose host use ended the walk.
    const std::string& found() const { return found_; }

private:
    const Names* candidates_;
    std::string found_;
};

struct OffloadingEntry {
    scf::Block* block = nullptr;
    DataOffloadingNode* offloading_node = nullptr;
    std::string host_name;
    std::string device_name;
    bool allocates = false;
    bool transfers = false;
};

// Where each container appears, and which ones something other than a transfer writes or hands on.
struct ContainerPlaces {
    std::map<std::string, std::vector<const scf::Block*>> blocks;
    Names written;
};

class OffloadingCollector : public visitor::ImmutableStructuredKRELVisitor {
public:
    OffloadingCollector(StructuredKREL& function, analysis::AnalysisManager& manager,
                        std::vector<OffloadingEntry>& entries, Names& referenced, ContainerPlaces& places)
        : ImmutableStructuredKRELVisitor(function, manager), entries_(&entries), referenced_(&referenced),
          places_(&places) {}

    bool accept(scf::Block& block) override {
        data_flow::DataFlowGraph& graph = block.dataflow();
        note_places(block);
        // The graph keeps its library nodes unordered; element ids give an order every run repeats.
        std::vector<DataOffloadingNode*> nodes;
        for (data_flow::LibraryNode* library : graph.library_nodes()) {
            if (auto* node = dynamic_cast<DataOffloadingNode*>(library)) {
                nodes.push_back(node);
            }
        }
        std::sort(nodes.begin(), nodes.end(), [](const DataOffloadingNode* a, const DataOffloadingNode* b) {
            return a->element_id() < b->element_id();
        });
        for (DataOffloadingNode* node : nodes) {
            OffloadingEntry entry{&block, node, "", "", node->is_alloc(), node->has_transfer()};
            for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
                const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
                if (access == nullptr) {
                    continue;
                }
                if (memlet.dst_conn() == "_hst") {
                    entry.host_name = access->data();
                } else if (memlet.dst_conn() == "_dev") {
                    entry.device_name = access->data();
                }
            }
            for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
                const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
                if (access != nullptr && memlet.src_conn() == "_dev") {
                    entry.device_name = access->data();
                }
            }
            entries_->push_back(entry);
        }
        for (const data_flow::Memlet& memlet : graph.edges()) {
            const data_flow::MemletType type = memlet.type();
            if (type != data_flow::MemletType::Reference && type != data_flow::MemletType::Dereference_Src &&
                type != data_flow::MemletType::Dereference_Dst) {
                continue;
            }
            for (const data_flow::DataFlowNode* end : {&memlet.src(), &memlet.dst()}) {
                if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(end)) {
                    referenced_->insert(access->data());
                }
            }
        }
        return false;
    }

private:
    void note_places(const scf::Block& block) {
        const data_flow::DataFlowGraph& graph = block.dataflow();
        for (const data_flow::AccessNode* access : graph.data_nodes()) {
            places_->blocks[access->data()].push_back(&block);
            for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                if (dynamic_cast<const DataOffloadingNode*>(&memlet.src()) == nullptr) {
                    places_->written.insert(access->data());
                }
            }
            // A library node that takes the pointer may write through it.
            for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                if (dynamic_cast<const data_flow::LibraryNode*>(&memlet.dst()) != nullptr &&
                    dynamic_cast<const DataOffloadingNode*>(&memlet.dst()) == nullptr) {
                    places_->written.insert(access->data());
                }
            }
        }
    }

    std::vector<OffloadingEntry>* entries_;
    Names* referenced_;
    ContainerPlaces* places_;
};

bool lies_below(const scf::ControlFlowNode* node, const scf::ControlFlowNode& ancestor) {
    for (; node != nullptr; node = node->get_parent()) {
        if (node == &ancestor) {
            return true;
        }
    }
    return false;
}

// The innermost node that holds every block (a block itself when all are that block).
const scf::ControlFlowNode* common_ancestor(const std::vector<const scf::Block*>& blocks) {
    std::vector<const scf::ControlFlowNode*> chain;
    for (const scf::ControlFlowNode* node = blocks.front(); node != nullptr; node = node->get_parent()) {
        chain.push_back(node);
    }
    std::size_t lowest = 0;
    for (const scf::Block* block : blocks) {
        while (lowest < chain.size() && !lies_below(block, *chain[lowest])) {
            ++lowest;
        }
    }
    return lowest < chain.size() ? chain[lowest] : nullptr;
}

// The child of `ancestor` that holds `node`.
const scf::ControlFlowNode* child_towards(const scf::ControlFlowNode* node,
                                          const scf::ControlFlowNode& ancestor) {
    while (node->get_parent() != &ancestor) {
        node = node->get_parent();
    }
    return node;
}

// The children of `ancestor` that hold the blocks.
std::set<const scf::ControlFlowNode*> children_holding(const scf::ControlFlowNode& ancestor,
                                                       const std::vector<const scf::Block*>& blocks) {
    std::set<const scf::ControlFlowNode*> children;
    for (const scf::Block* block : blocks) {
        children.insert(child_towards(block, ancestor));
    }
    return children;
}

// Whether one buffer is done with before the other begins: the blocks that use them lie in ranges of one
// sequence's children that do not meet, or in different cases of one if/else.
bool apart(const std::vector<const scf::Block*>& first, const std::vector<const scf::Block*>& second) {
    std::vector<const scf::Block*> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const scf::ControlFlowNode* ancestor = common_ancestor(all);
    if (ancestor == nullptr) {
        return false;
    }
    const std::set<const scf::ControlFlowNode*> ones = children_holding(*ancestor, first);
    const std::set<const scf::ControlFlowNode*> others = children_holding(*ancestor, second);
    if (ancestor->element_type() == ElementType_IfElse) {
        for (const scf::ControlFlowNode* child : ones) {
            if (others.count(child) != 0) {
                return false;
            }
        }
        return true;
    }
    if (ancestor->element_type() != ElementType_Sequence) {
        return false;
    }
    const auto& sequence = static_cast<const scf::Sequence&>(*ancestor);
    const auto span = [&](const std::set<const scf::ControlFlowNode*>& children) {
        std::pair<int, int> range{sequence.index(**children.begin()), sequence.index(**children.begin())};
        for (const scf::ControlFlowNode* child : children) {
            range.first = std::min(range.first, sequence.index(*child));
            range.second = std::max(range.second, sequence.index(*child));
        }
        return range;
    };
    const std::pair<int, int> one = span(ones);
    const std::pair<int, int> other = span(others);
    return one.second < other.first || other.second < one.first;
}

// Two device buffers that mirror one argument may both become the argument only where one is done with
// before the other begins; otherwise a write through one would show through the other, which as built
// held its own copy. Returns the names of the first two that may be live at once.
std::optional<std::pair<std::string, std::string>>
overlapping_mirrors(const std::vector<std::string>& mirrors, const ContainerPlaces& places) {
    for (std::size_t a = 0; a < mirrors.size(); ++a) {
        for (std::size_t b = a + 1; b < mirrors.size(); ++b) {
            if (!apart(places.blocks.at(mirrors[a]), places.blocks.at(mirrors[b]))) {
                return std::pair{mirrors[a], mirrors[b]};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Device buffer to the argument it mirrors: every transfer touching such a buffer must name that one
// argument, since a copy between the buffer and any other host container would be lost with the buffer's
// transfers.
std::map<std::string, std::string> mirrors_of(const std::vector<OffloadingEntry>& entries,
                                              const Names& candidates, const Names& referenced) {
    std::map<std::string, std::set<std::string>> hosts;
    Names disqualified;
    for (const OffloadingEntry& entry : entries) {
        if (!entry.transfers || entry.device_name.empty()) {
            continue;
        }
        if (entry.host_name.empty() || candidates.count(entry.host_name) == 0) {
            disqualified.insert(entry.device_name);
        } else {
            hosts[entry.device_name].insert(entry.host_name);
        }
    }
    std::map<std::string, std::string> aliases;
    for (const auto& [device, names] : hosts) {
        if (names.size() == 1 && candidates.count(device) == 0 && referenced.count(device) == 0 &&
            disqualified.count(device) == 0) {
            aliases[device] = *names.begin();
        }
    }
    return aliases;
}

// Why the arguments cannot move to the device, or "" when they can.
std::string why_not_promoted(const std::map<std::string, std::string>& aliases,
                             const std::vector<OffloadingEntry>& entries, const ContainerPlaces& places,
                             const Names& candidates) {
    std::map<std::string, std::vector<std::string>> by_argument;
    for (const auto& [device, host] : aliases) {
        by_argument[host].push_back(device);
    }
    for (const auto& [host, mirrors] : by_argument) {
        if (mirrors.size() < 2) {
            continue;
        }
        if (const auto pair = overlapping_mirrors(mirrors, places)) {
            return host + " has two device copies that may be live at once, " + pair->first + " and " +
                   pair->second;
        }
    }
    // A copy that stays would move a promoted argument as if it were host memory.
    for (const OffloadingEntry& entry : entries) {
        const bool argument =
            candidates.count(entry.host_name) != 0 || candidates.count(entry.device_name) != 0;
        if (entry.transfers && argument && aliases.count(entry.device_name) == 0) {
            const std::string host = entry.host_name.empty() ? "?" : entry.host_name;
            const std::string device = entry.device_name.empty() ? "?" : entry.device_name;
            return "the copy between " + host + " and " + device + " would stay, and " +
                   (candidates.count(host) != 0 ? host : device) + " would be device memory";
        }
    }
    // A copy written on the device and never copied back leaves its argument as it was; the argument
    // itself would take the writes.
    for (const auto& [device, host] : aliases) {
        if (places.written.count(device) == 0) {
            continue;
        }
        bool copied_back = false;
        for (const OffloadingEntry& entry : entries) {
            copied_back = copied_back || (entry.device_name == device && entry.offloading_node->is_d2h());
        }
        if (!copied_back) {
            return device + " is written on the device but never copied back to " + host;
        }
    }
    return "";
}

}  // namespace

bool DeviceResidentArgPromotionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                              analysis::AnalysisManager& manager) {
    StructuredKREL& function = builder.subject();
    refusal_.clear();
    Names candidates;
    for (const std::string& name : function.arguments()) {
        if (dynamic_cast<const types::Pointer*>(&function.type(name)) != nullptr) {
            candidates.insert(name);
        }
    }
    if (candidates.empty()) {
        refusal_ = "it has no pointer argument";
        return false;
    }
    HostUseFinder host_use(function, manager, candidates);
    if (host_use.visit()) {
        refusal_ = host_use.found() + " is used on the host";
        return false;
    }

    std::vector<OffloadingEntry> entries;
    Names referenced;
    ContainerPlaces places;
    OffloadingCollector(function, manager, entries, referenced, places).visit();
    const std::map<std::string, std::string> aliases = mirrors_of(entries, candidates, referenced);
    // Decided before the first change: a refusal leaves the function as it was.
    refusal_ = why_not_promoted(aliases, entries, places, candidates);
    if (!refusal_.empty()) {
        return false;
    }

    const types::StorageType storage =
        is_rocm ? types::StorageType::AMD_Generic() : types::StorageType::NV_Generic();
    // Sorted, so that a failure midway leaves the same changes on every run.
    for (const std::string& name : std::set<std::string>(candidates.begin(), candidates.end())) {
        const std::unique_ptr<types::IType> promoted = function.type(name).clone();
        promoted->set_storage_type(storage);
        builder.change_type(name, *promoted);
    }
    for (const OffloadingEntry& entry : entries) {
        const auto alias = aliases.find(entry.device_name);
        if (alias == aliases.end()) {
            continue;
        }
        scf::Block& block = *entry.block;
        if (!entry.allocates) {
            builder.clear_code_node_legacy(block, *entry.offloading_node);
            continue;
        }
        const std::unique_ptr<types::IType> base_type = function.type(alias->second).clone();
        builder.clear_code_node_legacy(block, *entry.offloading_node);
        data_flow::AccessNode& source = builder.add_access(block, alias->second, DebugInfo());
        data_flow::AccessNode& target = builder.add_access(block, entry.device_name, DebugInfo());
        builder.add_reference_memlet(block, source, target, {symbolic::zero()}, *base_type);
    }
    return true;
}

}  // namespace krel::passes
