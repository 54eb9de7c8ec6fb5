// What the Python transformation, recorder, replayer and pass classes do, apart from the argument
// conversion of the bindings: the calls take the native builder and manager out of their Python wrappers,
// refuse a manager of another program (its analyses would hand the transformation nodes the builder does
// not own), and count every change on the program's watch, so that views and managers of the program
// notice it.
//
// A native transformation holds plain references to the nodes it was built on, and another
// transformation may have removed them since (interchange, collapse, fusion and peeling replace loops),
// or the object may be handed the builder of another program. So a transformation made from Python also
// carries the records of its nodes (TransformationNodes), and every call that reads them first checks
// that each is still in the builder's program at its address. Nothing here needs an interpreter.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "krel/ir/element.h"
#include "krel/ir/structured/sequence.h"
#include "krel/passes/pass.h"
#include "krel/python/program_watch.h"
#include "krel/python/py_analysis_manager.h"
#include "krel/python/py_structured_krel_builder.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/transformation.h"

namespace krel::python {

// The nodes a transformation made from Python works on, and the loops it created, each with the record
// that tells whether it is still part of its program.
class TransformationNodes {
public:
    // The loops a class's apply created, read from the applied object: null for a class without such
    // results.
    using ResultsOf = std::vector<const Element*> (*)(const transformations::Transformation&);

    virtual ~TransformationNodes() = default;

    // A node the transformation refers to, part of the watch's IR now: an argument of the constructor,
    // or a node the native class took from one (a loop's first child).
    void add_node(const std::shared_ptr<ProgramWatch>& watch, const Element& node);
    void set_results_of(ResultsOf results_of) { results_of_ = results_of; }

    // InvalidTransformationException "Element with ID <id> is no longer in the program." for the first
    // node that is gone from the IR it was taken from, or that the builder's program does not hold: its
    // root is not the one the node lay under, or find_element_by_id finds something else under its id.
    void check_nodes(builder::StructuredKRELBuilder& builder) const;
    // The same for a call without a builder (to_json): each node still in its own program.
    void check_nodes() const;

    // After an apply that returned: the loops it created, recorded while they are surely there.
    void note_applied(const transformations::Transformation& transformation);
    // A loop that an accessor of the native class returned, once it is known to be still in the program:
    // a result of the last apply or one of the nodes. InvalidTransformationException otherwise, and for
    // a loop that apply did not report (an apply that failed halfway).
    const Element& checked_result(const Element* result, const std::string& name) const;

    // The watch of the nodes' program, which the loops handed out are tied to.
    const std::shared_ptr<ProgramWatch>& watch() const;

private:
    struct Node {
        ViewRecord record;
        const structured_control_flow::Sequence* root;
    };

    std::vector<Node> nodes_;
    std::vector<ViewRecord> results_;
    ResultsOf results_of_ = nullptr;
};

// The native class as Python makes it: the transformation and the records of its nodes in one object,
// owned and destroyed alone, so that every member reached through the base class finds the records.
template <class T> class PythonTransformation final : public T, public TransformationNodes {
public:
    using T::T;
};

// The records of a transformation that Python made; null for one made natively (the C++ callers).
TransformationNodes* python_nodes(transformations::Transformation& transformation);
const TransformationNodes* python_nodes(const transformations::Transformation& transformation);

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
