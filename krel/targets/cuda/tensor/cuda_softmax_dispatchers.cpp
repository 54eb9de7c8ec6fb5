/*
 * Turns a softmax node into a kernel file, host declarations and a host launch block. Control
 * enters at dispatch, which checks the node and lets the base class call back into
 * dispatch_code_with_edges; there the template flag decides whether device buffers are wrapped
 * around the launch. Both roads end in dispatch_softmax_kernels, which prints the extents as host
 * variables that write_launches then refers to by name. The declaration, the definition and the
 * launch must agree on the kernel name, the element type and whether a strided kernel exists, so
 * all three are derived from the same values in that function.
 */
#include "krel/targets/cuda/tensor/cuda_softmax_dispatchers.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/int32_argument_guard.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/cuda/tensor/cuda_softmax_kernels.h"
#include "krel/targets/gpu/gpu_memory_statements.h"
#include "krel/targets/gpu/kernel_file_header.h"
#include "krel/text/pretty_printer.h"

namespace krel::cuda::tensor {

namespace {

namespace mt = math::tensor;

// The row kernel's largest block, and the strided kernel's block.
constexpr int kSoftmaxBlock = 256;

void write_kernel_file(codegen::CodeSnippetFactory& factory, const std::string& name, const std::string& type,
                       bool single) {
    codegen::PrettyPrinter& kernel = factory.require(name, "cu", true);
    gpu::include_generated_header(kernel, factory);
    generate_kernel_softmax_rows(kernel, name, type);
    // Without a strided launch there is no strided kernel, matching the declarations that
    // dispatch_softmax_kernels prints under the same condition.
    if (!single) {
        kernel << std::endl;
        generate_kernel_softmax_strided(kernel, name + "_strided", type);
    }
}

// The launches inside the guard of positive extents.
void write_launches(codegen::PrettyPrinter& main, const std::string& name, const std::string& type,
                    bool single, const std::string& input, const std::string& output) {
    // These lines are C++ text evaluated when the generated program runs, because the row size may
    // be known only then. A row of 40 elements gives min(256, 40) = 40 threads, rounded up to (40
    // + 31) / 32 * 32 = 64, hence 2 warps and a scratch of 2 elements.
    main << "int __tavio_softmax_block_size = " << kSoftmaxBlock << ";" << std::endl;
    main << "if (__tavio_softmax_row_size < __tavio_softmax_block_size) __tavio_softmax_block_size = "
            "__tavio_softmax_row_size;"
         << std::endl;
    // Whole warps are required because the row kernel shuffles with a full 32-lane mask. The extra
    // threads find no element and contribute neutral values.
    main << "__tavio_softmax_block_size = ((__tavio_softmax_block_size + 31) / 32) * 32;" << std::endl;
    main << "int __tavio_softmax_num_warps = __tavio_softmax_block_size / 32;" << std::endl;
    // This is the launch's third argument, the byte size of the kernel's extern shared array, with
    // one slot per warp.
    main << "size_t __tavio_softmax_smem = __tavio_softmax_num_warps * sizeof(" << type << ");" << std::endl;
    // The grid is num_rows blocks, one for each group. The text is built once because both the
    // unconditional launch and the run-time branch print it.
    const std::string row_launch = name +
                                   "<<<__tavio_softmax_num_rows, __tavio_softmax_block_size, "
                                   "__tavio_softmax_smem>>>(" +
                                   input + ", " + output +
                                   ", __tavio_softmax_num_rows, __tavio_softmax_row_size);";
    if (single) {
        main << row_launch << std::endl;
        return;
    }
    // The inner extent is symbolic here. When it turns out to be 1 the elements of a group are
    // consecutive and the row kernel applies, which splits one group over many threads; otherwise
    // one thread handles a whole strided group.
    main << "if (__tavio_softmax_inner == 1) {" << std::endl;
    main.changeIndent(4);
    main << row_launch << std::endl;
    main.changeIndent(-4);
    main << "} else {" << std::endl;
    main.changeIndent(4);
    main << "int __tavio_softmax_strided_block = " << kSoftmaxBlock << ";" << std::endl;
    // In 64 bits: num_rows up to INT_MAX plus a block does not fit int.
    main << "int __tavio_softmax_strided_grid = (int)(((long long)__tavio_softmax_num_rows + "
            "__tavio_softmax_strided_block - 1) / __tavio_softmax_strided_block);"
         << std::endl;
    // The grid is the group count divided by the block size, rounded up: 1000 groups give (1000 +
    // 255) / 256 = 4 blocks, or 1024 threads, of which 24 find no group.
    main << name << "_strided<<<__tavio_softmax_strided_grid, __tavio_softmax_strided_block>>>(" << input
         << ", " << output << ", __tavio_softmax_num_rows, __tavio_softmax_row_size, __tavio_softmax_inner);"
         << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
}

void write_with_transfers(codegen::CodegenOutput& output, codegen::LanguageExtension& language,
                          const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                          const std::string& x, const std::string& y) {
    const std::string type = softmax_type_text(node, graph);
    std::string num_rows;
    std::string row_size;
    std::string inner;
    compute_softmax_extents(node, language, num_rows, row_size, inner);
    codegen::PrettyPrinter& main = output.main;
    // Keeps a reference to the printer, so its statements land on main in the order of the calls
    // below.
    const gpu::GPUMemoryStatements statements{main, language, kCUDARuntime};
    // The outer block confines the buffers and the status variable, so several softmax nodes in
    // one function can reuse the names.
    main << "{" << std::endl;
    main.changeIndent(4);
    statements.declare_status();
    main << type << " *__tavio_d_input, *__tavio_d_output;" << std::endl;
    // Each factor is widened before the product: 50000 rows of 50000 elements are 2.5 billion,
    // more than an int holds. The raw extent texts are used because the int variables are declared
    // later, in the nested block.
    main << "size_t __tavio_softmax_total_bytes = ((size_t)(" << num_rows << ") * (size_t)(" << row_size
         << ")) * sizeof(" << type << ");" << std::endl;
    statements.call("cudaMalloc((void**) &__tavio_d_input, __tavio_softmax_total_bytes)");
    statements.call("cudaMalloc((void**) &__tavio_d_output, __tavio_softmax_total_bytes)");
    statements.call(
        statements.memcpy_call("__tavio_d_input", x, "__tavio_softmax_total_bytes", "HostToDevice"));
    // The nested block sees the device buffers as ordinary kernel arguments. The input has to be
    // uploaded before it and the output copied back after it.
    dispatch_softmax_kernels(output, language, node, graph, "__tavio_d_input", "__tavio_d_output");
    statements.call(
        statements.memcpy_call(y, "__tavio_d_output", "__tavio_softmax_total_bytes", "DeviceToHost"));
    // Freed after the copy back, which still reads the output buffer.
    statements.call("cudaFree(__tavio_d_input)");
    statements.call("cudaFree(__tavio_d_output)");
    main.changeIndent(-4);
    main << "}" << std::endl;
}

}  // namespace

void compute_softmax_extents(const mt::SoftmaxNode& node, codegen::LanguageExtension& language,
                             std::string& num_rows, std::string& row_size, std::string& inner) {
    const SoftmaxExtents extents = softmax_extents(node);
    num_rows = language.expression(extents.num_rows);
    row_size = language.expression(extents.row_size);
    inner = language.expression(extents.inner);
}

std::string softmax_kernel_name(const mt::SoftmaxNode& node) {
    // The element id keeps the kernel names of different nodes in one program apart; the kernel
    // file takes the same name.
    return "softmax_kernel_" + std::to_string(node.element_id());
}

void dispatch_softmax_kernels(codegen::CodegenOutput& output, codegen::LanguageExtension& language,
                              const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                              const std::string& input, const std::string& output_pointer) {
    const std::string type = softmax_type_text(node, graph);
    const SoftmaxExtents extents = softmax_extents(node);
    std::string num_rows;
    std::string row_size;
    std::string inner;
    compute_softmax_extents(node, language, num_rows, row_size, inner);
    // Compares the printed text, so only an extent that prints as a plain 1 drops the strided
    // kernel. A symbolic extent that happens to equal 1 keeps both kernels and is tested at run
    // time.
    const bool single = inner == "1";
    const std::string name = softmax_kernel_name(node);

    output.factory.add_global(kCUDARuntime.include_line);
    output.factory.add_global("#include <math.h>");
    // The kernels are defined in a separate file, so the host source needs these declarations
    // before it can launch them.
    output.globals << softmax_rows_declaration(name, type) << std::endl;
    if (!single) {
        output.globals << softmax_strided_declaration(name + "_strided", type) << std::endl;
    }
    write_kernel_file(output.factory, name, type, single);

    codegen::PrettyPrinter& main = output.main;
    main << "{" << std::endl;
    main.changeIndent(4);
    // The checks precede the casts below, which would otherwise narrow an extent beyond 32 bits
    // silently and launch over the wrong number of elements.
    codegen::print_int32_checks(main, language, node, softmax_int32_arguments(extents), kCUDASoftmaxKernels);
    main << "int __tavio_softmax_num_rows = (int)(" << num_rows << ");" << std::endl;
    main << "int __tavio_softmax_row_size = (int)(" << row_size << ");" << std::endl;
    if (!single) {
        // Declared under the same condition as the strided launch that reads it.
        main << "int __tavio_softmax_inner = (int)(" << inner << ");" << std::endl;
    }
    // An empty tensor or group would launch no block or no thread, which is an invalid launch.
    main << "if (__tavio_softmax_num_rows > 0 && __tavio_softmax_row_size > 0) {" << std::endl;
    main.changeIndent(4);
    write_launches(main, name, type, single, input, output_pointer);
    // Inside the guard and after the branch, so it covers whichever of the two kernels was
    // launched.
    check_cuda_kernel_launch_errors(main, language, false);
    main.changeIndent(-4);
    main << "}" << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
}

template <bool WithTransfers>
SoftmaxNodeDispatcher_CUDA<WithTransfers>::SoftmaxNodeDispatcher_CUDA(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const mt::SoftmaxNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

template <bool WithTransfers>
const mt::SoftmaxNode& SoftmaxNodeDispatcher_CUDA<WithTransfers>::softmax_node() const {
    // The cast holds because the constructor accepts nothing but a SoftmaxNode for node_.
    return static_cast<const mt::SoftmaxNode&>(node_);
}

template <bool WithTransfers>
void SoftmaxNodeDispatcher_CUDA<WithTransfers>::dispatch(codegen::PrettyPrinter& main,
                                                         codegen::PrettyPrinter& globals,
                                                         codegen::CodeSnippetFactory& factory) {
    const mt::SoftmaxNode& node = softmax_node();
    check_cuda_softmax(node, data_flow_graph_, WithTransfers);
    LibraryNodeDispatcher::dispatch(main, globals, factory);
}

template <bool WithTransfers>
void SoftmaxNodeDispatcher_CUDA<WithTransfers>::dispatch_code_with_edges(
    codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
    std::vector<codegen::DispatchOutput>&) {
    // Y arrives as an input because the code writes through its pointer, which is why the list of
    // outputs goes unread.
    const std::string& y = inputs.at(0).expression;
    const std::string& x = inputs.at(1).expression;
    // An ordinary if on a template constant: both branches must compile for both instantiations.
    if (WithTransfers) {
        write_with_transfers(output, language_extension_, softmax_node(), data_flow_graph_, x, y);
    } else {
        dispatch_softmax_kernels(output, language_extension_, softmax_node(), data_flow_graph_, x, y);
    }
}

template <bool WithTransfers>
codegen::InstrumentationInfo SoftmaxNodeDispatcher_CUDA<WithTransfers>::instrumentation_info() const {
    return codegen::gpu_library_node_instrumentation_info(node_, TargetType_CUDA);
}

// The member definitions live in this source file, so these two instantiations are what other
// translation units link against.
template class SoftmaxNodeDispatcher_CUDA<false>;
template class SoftmaxNodeDispatcher_CUDA<true>;

void register_cuda_softmax_dispatchers() {
    codegen::register_library_node_dispatcher<mt::SoftmaxNode, SoftmaxNodeDispatcher_CUDAWithTransfers>(
        mt::LibraryNodeType_Softmax, ImplementationType_CUDAWithTransfers);
    codegen::register_library_node_dispatcher<mt::SoftmaxNode, SoftmaxNodeDispatcher_CUDAWithoutTransfers>(
        mt::LibraryNodeType_Softmax, ImplementationType_CUDAWithoutTransfers);
}

}  // namespace krel::cuda::tensor
