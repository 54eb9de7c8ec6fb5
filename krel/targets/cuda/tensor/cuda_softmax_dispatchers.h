// Softmax nodes ("ml::Softmax") as CUDA code: the row and strided kernels of cuda_softmax_kernels.h in a
// kernel file "softmax_kernel_<id>.cu" of their own, their declarations among the main source's globals,
// and on the main stream a block that sizes the launch from the node's extents and launches them. Without
// transfers X and Y are device pointers already; with transfers the block copies X into a device buffer,
// runs the kernels into a second one and copies that back into Y.
//
// Which nodes they serve is krel/targets/gpu/softmax_kernel_rules.h (the passes that choose these
// dispatchers ask it first, so refused nodes keep the generic expansion). Every name the host block declares
// carries the generated code's "__tavio_" prefix, so no container of the program is shadowed by it.
#pragma once

#include <string>
#include <vector>

#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/targets/gpu/softmax_kernel_rules.h"

namespace krel::cuda::tensor {

// The three extents as the language extension prints them.
void compute_softmax_extents(const math::tensor::SoftmaxNode& node, codegen::LanguageExtension& language,
                             std::string& num_rows, std::string& row_size, std::string& inner);

// "softmax_kernel_" and the node's element id; the strided kernel's name adds "_strided".
std::string softmax_kernel_name(const math::tensor::SoftmaxNode& node);

// The include lines, the declarations on `globals`, the kernel file and on `main` the launch block over
// the kernels' input and output texts: the 32-bit checks of the extents that are no constants, the
// extents as ints, and, when both num_rows and row_size are positive, the block size (min(256, row_size)
// rounded up to whole warps), the launch of the row kernel, or when the inner extent is no literal 1 the
// choice at run time between it and the strided kernel, and the launch check.
void dispatch_softmax_kernels(codegen::CodegenOutput& output, codegen::LanguageExtension& language,
                              const math::tensor::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                              const std::string& input, const std::string& output_pointer);

// The base class of both: the refusals before the base opens the node's block, so a refused node leaves
// the printers and the factory as they were; the record of the CUDA target. The kernel file includes the
// generated header when the factory knows its path (the compile road), and nothing else.
template <bool WithTransfers> class SoftmaxNodeDispatcher_CUDA : public codegen::LibraryNodeDispatcher {
public:
    SoftmaxNodeDispatcher_CUDA(codegen::LanguageExtension& language_extension, const Function& function,
                               const data_flow::DataFlowGraph& data_flow_graph,
                               const math::tensor::SoftmaxNode& node);

    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
    // The inputs are "Y" then "X"; std::out_of_range for fewer than two.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    // "library_node:::ml::Softmax", "CUDA", the CUDA event set, no loop statistics, no metrics.
    codegen::InstrumentationInfo instrumentation_info() const override;

private:
    const math::tensor::SoftmaxNode& softmax_node() const;
};

// X and Y are device pointers; the kernels run on them.
using SoftmaxNodeDispatcher_CUDAWithoutTransfers = SoftmaxNodeDispatcher_CUDA<false>;
// X and Y are host arrays, copied through two device buffers "__tavio_d_input" and "__tavio_d_output" of
// num_rows · row_size elements.
using SoftmaxNodeDispatcher_CUDAWithTransfers = SoftmaxNodeDispatcher_CUDA<true>;

// Both under "ml::Softmax::CUDAWithTransfers" and "ml::Softmax::CUDAWithoutTransfers"; a key already
// registered keeps its dispatcher.
void register_cuda_softmax_dispatchers();

}  // namespace krel::cuda::tensor
