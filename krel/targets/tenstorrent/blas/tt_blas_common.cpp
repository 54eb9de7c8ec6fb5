/*
 * Holds helpers for Tenstorrent BLAS code generation: a check of the element type, the runtime
 * arguments for both core groups of a work split, and the one-time code that closes the device.
 * The last two write generated C++ through a printer, so conditions on core ranges are decided
 * when that code runs.
 */
#include "krel/targets/tenstorrent/blas/tt_blas_common.h"

#include <set>
#include <stdexcept>

#include "krel/ir/function.h"
#include "krel/ir/traced_exception.h"
#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent::blas {

void require_float(types::PrimitiveType type) {
    if (type != types::PrimitiveType::Float) {
        throw Traced<std::runtime_error>(
            std::string("Tenstorrent only supports float for now. Attempted type: ") +
            types::primitive_type_to_string(type) + ".");
    }
}

// Both splits must be set beforehand, since value() throws std::bad_optional_access on an empty
// one. The same kernel handle gets its arguments twice, with the name in units bound to a
// different count per group.
void emit_group_runtime_args(TTKernelManagementCodegen& manager, int handle, const std::string& units) {
    const auto& [main_cores, units_per_main] = manager.main_split.value();
    const auto& [remainder_cores, units_per_remainder] = manager.remainder_split.value();
    const LateArgs main_late{{units, units_per_main}};
    manager.emit_kernel_set_runtime_args(handle, main_cores, &main_late);
    // Work that divides evenly leaves the remainder group empty, which is known only at run time,
    // so the test is part of the generated code.
    manager.stream << "if (!" << remainder_cores << ".ranges().empty()) {" << std::endl;
    manager.stream.changeIndent(4);
    const LateArgs remainder_late{{units, units_per_remainder}};
    manager.emit_kernel_set_runtime_args(handle, remainder_cores, &remainder_late);
    manager.stream.changeIndent(-4);
    manager.stream << "}" << std::endl;
}

void emit_device_close_once(const Function& function, codegen::CodeSnippetFactory& factory,
                            const std::string& device) {
    constexpr const char* marker = "tt_device_close_once";
    // The marker snippet records that the close was written; later calls add nothing, even with
    // another device name.
    if (factory.find(marker) != factory.snippets().end()) {
        return;
    }
    factory.require(marker, "", false);
    // The function's own device buffers still hold their memory: released first, the device closes clean.
    std::set<std::string> buffers;
    // Arguments and externals are left out because they belong to code outside the function. The
    // set sorts the names, so the output does not depend on the container order.
    for (const auto& [name, type] : function.containers()) {
        if (is_tenstorrent_device_buffer(type) && !function.is_argument(name) &&
            !function.is_external(name)) {
            buffers.insert(name);
        }
    }
    codegen::PrettyPrinter& deinit = factory.require("deinit_once", "cpp", false);
    // With buffers b and a, the output is "a.reset();", "b.reset();" and then the close.
    for (const std::string& name : buffers) {
        deinit << name << ".reset();" << std::endl;
    }
    deinit << "tavio::tenstorrent::tavio_force_close_tt_device(" << device << ");" << std::endl;
}

}  // namespace krel::tenstorrent::blas
