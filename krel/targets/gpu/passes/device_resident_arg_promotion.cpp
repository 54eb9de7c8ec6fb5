#include "krel/targets/gpu/passes/device_resident_arg_promotion.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/storage_type.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;
using offloading::DataOffloadingNode;

namespace {

using Names = std::unordered_set<std::string>;

// A candidate's access node with a memlet that does not go to or come from an offloading node.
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
            for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                if (dynamic_cast<const DataOffloadingNode*>(&memlet.dst()) == nullptr) {
                    return true;
                }
            }
            for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                if (dynamic_cast<const DataOffloadingNode*>(&memlet.src()) == nullptr) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    const Names* candidates_;
};

struct OffloadingEntry {
    scf::Block* block = nullptr;
    DataOffloadingNode* offloading_node = nullptr;
    std::string host_name;
    std::string device_name;
    bool allocates = false;
    bool transfers = false;
};

class OffloadingCollector : public visitor::ImmutableStructuredKRELVisitor {
public:
    OffloadingCollector(StructuredKREL& function, analysis::AnalysisManager& manager,
                        std::vector<OffloadingEntry>& entries, Names& referenced)
        : ImmutableStructuredKRELVisitor(function, manager), entries_(&entries), referenced_(&referenced) {}

    bool accept(scf::Block& block) override {
        data_flow::DataFlowGraph& graph = block.dataflow();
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
    std::vector<OffloadingEntry>* entries_;
    Names* referenced_;
};

}  // namespace

bool DeviceResidentArgPromotionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                              analysis::AnalysisManager& manager) {
    StructuredKREL& function = builder.subject();
    Names candidates;
    for (const std::string& name : function.arguments()) {
        if (dynamic_cast<const types::Pointer*>(&function.type(name)) != nullptr) {
            candidates.insert(name);
        }
    }
    if (candidates.empty()) {
        return false;
    }
    if (HostUseFinder(function, manager, candidates).visit()) {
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

    std::vector<OffloadingEntry> entries;
    Names referenced;
    OffloadingCollector(function, manager, entries, referenced).visit();

    // Every transfer touching a device buffer must name one argument: a copy between the buffer and any
    // other host container would be lost with the buffer's transfers.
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
