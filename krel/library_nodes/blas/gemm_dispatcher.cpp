/*
 * Prints a matrix product node as a CBLAS call. The work runs in three stages: the enumerations
 * and size expressions are rendered into locals, the integer arguments are guarded and the BLAS
 * dependency is requested, and then the call is written. The inputs' texts are used as they
 * arrive, so the printed call reads whatever expressions the caller prepared for the connectors.
 */
#include "krel/library_nodes/blas/gemm_dispatcher.h"

#include <string_view>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/library_nodes/blas/blas_lib_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::math::blas {

GEMMNodeDispatcher_BLAS::GEMMNodeDispatcher_BLAS(codegen::LanguageExtension& language_extension,
                                                 const Function& function,
                                                 const data_flow::DataFlowGraph& data_flow_graph,
                                                 const GEMMNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

// The outputs parameter stays unnamed because the node has no output connector: C is written
// through the pointer passed as an argument.
void GEMMNodeDispatcher_BLAS::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                       std::vector<codegen::DispatchInput>& inputs,
                                                       std::vector<codegen::DispatchOutput>&) {
    // The constructor accepts nothing but a GEMMNode, which is what makes this unchecked cast
    // valid.
    const auto& node = static_cast<const GEMMNode&>(node_);
    const std::string_view letter = cblas_precision_letter(node.precision());
    const std::string_view layout = cblas_layout(node.layout());
    const std::string_view trans_a = cblas_transpose(node.trans_a());
    const std::string_view trans_b = cblas_transpose(node.trans_b());
    // Returns a reference into inputs, so the vector must stay unchanged until the call is
    // printed. A missing input makes at() throw std::out_of_range, still ahead of any output.
    const auto text = [&inputs](std::size_t input) -> const std::string& {
        return inputs.at(input).expression;
    };
    codegen::LanguageExtension& language = output.language_extension;
    const std::string m = language.expression(node.m());
    const std::string n = language.expression(node.n());
    const std::string k = language.expression(node.k());
    const std::string lda = language.expression(node.lda());
    const std::string ldb = language.expression(node.ldb());
    const std::string ldc = language.expression(node.ldc());
    const std::string& alpha = text(GEMMNode::input_alpha);
    const std::string& a = text(GEMMNode::input_A);
    const std::string& b = text(GEMMNode::input_B);
    const std::string& beta = text(GEMMNode::input_beta);
    const std::string& c = text(GEMMNode::input_C);

    // Takes the expressions themselves, each paired with its CBLAS parameter name, and the stream
    // the call goes to; it therefore has to run before the call's first character is written.
    guard_cblas_int_arguments(output.main, language, node,
                              {{"M", node.m()},
                               {"N", node.n()},
                               {"K", node.k()},
                               {"lda", node.lda()},
                               {"ldb", node.ldb()},
                               {"ldc", node.ldc()}});
    require_blas(output.factory);
    // For a double-precision node the letter is d and this starts "cblas_dgemm(". The arguments
    // follow the CBLAS order, with alpha before A and beta before C, whereas the connectors list
    // both scalars last.
    output.main << "cblas_" << letter << "gemm(";
    output.main.changeIndent(4);
    output.main << layout << ", " << trans_a << ", " << trans_b << ", " << m << ", " << n << ", " << k << ", "
                << alpha << ", " << a << ", " << lda << ", " << b << ", " << ldb << ", " << beta << ", " << c
                << ", " << ldc;
    // Takes back the indent added above; without it whatever is printed next would stay shifted.
    output.main.changeIndent(-4);
    output.main << ");" << std::endl;
}

codegen::InstrumentationInfo GEMMNodeDispatcher_BLAS::instrumentation_info() const {
    return cblas_instrumentation_info(node_);
}

}  // namespace krel::math::blas
