// The dot product of two strided vectors into one scalar:
//   __out = x[0·incx]·y[0·incy] + x[1·incx]·y[1·incy] + … + x[(n−1)·incx]·y[(n−1)·incy].
// With the empty implementation type the expansion pass lowers it into a sequential loop; with "BLAS"
// it stays for its dispatcher, which prints one call of the CBLAS dot routine. Both routes assign the
// sum (an empty sum is 0), whatever the output held before.
//
// What reaches "__x" and "__y" is a vector: a pointer to scalars (the memlet's subset empty) or an array
// of scalars that the memlet's subset selects, such as one row of a matrix. Element i is the vector's
// entry i·incx (i·incy).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas {

// The elements a strided vector of n > 0 entries spans from its first element in memory: (n − 1)·|inc| + 1.
// BLAS addresses a negative stride from the end of that span, so the span is the same for inc and −inc;
// inc 0 spans one element. A constant stride enters as its absolute value, another one through abs.
symbolic::Expression strided_vector_extent(const symbolic::Expression& n, const symbolic::Expression& inc);

class DotNode : public BLASNode {
public:
    // InvalidKRELException for a null n, incx or incy.
    DotNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
            data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
            const BLAS_Precision& precision, symbolic::Expression n,
            symbolic::Expression incx = symbolic::one(), symbolic::Expression incy = symbolic::one());

    const symbolic::Expression& n() const { return n_; }
    const symbolic::Expression& incx() const { return incx_; }
    const symbolic::Expression& incy() const { return incy_; }

    // The code-node checks, then: "__x" and "__y" each fed by one memlet that hands the node a vector,
    // "__out" leaving through at least one memlet to a scalar. For h, s and d the vectors' elements and
    // the result must be of the precision's element type; the other precisions have none to compare
    // with, and their dispatcher refuses them. InvalidKRELException "DOT node #<id>: ..." otherwise.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // All pairs at once.
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    symbolic::SymbolSet symbols() const override;
    // n multiplications and n − 1 additions: n + (n − 1).
    symbolic::Expression flop() const override;
    // "__x" and "__y" are only read, n·incx and n·incy elements, and not kept; nothing else is known.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;

    // Into the enclosing sequence, after `block`: an accumulator set to 0; a For loop over an Int64
    // counter i < n whose body adds x[i·incx]·y[i·incy] to it (one fp_fma tasklet); then the
    // accumulator stored through the output memlet's own subset. The vectors are read through the
    // subsets of their memlets with the element index appended. Refused with unable(), changing
    // nothing, when a connector lacks its memlet, a memlet hands over no vector (or the output no
    // scalar), or the context grants no replacement.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    symbolic::Expression n_;
    symbolic::Expression incx_;
    symbolic::Expression incy_;
};

}  // namespace krel::math::blas
