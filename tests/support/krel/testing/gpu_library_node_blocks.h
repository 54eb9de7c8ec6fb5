// Blocks of the library nodes that the GPU rewriters and transfer extractions handle (dot, GEMM, batched
// GEMM, memset, memcpy), each alone in a new block at the end of the root with access nodes of pointer
// containers, and a one-line reading of a sequence's blocks after an extraction: a transfer block as
// "<direction> <lifecycle> hst=<c> dev=<c> size=<bytes>", any other block by its library nodes' codes and
// types.
#pragma once

#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"

namespace krel::testing {

namespace mb = math::blas;

// A function with pointer arguments A, B, C, P, Q (Double), F (Float), the Int64 arguments n, m, k and
// the Double r; the offloading nodes of both runtimes can be read back and printed.
struct GpuNodeProgram {
    // Declared before the constructor body runs, so the containers below can be added at once. It
    // owns the function that root() and document() reach through subject().
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};

    GpuNodeProgram() {
        // The default serializers and the node registrations of both runtimes come before any
        // block is added, so document() can print the function whichever runtime's nodes a
        // rewriter puts into it.
        serializer::register_default_serializers();
        cuda::register_cuda_offloading_node();
        rocm::register_rocm_offloading_node();
        // The trailing true makes each container an argument of the function instead of a local
        // one.
        for (const char* name : {"A", "B", "C", "P", "Q"}) {
            builder.add_container(name, types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
        }
        builder.add_container("F", types::Pointer(types::Scalar(types::PrimitiveType::Float)), true);
        for (const char* name : {"n", "m", "k"}) {
            builder.add_container(name, types::Scalar(types::PrimitiveType::Int64), true);
        }
        builder.add_container("r", types::Scalar(types::PrimitiveType::Double), true);
    }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }
    // Serializes the function as it stands at the call, so calls before and after a rewrite give
    // two texts that can be compared.
    std::string document() {
        return serializer::JSONSerializer().serialize(builder.subject(), nullptr, nullptr).dump();
    }
};

// Only s selects Float; every other precision falls through to Double.
inline types::Scalar element_of(mb::BLAS_Precision precision) {
    return types::Scalar(precision == mb::BLAS_Precision::s ? types::PrimitiveType::Float
                                                            : types::PrimitiveType::Double);
}

// x = A, y = B, the result into r.
inline mb::DotNode& add_dot_block(GpuNodeProgram& p, const StringEnum& type, mb::BLAS_Precision precision,
                                  const std::string& n, const std::string& incx = "1",
                                  const std::string& incy = "1") {
    // Each call appends to the end of the root, so the order of the helper calls in a test is the
    // order of the blocks in the sequence.
    auto& block = p.builder.add_block(p.root());
    auto& node =
        p.builder.add_library_node<mb::DotNode>(block, DebugInfo(), type, precision, symbolic::parse(n),
                                                symbolic::parse(incx), symbolic::parse(incy));
    // The memlets take their type from the node's precision, not from the container. With
    // precision s, the edge from A is typed as a pointer to Float although A was added with Double
    // elements.
    const types::Pointer pointer{element_of(precision)};
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "A"), node, "__x", {}, pointer);
    p.builder.add_computational_memlet(block, p.builder.add_access(block, "B"), node, "__y", {}, pointer);
    // The result edge carries the scalar type itself, not a pointer: r is a scalar container,
    // unlike A and B.
    p.builder.add_computational_memlet(block, node, "__out", p.builder.add_access(block, "r"), {},
                                       element_of(precision));
    return node;
}

// C = 1.5 A B - 0.5 C on A, B, C with constant scalars.
inline mb::GEMMNode& add_gemm_block(GpuNodeProgram& p, const StringEnum& type, mb::BLAS_Precision precision,
                                    const std::vector<std::string>& mnk, const std::vector<std::string>& ld,
                                    mb::BLAS_Layout layout = mb::BLAS_Layout::RowMajor,
                                    mb::BLAS_Transpose trans_a = mb::BLAS_Transpose::NoTrans,
                                    mb::BLAS_Transpose trans_b = mb::BLAS_Transpose::NoTrans) {
    // mnk and ld are indexed without a bounds check below, so each must hold at least three texts
    // that symbolic::parse accepts.
    auto& block = p.builder.add_block(p.root());
    const types::Scalar scalar = element_of(precision);
    // The two constants are access nodes of this same block, typed like the matrices' elements.
    // The first is the factor of A B, the second the factor of C.
    return mb::add_gemm_node(p.builder, block, "A", "B", "C", p.builder.add_constant(block, "1.5", scalar),
                             p.builder.add_constant(block, "-0.5", scalar), precision, layout, trans_a,
                             trans_b, symbolic::parse(mnk[0]), symbolic::parse(mnk[1]),
                             symbolic::parse(mnk[2]), symbolic::parse(ld[0]), symbolic::parse(ld[1]),
                             symbolic::parse(ld[2]), types::Pointer(scalar), scalar, DebugInfo(), type);
}

