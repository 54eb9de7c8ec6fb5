// Prints one float DOT node as a Tenstorrent launch: the vectors are cut into tiles of 1024 elements split
// over the cores, each core multiplies and adds its tiles into four partial sums (tt_dot_kernels.h) that
// it writes into its 16-byte slot of a result buffer, and the host reads the buffer back, adds the sums
// and stores the total through the output memlet. Registered for "DOT" with "TENSTORRENT_WithTransfers".
//
// An input whose container is a device buffer (a std::shared_ptr<tt::tt_metal::Buffer>) is read where it
// lies; a host vector is first copied into a buffer of whole tiles of the node's own, the last page
// filled with zeros, as the reader needs. With n = 0 the node stores 0 and launches nothing.
#pragma once

#include <vector>

#include "krel/library_nodes/blas/dot_node.h"
#include "krel/targets/tenstorrent/blas/tt_library_node_dispatcher_base.h"

namespace krel::tenstorrent::blas {

// x (the source on "__x"), y (on "__y") and the result (the destination of the first outgoing memlet),
// null where the node is not an access node or missing. InvalidKRELException "DotNode has unexpected
// input: <connector>" for any other input.
std::vector<const data_flow::AccessNode*> find_dot_access_nodes(const data_flow::DataFlowGraph& graph,
                                                                const math::blas::DotNode& node);

class DotNodeDispatcher_Tenstorrent : public LibraryNodeDispatcherBase<math::blas::DotNode> {
public:
    DotNodeDispatcher_Tenstorrent(codegen::LanguageExtension& language_extension, const Function& function,
                                  const data_flow::DataFlowGraph& data_flow_graph,
                                  const math::blas::DotNode& node);

    // std::runtime_error before any line: "Tenstorrent only supports float for now. Attempted type:
    // <type>.", "Tenstorrent only supports Dot incx=1 for now." (and incy), "Tenstorrent DOT node <id>:
    // ..." for a missing operand or an output memlet other than a computational or dereferencing one, and
    // the name clashes of the kernel manager's check. std::bad_cast for a function that is not structured.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
    // "library_node::DOT" on "TENSTORRENT" without events: "flop" where generated code can evaluate it,
    // "tt_cores_used_rel" and "tt_work_units_per_core", and with tt_emit_full_metrics the four others.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

}  // namespace krel::tenstorrent::blas
