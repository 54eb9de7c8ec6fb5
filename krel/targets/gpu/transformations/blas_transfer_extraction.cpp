#include "krel/targets/gpu/transformations/blas_transfer_extraction.h"

#include <optional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/targets/gpu/passes/expander_support.h"
#include "krel/transformations/transformation_description.h"

namespace krel::gpu {

namespace blas_extraction_detail {

namespace mb = math::blas;

// One vector or matrix the extraction moves: every one is read, C is written as well.
struct BLASOperand {
    const char* connector;
    symbolic::Expression elements;
    bool written;
};

// The operands of a dot, GEMM or batched GEMM node in block order, with the elements their dispatchers
// copy; none for another node.
std::optional<std::vector<BLASOperand>> blas_operands(const mb::BLASNode& node) {
    if (const auto* dot = dynamic_cast<const mb::DotNode*>(&node)) {
        // An empty vector spans nothing, whatever its increment.
        const auto span = [&](const symbolic::Expression& inc) {
            return symbolic::mul(symbolic::max(symbolic::zero(), symbolic::min(symbolic::one(), dot->n())),
                                 mb::strided_vector_extent(dot->n(), inc));
        };
        return std::vector<BLASOperand>{{"__x", span(dot->incx()), false}, {"__y", span(dot->incy()), false}};
    }
    if (const auto* gemm = dynamic_cast<const mb::GEMMNode*>(&node)) {
        return std::vector<BLASOperand>{
            {"__A",
             mb::stored_matrix_extent(gemm->layout(), gemm->trans_a(), gemm->m(), gemm->k(), gemm->lda()),
             false},
            {"__B",
             mb::stored_matrix_extent(gemm->layout(), gemm->trans_b(), gemm->k(), gemm->n(), gemm->ldb()),
             false},
            {"__C",
             mb::stored_matrix_extent(gemm->layout(), mb::BLAS_Transpose::NoTrans, gemm->m(), gemm->n(),
                                      gemm->ldc()),
             true}};
    }
    if (const auto* batched = dynamic_cast<const mb::BatchedGEMMNode*>(&node)) {
        const auto span = [&](const symbolic::Expression& stride, mb::BLAS_Transpose trans,
                              const symbolic::Expression& rows, const symbolic::Expression& cols,
                              const symbolic::Expression& ld) {
            return mb::strided_batch_extent(
                batched->batch_count(), stride,
                mb::stored_matrix_extent(batched->layout(), trans, rows, cols, ld));
        };
        return std::vector<BLASOperand>{
            {"__A", span(batched->stride_a(), batched->trans_a(), batched->m(), batched->k(), batched->lda()),
             false},
            {"__B", span(batched->stride_b(), batched->trans_b(), batched->k(), batched->n(), batched->ldb()),
             false},
            {"__C",
             span(batched->stride_c(), mb::BLAS_Transpose::NoTrans, batched->m(), batched->n(),
                  batched->ldc()),
             true}};
    }
    return std::nullopt;
}

// The element type of the precisions the family can type; none for the complex ones and any other value.
std::optional<types::PrimitiveType> element_type(mb::BLAS_Precision precision) {
    switch (precision) {
    case mb::BLAS_Precision::h:
        return types::PrimitiveType::Half;
    case mb::BLAS_Precision::s:
        return types::PrimitiveType::Float;
    case mb::BLAS_Precision::d:
        return types::PrimitiveType::Double;
    default:
        return std::nullopt;
    }
}

template <class Extraction>
Extraction blas_extraction_from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j,
                                     const std::string& class_name) {
    const std::uint64_t id = transformations::read_element_id(j, "0", class_name);
    const transformations::ElementErrors errors{transformations::DescriptionErrorType::description, "",
                                                " is not a BLASNode", true, " not found"};
    Element& element = transformations::find_described_element(builder, id, errors);
    auto* node = dynamic_cast<mb::BLASNode*>(&element);
    if (node == nullptr) {
        transformations::throw_description_error(errors.type,
                                                 "Element with ID " + std::to_string(id) + errors.wrong_kind);
    }
    return Extraction(*node);
}

}  // namespace blas_extraction_detail

