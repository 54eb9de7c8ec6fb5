/*
 * Walks the structured control flow tree depth first, records the indices and layout of block
 * memlets, and merges each scope after its children. Records are appended to one shared list, so
 * the part added since a node was entered belongs to that node's subtree, and the merge step needs
 * just a start position to find a scope's accesses. The merge reads the tiles and groups already
 * stored for the children, which makes the children-first order essential. Queries are plain
 * lookups in maps keyed by the address of a memlet or of a control flow node, so they answer for
 * the very objects the run visited.
 */
#include "krel/analysis/memory_layout_analysis.h"

#include <functional>
#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/symbolic/delinearization.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using math::tensor::TensorLayout;

namespace {

// The extents of an array and of the arrays nested in it, outermost first, and the innermost element.
std::pair<std::vector<sym::Expression>, const types::IType*> array_extents(const types::Array& array) {
    // An array of 4 arrays of 8 scalars gives extents {4, 8} and the scalar as element. The array
    // itself is the first step of the loop, so the list has at least one extent. The element is a
    // borrowed pointer.
    std::vector<sym::Expression> extents;
    const types::IType* element = &array;
    while (element->type_id() == types::TypeID::Array) {
        const auto& nested = static_cast<const types::Array&>(*element);
        extents.push_back(nested.num_elements());
        element = &nested.element_type();
    }
    return {extents, element};
}

// A pointer's layout: the unknown outermost extent, then the given inner extents, row-major.
TensorLayout pointer_layout(const std::vector<sym::Expression>& inner) {
    // Inner extents {8} give the shape {unbounded, 8}, in which index (i, j) lies at 8*i + j. The
    // outermost extent takes no part in that position, so not knowing it does no harm.
    std::vector<sym::Expression> shape = {MemoryTile::unbounded()};
    shape.insert(shape.end(), inner.begin(), inner.end());
    return TensorLayout(shape, {}, sym::zero());
}

}  // namespace

bool MemoryLayoutAnalysis::ScopeKeyLess::operator()(const ScopeKey& a, const ScopeKey& b) const {
    // std::less gives a total order even for pointers to unrelated objects, which the built-in
    // comparison does not promise. The order follows addresses and says nothing about program
    // order.
    const std::less<const scf::ControlFlowNode*> before;
    if (a.first != b.first) {
        return before(a.first, b.first);
    }
    return a.second < b.second;
}

MemoryLayoutAnalysis::MemoryLayoutAnalysis(StructuredKREL& krel) : Analysis(krel) {}

MemoryLayoutAnalysis::~MemoryLayoutAnalysis() = default;

void MemoryLayoutAnalysis::run(AnalysisManager& manager) {
    accesses_.clear();
    tiles_.clear();
    tile_groups_.clear();
    recorded_.clear();
    accessed_.clear();
    // Has to be ready before the traversal, because both splitting a linear index and merging a
    // scope ask it for assumption tables.
    assumptions_analysis_ = std::make_unique<AssumptionsAnalysis>(krel_, true);
    assumptions_analysis_->run(manager);
    undescribed_.clear();
    traverse(krel_.root());
    recorded_.clear();
    accessed_.clear();
    undescribed_.clear();
}

sym::SymbolSet MemoryLayoutAnalysis::traverse(scf::ControlFlowNode& node) {
    // The length of the list before the subtree is visited; whatever lies beyond it when the
    // children are done was recorded inside this node.
    const std::size_t first_new = recorded_.size();
    sym::SymbolSet refined;
    const std::uint64_t kind = node.element_type();
    // Element types are single bits here, so one mask test covers all the kinds that take part in
    // the merge.
    constexpr std::uint64_t scopes = ElementType_Block | ElementType_Sequence | ElementType_IfElse |
                                     ElementType_While | ElementType_For | ElementType_Map |
                                     ElementType_Reduce;
    if ((kind & scopes) == 0) {
        // Returns, jumps and assignment blocks access no memory and get no merge step.
        return refined;
    }
    if (kind == ElementType_Block) {
        process_block(static_cast<scf::Block&>(node));
    } else if (kind == ElementType_IfElse) {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            // These symbols travel up through the return value, so a scope around the branch also
            // learns which symbols were narrowed somewhere inside it.
            const sym::SymbolSet bounded =
                AssumptionsAnalysis::per_symbol_refined_symbols(if_else.at(i).second);
            refined.insert(bounded.begin(), bounded.end());
        }
    }
    for_each_child(node, [&](scf::ControlFlowNode& child) {
        const sym::SymbolSet inside = traverse(child);
        refined.insert(inside.begin(), inside.end());
        if (const auto below = undescribed_.find(&child); below != undescribed_.end()) {
            undescribed_[&node].insert(below->second.begin(), below->second.end());
            undescribed_.erase(below);
        }
    });
    // Runs after the loop over the children, whose tiles, groups and accessed containers it reads.
    merge_scope_layouts(node, first_new, refined);
    return refined;
}

