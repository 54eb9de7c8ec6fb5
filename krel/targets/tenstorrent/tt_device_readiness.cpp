/*
 * Prints the host C++ that a launch rests on: the lookup of the device variable in the start-up
 * snippet, the split of work units over the cores, and the loop that visits those cores. The split
 * has to be printed before the loop, because it fills the member names the loop then prints. The
 * loop leaves the work for each core to a callback.
 */
#include "krel/targets/tenstorrent/tt_device_readiness.h"

#include "krel/codegen/c_string_literal.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"

namespace krel::tenstorrent {

void emit_tt_device_ready(const StructuredKREL& function, codegen::PrettyPrinter&,
                          codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& snippets,
                          const std::string& device_var, int device_id) {
    require_tenstorrent_runtime(snippets);
    // A container of this name already declares the variable, so a lookup here would declare it
    // twice.
    if (function.exists(device_var)) {
        return;
    }
    // The marker is one fixed name, not one per variable or device number. The first call
    // therefore decides both, and later calls add nothing.
    constexpr const char* marker = "tenstorrent_global_init";
    if (snippets.find(marker) != snippets.snippets().end()) {
        return;
    }
    snippets.require(marker, "", false);
    globals << std::endl;
    snippets.require("init_once", "cpp", false)
        << "tt::tt_metal::IDevice* " << device_var << " = tavio::tenstorrent::tavio_get_tt_device("
        << device_id << ");" << std::endl;
}

void TTKernelManagementCodegen::emit_default_size_distribution(const symbolic::Expression& work_units) {
    cores_var = "all_cores";
    num_cores_expr = "num_cores";
    main_split = {"main_cores", "units_per_main"};
    remainder_split = {"remainder_cores", "units_per_remainder"};
    // The bindings follow the order of the returned tuple: core count, all cores, the two core
    // groups, then the two unit counts. That is why both firsts come before both seconds. For
    // example, 10 units on 4 cores give 2 main cores with 3 units and 2 remainder cores with 2.
    stream << "auto [" << num_cores_expr << ", " << cores_var << ", " << main_split->first << ", "
           << remainder_split->first << ", " << main_split->second << ", " << remainder_split->second
           << "] = tt::tt_metal::split_work_to_cores(" << grid_var << ", " << checked_expression(work_units)
           << ");" << std::endl;
}

void TTKernelManagementCodegen::emit_per_core_config(const std::function<void()>& body) {
    // Without an earlier split, value() throws instead of printing a loop over empty names.
    const auto& [main_cores, units_per_main] = main_split.value();
    const auto& [remainder_cores, units_per_remainder] = remainder_split.value();
    stream << "uint32_t units_done = 0;" << std::endl;
    stream << "for (auto& tt_range : " << cores_var << ".ranges()) {" << std::endl;
    stream.changeIndent(4);
    stream << "for (auto& core : tt_range) {" << std::endl;
    stream.changeIndent(4);
    stream << "uint32_t units_on_core = 0;" << std::endl;
    stream << "if (" << main_cores << ".contains(core)) {" << std::endl;
    stream << "\tunits_on_core = " << units_per_main << ";" << std::endl;
    stream << "} else if (" << remainder_cores << ".contains(core)) {" << std::endl;
    stream << "\tunits_on_core = " << units_per_remainder << ";" << std::endl;
    stream << "} else {" << std::endl;
    stream << "\tTT_ASSERT(false, " << codegen::c_string_literal("Core not in specified core ranges") << ");"
           << std::endl;
    stream << "}" << std::endl;
    // The callback prints inside the inner loop and may use core, units_on_core and units_done.
    // The sum advances only afterwards, so it is the start offset of the current core: shares of
    // 3, 3, 2 and 2 see 0, 3, 6 and 8.
    body();
    stream << "units_done += units_on_core;" << std::endl;
    stream.changeIndent(-4);
    stream << "}" << std::endl;
    stream.changeIndent(-4);
    stream << "}" << std::endl;
    stream << std::endl;
}

}  // namespace krel::tenstorrent