template <class Node>
bool BLASTransferExtraction<Node>::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                  analysis::AnalysisManager&) {
    using namespace blas_extraction_detail;
    if (!this->family_accepts()) {
        return false;
    }
    const auto& node = static_cast<const math::blas::BLASNode&>(this->node_);
    if (node.precision() != mb::BLAS_Precision::s && node.precision() != mb::BLAS_Precision::d) {
        return false;
    }
    const std::optional<std::vector<BLASOperand>> operands = blas_operands(node);
    if (!operands) {
        return false;
    }
    for (const BLASOperand& operand : *operands) {
        if (!movable_operand(builder, this->node_, operand.connector)) {
            return false;
        }
    }
    return true;
}

template <class Node>
void BLASTransferExtraction<Node>::apply(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager) {
    using namespace blas_extraction_detail;
    const auto& node = static_cast<const math::blas::BLASNode&>(this->node_);
    const std::optional<types::PrimitiveType> element = element_type(node.precision());
    if (!element) {
        throw InvalidKRELException(this->name() + ": Unsupported precision");
    }
    const std::optional<std::vector<BLASOperand>> operands = blas_operands(node);
    if (!operands) {
        throw InvalidKRELException(this->name() + ": Unsupported BLAS type");
    }
    const ExtractionSite site = extraction_site(this->node_, this->name());
    std::vector<data_flow::AccessNode*> accesses;
    for (const BLASOperand& operand : *operands) {
        accesses.push_back(&operand_access_node(this->node_, operand.connector, this->name()));
    }

    const types::Pointer type{types::Scalar(*element)};
    const symbolic::Expression element_size = types::get_contiguous_element_size(type, true);
    std::vector<std::string> devices;
    std::vector<symbolic::Expression> sizes;
    auto& arguments = analysis_manager.get<analysis::ArgumentsAnalysis>();
    for (std::size_t i = 0; i < operands->size(); ++i) {
        // A heap buffer moves whole, as the copies of the kernels around the call size it: a buffer that
        // a kernel fills and the call reads then crosses in copies of one size, which the transfer
        // minimization pairs and drops, where the call's own extent would differ from it symbolically.
        symbolic::Expression allocated;
        if (arguments.allocation_size(analysis_manager, accesses[i]->data(), allocated) ==
            analysis::ArgumentsAnalysis::Allocation::sized) {
            sizes.push_back(allocated);
        } else {
            sizes.push_back(symbolic::mul((*operands)[i].elements, element_size));
        }
        devices.push_back(this->create_device_container(builder, type, sizes.back()));
    }
    for (std::size_t i = 0; i < operands->size(); ++i) {
        this->create_copy_to_device_with_allocation(builder, *site.sequence, *site.block, accesses[i]->data(),
                                                    devices[i], sizes[i], type);
    }
    for (std::size_t i = 0; i < operands->size(); ++i) {
        if ((*operands)[i].written) {
            this->create_copy_from_device_with_deallocation(builder, *site.sequence, *site.block,
                                                            accesses[i]->data(), devices[i], sizes[i], type);
        }
    }
    for (std::size_t i = 0; i < operands->size(); ++i) {
        if (!(*operands)[i].written) {
            this->create_deallocate(builder, *site.sequence, *site.block, devices[i], type);
        }
    }
    for (std::size_t i = 0; i < operands->size(); ++i) {
        accesses[i]->data(devices[i]);
    }
    this->node_.implementation_type() = LibraryNodeTransferExtraction<Node>::Types::without_transfers();
    analysis_manager.invalidate_all();
}

template class BLASTransferExtraction<cuda::CUDADataOffloadingNode>;
template class BLASTransferExtraction<rocm::ROCMDataOffloadingNode>;

}  // namespace krel::gpu

namespace krel::cuda {

CUBLASDataTransferExtraction CUBLASDataTransferExtraction::from_json(builder::StructuredKRELBuilder& builder,
                                                                     const nlohmann::json& j) {
    return gpu::blas_extraction_detail::blas_extraction_from_json<CUBLASDataTransferExtraction>(
        builder, j, "CUBLASDataTransferExtraction");
}

}  // namespace krel::cuda

namespace krel::rocm {

ROCBLASDataTransferExtraction
ROCBLASDataTransferExtraction::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    return gpu::blas_extraction_detail::blas_extraction_from_json<ROCBLASDataTransferExtraction>(
        builder, j, "ROCBLASDataTransferExtraction");
}

}  // namespace krel::rocm