// sizes: batch_count, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c; A, B, C with constant scalars.
inline mb::BatchedGEMMNode& add_batched_block(GpuNodeProgram& p, const StringEnum& type,
                                              mb::BLAS_Precision precision,
                                              const std::vector<std::string>& sizes,
                                              mb::BLAS_Transpose trans_b = mb::BLAS_Transpose::NoTrans) {
    // Example of consistent sizes, row-major and without transposing: two products with m=4, n=5,
    // k=6 are {"2", "4", "5", "6", "6", "5", "5", "24", "30", "20"}. A is 4 x 6, so lda is 6 and
    // stride_a 24; B is 6 x 5, so ldb is 5 and stride_b 30; C is 4 x 5, so ldc is 5 and stride_c
    // 20.
    auto& block = p.builder.add_block(p.root());
    std::vector<symbolic::Expression> e;
    for (const std::string& text : sizes) {
        e.push_back(symbolic::parse(text));
    }
    // All ten entries are read by position, so a shorter list would be read past its end; entries
    // after the tenth are parsed but not used.
    auto& node = p.builder.add_library_node<mb::BatchedGEMMNode>(
        block, DebugInfo(), type, precision, mb::BLAS_Layout::RowMajor, mb::BLAS_Transpose::NoTrans, trans_b,
        e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9]);
    const types::Scalar scalar = element_of(precision);
    // C is connected as an input only, like A and B: the node gets a pointer to the memory it
    // writes, and no edge leaves it.
    for (const auto& [container, connector] : {std::pair{"A", "__A"}, {"B", "__B"}, {"C", "__C"}}) {
        p.builder.add_computational_memlet(block, p.builder.add_access(block, container), node, connector, {},
                                           types::Pointer(scalar));
    }
    // With alpha 1 and beta 0, the GEMM formula reduces to C = A B for each batch, independent of
    // what C held before.
    p.builder.add_computational_memlet(block, p.builder.add_constant(block, "1.0", scalar), node, "__alpha",
                                       {}, scalar);
    p.builder.add_computational_memlet(block, p.builder.add_constant(block, "0.0", scalar), node, "__beta",
                                       {}, scalar);
    return node;
}

// Gives the memset and memcpy edges an Int8 element type, so they do not depend on the element
// type of the container passed in. The static object outlives every program, so the reference
// stays valid.
inline const types::Pointer& byte_pointer() {
    static const types::Pointer pointer{types::Scalar(types::PrimitiveType::Int8)};
    return pointer;
}

// num counts bytes, as in the C function: filling n Doubles takes 8 * n, not n.
inline stdlib::MemsetNode& add_memset(GpuNodeProgram& p, const StringEnum& type, const std::string& ptr,
                                      const std::string& num) {
    // The fill value is fixed to zero; only the pointer and the length vary between tests.
    auto [node, block] = stdlib::add_memset_block(p.builder, p.root(), ptr, symbolic::zero(),
                                                  symbolic::parse(num), byte_pointer(), DebugInfo());
    // The block helper takes no implementation type, so it is set on the finished node.
    node.implementation_type() = type;
    return node;
}

// The source comes before the destination, the reverse of the C memcpy; count is in bytes.
inline stdlib::MemcpyNode& add_memcpy(GpuNodeProgram& p, const StringEnum& type, const std::string& src,
                                      const std::string& dst, const std::string& count) {
    auto [node, block] = stdlib::add_memcpy_block(p.builder, p.root(), src, dst, symbolic::parse(count),
                                                  byte_pointer(), DebugInfo());
    node.implementation_type() = type;
    return node;
}

inline std::string describe_transfer(const data_flow::DataFlowGraph& graph,
                                     const offloading::DataOffloadingNode& node) {
    using offloading::BufferLifecycle;
    using offloading::DataTransferDirection;
    // Direction and lifecycle are read independently, so a node that allocates without copying in
    // either direction begins "NONE ALLOC".
    std::string text = node.is_h2d() ? "H2D" : node.is_d2h() ? "D2H" : "NONE";
    text += node.is_alloc() ? " ALLOC" : node.is_free() ? " FREE" : " NO_CHANGE";
    std::string host, device;
    // An incoming edge counts as the host side only on the connector "_hst"; any other connector
    // counts as the device side. The casts here and below are unchecked, so every neighbour of the
    // node must be an access node.
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        const auto& access = static_cast<const data_flow::AccessNode&>(memlet.src());
        (memlet.dst_conn() == "_hst" ? host : device) += access.data();
    }
    // Outgoing edges go to the device text with an arrow. A node that reads A on "_hst" and writes
    // D, with no other input, gives "hst=A dev=->D"; if it also reads D, "dev=D->D".
    for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
        device += "->" + static_cast<const data_flow::AccessNode&>(memlet.dst()).data();
    }
    text += " hst=" + host + " dev=" + device;
    // A node may have a null size, which must be tested before it is dereferenced for printing.
    text += " size=" + (node.size().is_null() ? std::string("none") : node.size()->__str__());
    return text;
}

// One line per child block of the sequence.
inline std::vector<std::string> block_plan(const structured_control_flow::Sequence& sequence) {
    std::vector<std::string> plan;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const auto* block = dynamic_cast<const structured_control_flow::Block*>(&sequence.at(i));
        // Loops and other children still get an entry, so plan[i] always describes sequence.at(i).
        if (block == nullptr) {
            plan.push_back("not a block");
            continue;
        }
        // Stays empty for a block without library nodes, which then shows as an empty string in
        // the plan.
        std::string line;
        for (const data_flow::DataFlowNode& node : block->dataflow().nodes()) {
            // Tested before the general library node, so a transfer gets the longer form with its
            // containers and size instead of just code and type.
            if (const auto* transfer = dynamic_cast<const offloading::DataOffloadingNode*>(&node)) {
                line = describe_transfer(block->dataflow(), *transfer);
            } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
                line = library->code().value() + " " + library->implementation_type().value();
            }
        }
        plan.push_back(line);
    }
    return plan;
}

}  // namespace krel::testing
