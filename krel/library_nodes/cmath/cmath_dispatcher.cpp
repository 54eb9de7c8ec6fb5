#include "krel/library_nodes/cmath/cmath_dispatcher.h"

#include <string>

#include "krel/text/pretty_printer.h"

namespace krel::math::cmath {

CMathNodeDispatcher::CMathNodeDispatcher(codegen::LanguageExtension& language_extension,
                                         const Function& function,
                                         const data_flow::DataFlowGraph& data_flow_graph,
                                         const CMathNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void CMathNodeDispatcher::dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                        codegen::CodeSnippetFactory&) {
    const auto& node = static_cast<const CMathNode&>(node_);
    // A type without a variant is refused before anything is printed.
    const std::string callee = node.name();
    main << "{" << std::endl;
    main.changeIndent(4);
    main << node.output(0) << " = " << callee << "(";
    for (std::size_t position = 0; position < node.inputs().size(); ++position) {
        main << (position == 0 ? "" : ", ") << node.input(position);
    }
    main << ");" << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
}

}  // namespace krel::math::cmath
