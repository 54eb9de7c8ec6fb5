/*
 * Turns an outer map with one inner map into a host-side launch, with the inner map handed to the
 * kernel generator. It checks the shape of the nest, sorts the map's arguments into buffers and
 * scalars, and then prints the work split, the buffers, the kernel, the per-core arguments, the
 * launch and the statistics through one manager. These steps depend on their order, since each
 * uses host variables that an earlier one printed. While the kernel is generated, the inner map's
 * accesses to device buffers are indexed differently, and they return to their own form when
 * dispatching ends.
 */
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/flop_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/type_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_write_coverage.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_launch_statistics.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;

// Both the device readiness code and the manager are given this name, so the two pieces of host
// text speak of the same variable.
constexpr const char* kDeviceVar = "tt_device";
constexpr const char* kIndexWithinBlock = "tt_idx_within_block";

[[noreturn]] void refuse(const std::string& message) {
    throw Traced<std::runtime_error>(message);
}

// The inner map's memlets of the device buffers, indexed within the work unit while the kernel is
// written; the destructor gives every memlet its own subset back.
class WithinUnitSubsets {
public:
    WithinUnitSubsets() = default;
    // A copy would restore the same memlets a second time, possibly over later changes.
    WithinUnitSubsets(const WithinUnitSubsets&) = delete;
    WithinUnitSubsets& operator=(const WithinUnitSubsets&) = delete;
    // Restoring in the destructor also covers the case that kernel generation throws. The map
    // holds plain pointers, so the memlets must outlive this object.
    ~WithinUnitSubsets() {
        for (auto& [memlet, subset] : saved_) {
            memlet->set_subset(subset);
        }
    }

    void rewrite(data_flow::Memlet& memlet, const symbolic::Expression& from,
                 const symbolic::Expression& to) {
        // The insertion saves the original subset and also tells whether the memlet was seen
        // before. One that is reached twice is rewritten once, and its saved subset stays the
        // original.
        if (!saved_.emplace(&memlet, memlet.subset()).second) {
            return;
        }
        std::vector<symbolic::Expression> subset;
        // With from as i, an index i + 4 becomes tt_idx_within_block + 4. The new subset is built
        // apart because the loop still reads the old one.
        for (const symbolic::Expression& index : memlet.subset()) {
            subset.push_back(symbolic::subs(index, from, to));
        }
        memlet.set_subset(subset);
    }

private:
    std::map<data_flow::Memlet*, std::vector<symbolic::Expression>> saved_;
};

void rewrite_device_accesses(WithinUnitSubsets& rewrite, analysis::AnalysisManager& manager, scf::Map& inner,
                             const std::vector<TTDataMovementConfig>& configs) {
    const analysis::UsersView view(manager.get<analysis::Users>(), inner);
    const symbolic::Expression within = symbolic::symbol(kIndexWithinBlock);
    for (const TTDataMovementConfig& config : configs) {
        // The lookup works by container name, which is what dispatch_node stores as device_buffer.
        for (analysis::User* use : view.uses(config.device_buffer)) {
            auto* access = dynamic_cast<data_flow::AccessNode*>(use->element());
            // A use can be an element other than an access node, and such a use has no memlets to
            // rewrite here.
            if (access == nullptr) {
                continue;
            }
            data_flow::DataFlowGraph& graph = access->get_parent();
            // Edges into the node are writes to the buffer and edges out of it are reads. Both
            // need the new index, or the kernel would mix two ways of addressing one page.
            for (data_flow::Memlet& memlet : graph.in_edges(*access)) {
                rewrite.rewrite(memlet, inner.indvar(), within);
            }
            for (data_flow::Memlet& memlet : graph.out_edges(*access)) {
                rewrite.rewrite(memlet, inner.indvar(), within);
            }
        }
    }
}

}  // namespace

