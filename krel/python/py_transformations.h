// What the Python transformation, recorder, replayer and pass classes do, apart from the argument
// conversion of the bindings: the calls take the native builder and manager out of their Python wrappers,
// refuse a manager of another program (its analyses would hand the transformation nodes the builder does
// not own), and count every change on the program's watch, so that views and managers of the program
// notice it. Nothing here needs an interpreter.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/passes/pass.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/transformation.h"

namespace krel::python {

// The text Python sees: no spaces or line breaks, keys in byte order, UTF-8 unescaped.
std::string compact_json(const nlohmann::json& value);
// The transformation's description as compact text.
std::string transformation_json(const transformations::Transformation& transformation);

bool can_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager);
// The test first, unlike the native apply: several classes prepare their rewrite in can_be_applied, and
// some build a loop that never ends when applied untested. A refusal is InvalidTransformationException
// "Transformation <name> cannot be applied." and changes nothing.
void apply_transformation(transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                          PyAnalysisManager& analysis_manager);
bool try_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager);
// Recorder::apply through the common interface.
bool record_transformation(transformations::Recorder& recorder,
                           transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                           PyAnalysisManager& analysis_manager, bool skip_if_not_applicable);
// Pass::run on the builder's program: true when the pass changed it. The change is counted also when the
// pass answers false or fails, since a preparation step may have changed the program anyway.
bool run_python_pass(passes::Pass& pass, PyStructuredKRELBuilder& builder,
                     PyAnalysisManager& analysis_manager);
// "<Recorder transformations=N>".
std::string recorder_repr(const transformations::Recorder& recorder);

// The Python Replayer: parses the description text (one JSON value, nothing after it: the library's
// parse error otherwise) and replays it without skipping (replayer.h; a failure changes nothing).
class PyReplayer {
public:
    void apply(PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager,
               const std::string& desc);
};

}  // namespace krel::python
