// Prints one float GEMM node, C = alpha * A * B + beta * C with row-major operands and no transposes, as a
// Tenstorrent launch: m, n and k padded to multiples of 32 (k to at least one tile, so that k = 0 gives
// beta * C), A, B and, when beta may be non-zero, C copied into tiled host arrays and from there into one
// DRAM buffer each (pages of one 4096-byte tile), the output tiles split over the cores and computed by
// the fixed kernels (tt_gemm_kernels.h), and the tiled result read back into C without its padding. With
// m or n = 0 C stays as it is. Registered for "GEMM" with "TENSTORRENT_WithTransfers".
//
// Beta takes one test on both sides: the constant "0.0" is known to be zero when the code is generated;
// any other beta is compared with 0 on the host, and the kernels get its bits only when it is not zero
// (0 otherwise, so that -0.0 skips C on both sides). Host sizes are 64-bit; what the kernels get is checked
// to fit in 32 bits when the host code runs.
#pragma once

#include <string>
#include <vector>

#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/blas/tt_library_node_dispatcher_base.h"

namespace krel::tenstorrent::blas {

// A, B, C, alpha, beta (the sources on "__A", "__B", "__C", "__alpha", "__beta") and C again as the
// output, null where missing or not an access node. InvalidKRELException "GEMMNode has unexpected input:
// <connector>" for any other input.
std::vector<const data_flow::AccessNode*> find_gemm_access_nodes(const data_flow::DataFlowGraph& graph,
                                                                 const math::blas::GEMMNode& node);

class GEMMNodeDispatcher_Tenstorrent : public LibraryNodeDispatcherBase<math::blas::GEMMNode> {
public:
    GEMMNodeDispatcher_Tenstorrent(codegen::LanguageExtension& language_extension, const Function& function,
                                   const data_flow::DataFlowGraph& data_flow_graph,
                                   const math::blas::GEMMNode& node);

    // std::runtime_error before any line: the float message, "Tenstorrent GEMM needs row-major operands
    // without transposes (node <id>)", "Tenstorrent GEMM node <id>: no access node for <role>", and the
    // name clashes of the kernel manager's check (a constant alpha or beta declares "alpha" or "beta").
    // std::bad_cast for a function that is not structured.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;

    // "uint64_t <name> = <size rounded up to a multiple of tile>;" and that size.
    symbolic::Expression emit_padded_size(codegen::PrettyPrinter& stream, const std::string& name,
                                          const symbolic::Expression& size, int tile) const;
};

}  // namespace krel::tenstorrent::blas
