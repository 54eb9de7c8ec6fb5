// The base of the Tenstorrent library-node dispatchers (DOT and GEMM). Each node's host code, its
// instrumentation lines included, goes into a brace block of its own, so that the fixed names the
// dispatchers declare ("res_tt", "m_tt", "A_tt", "alpha", ...) never clash between two nodes of one
// function. A scalar parameter that arrives as a constant becomes a named host variable, so that a
// dispatcher can always name it.
#pragma once

#include <string>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/types/scalar.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

template <class Node> class LibraryNodeDispatcherBase : public codegen::LibraryNodeDispatcher {
public:
    LibraryNodeDispatcherBase(codegen::LanguageExtension& language_extension, const Function& function,
                              const data_flow::DataFlowGraph& data_flow_graph, const Node& node)
        : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

    // "{" and 4 deeper; true.
    bool begin_node(codegen::PrettyPrinter& stream) override {
        stream << "{" << std::endl;
        stream.changeIndent(4);
        return true;
    }

    void end_node(codegen::PrettyPrinter& stream, bool opened) override {
        if (opened) {
            stream.changeIndent(-4);
            stream << "}" << std::endl;
        }
    }

    // For a constant: the declaration of `name` with the constant's type and literal, and `name`;
    // otherwise nothing and the access node's container. `node` is not null.
    const std::string& require_param_as_var_equivalent(codegen::PrettyPrinter& stream,
                                                       const data_flow::AccessNode* node,
                                                       const std::string& name) {
        if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(node)) {
            stream << language_extension_.declaration(name, constant->type(), false, false) << " = "
                   << constant->data() << ";" << std::endl;
            return name;
        }
        return node->data();
    }

protected:
    const Node& node() const { return static_cast<const Node&>(node_); }
};

}  // namespace krel::tenstorrent
