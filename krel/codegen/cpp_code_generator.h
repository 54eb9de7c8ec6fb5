// The code generator of the system: prints a CPU function as C++. The header holds the standard includes,
// the run-time library's header and the IR's structures in dependency order; the main source declares the
// externals, allocates the function's own containers, prints the control-flow tree through the
// dispatcher registries and frees what it allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "krel/codegen/c_style_base_code_generator.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"

namespace krel::codegen {

class CPPCodeGenerator : public CStyleBaseCodeGenerator {
public:
    // device_kind 0: host code only; any other value adds the GPU warm-up constructor, which holds the
    // two CUDA calls for 1.
    CPPCodeGenerator(StructuredKREL& ir, analysis::AnalysisManager& analysis_manager,
                     InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan,
                     std::shared_ptr<CodeSnippetFactory> snippet_factory, const std::string& externals_prefix,
                     int device_kind);
    ~CPPCodeGenerator() override;

    // extern "C", the return type, the prefixed name and the arguments ("void" without any).
    std::string function_definition() override;
    LanguageExtension& language_extension() override;
    // The eight include lines.
    void dispatch_header_includes(PrettyPrinter& printer) override;
    // Forward declarations in table order, then the definitions, each after every structure it holds by
    // value or through arrays. std::invalid_argument "The graph must be a DAG." for a cycle.
    void dispatch_header_structures(PrettyPrinter& printer) override;
    // The warm-up constructor and the externals. InvalidKRELException naming an external that is neither
    // a function nor a pointer, has no pointee type, or has an initializer that is no literal of it.
    void dispatch_globals() override;
    // Declarations and allocations, the tree, the frees. InvalidKRELException naming a container whose
    // storage asks for allocation without a size.
    void dispatch_schedule() override;
    // The capture context and its load-time initialiser. std::out_of_range without the metadata
    // "arg_capture_path".
    void emit_capture_context_init(std::ostream& out) const override;

    int device_kind() const { return device_kind_; }

private:
    CPPLanguageExtension cpp_extension_;
    std::int32_t device_kind_;
};

}  // namespace krel::codegen
