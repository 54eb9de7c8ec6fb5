// Prints a TTCreateDevice node as the TT-Metalium call that opens the device, assigned to the container
// that the node's first output feeds, so that the device is neither leaked nor left unnamed.
#pragma once

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/targets/tenstorrent/tt_create_device_node.h"

namespace krel::tenstorrent {

class TTCreateDeviceDispatcher : public codegen::LibraryNodeDispatcher {
public:
    TTCreateDeviceDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                             const data_flow::DataFlowGraph& data_flow_graph,
                             const data_flow::LibraryNode& node);

    // "<container> = tt::tt_metal::CreateDevice(<device number>);" on `main`, with the Tenstorrent run-time
    // dependency required; nothing elsewhere.
    // InvalidKRELException "TTCreateDevice needs a connected output (node <id>)", before anything is
    // printed, when the first output has no memlet to a container.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
};

}  // namespace krel::tenstorrent
