// One scalar call of a C math function: the values at "_in1" ... "_in3" (as many as the function takes)
// go in, the result comes out at "_out", all of the node's floating-point type except the integer
// results of lround, llround, lrint and llrint. The node is never lowered: its expansion declines and
// its dispatcher prints the call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::math::cmath {

class CMathNode : public MathNode {
public:
    // Checks nothing but the function, whose arity decides the connectors: an unsuitable type is
    // reported by validate and by name(). std::invalid_argument for a value that names no function.
    CMathNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
              data_flow::DataFlowGraph& parent, CMathFunction function, types::PrimitiveType primitive_type);

    CMathFunction function() const { return function_; }
    types::PrimitiveType primitive_type() const { return primitive_type_; }
    // The C name called: get_cmath_intrinsic_name of the node's function and type ("sinf").
    std::string name() const;

    // Floating-point type; one memlet per connector; scalar inputs of the node's type; a scalar output
    // of that type, or of an integer type for the four integer-result functions. frexp and modf are
    // refused: their second argument is a pointer the call writes through, which a C-math node cannot
    // pass.
    void validate(const Function& function) const override;
    // The node holds no expression: substitution changes nothing.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // The whole node goes with the last memlet leaving its connector, side effect or not.
    data_flow::EdgeRemovalVerdict can_remove_out_edge(const data_flow::DataFlowGraph& graph,
                                                      const data_flow::Memlet* memlet) const override;
    // "CMath(sinf)".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    // One call counts as one floating-point operation, whatever the function.
    symbolic::Expression flop() const override;
    // Read-only, of unstated extent and not captured, for each input; none past them.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    // Declines: context.unable().
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    CMathFunction function_;
    types::PrimitiveType primitive_type_;
};

}  // namespace krel::math::cmath
