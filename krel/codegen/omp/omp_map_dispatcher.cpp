#include "krel/codegen/omp/omp_map_dispatcher.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/omp/omp_data_sharing.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type.h"
#include "krel/text/pretty_printer.h"

namespace krel::omp {

namespace {

const std::string* property(const structured_control_flow::ScheduleType& schedule, const std::string& key) {
    const auto it = schedule.properties().find(key);
    return it == schedule.properties().end() ? nullptr : &it->second;
}

bool allocated(const types::StorageType& storage, const char* value) {
    return storage.allocation() == types::AllocationType::Managed && storage.value() == value;
}

void print_clause(codegen::PrettyPrinter& main, const char* clause, const std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    main << " " << clause << "(";
    for (std::size_t k = 0; k < names.size(); ++k) {
        main << (k == 0 ? "" : ", ") << names[k];
    }
    main << ")";
}

}  // namespace

symbolic::Expression ScheduleType_OMP::num_threads(const structured_control_flow::ScheduleType& schedule) {
    const std::string* text = property(schedule, "num_threads");
    return text == nullptr ? symbolic::Expression() : symbolic::parse(*text);
}

int ScheduleType_OMP::omp_schedule(const structured_control_flow::ScheduleType& schedule) {
    const std::string* text = property(schedule, "omp_schedule");
    return text == nullptr ? 0 : std::stoi(*text);
}

OMPMapDispatcher::OMPMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                   analysis::AnalysisManager& analysis_manager,
                                   structured_control_flow::Map& map,
                                   codegen::InstrumentationPlan& instrumentation_plan,
                                   codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, map, instrumentation_plan, capture_plan),
      map_(map) {}

codegen::InstrumentationInfo OMPMapDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(codegen::TargetType_CPU_PARALLEL, true);
}

void OMPMapDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                     codegen::CodeSnippetFactory& factory) {
    // The IR does not change while code is generated, so the generator's analyses serve every map.
    const MapDataSharing sharing = map_data_sharing(function_, analysis_manager_, map_);

    const structured_control_flow::ScheduleType& schedule = map_.schedule_type();
    main << "// Map" << std::endl;
    main << "#pragma omp parallel for"
         << " schedule(";
    switch (ScheduleType_OMP::omp_schedule(schedule)) {
    case 0:
        main << "static)";
        break;
    case 1:
        main << "dynamic)";
        break;
    case 2:
        main << "guided)";
        break;
    default:
        throw Traced<std::runtime_error>("Unsupported OpenMP schedule type");
    }
    if (const symbolic::Expression threads = ScheduleType_OMP::num_threads(schedule); !threads.is_null()) {
        main << " num_threads(" << language_extension_.expression(threads) << ")";
    }
    print_clause(main, "private", sharing.privates);
    print_clause(main, "lastprivate", sharing.lastprivates);
    print_clause(main, "firstprivate", sharing.firstprivates);
    main << std::endl;

    const std::string& indvar = map_.indvar()->get_name();
    const symbolic::Expression bound = map_.canonical_bound_upper();
    if (bound.is_null() && map_.canonical_bound_lower().is_null()) {
        throw InvalidKRELException("CPU_PARALLEL map #" + std::to_string(map_.element_id()) +
                                   ": its condition " + map_.condition()->__str__() + " bounds " + indvar +
                                   " by no single comparison, which an OpenMP loop needs");
    }
    const symbolic::Condition condition =
        bound.is_null() ? map_.condition() : symbolic::Lt(map_.indvar(), bound);
    main << "for(" << indvar << " = " << language_extension_.expression(map_.init()) << ";"
         << language_extension_.expression(condition) << ";" << indvar << " = "
         << language_extension_.expression(map_.update()) << ")" << std::endl;
    main << "{" << std::endl;

    const std::string& prefix = language_extension_.externals_prefix();
    for (const std::string& name : sharing.local_privates) {
        const types::IType& type = function_.type(name);
        const types::StorageType& storage = type.storage_type();
        if (allocated(storage, "CPU_Stack")) {
            // Block-scoped: given back when the iteration ends, however many iterations a thread runs.
            const std::string buffer = "__tavio_private_" + name;
            main << "alignas(16) unsigned char " << buffer << "["
                 << language_extension_.expression(storage.allocation_size()) << "]; " << name << " = "
                 << language_extension_.type_cast(buffer, type) << ";" << std::endl;
        } else if (allocated(storage, "CPU_Heap")) {
            // C++ takes no void pointer without a cast: spelled as the function's own allocations are.
            main << name << " = "
                 << language_extension_.type_cast(
                        prefix + "malloc(" + language_extension_.expression(storage.allocation_size()) + ")",
                        type)
                 << ";" << std::endl;
        }
    }
    main.changeIndent(4);
    codegen::SequenceDispatcher(language_extension_, function_, analysis_manager_, map_.root(),
                                instrumentation_plan_, capture_plan_)
        .dispatch(main, globals, factory);
    main.changeIndent(-4);
    // What the iteration allocated it frees, whatever the container's own deallocation says.
    for (const std::string& name : sharing.local_privates) {
        if (allocated(function_.type(name).storage_type(), "CPU_Heap")) {
            main << prefix << "free(" << name << ");" << std::endl;
        }
    }
    main << "}" << std::endl;
}

void register_omp_plugin() {
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        "CPU_PARALLEL",
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<OMPMapDispatcher>(language, function, manager, map, instrumentation,
                                                      capture);
        });
}

}  // namespace krel::omp
