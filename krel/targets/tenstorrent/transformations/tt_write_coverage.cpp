#include "krel/targets/tenstorrent/transformations/tt_write_coverage.h"

#include <cstddef>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/loop_legality.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;

// One memlet of the block stores a scalar into container[indvar].
bool block_writes_indexed_element(const scf::Block& block, const symbolic::Symbol& indvar,
                                  const std::string& container) {
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        if (memlet.type() != data_flow::MemletType::Computational ||
            memlet.dst().element_type() != ElementType_AccessNode ||
            static_cast<const data_flow::AccessNode&>(memlet.dst()).data() != container ||
            memlet.subset().size() != 1 || !symbolic::eq(memlet.subset().front(), indvar)) {
            continue;
        }
        // A pointer to a scalar: index i addresses element i of the buffer, not one byte of it or a row.
        const types::IType& base = memlet.base_type();
        if (base.type_id() == types::TypeID::Pointer) {
            const auto& pointer = static_cast<const types::Pointer&>(base);
            if (pointer.has_pointee_type() && pointer.pointee_type().type_id() == types::TypeID::Scalar) {
                return true;
            }
        }
    }
    return false;
}

// Only the blocks of the sequence and of sequences nested directly in it run on every pass.
bool sequence_writes_indexed_element(const scf::Sequence& sequence, const symbolic::Symbol& indvar,
                                     const std::string& container) {
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const scf::ControlFlowNode& child = sequence.at(i);
        if (child.element_type() == ElementType_Block &&
            block_writes_indexed_element(static_cast<const scf::Block&>(child), indvar, container)) {
            return true;
        }
        if (child.element_type() == ElementType_Sequence &&
            sequence_writes_indexed_element(static_cast<const scf::Sequence&>(child), indvar, container)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool writes_every_element(structured_control_flow::StructuredLoop& map, const std::string& container) {
    if (transformations::has_early_exit(map)) {
        return false;
    }
    return sequence_writes_indexed_element(map.root(), map.indvar(), container);
}

}  // namespace krel::tenstorrent
