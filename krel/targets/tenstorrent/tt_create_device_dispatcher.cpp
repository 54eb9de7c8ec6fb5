#include "krel/targets/tenstorrent/tt_create_device_dispatcher.h"

#include <string>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

TTCreateDeviceDispatcher::TTCreateDeviceDispatcher(codegen::LanguageExtension& language_extension,
                                                   const Function& function,
                                                   const data_flow::DataFlowGraph& data_flow_graph,
                                                   const data_flow::LibraryNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void TTCreateDeviceDispatcher::dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                        codegen::CodeSnippetFactory& factory) {
    const auto& node = static_cast<const TTCreateDevice&>(node_);
    const data_flow::AccessNode* device = nullptr;
    if (!node.outputs().empty()) {
        const std::vector<const data_flow::Memlet*> memlets =
            data_flow_graph_.out_edges_for_connector(node, node.output(0));
        if (!memlets.empty()) {
            device = dynamic_cast<const data_flow::AccessNode*>(&memlets.front()->dst());
        }
    }
    if (device == nullptr) {
        throw InvalidKRELException("TTCreateDevice needs a connected output (node " +
                                   std::to_string(node.element_id()) + ")");
    }
    // The call is declared by the TT-Metalium host header.
    require_tenstorrent_runtime(factory);
    main << language_extension_.access_node(*device) << " = tt::tt_metal::CreateDevice("
         << language_extension_.expression(node.device_id()) << ");" << std::endl;
}

}  // namespace krel::tenstorrent
