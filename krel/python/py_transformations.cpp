/*
 * Carries out calls from Python that check, apply, record or replay a transformation, or run a
 * pass, on a program held by a builder and an analysis manager. Each such call first pairs the two
 * and makes sure they share one program, then, where a transformation object is given, checks that
 * the nodes it was made from are still there. Work that may alter the program goes through one
 * wrapper that moves the program's change count on success and on failure alike. After a
 * successful application the transformation's result elements are recorded, and later reads of a
 * result are answered only from these records or those of its nodes.
 */
#include "krel/python/py_transformations.h"

#include <stdexcept>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/data_flow_node.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/traced_exception.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::python {

namespace {

// The native builder and manager of one program; std::runtime_error when the manager's program is
// another one.
struct Workplace {
    // Both members are references, so a Workplace must not outlive the Python builder and manager
    // it was taken from.
    builder::StructuredKRELBuilder& builder;
    analysis::AnalysisManager& manager;
};

Workplace workplace(PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    builder::StructuredKRELBuilder& native_builder = builder.ir_builder();
    analysis::AnalysisManager& native_manager = analysis_manager.native();
    // Programs are compared by address, not by name: two programs that are both called "main" are
    // still refused, and the message then shows the same name twice.
    if (&native_manager.function() != &native_builder.subject()) {
        throw Traced<std::runtime_error>(
            "The analysis manager belongs to another program than the builder (" +
            native_manager.function().name() + ", " + native_builder.subject().name() + ")");
    }
    return {native_builder, native_manager};
}

// Runs a call that may change the program and counts the change, also when the call failed halfway.
template <class Call> auto changing(PyStructuredKRELBuilder& builder, Call&& call) {
    // The result is held in a variable so that the count moves between the call and the return.
    // The callable must therefore return a value, which is why callers with nothing to report
    // return true. The count also moves when the result is false.
    try {
        auto result = call();
        builder.watch()->note_change();
        return result;
    } catch (...) {
        builder.watch()->note_change();
        throw;
    }
}

// The root sequence the element lies under: the top of its parent chain, through the block that holds
// its graph for a data-flow node.
const structured_control_flow::Sequence* transformation_node_root(const Element& element) {
    const Element* current = &element;
    if (const auto* node = dynamic_cast<const data_flow::DataFlowNode*>(current)) {
        current = node->get_parent().get_parent();
    }
    // A cast that finds no control-flow node gives null, which passes through the loop and the
    // last cast, so the function returns null instead of failing. The same happens when the top of
    // the chain is not a Sequence.
    const auto* control = dynamic_cast<const structured_control_flow::ControlFlowNode*>(current);
    while (control != nullptr && control->get_parent() != nullptr) {
        control = control->get_parent();
    }
    return dynamic_cast<const structured_control_flow::Sequence*>(control);
}

[[noreturn]] void fail_gone_node(std::uint64_t element_id) {
    throw transformations::InvalidTransformationException("Element with ID " + std::to_string(element_id) +
                                                          " is no longer in the program.");
}

// The guard of every call that reads the nodes: a transformation made natively has none.
void check_transformation_nodes(transformations::Transformation& transformation,
                                builder::StructuredKRELBuilder& builder) {
    // The cast gives null for a transformation without TransformationNodes, and the check is then
    // skipped.
    if (const TransformationNodes* nodes = python_nodes(transformation)) {
        nodes->check_nodes(builder);
    }
}

void note_transformation_applied(transformations::Transformation& transformation) {
    if (TransformationNodes* nodes = python_nodes(transformation)) {
        nodes->note_applied(transformation);
    }
}

}  // namespace

void TransformationNodes::add_node(const std::shared_ptr<ProgramWatch>& watch, const Element& node) {
    // The root is stored when the node is added, since the parent chain can be walked only while
    // the element exists. A null root is stored as it is and never equals a program's root, so
    // check_nodes with a builder refuses that node.
    nodes_.push_back({ViewRecord(watch, node), transformation_node_root(node)});
}

// Three tests must hold for each node. With a node of program A and a builder for program B, the
// record may well be valid, but the roots differ and the call fails. If the id now finds no
// element, or one at another address, the last test fails.
void TransformationNodes::check_nodes(builder::StructuredKRELBuilder& builder) const {
    const structured_control_flow::Sequence* root = &builder.subject().root();
    for (const Node& node : nodes_) {
        // The record first: it reads nothing of an element that is gone, and it sees a program destroyed
        // since, whose root's address another may have taken.
        if (!node.record.is_valid() || node.root != root ||
            builder.find_element_by_id(node.record.element_id()) != node.record.address()) {
            fail_gone_node(node.record.element_id());
        }
    }
}

// For callers without a builder, such as transformation_json: only the record can be judged here,
// not whether the node belongs to a particular program.
void TransformationNodes::check_nodes() const {
    for (const Node& node : nodes_) {
        if (!node.record.is_valid()) {
            fail_gone_node(node.record.element_id());
        }
    }
}

