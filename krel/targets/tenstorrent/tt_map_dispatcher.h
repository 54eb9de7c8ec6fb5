// Turns one "TENSTORRENT_Dev" map (the device-level map of the Tenstorrent transform: work units of a
// constant stride from 0, around one "TENSTORRENT" map over the elements of a unit) into a launch: the
// device lookup, the program, the split of the units over the cores, one circular buffer per device
// buffer, one combined kernel that fetches, computes and writes back each unit of a core
// (tt_combined_kernel.cpp), the per-core arguments, the launch and the statistics the instrumentation
// reports. Everything it prints lies in a brace block of its own.
//
// The order of the map's arguments by name fixes the circular buffers and the kernel's arguments. While
// the kernel is written, the memlets of the device buffers inside the inner map index with the position
// inside the unit, "tt_idx_within_block"; they are given back their own subsets afterwards (also when
// generation fails), so the IR after code generation is the IR before.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/arguments_analysis.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_split_kernels.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::codegen {
class PrettyPrinter;
}

namespace krel::tenstorrent {

class TTKernelManagementCodegen;

// (host expression, name) of each scalar argument, in name order.
using ScalarArgs = std::vector<std::pair<std::string, std::string>>;

class TenstorrentMapDispatcher final : public codegen::NodeDispatcher {
public:
    TenstorrentMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                             analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& node,
                             codegen::InstrumentationPlan& instrumentation_plan,
                             codegen::ArgCapturePlan& capture_plan);

    // "{" and 4 deeper; true.
    bool begin_node(codegen::PrettyPrinter& main) override;
    void end_node(codegen::PrettyPrinter& main, bool opened) override;
    // The map's loop statistics with the event set none, its "flop" metric where generated code can
    // evaluate it, "tt_cores_used_rel" and "tt_work_units_per_core", and with tt_emit_full_metrics the four
    // other statistics; each statistic names the host variable dispatch_node declares.
    codegen::InstrumentationInfo instrumentation_info() const override;
    // std::runtime_error before any kernel text: "Init is not zero", "Could not compute number of
    // iterations for TT Map <id>", "TT Map <id> has more than one child!", "TT Map <id> has no inner map!",
    // "TT Map <id>: no element type for <name>", "TT Map <id>: scalar <name> of type <type> does not fit in
    // a 32-bit kernel argument", and the name clashes of check_referenced_names. The launch runs only when
    // there are work units.
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

    // Appends (host expression, name) unless the name is there: a Float as its bits through
    // __tavio_float_bits, the integers of 8, 16 and 64 bits and Int32 through static_cast<uint32_t>, any
    // other type as the name.
    void add_with_cast_if_needed(ScalarArgs& scalars, const std::string& name) const;
    // <stem>_tenstorrent_kernel_<id>.<kind>: the stem of the function's "krel_file" metadata, or the
    // function's name when there is none or it gives no stem, with every character outside
    // [A-Za-z0-9_.-] replaced by "_".
    std::string build_kernel_file_name(const std::string& id, const std::string& kind) const;

    // The kernel "tt.cpp" file of the map, registered with the manager, its accessor arguments, its
    // creation on the split's cores and its common arguments. Scalars of 32 bits are read as themselves,
    // narrower and wider integers (and Bool) as a 32-bit word converted to their type; the host checks at
    // run time that a 64-bit value fits in 32 bits. Locals are declared in name order.
    void generate_combined_kernel(TTKernelManagementCodegen& manager, codegen::CodeSnippetFactory& factory,
                                  structured_control_flow::Map& inner, const std::string& id,
                                  const ScalarArgs& scalars, const std::unordered_set<std::string>& locals);
    // The loop over the unit's elements, with "tt_idx_within_block" beside the inner induction variable,
    // and the body. std::runtime_error "TT Map <id>: its body needs global code, which a Tenstorrent kernel
    // cannot hold" when the body's dispatchers write global code or need a library.
    void emit_inner_kernel(codegen::PrettyPrinter& kernel, codegen::CodeSnippetFactory& factory,
                           const std::string& id, structured_control_flow::Map& inner,
                           const symbolic::Expression& stride);
    // One declaration per name, in name order; empty declarations write nothing.
    void emit_kernel_local_decls(codegen::PrettyPrinter& kernel,
                                 const std::unordered_set<std::string>& names);

    // ---- The split layout (tt_split_kernels.h, tt_split_kernels.cpp) ----
    // The reader ("tenstorrent_kernel_<id>.movRd") or writer (".movWr", also for ReaderWriter) file of the
    // map, registered with the manager with one runtime argument per entry of `args` and created on the
    // manager's cores. Tile t sets the map's induction variable to t * tile_stride + init. std::out_of_range
    // for an argument without region argument; std::runtime_error for a bad id and for a scalar whose name
    // the kernel declares ("tile_idx", the numbered buffer addresses), before any text.
    void generate_movement_kernel(TTKernelManagementCodegen& manager, codegen::CodeSnippetFactory& factory,
                                  const std::string& id, const std::string& cores,
                                  const symbolic::Expression& tile_count,
                                  const symbolic::Expression& tile_stride, const SplitKernelArgs& args,
                                  const std::unordered_map<std::string, analysis::RegionArgument>& regions,
                                  TTMovementKernelType type);
    // The compute file "tenstorrent_kernel_<id>.comp.tt.cpp": per tile, the front tile of the first input
    // buffer copied into register 0 and packed into the first output buffer, every input popped and every
    // output pushed. Its record: the file's path, `cores`, Compute, no compile-time arguments, the host
    // texts of the scalars. std::runtime_error "Split compute kernel <id> needs an input and an output
    // buffer", the id refusal and the name clashes before any text; std::out_of_range as above.
    TTKernelConfig
    generate_compute_kernel(codegen::CodeSnippetFactory& factory, const std::string& id,
                            const std::string& cores, const symbolic::Expression& tile_count,
                            const symbolic::Expression& tile_stride, const SplitKernelArgs& buffers,
                            const SplitKernelArgs& scalars,
                            const std::unordered_map<std::string, analysis::RegionArgument>& regions);

private:
    structured_control_flow::Map& map_;
};

}  // namespace krel::tenstorrent