void MemoryLayoutAnalysis::process_block(scf::Block& block) {
    // The block's full table as far as the linear indices to split can reach into it, and one bound
    // context for every split in the block, both made on the first split.
    sym::Assumptions table;
    std::optional<sym::AssumptionsBounds> bounds;
    const auto prepare = [&]() {
        // Takes the symbols of all memlets of the block, not just of the one being split, since
        // the table is made once and then serves the later splits too.
        sym::SymbolSet symbols;
        for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
            for (const sym::Expression& index : memlet.subset()) {
                const sym::SymbolSet atoms = sym::atoms(index);
                symbols.insert(atoms.begin(), atoms.end());
            }
        }
        table = assumptions_analysis_->reachable_full_table(block, symbols);
        bounds.emplace(table);
    };

    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.subset().empty()) {
            continue;
        }
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
        if (source == nullptr && destination == nullptr) {
            continue;
        }
        // When both ends are access nodes, the source names the container.
        const std::string& container = source != nullptr ? source->data() : destination->data();

        std::optional<MemoryAccess> record;
        const types::IType& base = memlet.base_type();
        switch (base.type_id()) {
        case types::TypeID::Pointer: {
            const auto& pointer = static_cast<const types::Pointer&>(base);
            // Leaving the switch without a record is how every case reports that an access cannot
            // be described; the check after the switch handles them together.
            if (!pointer.has_pointee_type()) {
                break;
            }
            const types::IType& pointee = pointer.pointee_type();
            if (pointee.type_id() == types::TypeID::Array) {
                const auto [extents, element] = array_extents(static_cast<const types::Array&>(pointee));
                // The first index steps the pointer itself and the others go into the array, hence
                // one index more than extents. A pointer to an array of 8 by 16 scalars needs
                // three indices and gets the shape {unbounded, 8, 16}.
                if (element->type_id() == types::TypeID::Scalar &&
                    memlet.subset().size() == extents.size() + 1) {
                    record = MemoryAccess{container, memlet.subset(), pointer_layout(extents), false};
                }
            } else if (pointee.type_id() == types::TypeID::Scalar && memlet.subset().size() == 1) {
                if (!bounds.has_value()) {
                    prepare();
                }
                // The split dimensions are the inner extents: indices {i, j} with dimensions {8}
                // are stored with the shape {unbounded, 8}. Without a successful split the access
                // stays undescribed rather than being kept as one linear dimension.
                const sym::DelinearizeResult split = sym::delinearize(memlet.subset().front(), *bounds);
                if (split.success) {
                    record = MemoryAccess{container, split.indices, pointer_layout(split.dimensions), false};
                }
            }
            break;
        }
        case types::TypeID::Tensor: {
            const auto& tensor = static_cast<const types::Tensor&>(base);
            // The number of indices is not compared with the rank here or for arrays;
            // tile_from_accesses does that before it builds anything.
            record = MemoryAccess{container, memlet.subset(),
                                  TensorLayout(tensor.shape(), tensor.strides(), tensor.offset()), true};
            break;
        }
        case types::TypeID::Array: {
            const auto [extents, element] = array_extents(static_cast<const types::Array&>(base));
            if (element->type_id() == types::TypeID::Scalar) {
                record =
                    MemoryAccess{container, memlet.subset(), TensorLayout(extents, {}, sym::zero()), true};
            }
            break;
        }
        default:
            break;
        }
        if (!record.has_value()) {
            // Other memlets of the same container keep their records and can still be queried
            // through access; what the mark suppresses is the container's tiles and groups.
            undescribed_[&block].insert(container);
        } else if (accesses_.try_emplace(&memlet, std::move(*record)).second) {
            recorded_.push_back(&memlet);
        }
    }
}

// ---- Queries ----------------------------------------------------------------------------------------------

const MemoryAccess* MemoryLayoutAnalysis::access(const data_flow::Memlet& memlet) const {
    const auto it = accesses_.find(&memlet);
    return it != accesses_.end() ? &it->second : nullptr;
}

const MemoryTile* MemoryLayoutAnalysis::tile(const scf::ControlFlowNode& node,
                                             const std::string& container) const {
    const auto it = tiles_.find({&node, container});
    return it != tiles_.end() ? &it->second : nullptr;
}

const std::vector<MemoryTileGroup>* MemoryLayoutAnalysis::tile_groups(const scf::ControlFlowNode& node,
                                                                      const std::string& container) const {
    const auto it = tile_groups_.find({&node, container});
    return it != tile_groups_.end() ? &it->second : nullptr;
}

const MemoryTileGroup* MemoryLayoutAnalysis::tile_group_for(const scf::ControlFlowNode& node,
                                                            const data_flow::Memlet& memlet) const {
    // Null has three causes: the memlet has no record, the scope has no groups for its container,
    // or the memlet was left out of them because a bound was missing.
    const MemoryAccess* record = access(memlet);
    if (record == nullptr) {
        return nullptr;
    }
    const std::vector<MemoryTileGroup>* groups = tile_groups(node, record->container);
    if (groups == nullptr) {
        return nullptr;
    }
    for (const MemoryTileGroup& group : *groups) {
        for (const data_flow::Memlet* member : group.memlets) {
            if (member == &memlet) {
                return &group;
            }
        }
    }
    return nullptr;
}

}  // namespace krel::analysis
