// Prints a Tenstorrent data-offloading node as TT-Metalium host code: the creation of its device buffer
// for a node that allocates, a call of the page-safe copy routines (tt_host_helpers.h) for a node that
// copies, nothing for a node that only frees (the buffer goes with its last shared pointer). The five
// printing routines are static, so that the DOT and GEMM dispatchers print the same calls for buffers of
// their own.
#pragma once

#include <string>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"

namespace krel::tenstorrent {

class TTDataOffloadingNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    TTDataOffloadingNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                                   const data_flow::DataFlowGraph& data_flow_graph,
                                   const data_flow::LibraryNode& node);

    // Everything is checked before anything is printed: a node that allocates or copies needs a size
    // ("TTOffloading node <id> has no size"), a memlet from or to an access node on each connector it
    // prints ("TTOffloading node <id> has no memlet on connector _dev"), and a device: "tt_device", whose
    // lookup is then written once per compilation, or a container of the function ("TTOffloading node
    // <id>: device handle <name> is neither tt_device nor a container"). All InvalidKRELException.
    void dispatch(codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
    // "h2d_transfer" or "d2h_transfer" on the target "TENSTORRENT" without events, with the metric
    // "pcie_bytes" (the size); the base record for a node that copies nothing.
    codegen::InstrumentationInfo instrumentation_info() const override;

    // "<buffer> = tt::tt_metal::CreateBuffer({...});" in DRAM, of the larger of `size` and `page_size`, so
    // that a buffer of an empty transfer still has its page.
    static void dispatch_allocate(codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                  codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                                  const std::string& buffer, const std::string& device,
                                  const symbolic::Expression& size, const symbolic::Expression& page_size);
    // The whole buffer in one call: the buffer first, the host memory second.
    static void dispatch_enqueue_write_full(codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                            codegen::CodeSnippetFactory& factory, const std::string& src,
                                            const std::string& dst, const std::string& device, bool blocking,
                                            int cq_no);
    static void dispatch_enqueue_read_full(codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                           codegen::CodeSnippetFactory& factory, const std::string& src,
                                           const std::string& dst, const std::string& device, bool blocking,
                                           int cq_no);
    // A call of the page-safe routine, whose definition goes into `globals` once per program.
    static void dispatch_enqueue_write_safe(codegen::LanguageExtension& language,
                                            codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                            codegen::CodeSnippetFactory& factory, const std::string& src,
                                            const std::string& dst, const std::string& device,
                                            const symbolic::Expression& size, bool blocking, int cq_no);
    static void dispatch_enqueue_read_safe(codegen::LanguageExtension& language,
                                           codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                           codegen::CodeSnippetFactory& factory, const std::string& src,
                                           const std::string& dst, const std::string& device,
                                           const symbolic::Expression& size, bool blocking, int cq_no);

private:
    const TTDataOffloadingNode& node() const;
    // The access node at the other end of the node's memlet on `connector` (outgoing or incoming).
    std::string container_on(const std::string& connector, bool outgoing) const;
    // The node's size; InvalidKRELException without one.
    const symbolic::Expression& required_size() const;
};

}  // namespace krel::tenstorrent
