// The host side of one Tenstorrent program launch, printed into the generated host source: the program,
// the device's compute grid, one circular buffer per moved buffer, the kernels with their compile-time and
// runtime arguments, the split of the work over the cores, the per-core loop and the launch. Every
// dispatcher that launches device work makes one manager per launch, inside a brace block of its own, and
// drives it in this order: construct; emit_default_size_distribution (tt_device_readiness.cpp);
// emit_buffer_setup_code; per kernel emit_kernel_tensor_addr_args where it takes buffer addresses,
// emit_kernel_load and emit_kernel_set_common_runtime_args; emit_per_core_config; emit_launch. The
// manager owns no device state: it only prints.
//
// The host names it declares carry no prefix ("tt_program", "num_cores", "tt_cb_0", ...), so that the
// printed code reads like TT-Metalium's own; the brace block keeps launches apart, but not the program's
// own containers. The manager therefore keeps the names it and its callers declare, refuses every
// expression it prints that uses one of them, and check_referenced_names lets a caller refuse the
// containers it prints itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/element.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_kernel_args.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

enum class TTKernelTarget : int {
    Reader = 0,   // "tt::tt_metal::ReaderDataMovementConfig", handles "kernel_movRd_"
    Writer = 1,   // "tt::tt_metal::WriterDataMovementConfig", handles "kernel_movWr_"
    Compute = 2,  // "tt::tt_metal::ComputeConfig", handles "kernel_compute_"
};

// One buffer that moves between host and device; its position in the manager's list is its circular
// buffer's index and the number kernel arguments refer to it by.
struct TTDataMovementConfig {
    std::string container;
    types::PrimitiveType primitive_type;
    // The device buffer variable of the host code, a std::shared_ptr<tt::tt_metal::Buffer>.
    std::string device_buffer;
    symbolic::Expression page_elements;
    symbolic::Expression num_elements;
    bool is_input;
    bool is_output;

    // device_buffer + "->address()".
    std::string get_device_address_var() const;
};

struct KernelConfig {
    int index;
    bool as_file;
    // The kernel source's path for a file snippet, the snippet's text otherwise.
    std::string source;
    TTKernelTarget target;
    std::vector<KernelArg> compile_args;
    std::vector<KernelArg> runtime_args;
    // Empty until emit_kernel_tensor_addr_args.
    std::string compile_args_var;
    std::string common_args_var;
    // Compute kernels only.
    bool fp32_dest_acc_en;

    // The handle variable of load `handle`: the target's prefix, the index, "_", the handle
    // ("kernel_movRd_0_0"). std::runtime_error "Invalid kernel target <value>" for a target outside the
    // three.
    std::string handle_var(int handle) const;
};

class TTKernelManagementCodegen {
public:
    // Prints "tt::tt_metal::Program tt_program;" unless the caller names its own program, then the grid
    // line. `element` is the map or library node the launch is for; messages name it.
    TTKernelManagementCodegen(codegen::PrettyPrinter& stream, codegen::CodeSnippetFactory& snippets,
                              codegen::LanguageExtension& language, std::string device_var,
                              const Element& element, std::vector<TTDataMovementConfig> movement_configs,
                              std::optional<std::string> program_var = std::nullopt);

    // ---- Kernels and the launch (tt_kernel_management.cpp) ----
    // Registers a kernel and returns its index; prints nothing. fp32_dest_acc_en counts for compute
    // kernels only.
    int add_kernel(const codegen::CodeSnippet& snippet, TTKernelTarget target,
                   std::vector<KernelArg> compile_args, std::vector<KernelArg> runtime_args,
                   bool fp32_dest_acc_en);
    // The file snippet <name>.tt.cpp holding `text`, written once per compilation.
    const codegen::CodeSnippet& emit_predefined_kernel(const std::string& name, const std::string& text);
    // Three lines per movement config: a circular buffer of two pages of page_elements elements.
    // std::invalid_argument "Invalid primitive type" for a value outside the enumeration, std::runtime_error
    // "Unsupported primitive type: <name>" for a type other than UInt32, Float and Int32.
    void emit_buffer_setup_code();
    // CreateKernel of kernel `kernel` on `cores`; returns the new handle number. std::runtime_error "Not
    // implemented" for a kernel that is no file snippet. With `set_late` and a late runtime argument, the
    // kernel's runtime arguments for `cores` follow at once.
    int emit_kernel_load(int kernel, const std::string& cores, const LateArgs* late, bool set_late);
    // EnqueueProgram on command queue 0.
    codegen::PrettyPrinter& emit_launch(bool blocking);

