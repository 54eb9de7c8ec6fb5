// The protocol of every code generator and the owner of all generator state: the IR, its analyses and
// plans (not owned), the four printers the text is gathered in, and the snippet factory shared with the
// compile driver. Three routes use it: the compile driver (emit_header, then emit_main_source on a build
// pool job), the text export (generate, then the printers read directly) and as_source.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/text/pretty_printer.h"

namespace krel {
class StructuredKREL;
namespace analysis {
class AnalysisManager;
}
}  // namespace krel

namespace krel::codegen {

class InstrumentationPlan;
class ArgCapturePlan;

class CodeGenerator {
public:
    CodeGenerator(StructuredKREL& ir, analysis::AnalysisManager& analysis_manager,
                  InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan,
                  std::shared_ptr<CodeSnippetFactory> snippet_factory, const std::string& externals_prefix);
    CodeGenerator(const CodeGenerator&) = delete;
    CodeGenerator& operator=(const CodeGenerator&) = delete;
    virtual ~CodeGenerator();

    // Fills the four printers (and the factory); returns true.
    virtual bool generate() = 0;
    // The signature of the generated entry function, without a line end.
    virtual std::string function_definition() = 0;
    // The whole header, into the driver's printer.
    virtual bool emit_header(PrettyPrinter& printer) = 0;
    // The whole main source, which includes the header by its file name only.
    virtual bool emit_main_source(std::ostream& out, const std::filesystem::path& header_path) = 0;
    // After generate(): both files. False when a file cannot be opened or written.
    virtual bool as_source(const std::filesystem::path& header_path,
                           const std::filesystem::path& source_path) = 0;
    // The entry function: capture context, signature and body.
    virtual void append_function_source(std::ostream& out) = 0;

    StructuredKREL& ir() const { return ir_; }
    analysis::AnalysisManager& analysis_manager() const { return analysis_manager_; }
    InstrumentationPlan& instrumentation_plan() const { return instrumentation_plan_; }
    ArgCapturePlan& capture_plan() const { return capture_plan_; }
    const PrettyPrinter& includes_stream() const { return includes_stream_; }
    const PrettyPrinter& classes_stream() const { return classes_stream_; }
    const PrettyPrinter& globals_stream() const { return globals_stream_; }
    const std::shared_ptr<CodeSnippetFactory>& snippet_factory() const { return snippet_factory_; }
    const PrettyPrinter& main_stream() const { return main_stream_; }
    const std::string& externals_prefix() const { return externals_prefix_; }

protected:
    StructuredKREL& ir_;
    analysis::AnalysisManager& analysis_manager_;
    InstrumentationPlan& instrumentation_plan_;
    ArgCapturePlan& capture_plan_;
    PrettyPrinter includes_stream_;
    PrettyPrinter classes_stream_;
    PrettyPrinter globals_stream_;
    std::shared_ptr<CodeSnippetFactory> snippet_factory_;
    PrettyPrinter main_stream_;
    std::string externals_prefix_;
};

}  // namespace krel::codegen
