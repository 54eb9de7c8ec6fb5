// A C-math node printed as one assignment from a call of the C math library: "_out = powf(_in1, _in2);"
// in a scope of its own. The base dispatcher has made the inputs available under their connector names
// and declared "_out" with the type of its memlet, and stores it afterwards. Every word printed is the
// node's own: the function's name comes from the closed table of C names, the connectors from the
// node's constructor. No include is needed: generated code includes the C math header already.
#pragma once

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::cmath {

class CMathNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    CMathNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                        const data_flow::DataFlowGraph& data_flow_graph, const CMathNode& node);

    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

}  // namespace krel::math::cmath