    // ---- Arguments (tt_kernel_args.cpp) ----
    // The arguments separated by ", ", without a line end. std::out_of_range for a MemArg past the
    // movement configs; std::runtime_error "Unknown memory argument property", "Late arg, but no
    // resolution info provided: <name>", "Late argument not found: <name>", "Unknown argument type", and
    // "Tenstorrent argument <text> does not fit in 32 bits (element <id>)" for an integer constant below 0
    // or above 2^32 - 1. Any other expression goes through the host helper __tavio_u32_checked, which
    // aborts the program with "[ERROR] Tenstorrent argument <text> does not fit in 32 bits" when its value
    // does not fit.
    void emit_resolved_args(const std::vector<KernelArg>& args, const LateArgs* late);
    // Declares compile_args_k<k> and rt_common_args_k<k> and appends the accessor arguments of every
    // buffer whose address the kernel receives at run time.
    void emit_kernel_tensor_addr_args(int kernel);
    void emit_kernel_set_runtime_args(int handle, const std::string& core, const LateArgs* late);
    // emit_kernel_set_runtime_args for every loaded kernel, in load order.
    void emit_set_runtime_args(const std::string& core, const LateArgs& late);
    // Nothing for a kernel whose accessor arguments were never emitted.
    void emit_kernel_set_common_runtime_args(int handle);

    // ---- Work split and per-core loop (tt_device_readiness.cpp) ----
    // Binds num_cores, all_cores, main_cores, remainder_cores, units_per_main and units_per_remainder
    // from split_work_to_cores of `work_units` over the grid; from then on cores_var is "all_cores" and
    // num_cores_expr "num_cores".
    void emit_default_size_distribution(const symbolic::Expression& work_units);
    // The loop over every core of the split with units_done (its first unit) and units_on_core (its
    // count); `body` prints what each core needs, once, inside it. std::bad_optional_access before the
    // split, std::bad_function_call for an empty body.
    void emit_per_core_config(const std::function<void()>& body);

    // ---- Names the host code declares ----
    // A name the caller's host code declares inside the launch's block.
    void add_declared_name(const std::string& name);
    // Whether the host code of this launch declares `name` (its own fixed names, the numbered circular
    // buffer, kernel handle and argument vector names, and the caller's).
    bool declares(const std::string& name) const;
    // std::runtime_error "Container <name> clashes with a name the Tenstorrent code declares (element
    // <id>)" for the first container the code refers to that the launch declares too.
    void check_referenced_names(const std::set<std::string>& containers) const;
    // The same for the symbols of an expression.
    void check_referenced_names(const symbolic::Expression& expression) const;

    codegen::PrettyPrinter& stream;
    codegen::CodeSnippetFactory& snippets;
    codegen::LanguageExtension& language;
    std::string device_var;
    std::vector<TTDataMovementConfig> movement_configs;
    std::string grid_var;
    std::string grid_cores_expr;
    std::string cores_var;
    std::string num_cores_expr;
    std::string program_var;
    std::vector<KernelConfig> kernels;
    std::optional<std::pair<std::string, std::string>> main_split;
    std::optional<std::pair<std::string, std::string>> remainder_split;
    std::vector<int> loaded_kernels;

private:
    // The expression as the language prints it, after the name check.
    std::string checked_expression(const symbolic::Expression& expression) const;
    // An ExprArg as a 32-bit kernel argument.
    std::string u32_argument(const symbolic::Expression& expression);
    const KernelConfig& loaded_kernel(int handle) const;

    const Element& element_;
    std::set<std::string> declared_names_;
};

}  // namespace krel::tenstorrent
