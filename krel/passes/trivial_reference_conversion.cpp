/*
 * Retypes matching reference memlets in place, block by block; the new pointee is a scalar, so a
 * retyped memlet no longer matches on a second run.
 */
#include "krel/passes/trivial_reference_conversion.h"

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

TrivialReferenceConversion::TrivialReferenceConversion(builder::StructuredKRELBuilder& builder,
                                                       analysis::AnalysisManager& analysis_manager)
    : visitor::NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool TrivialReferenceConversion::accept(structured_control_flow::Block& block) {
    bool changed = false;
    for (data_flow::Memlet& memlet : block.dataflow().edges()) {
        // Index 0 is offset zero for every element size, so the address survives the new type;
        // index 1 would shrink from a pointer's width to one byte.
        if (memlet.type() != data_flow::MemletType::Reference || memlet.subset().size() != 1 ||
            !symbolic::eq(memlet.subset().front(), symbolic::zero())) {
            continue;
        }
        const auto* pointer = dynamic_cast<const types::Pointer*>(&memlet.base_type());
        // Pointers without a pointee type are skipped before pointee_type() is asked for.
        if (pointer == nullptr || !pointer->has_pointee_type() ||
            dynamic_cast<const types::Pointer*>(&pointer->pointee_type()) == nullptr) {
            continue;
        }
        memlet.set_base_type(types::Pointer(types::Scalar(types::PrimitiveType::Int8)));
        changed = true;
    }
    return changed;
}

}  // namespace krel::passes
