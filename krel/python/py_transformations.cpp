#include "krel/python/py_transformations.h"

#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::python {

namespace {

// The native builder and manager of one program; std::runtime_error when the manager's program is
// another one.
struct Workplace {
    builder::StructuredKRELBuilder& builder;
    analysis::AnalysisManager& manager;
};

Workplace workplace(PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    builder::StructuredKRELBuilder& native_builder = builder.ir_builder();
    analysis::AnalysisManager& native_manager = analysis_manager.native();
    if (&native_manager.function() != &native_builder.subject()) {
        throw Traced<std::runtime_error>(
            "The analysis manager belongs to another program than the builder (" +
            native_manager.function().name() + ", " + native_builder.subject().name() + ")");
    }
    return {native_builder, native_manager};
}

// Runs a call that may change the program and counts the change, also when the call failed halfway.
template <class Call> auto changing(PyStructuredKRELBuilder& builder, Call&& call) {
    try {
        auto result = call();
        builder.watch()->note_change();
        return result;
    } catch (...) {
        builder.watch()->note_change();
        throw;
    }
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
    return value.dump();
}

std::string transformation_json(const transformations::Transformation& transformation) {
    nlohmann::json description;
    transformation.to_json(description);
    return compact_json(description);
}

bool can_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    return transformation.can_be_applied(place.builder, place.manager);
}

void apply_transformation(transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                          PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    if (!transformation.can_be_applied(place.builder, place.manager)) {
        throw transformations::InvalidTransformationException("Transformation " + transformation.name() +
                                                              " cannot be applied.");
    }
    changing(builder, [&] {
        transformation.apply(place.builder, place.manager);
        return true;
    });
}

bool try_apply_transformation(transformations::Transformation& transformation,
                              PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    return changing(builder, [&] { return transformation.try_apply(place.builder, place.manager); });
}

bool record_transformation(transformations::Recorder& recorder,
                           transformations::Transformation& transformation, PyStructuredKRELBuilder& builder,
                           PyAnalysisManager& analysis_manager, bool skip_if_not_applicable) {
    const Workplace place = workplace(builder, analysis_manager);
    return changing(builder, [&] {
        return recorder.apply(transformation, place.builder, place.manager, skip_if_not_applicable);
    });
}

bool run_python_pass(passes::Pass& pass, PyStructuredKRELBuilder& builder,
                     PyAnalysisManager& analysis_manager) {
    const Workplace place = workplace(builder, analysis_manager);
    return changing(builder, [&] { return pass.run(place.builder, place.manager, false); });
}

std::string recorder_repr(const transformations::Recorder& recorder) {
    return "<Recorder transformations=" + std::to_string(recorder.history().size()) + ">";
}

void PyReplayer::apply(PyStructuredKRELBuilder& builder, PyAnalysisManager& analysis_manager,
                       const std::string& desc) {
    const nlohmann::json document = nlohmann::json::parse(desc);
    const Workplace place = workplace(builder, analysis_manager);
    changing(builder, [&] {
        transformations::Replayer().replay(place.builder, place.manager, document, false, 0);
        return true;
    });
}

}  // namespace krel::python
