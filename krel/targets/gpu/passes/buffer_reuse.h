// Device buffers whose lives never overlap share one allocation. The marker walks the function once and
// records every device buffer that an offloading node allocates without filling it, that no transfer
// touches before its first use and that a later offloading node frees (a `Candidate`), and an
// interference graph of buffers that must keep their own storage: one opened while the other is open in
// walk order, or first used in different cases of one if/else. The pass completes the graph, colours the
// candidates greedily from the provably largest down, one colour per primitive type, and turns each
// colour of two or more buffers into one: the members take the representative's name, the allocation that
// provably comes first stays and grows to the largest size, the free that provably comes last stays, and
// the other allocation and free nodes go.
//
// Runs in the "cuda" and "rocm" schedule road after the transfer minimisation, and in the
// device-residency clean-up; both leave `check_serialization` off.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/passes/pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {
class DominanceAnalysis;
class User;
class Users;
}  // namespace krel::analysis

namespace krel::passes {

// One device buffer, from the allocation the marker saw to its free. The pointers own nothing.
struct Candidate {
    std::string container;
    types::PrimitiveType primitive_type = types::PrimitiveType::Void;
    // Bytes, as the allocating node has them.
    symbolic::Expression size;
    structured_control_flow::Block* alloc_block = nullptr;
    offloading::DataOffloadingNode* alloc_node = nullptr;
    // The user at the allocation's device access node; null when none is found.
    analysis::User* alloc_user = nullptr;
    // Null until the free is seen.
    structured_control_flow::Block* free_block = nullptr;
    offloading::DataOffloadingNode* free_node = nullptr;
    analysis::User* free_user = nullptr;

    bool complete() const { return alloc_user != nullptr && free_user != nullptr; }
};

// An allocation waiting for the buffer's first use.
struct AllocRec {
    structured_control_flow::Block* block = nullptr;
    offloading::DataOffloadingNode* node = nullptr;
    const data_flow::AccessNode* access = nullptr;
};

using InterferenceGraph = std::vector<std::unordered_set<std::size_t>>;

// Joins a and b in both rows; a == b changes nothing.
void add_edge(InterferenceGraph& graph, std::size_t a, std::size_t b);

// The device pointer's access node: what an allocation writes (its first outgoing memlet to an access
// node), else what a free releases or a copy reads or fills (the memlet at its last input, which is the
// device pointer in every offloading node's scheme); null for any other node or where no access node
// stands there.
const data_flow::AccessNode* device_access(structured_control_flow::Block& block,
                                           offloading::DataOffloadingNode& node);

// The first user of the container at that access node, or null.
analysis::User* user_for_element(analysis::Users& users, const std::string& container,
                                 const data_flow::AccessNode* access);

class BufferReuseMarker : public visitor::StructuredKRELVisitor {
public:
    BufferReuseMarker(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                      analysis::Users& users);

    // Blocks, nested sequences, every case of an if/else (candidates of different cases interfere) and
    // the body of every loop, once. Always false: the walk never stops early.
    bool visit_internal(structured_control_flow::Sequence& sequence) override;
    void process_block(structured_control_flow::Block& block);
    // Opens the candidate of a container whose allocation waits for its first use.
    void assign(const std::string& container);
    // Closes the container's open candidate at its free (opening it first when nothing used it).
    void close(const std::string& container, structured_control_flow::Block& block,
               offloading::DataOffloadingNode& node, const data_flow::AccessNode* access);
    void add_edge(std::size_t a, std::size_t b);

    std::vector<Candidate> candidates;
    InterferenceGraph graph;
    analysis::Users& users;
    StructuredKREL& subject;
    std::unordered_map<std::string, AllocRec> allocs;
    // Device containers that some copying offloading node touches.
    std::unordered_set<std::string> transferred;
    // Open candidates, in the order they opened.
    std::vector<std::size_t> live;
    std::unordered_map<std::string, std::size_t> active;
};

// 1 when a ends before b begins (a's free dominates b's allocation), 2 when b ends before a begins, 0
// when neither is proven or a user is missing.
int ordering(const Candidate& a, const Candidate& b, analysis::DominanceAnalysis& dominance);
// The candidate's allocation dominates the user and its free post-dominates it.
bool in_range(const Candidate& candidate, analysis::User* user, analysis::DominanceAnalysis& dominance);
// Some third container written inside the first candidate's range is used inside the second's.
bool data_serialized(const Candidate& first, const Candidate& second, analysis::Users& users,
                     analysis::DominanceAnalysis& dominance);

class DeviceBufferReusePass : public Pass {
public:
    explicit DeviceBufferReusePass(bool check_serialization) : check_serialization(check_serialization) {}

    std::string name() const override { return "DeviceBufferReuse"; }
    using Pass::run_pass;
    // True when a class of two or more buffers was merged; otherwise the IR is unchanged.
    bool run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) override;

    // Ordered pairs of one primitive type that no third container's data links stay apart as well.
    bool check_serialization;
};

}  // namespace krel::passes
