// Which heap buffers belong to the function alone, and who touches the memory behind them. Dead-data
// elimination may delete a buffer together with its allocation, frees and writes only when the function
// allocates it once, frees it only where the owner analysis saw the free, and never lets the pointer go
// anywhere it could be kept, returned or replaced; the finder then tells whether anybody reads the
// memory and which writes would have to go with it. Both are walks built, run once and dropped inside
// one pass run: nothing caches them.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/base_user_visitor.h"
#include "krel/analysis/pointer_analyzers.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"

namespace krel::analysis {
class AnalysisManager;
}

namespace krel::passes {

// The policy of the owner analysis: every use that may hand a pointer on or replace it is entered once
// per container, with the kind of its first report.
class BlockerListPolicy {
public:
    enum class BlockerType : int { Escape = 0, Overwrite = 1 };

    void on_escape(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                   const Element* element);
    void on_overwrite(const std::string& container, const structured_control_flow::ControlFlowNode* node,
                      const Element* element);

    std::unordered_map<std::string, std::unordered_map<const Element*, BlockerType>> blockers;
};

// The policy comes first among the bases so that it is built before the analyzers bind to it. The
// overwrite analyzer's own callback base is meant to be reached only through this class's overrides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
class MemoryOwnershipAnalysis : public analysis::BaseUserVisitor,
                                protected BlockerListPolicy,
                                private analysis::PointerEscapeAnalyzer<BlockerListPolicy>,
                                private analysis::PointerOverwriteAnalyzer<BlockerListPolicy> {
public:
    struct OwnedArea {
        const data_flow::Memlet* alloc_memlet;
        structured_control_flow::Block* alloc_block;
        symbolic::Expression size;
        // A second allocation writes the container; the allocation fields are then null for good.
        bool invalidated;
        std::list<std::tuple<structured_control_flow::Block*, const data_flow::Memlet*,
                             const data_flow::LibraryNode*>>
            frees;

        // Deletes the allocation and the recorded frees with the access nodes only they used.
        // InvalidKRELException naming the memlet when the allocation's source is no code node.
        void remove_from(builder::StructuredKRELBuilder& builder) const;
    };

    explicit MemoryOwnershipAnalysis(StructuredKREL& function);

    // The walk, then the decision; the manager is not consulted. Run once per object.
    void run(analysis::AnalysisManager& manager);

    using analysis::BaseUserVisitor::visit;
    // Records the allocations and then the frees of the block, then reports its uses.
    bool visit(structured_control_flow::Block& block) override;

    void use_as_symbol_write(const symbolic::Symbol& symbol,
                             const structured_control_flow::ControlFlowNode* node, const Element* element,
                             SymbolWriteLocation location) override;
    void use_as_symbol_read(const std::string& container,
                            const structured_control_flow::ControlFlowNode* node, const Element* element,
                            SymbolReadLocation location, int index, symbolic::Expression expression) override;
    void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_return_src(const std::string& container,
                           const structured_control_flow::Return& node) override;

    // The free's own input, or a no-capture library input.
    static bool excusedEscape(const Element* element, const OwnedArea& area);
    // The allocation's own write.
    static bool excusedOverwrite(const Element* element, const OwnedArea& area);

    using BlockerListPolicy::blockers;
    using BlockerListPolicy::BlockerType;

    std::unordered_map<std::string, OwnedArea> areas;
    std::unordered_set<std::string> owned_containers;

private:
    void record_allocation(structured_control_flow::Block& block, const data_flow::LibraryNode& node);
    void record_free(structured_control_flow::Block& block, const data_flow::LibraryNode& node);
    bool is_owned(const std::string& container, const OwnedArea& area) const;

    StructuredKREL& function_;
    // Every free of a pointer container the walk met, recorded in an area or not: a free that the area
    // missed (one met before the allocation, as in a loop that frees last iteration's buffer first)
    // would outlive the removal of the area, so its container is not owned.
    std::unordered_map<std::string, std::size_t> frees_seen_;
};
#pragma GCC diagnostic pop

// The memlets that read or write the memory behind the watched pointers.
class IndirectMemoryAccessFinder : public analysis::BaseUserVisitor {
public:
    struct IndirectWrite {
        enum class Kind : std::int32_t { PointeeWrite = 0, LibraryNodeWrite = 1 };
        const structured_control_flow::Block* block;
        Kind kind;
    };

    // The caller keeps the set alive while the finder lives.
    explicit IndirectMemoryAccessFinder(const std::unordered_set<std::string>& containers);

    void use_as_symbol_read(const std::string&, const structured_control_flow::ControlFlowNode*,
                            const Element*, SymbolReadLocation, int, symbolic::Expression) override {}
    void use_as_symbol_write(const symbolic::Symbol&, const structured_control_flow::ControlFlowNode*,
                             const Element*, SymbolWriteLocation) override {}
    void use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                         const data_flow::Memlet& memlet,
                         const structured_control_flow::Block& block) override;
    void use_as_return_src(const std::string&, const structured_control_flow::Return&) override {}

    std::unordered_map<std::string, std::unordered_set<const data_flow::Memlet*>> indirect_reads;
    // Ordered by the memlets' ids, so that the writes are handled alike on every run.
    struct ByElementId {
        bool operator()(const data_flow::Memlet* a, const data_flow::Memlet* b) const {
            return a->element_id() < b->element_id();
        }
    };
    std::unordered_map<std::string, std::map<const data_flow::Memlet*, IndirectWrite, ByElementId>>
        indirect_writes;

private:
    const std::unordered_set<std::string>& containers_;
};

}  // namespace krel::passes
