/*
 * Binds a generator to an IR, analyses and plans that must outlive it, and gives it empty printers
 * and a share of the snippet factory.
 */
#include "krel/codegen/code_generator.h"

#include <stdexcept>
#include <utility>

#include "krel/ir/traced_exception.h"

namespace krel::codegen {

CodeGenerator::CodeGenerator(StructuredKREL& ir, analysis::AnalysisManager& analysis_manager,
                             InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan,
                             std::shared_ptr<CodeSnippetFactory> snippet_factory,
                             const std::string& externals_prefix)
    : ir_(ir), analysis_manager_(analysis_manager), instrumentation_plan_(instrumentation_plan),
      capture_plan_(capture_plan), includes_stream_(0, false), classes_stream_(0, false),
      globals_stream_(0, false), snippet_factory_(std::move(snippet_factory)), main_stream_(0, false),
      externals_prefix_(externals_prefix) {
    // Tests the member, not the parameter: the parameter was moved from in the initialiser list
    // and is null by now even when the caller passed a factory.
    if (!snippet_factory_) {
        throw Traced<std::invalid_argument>("A code generator needs a snippet factory");
    }
}

CodeGenerator::~CodeGenerator() = default;

}  // namespace krel::codegen
