// The split layout of a device map: three kernels per core, a reader that copies tiles of the buffers
// the map reads into circular buffers, a compute kernel that moves each tile through the destination
// registers, and a writer that copies tiles of the buffers the map writes back (the generators are members
// of TenstorrentMapDispatcher, tt_map_dispatcher.h). No dispatcher uses the layout: dispatch_node prints the
// combined kernel. It is there for callers that build the three kernels themselves.
//
// Circular buffers: walking the argument list in order, a pointer argument the map reads gets the next
// index, then, if the map writes it, the next one after that; the three kernels walk the same list, so they
// agree. A caller gives the kernel manager one movement config per direction of each pointer argument in
// the same walk, so that the manager's circular-buffer indices are the kernels'.
//
// Runtime arguments: entry i of a data-movement kernel's argument list is its runtime argument i (a
// pointer's device address, or a scalar), and the kernel is registered with exactly those host texts in
// that order; the k-th scalar of a compute kernel's scalar list is its runtime argument k.
//
// Left as it is: the map's body runs in none of the three kernels (the compute kernel only moves tiles),
// and every core a kernel is created on handles tiles 0 to count - 1, so a caller creates the kernels on
// one core or passes per-core counts itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

// Which halves a data-movement kernel of the split layout has; 0 has neither.
enum class TTMovementKernelType : int {
    Reader = 1,
    Writer = 2,
    ReaderWriter = 3,
};

// "__tavio_tt_" + name + "_addr"; the index is not used.
std::string build_movement_kernel_addr_name(const std::string& name, int index);
// "__tavio_addr_gen_" + index; the name is not used.
std::string build_movement_kernel_addr_gen_name(const std::string& name, int index);
bool is_input_allowed(TTMovementKernelType type);
bool is_output_allowed(TTMovementKernelType type);

// How to create one kernel of the split layout on the host.
struct TTKernelConfig {
    bool as_file;
    std::string source;
    std::string cores;
    TTKernelTarget target;
    std::vector<std::string> compile_args;
    std::vector<std::string> runtime_args;
};

// (host text, container name) of each argument of a split kernel, in the caller's order.
using SplitKernelArgs = std::vector<std::pair<std::string, std::string>>;

// std::runtime_error "Invalid split kernel id: <id>" unless the id is decimal digits (an element id).
void require_split_kernel_id(const std::string& id);

// The CreateKernel line of `config` (handle "tavio_tt_movRd_kid_<id>", "tavio_tt_movWr_kid_<id>" or
// "tavio_tt_comp_kid_<id>"; the source as a C string literal) and its SetRuntimeArgs line on
// `runtime_cores`. std::runtime_error before any line: "Not implemented" for a kernel that is no file,
// "Invalid kernel target <value>", and the id refusal.
void emit_tt_create_kernel(codegen::PrettyPrinter& stream, const std::string& program,
                           const std::string& runtime_cores, const std::string& id, TTKernelConfig config);

}  // namespace krel::tenstorrent
