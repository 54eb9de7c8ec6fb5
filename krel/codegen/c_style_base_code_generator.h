// The file layout shared by the C-family generators: "#pragma once", the include lines and the structures
// in the header; the header's include, the file-scope lines, library includes, globals and the entry
// function in the main source. The language-specific pieces are six hooks.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "krel/codegen/code_generator.h"

namespace krel::codegen {

class LanguageExtension;

class CStyleBaseCodeGenerator : public CodeGenerator {
public:
    // std::runtime_error "CStyleBaseCodeGenerator can only be used for CPU KRELs" for any other
    // function type.
    CStyleBaseCodeGenerator(StructuredKREL& ir, analysis::AnalysisManager& analysis_manager,
                            InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan,
                            std::shared_ptr<CodeSnippetFactory> snippet_factory,
                            const std::string& externals_prefix);

    // Each route runs the hooks once: generate (text export, as_source) or emit_header and
    // emit_main_source (compile driver). Running both, or one twice, repeats the globals and the body.
    bool generate() override;
    bool emit_header(PrettyPrinter& printer) override;
    bool emit_main_source(std::ostream& out, const std::filesystem::path& header_path) override;
    bool as_source(const std::filesystem::path& header_path,
                   const std::filesystem::path& source_path) override;
    void append_function_source(std::ostream& out) override;

    virtual LanguageExtension& language_extension() = 0;
    virtual void dispatch_header_includes(PrettyPrinter& printer) = 0;
    virtual void dispatch_header_structures(PrettyPrinter& printer) = 0;
    // Fills globals_stream.
    virtual void dispatch_globals() = 0;
    // Fills main_stream (and, through the dispatchers, globals_stream and the factory).
    virtual void dispatch_schedule() = 0;
    virtual void emit_capture_context_init(std::ostream& out) const = 0;

    void dispatch_header(PrettyPrinter& printer);
    void dispatch_includes();
    void dispatch_structures();
    // The main source after the hooks ran: everything but the header's include line (the libraries'
    // includes, the snippets, the globals and the entry function).
    void write_main_source_body(std::ostream& out);
};

}  // namespace krel::codegen