TenstorrentMapDispatcher::TenstorrentMapDispatcher(codegen::LanguageExtension& language_extension,
                                                   StructuredKREL& function,
                                                   analysis::AnalysisManager& analysis_manager,
                                                   structured_control_flow::Map& node,
                                                   codegen::InstrumentationPlan& instrumentation_plan,
                                                   codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      map_(node) {}

// The brace gives the launch a scope of its own, so that two launches in one host function can
// both declare tt_program or num_cores.
bool TenstorrentMapDispatcher::begin_node(codegen::PrettyPrinter& main) {
    main << "{" << std::endl;
    main.changeIndent(4);
    return true;
}

void TenstorrentMapDispatcher::end_node(codegen::PrettyPrinter& main, bool opened) {
    if (opened) {
        main.changeIndent(-4);
        main << "}" << std::endl;
    }
}

codegen::InstrumentationInfo TenstorrentMapDispatcher::instrumentation_info() const {
    const analysis::LoopInfo loop_info = analysis_manager_.get<analysis::LoopAnalysis>().loop_info(&map_);
    // The metric values are names of host variables that dispatch_node declares, so they can be
    // read only where those variables are in scope.
    std::unordered_map<std::string, std::string> metrics = launch_statistics_metrics();
    const symbolic::Expression flop = analysis::FlopAnalysis::get_if_valid_for_codegen(
        analysis_manager_.get<analysis::FlopAnalysis>().get(&map_));
    // A flop count that cannot be written as code is null here, and the metric is then left out
    // instead of being reported as zero.
    if (!flop.is_null()) {
        metrics.emplace("flop", language_extension_.expression(flop));
    }
    return codegen::InstrumentationInfo(map_.element_id(), codegen::element_type_name(map_.element_type()),
                                        TargetType_Tenstorrent, codegen::InstrumentationEventType::NONE,
                                        loop_info, metrics);
}

void TenstorrentMapDispatcher::add_with_cast_if_needed(ScalarArgs& scalars, const std::string& name) const {
    // Each pair holds the host expression and the scalar's name. The search goes by name, so a
    // scalar is added once and keeps its first position.
    for (const auto& [expression, known] : scalars) {
        if (known == name) {
            return;
        }
    }
    // UInt32 scalars, types not listed below and anything that is not a scalar are passed by plain
    // name.
    std::string expression = name;
    const types::IType& type = function_.type(name);
    if (type.type_id() == types::TypeID::Scalar) {
        switch (type.primitive_type()) {
        case types::PrimitiveType::Float:
            // A cast would convert the value and turn 1.5 into 1, so a float goes through the
            // helper instead.
            expression = "__tavio_float_bits(" + name + ")";
            break;
        case types::PrimitiveType::Int8:
        case types::PrimitiveType::Int16:
        case types::PrimitiveType::Int32:
        case types::PrimitiveType::UInt8:
        case types::PrimitiveType::UInt16:
        case types::PrimitiveType::Int64:
        case types::PrimitiveType::UInt64:
            // The cast works modulo 2^32: an Int32 of -1 is passed as 4294967295, and the kernel
            // gets -1 again by reading the word as signed.
            expression = "static_cast<uint32_t>(" + name + ")";
            break;
        default:
            break;
        }
    }
    scalars.emplace_back(expression, name);
}

std::string TenstorrentMapDispatcher::build_kernel_file_name(const std::string& id,
                                                             const std::string& kind) const {
    std::string stem;
    if (const std::string* file = function_.metadata_if_exists("krel_file")) {
        // Only the last extension is removed. For "out/my net.json", id "7" and kind "x", the
        // result is "my_net_tenstorrent_kernel_7.x".
        stem = std::filesystem::path(*file).filename().stem().string();
    }
    // This covers both missing metadata and a path without a file name.
    if (stem.empty()) {
        stem = function_.name();
    }
    // The stem names a file and reaches the host source inside a literal: only plain characters stay.
    for (char& c : stem) {
        // The ranges are spelled out so that the result does not depend on the locale. Each byte
        // outside them becomes one underscore, so a two-byte UTF-8 letter turns into two.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '.' || c == '-';
        if (!plain) {
            c = '_';
        }
    }
    return stem + "_tenstorrent_kernel_" + id + "." + kind;
}

void TenstorrentMapDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                             codegen::CodeSnippetFactory& factory) {
    const scf::ScheduleType& schedule = map_.schedule_type();
    require_tenstorrent_runtime(factory);
    // The manager's constructor prints a line that reads the grid through this variable, so the
    // device code has to come before it.
    emit_tt_device_ready(function_, main, globals, factory, kDeviceVar, 0);

    // The arguments, types and locals used below are references obtained through this manager, so
    // it has to live as long as they do.
    analysis::AnalysisManager fresh(function_);
    const std::map<std::string, analysis::RegionArgument>& arguments =
        fresh.get<analysis::ArgumentsAnalysis>().arguments(fresh, map_);
    std::vector<std::string> names;
    for (const auto& [name, argument] : arguments) {
        names.push_back(name);
    }
    // This order decides the numbering: the first buffer by name becomes circular buffer 0, which
    // keeps the generated text the same from run to run.
    std::sort(names.begin(), names.end());

    const std::string id = std::to_string(map_.element_id());
    // Work units are counted from 0 in the split and in units_done, and no start offset is passed
    // along with them.
    if (!symbolic::eq(map_.init(), symbolic::zero())) {
        refuse("Init is not zero");
    }
    const symcore::RCP<const symcore::Integer> stride = map_.stride();
    const symbolic::Expression units = map_.num_iterations();
    // Both values are needed as they are: the stride, an integer constant, sets the page size, and
    // the iteration count sets the amount of work to split.
    if (units.is_null() || stride.is_null()) {
        refuse("Could not compute number of iterations for TT Map " + id);
    }
    scf::Sequence& body = map_.root();
    if (body.size() > 1) {
        refuse("TT Map " + id + " has more than one child!");
    }
    // An empty body leaves inner null, so it is refused with the same message as a child that is
    // no map or has another schedule. The null test has to precede the schedule test.
    auto* inner = body.size() == 1 ? dynamic_cast<scf::Map*>(&body.at(0)) : nullptr;
    if (inner == nullptr || inner->schedule_type().value() != TargetType_Tenstorrent.value()) {
        refuse("TT Map " + id + " has no inner map!");
    }

    std::vector<TTDataMovementConfig> configs;
    ScalarArgs scalars;
    const auto& types = fresh.get<analysis::TypeAnalysis>();
    // One outer iteration is one work unit and one page. With stride 32 and 100 iterations, a page
    // has 32 elements and there are 100 units to share out.
    const symbolic::Expression page_elements = symbolic::mul(stride, symbolic::one());
    for (const std::string& name : names) {
        const analysis::RegionArgument& argument = arguments.at(name);
        if (argument.is_ptr) {
            const types::IType* outer = types.get_outer_type(name);
            // The element type decides the page's byte size and data format, so a buffer without
            // one cannot be set up.
            if (outer == nullptr) {
                refuse("TT Map " + id + ": no element type for " + name);
            }
            // A buffer the map writes is fetched as well: the page it writes back then keeps what the host
            // copied in wherever the body does not write. One that holds nothing but its allocation has
            // nothing to keep (tt_write_coverage.h).
            const bool fetched =
                (argument.is_explicit_input || argument.is_output) && !holds_only_its_allocation(map_, name);
            // The name serves as both container and device buffer variable, and num_elements
            // receives the number of work units, not a count of single elements.
            configs.push_back(
                {name, outer->primitive_type(), name, page_elements, units, fetched, argument.is_output});
        } else if (argument.is_scalar) {
            add_with_cast_if_needed(scalars, name);
        }
    }

    // This object lives to the end of the function, so the kernel generator below still sees the
    // rewritten accesses.
    WithinUnitSubsets within_unit;
    rewrite_device_accesses(within_unit, analysis_manager_, *inner, configs);

    TTKernelManagementCodegen manager(main, factory, language_extension_, kDeviceVar, map_, configs);
    // The names are reserved before the split prints its first expression, so a clash with one of
    // them is found from the start.
    add_launch_statistics_names(manager);
    manager.emit_default_size_distribution(units);
    // The declarations stand outside the condition that follows because the variables must still
    // be in scope after it.
    declare_launch_statistics(main);
    // No work units would create kernels on no core.
    main << "if (" << language_extension_.expression(units) << " > 0) {" << std::endl;
    main.changeIndent(4);
    // The split has changed cores_var to all_cores by now, so the circular buffers are created on
    // the cores that take part in the work and not on the whole grid.
    manager.emit_buffer_setup_code();
    const std::unordered_set<std::string>& locals =
        fresh.get<analysis::ArgumentsAnalysis>().locals(fresh, map_);
    generate_combined_kernel(manager, factory, *inner, id, scalars, locals);
    main << std::endl;
    // Kernel arguments left open under these names are filled with the loop's variables. For 10
    // units on 4 cores, the counts are 3, 3, 2 and 2, and the first units are 0, 3, 6 and 8. The
    // kernel must be loaded before this, since the arguments are set for each loaded kernel.
    const LateArgs late{{"first_unit", "units_done"}, {"work_units", "units_on_core"}};
    manager.emit_per_core_config([&] { manager.emit_set_runtime_args("core", late); });
    const auto blocking = schedule.properties().find("blocking");
    // A missing property, or a text other than "true", gives a launch that does not wait for the
    // program to finish.
    manager.emit_launch(blocking != schedule.properties().end() && blocking->second == "true");
    main << std::endl;
    // The values read units_done, which the per-core code declares inside this branch, so the
    // assignments have to follow that code and stay before the closing brace.
    assign_launch_statistics(main, manager);
    main.changeIndent(-4);
    main << "}" << std::endl;
    main << std::endl;
}

}  // namespace krel::tenstorrent
