// The base of every library operation (BLAS, C math, standard library, tensor operations, offloading):
// a code node named by a library-node code, with a side-effect flag that decides whether it may be
// dropped once nobody reads its results, and an implementation type that selects a dispatcher.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/function.h"

namespace krel::data_flow {

// The implementation type of a node for which no particular implementation was chosen: such nodes are
// lowered by their own expansion unless a dispatcher prints them.
inline const StringEnum ImplementationType_NONE{""};

class LibraryNode : public CodeNode {
public:
    // An empty implementation type asks for no particular implementation.
    LibraryNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                DataFlowGraph& parent, const StringEnum& code, const std::vector<std::string>& outputs,
                const std::vector<std::string>& inputs, bool side_effect,
                const StringEnum& implementation_type);

    ElementType element_type() const override { return ElementType_LibraryNode; }
    bool side_effect() const override { return side_effect_; }
    // Only a node whose one output feeds nothing else and that has no side effect goes with the memlet.
    EdgeRemovalVerdict can_remove_out_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;
    EdgeRemovalVerdict can_remove_in_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;

    // The code's text.
    virtual std::string toStr() const;
    // The symbols the node's own expressions use.
    virtual symbolic::SymbolSet symbols() const = 0;
    // Floating-point operations performed; null when unknown.
    virtual symbolic::Expression flop() const;
    // How the operation uses the pointer passed at that input; an empty handle when that is not known.
    // Indices up to and including the number of inputs are asked, the last one naming no input.
    virtual PointerAccessMetaHandle pointer_access_type(int input_index) const;

    // The metadata of the input the memlet feeds.
    PointerAccessMetaHandle pointer_access_type(const Memlet& memlet) const;
    // Passing pointers into the node may have effects its connectors do not show: some pointer input
    // has no metadata, may be captured, or may be read or written in elements no pattern describes.
    bool pointer_use_creates_side_effects(const DataFlowGraph& graph, const Function& function) const;

    const StringEnum& code() const { return code_; }
    const StringEnum& implementation_type() const { return implementation_type_; }
    // Lets a pass re-target the node.
    StringEnum& implementation_type() { return implementation_type_; }

private:
    StringEnum code_;
    bool side_effect_;
    StringEnum implementation_type_;
};

}  // namespace krel::data_flow