void TransformationNodes::note_applied(const transformations::Transformation& transformation) {
    // Cleared before the early return, so results of an earlier application do not remain beside
    // or instead of the new ones.
    results_.clear();
    if (results_of_ == nullptr || nodes_.empty()) {
        return;
    }
    for (const Element* result : results_of_(transformation)) {
        if (result != nullptr) {
            results_.emplace_back(watch(), *result);
        }
    }
}

// The pointer may refer to an element that is gone, so it is only compared with recorded addresses
// and is dereferenced once a valid record matches.
const Element& TransformationNodes::checked_result(const Element* result, const std::string& name) const {
    // Three outcomes: null when the record is for another address, so the search goes on; an
    // exception when the address matches but the record is no longer valid; otherwise the pointer
    // itself.
    const auto judge = [result](const ViewRecord& record) -> const Element* {
        if (record.address() != result) {
            return nullptr;
        }
        if (!record.is_valid()) {
            fail_gone_node(record.element_id());
        }
        return result;
    };
    for (const ViewRecord& record : results_) {
        if (judge(record) != nullptr) {
            return *result;
        }
    }
    // A result may also be one of the nodes the transformation was made from, so those records are
    // searched after the results.
    for (const Node& node : nodes_) {
        if (judge(node.record) != nullptr) {
            return *result;
        }
    }
    throw transformations::InvalidTransformationException("Transformation " + name +
                                                          " has no result known to be in the program.");
}

const std::shared_ptr<ProgramWatch>& TransformationNodes::watch() const {
    // The function returns a reference, so the empty case needs an object that outlives the call.
    static const std::shared_ptr<ProgramWatch> none;
    return nodes_.empty() ? none : nodes_.front().record.watch();
}

TransformationNodes* python_nodes(transformations::Transformation& transformation) {
    return dynamic_cast<TransformationNodes*>(&transformation);
}

const TransformationNodes* python_nodes(const transformations::Transformation& transformation) {
    return dynamic_cast<const TransformationNodes*>(&transformation);
}

std::string compact_json(const nlohmann::json& value) {
    // Called without an indent, dump writes everything on one line; it throws when a string is not
    // valid UTF-8.
    return value.dump();
}

std::string transformation_json(const transformations::Transformation& transformation) {
    if (const TransformationNodes* nodes = python_nodes(transformation)) {
        // The check comes before to_json, which may read the nodes.
        nodes->check_nodes();
    }
    nlohmann::json description;
    transformation.to_json(description);
    return compact_json(description);
}

bool can_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    check_transformation_nodes(transformation, place.builder);
    return transformation.can_be_applied(place.builder, place.manager);
}

void apply_transformation(transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                          PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    check_transformation_nodes(transformation, place.builder);
    // A refusal is thrown before the wrapper is entered, so it leaves the change count where it
    // was.
    if (!transformation.can_be_applied(place.builder, place.manager)) {
        throw transformations::InvalidTransformationException(
            transformations::cannot_be_applied(transformation));
    }
    changing(builder, [&] {
        transformation.apply(place.builder, place.manager);
        return true;
    });
    // Reached only when apply did not throw, and after the change was counted, so the results are
    // recorded against the program as it now stands.
    note_transformation_applied(transformation);
}

bool try_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    check_transformation_nodes(transformation, place.builder);
    const bool applied =
        changing(builder, [&] { return transformation.try_apply(place.builder, place.manager); });
    // When nothing was applied, the results recorded by an earlier application stay in place.
    if (applied) {
        note_transformation_applied(transformation);
    }
    return applied;
}

bool record_transformation(transformations::Recorder& recorder,
                           transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                           PyAnalysisManager& analysis_manager, bool skip_if_not_applicable) {
    const Workplace place = workplace(builder, analysis_manager);
    check_transformation_nodes(transformation, place.builder);
    // An exception from the recorder still moves the count, then leaves this function before any
    // result is recorded.
    const bool applied = changing(builder, [&] {
        return recorder.apply(transformation, place.builder, place.manager, skip_if_not_applicable);
    });
    if (applied) {
        note_transformation_applied(transformation);
    }
    return applied;
}

bool run_python_pass(passes::Pass& pass, PyStructuredKRELBuilder& builder,
                     PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    // The count moves even when the pass reports that it changed nothing.
    return changing(builder, [&] { return pass.run(place.builder, place.manager, false); });
}

std::string recorder_repr(const transformations::Recorder& recorder) {
    return "<Recorder transformations=" + std::to_string(recorder.history().size()) + ">";
}

void PyReplayer::apply(PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager,
                       const std::string& desc) {
    // Parsed first, so malformed JSON throws before the program is touched or the count moves. A
    // replay that fails partway does move it.
    const nlohmann::json document = nlohmann::json::parse(desc);
    const Workplace place = workplace(builder, analysis_manager);
    changing(builder, [&] {
        transformations::Replayer().replay(place.builder, place.manager, document, false, 0);
        return true;
    });
}

}  // namespace krel::python
