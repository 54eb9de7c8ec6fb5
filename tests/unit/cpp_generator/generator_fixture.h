// A function under construction and a C++ generator over it, with the default dispatchers registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/ir/structured/structured_krel.h"

namespace krel::codegen::testing {

// builder_ owns the function. Tests fill it first and then call generator(), which makes a new
// manager, new plans and a new snippet factory on each call.
class GeneratorTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so this registration is repeated within one
    // process and has to tolerate that.
    GeneratorTest() { krel::codegen::register_default_dispatchers(); }

    // A generator over the function as it stands; a capture plan with one entry when asked.
    std::unique_ptr<CPPCodeGenerator> generator(int device_kind = 0, bool capture = false,
                                                const std::string& prefix = "") {
        manager_ = std::make_unique<analysis::AnalysisManager>(function());
        instrumentation_ = InstrumentationPlan::none(function());
        // The single entry maps the root to an empty list. This turns capture on without naming an
        // argument to capture.
        capture_ = capture ? std::make_unique<ArgCapturePlan>(
                                 function(), ArgCapturePlan::NodePlans{{&function().root(), {}}})
                           : ArgCapturePlan::none(function());
        return std::make_unique<CPPCodeGenerator>(function(), *manager_, *instrumentation_, *capture_,
                                                  std::make_shared<CodeSnippetFactory>(nullptr), prefix,
                                                  device_kind);
    }
    std::string header_text(CPPCodeGenerator& generator) {
        PrettyPrinter printer(0, false);
        generator.emit_header(printer);
        return printer.str();
    }
    std::string main_source(CPPCodeGenerator& generator) {
        std::ostringstream out;
        // The path only tells the generator which header the source belongs to; this helper
        // creates no file there.
        generator.emit_main_source(out, "out/f.h");
        return out.str();
    }

    StructuredKREL& function() { return builder_.subject(); }

    // Declared first and therefore destroyed last, after the manager and the plans made over its
    // function. The name "f" recurs in the texts the tests expect.
    builder::StructuredKRELBuilder builder_{"f", FunctionType_CPU};
    std::unique_ptr<analysis::AnalysisManager> manager_;
    std::unique_ptr<InstrumentationPlan> instrumentation_;
    std::unique_ptr<ArgCapturePlan> capture_;
};

}  // namespace krel::codegen::testing
