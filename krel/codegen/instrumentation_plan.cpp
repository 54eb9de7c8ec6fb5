#include "krel/codegen/instrumentation_plan.h"

#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

namespace {

const char* event_set_macro(InstrumentationEventType type) {
    switch (type) {
    case InstrumentationEventType::CPU:
        return "__TAVIO_EVENT_SET_CPU";
    case InstrumentationEventType::CUDA:
        return "__TAVIO_EVENT_SET_CUDA";
    case InstrumentationEventType::NONE:
        return "__TAVIO_EVENT_SET_NONE";
    }
    throw Traced<std::invalid_argument>("Unknown instrumentation event type " +
                                        std::to_string(static_cast<int>(type)));
}

std::string metadata_or_empty(const StructuredKREL& function, const std::string& key) {
    const std::string* value = function.metadata_if_exists(key);
    return value != nullptr ? *value : std::string();
}

// function name, "_", element id: the region's identifier in the trace.
std::string region_name(const StructuredKREL& function, const Element& element) {
    return function.name() + "_" + std::to_string(element.element_id());
}

// The stem of the region's record and handle names in the generated code, under the prefix that no
// container may take.
std::string region_variable(const StructuredKREL& function, const Element& element) {
    return "__tavio_" + region_name(function, element);
}

}  // namespace

InstrumentationPlan::InstrumentationPlan(StructuredKREL& function,
                                         const std::unordered_set<const Element*>& elements)
    : function_(function), elements_(elements) {}

std::unique_ptr<InstrumentationPlan> InstrumentationPlan::none(StructuredKREL& function) {
    return std::make_unique<InstrumentationPlan>(function, std::unordered_set<const Element*>{});
}

std::unique_ptr<InstrumentationPlan> InstrumentationPlan::outermost_loops_plan(StructuredKREL& function) {
    analysis::AnalysisManager manager(function);
    std::unordered_set<const Element*> elements;
    for (const auto* loop : manager.get<analysis::LoopAnalysis>().outermost_loops()) {
        elements.insert(loop);
    }
    return std::make_unique<InstrumentationPlan>(function, elements);
}

void InstrumentationPlan::begin_instrumentation(const Element& element, PrettyPrinter& printer,
                                                LanguageExtension&, const InstrumentationInfo& info) const {
    const std::string region = region_name(function_, element);
    const std::string record = region_variable(function_, element) + "_md";
    const DebugInfo& debug_info = element.debug_info();
    const analysis::LoopInfo& loops = info.loop_info();

    const auto field = [&](const char* name, const auto& value) {
        printer << record << "." << name << " = " << value << ";" << std::endl;
    };
    const auto quoted = [&](const char* name, const std::string& text) {
        field(name, c_string_literal(text));
    };
    const auto flag = [&](const char* name, bool value) {
        field(name, value ? "1" : "0");
    };

    printer << "__tavio_metadata_t " << record << ";" << std::endl;
    quoted("file_name", debug_info.filename());
    quoted("function_name", debug_info.function());
    field("line_begin", debug_info.start_line());
    field("line_end", debug_info.end_line());
    field("column_begin", debug_info.start_column());
    field("column_end", debug_info.end_column());
    quoted("krel_name", function_.name());
    quoted("krel_file", metadata_or_empty(function_, "krel_file"));
    quoted("arg_capture_path", capture_folder(function_));
    quoted("features_file", metadata_or_empty(function_, "features_file"));
    quoted("opt_report_file", metadata_or_empty(function_, "opt_report_file"));
    field("element_id", info.element_id());
    quoted("element_type", info.element_desc());
    quoted("target_type", info.target_type().value());
    field("loopnest_index", loops.loopnest_index);
    field("num_loops", loops.num_loops);
    field("num_maps", loops.num_maps);
    field("num_fors", loops.num_fors);
    field("num_whiles", loops.num_whiles);
    field("max_depth", loops.max_depth);
    flag("is_perfectly_nested", loops.is_perfectly_nested);
    flag("is_perfectly_parallel", loops.is_perfectly_parallel);
    flag("is_elementwise", loops.is_elementwise);
    flag("has_side_effects", loops.has_side_effects);
    quoted("region_uuid", region);
    quoted("transfer_tuning_session_id", metadata_or_empty(function_, "transfer_tuning_session_id"));
    printer << "long long " << region_variable(function_, element) << "_id = __tavio_instrumentation_init(&"
            << record << ", " << event_set_macro(info.event_type()) << ");" << std::endl;
    printer << "__tavio_instrumentation_enter(" << region_variable(function_, element) << "_id);"
            << std::endl;
}

void InstrumentationPlan::end_instrumentation(const Element& element, PrettyPrinter& printer,
                                              LanguageExtension&, const InstrumentationInfo& info) const {
    const std::string handle = region_variable(function_, element) + "_id";
    printer << "__tavio_instrumentation_exit(" << handle << ");" << std::endl;
    for (const auto& [key, value] : info.metrics()) {
        printer << "__tavio_instrumentation_metric(" << handle << ", " << c_string_literal(key) << ", "
                << value << ");" << std::endl;
    }
    printer << "__tavio_instrumentation_finalize(" << handle << ");" << std::endl;
}

}  // namespace krel::codegen
