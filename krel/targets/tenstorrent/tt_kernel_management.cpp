/*
 * Prints the host statements that set up one program: its circular buffers, its kernels and the
 * call that enqueues it. Kernels are first registered as records, which prints nothing; loading a
 * record prints its creation call and yields a handle, so kernel indices and handle numbers are
 * counted separately. The names printed along the way collect in one set, and the size expressions
 * of the buffers are checked against that set and against numbered name patterns before they
 * become text. The constructor runs first in every sense, because the later statements refer to
 * the program and core variables it chooses.
 */
#include "krel/targets/tenstorrent/tt_kernel_management.h"

#include <stdexcept>
#include <utility>

#include "krel/codegen/c_string_literal.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/passes/primitive_width.h"

namespace krel::tenstorrent {

namespace {

struct TargetNames {
    const char* config;
    const char* handle_prefix;
};

// A value outside the three enumerators, which a cast from int can produce, leaves the switch
// without a match and reaches the throw, so callers never see null names.
TargetNames names_of(TTKernelTarget target) {
    switch (target) {
    case TTKernelTarget::Reader:
        return {"tt::tt_metal::ReaderDataMovementConfig", "kernel_movRd_"};
    case TTKernelTarget::Writer:
        return {"tt::tt_metal::WriterDataMovementConfig", "kernel_movWr_"};
    case TTKernelTarget::Compute:
        return {"tt::tt_metal::ComputeConfig", "kernel_compute_"};
    }
    throw Traced<std::runtime_error>("Invalid kernel target " + std::to_string(static_cast<int>(target)));
}

// The circular-buffer data format of an element type.
const char* data_format(types::PrimitiveType type) {
    switch (type) {
    case types::PrimitiveType::UInt32:
        return "tt::DataFormat::UInt32";
    case types::PrimitiveType::Float:
        return "tt::DataFormat::Float32";
    case types::PrimitiveType::Int32:
        return "tt::DataFormat::Int32";
    default:
        throw Traced<std::runtime_error>(std::string("Unsupported primitive type: ") +
                                         types::primitive_type_to_string(type));
    }
}

}  // namespace

std::string TTDataMovementConfig::get_device_address_var() const {
    return device_buffer + "->address()";
}

// Both numbers are part of the name because the index tells which kernel was registered and the
// handle tells which load it was. Compute kernel 1 loaded as handle 3 gives "kernel_compute_1_3".
std::string KernelConfig::handle_var(int handle) const {
    return names_of(target).handle_prefix + std::to_string(index) + "_" + std::to_string(handle);
}

TTKernelManagementCodegen::TTKernelManagementCodegen(codegen::PrettyPrinter& stream_,
                                                     codegen::CodeSnippetFactory& snippets_,
                                                     codegen::LanguageExtension& language_,
                                                     std::string device_var_, const Element& element,
                                                     std::vector<TTDataMovementConfig> movement_configs_,
                                                     std::optional<std::string> program_var_)
    : stream(stream_), snippets(snippets_), language(language_), device_var(std::move(device_var_)),
      movement_configs(std::move(movement_configs_)), element_(element) {
    // These names are reserved at once, although the work split and the core loop print most of
    // them later. A clash is therefore found even when an expression is checked before the split.
    for (const char* name :
         {"tt_full_grid", "all_cores", "num_cores", "main_cores", "remainder_cores", "units_per_main",
          "units_per_remainder", "units_done", "units_on_core", "tt_range", "core"}) {
        declared_names_.insert(name);
    }
    // A program variable that is passed in must already exist in the host code, since no
    // declaration is printed for it.
    if (program_var_) {
        program_var = *program_var_;
    } else {
        program_var = "tt_program";
        declared_names_.insert(program_var);
        stream << "tt::tt_metal::Program " << program_var << ";" << std::endl;
    }
    grid_var = "tt_full_grid";
    // The parentheses keep the product whole when it is pasted into a larger expression.
    grid_cores_expr = "(" + grid_var + ".x * " + grid_var + ".y)";
    // Until a work split replaces it, the set of cores goes by the grid variable's name, so the
    // declaration below prints tt_full_grid.
    cores_var = grid_var;
    stream << "tt::tt_metal::CoreCoord " << cores_var << " = " << device_var
           << "->compute_with_storage_grid_size();" << std::endl;
    num_cores_expr = grid_var + ".num_cores()";
}

int TTKernelManagementCodegen::add_kernel(const codegen::CodeSnippet& snippet, TTKernelTarget target,
                                          std::vector<KernelArg> compile_args,
                                          std::vector<KernelArg> runtime_args, bool fp32_dest_acc_en) {
    KernelConfig kernel;
    // The index is the record's position in kernels, and emit_kernel_load uses it as a subscript.
    // Removing or reordering records would break this.
    kernel.index = static_cast<int>(kernels.size());
    kernel.as_file = snippet.is_as_file();
    // A file snippet contributes its path: name "k" and extension "tt.cpp" give "k.tt.cpp" under
    // the output path. Any other snippet contributes its text, which emit_kernel_load does not
    // accept.
    kernel.source = snippet.is_as_file()
                        ? (snippets.output_path() / (snippet.name() + "." + snippet.extension())).string()
                        : snippet.stream().str();
    kernel.target = target;
    kernel.compile_args = std::move(compile_args);
    kernel.runtime_args = std::move(runtime_args);
    kernel.fp32_dest_acc_en = fp32_dest_acc_en && target == TTKernelTarget::Compute;
    kernels.push_back(std::move(kernel));
    return kernels.back().index;
}

const codegen::CodeSnippet& TTKernelManagementCodegen::emit_predefined_kernel(const std::string& name,
                                                                              const std::string& text) {
    // The first text stored under a name stays. A later call with the same name gets the existing
    // snippet and its own text is ignored, so one name has to stand for one text.
    const auto found = snippets.find(name);
    if (found != snippets.snippets().end()) {
        return found->second;
    }
    snippets.require(name, "tt.cpp", true) << text << std::endl;
    return snippets.find(name)->second;
}

void TTKernelManagementCodegen::emit_buffer_setup_code() {
    for (std::size_t i = 0; i < movement_configs.size(); ++i) {
        const TTDataMovementConfig& config = movement_configs[i];
        // The three types that data_format accepts are 4 bytes wide. With Float and 8 elements per
        // page, the page size is 8 * 4 = 32 bytes and the buffer of two pages takes 64 bytes.
        const auto element_bytes = static_cast<long>(passes::primitive_bit_width(config.primitive_type) / 8);
        const symbolic::Expression page_size =
            symbolic::mul(config.page_elements, symbolic::integer(element_bytes));
        const std::string buffer = "tt_cb_" + std::to_string(i);
        const std::string config_var = buffer + "_config";
        // The format is looked up before anything is printed for this buffer, so an unsupported
        // type throws without leaving half a declaration behind. Buffers earlier in the list have
        // been printed by then.
        const char* format = data_format(config.primitive_type);
        declared_names_.insert(buffer);
        declared_names_.insert(config_var);
        stream << "auto " << config_var << " = tt::tt_metal::CircularBufferConfig("
               << checked_expression(symbolic::mul(symbolic::integer(2), page_size)) << ", {{" << i << ", "
               << format << "}})" << std::endl;
        stream << "\t.set_page_size(" << i << ", " << checked_expression(page_size) << ");" << std::endl;
        stream << "auto " << buffer << " = tt::tt_metal::CreateCircularBuffer(" << program_var << ", "
               << cores_var << ", " << config_var << ");" << std::endl;
    }
}

int TTKernelManagementCodegen::emit_kernel_load(int kernel_index, const std::string& cores,
                                                const LateArgs* late, bool set_late) {
    // A handle is a position in loaded_kernels, and the entry there leads back to the kernel. With
    // kernels 0 and 1 loaded in reverse order, handle 0 stands for kernel 1.
    const int handle = static_cast<int>(loaded_kernels.size());
    loaded_kernels.push_back(kernel_index);
    const KernelConfig& kernel = kernels.at(static_cast<std::size_t>(kernel_index));
    // The creation call below passes source as a file path, which only a file snippet has.
    if (!kernel.as_file) {
        throw Traced<std::runtime_error>("Not implemented");
    }
    const std::string handle_variable = kernel.handle_var(handle);
    const char* config_name = names_of(kernel.target).config;
    declared_names_.insert(handle_variable);
    // A vector that was declared for this kernel may already hold accessor arguments, so the
    // kernel's own compile arguments are appended at its end and the vector is then passed by
    // name. Without such a vector they are printed as a brace list inside the creation call.
    if (!kernel.compile_args_var.empty()) {
        stream << kernel.compile_args_var << ".insert(" << kernel.compile_args_var << ".end(), {";
        emit_resolved_args(kernel.compile_args, late);
        stream << "});" << std::endl;
    }
    const auto print_compile_args = [&] {
        if (!kernel.compile_args_var.empty()) {
            stream << kernel.compile_args_var;
        } else {
            stream << "{";
            emit_resolved_args(kernel.compile_args, late);
            stream << "}";
        }
    };
    // The output folder's text reaches the host source only as a literal.
    stream << "auto " << handle_variable << " = tt::tt_metal::CreateKernel(" << program_var << ", "
           << codegen::c_string_literal(kernel.source) << ", " << cores << ", ";
    // The compute configuration is printed as a braced initializer with named fields, the data
    // movement ones as a constructor call whose second argument is left empty.
    if (kernel.target == TTKernelTarget::Compute) {
        stream << config_name << " { " << std::endl;
        stream.changeIndent(4);
        stream << ".fp32_dest_acc_en = " << (kernel.fp32_dest_acc_en ? 1 : 0) << "," << std::endl;
        stream << ".compile_args = ";
        print_compile_args();
        stream << std::endl;
        stream.changeIndent(-4);
        stream << "}";
    } else {
        stream << config_name << "(";
        print_compile_args();
        stream << ", {})";
    }
    stream << ");" << std::endl;
    if (set_late) {
        // One late argument is enough to need the call, and the call covers the whole argument
        // list, so the loop stops at the first match. A kernel without late arguments gets nothing
        // here.
        for (const KernelArg& argument : kernel.runtime_args) {
            if (std::holds_alternative<LateArg>(argument)) {
                emit_kernel_set_runtime_args(handle, cores, late);
                break;
            }
        }
    }
    return handle;
}

// The host runs the statements in the order they are printed, so kernels and runtime arguments
// have to be printed before this.
codegen::PrettyPrinter& TTKernelManagementCodegen::emit_launch(bool blocking) {
    stream << "tt::tt_metal::EnqueueProgram(" << device_var << "->command_queue(0), " << program_var << ", "
           << (blocking ? 1 : 0) << ");" << std::endl;
    return stream;
}

void TTKernelManagementCodegen::add_declared_name(const std::string& name) {
    declared_names_.insert(name);
}

namespace {

// Empty text does not count as a number, so a bare prefix such as "tt_cb_" is not reserved.
bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One of the numbered names the manager declares as it goes: the circular buffers "tt_cb_<i>" and
// "tt_cb_<i>_config", the handles "<prefix><k>_<h>" and the vectors "compile_args_k<k>",
// "rt_common_args_k<k>". A container of such a name clashes even before the launch declares it.
bool is_numbered_manager_name(std::string_view name) {
    // The optional keeps a missing prefix apart from a prefix with nothing after it.
    const auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!name.starts_with(prefix)) {
            return std::nullopt;
        }
        return name.substr(prefix.size());
    };
    if (const auto rest = rest_after("tt_cb_")) {
        // The suffix test runs first, so taking off the seven characters of "_config" cannot go
        // below zero. "tt_cb_12_config" leaves "12" and matches, while "tt_cb_x" does not.
        return all_digits(*rest) ||
               (rest->ends_with("_config") && all_digits(rest->substr(0, rest->size() - 7)));
    }
    // The split kernels' buffer addresses and host handles.
    for (const char* prefix :
         {"compile_args_k", "rt_common_args_k", "l1_write_addr_", "l1_read_addr_", "tile_end_addr_",
          "tavio_tt_movRd_kid_", "tavio_tt_movWr_kid_", "tavio_tt_comp_kid_"}) {
        if (const auto rest = rest_after(prefix)) {
            // No prefix in this list begins with another one, so the first that fits can settle
            // the answer.
            return all_digits(*rest);
        }
    }
    for (const char* prefix : {"kernel_movRd_", "kernel_movWr_", "kernel_compute_"}) {
        if (const auto rest = rest_after(prefix)) {
            // The split is at the first underscore: "kernel_movRd_0_12" gives "0" and "12" and
            // matches, while "kernel_movRd_0_1_2" leaves "1_2" and does not.
            const std::size_t separator = rest->find('_');
            return separator != std::string_view::npos && all_digits(rest->substr(0, separator)) &&
                   all_digits(rest->substr(separator + 1));
        }
    }
    return false;
}

}  // namespace

bool TTKernelManagementCodegen::declares(const std::string& name) const {
    return declared_names_.count(name) != 0 || is_numbered_manager_name(name);
}

void TTKernelManagementCodegen::check_referenced_names(const std::set<std::string>& containers) const {
    // The set is ordered, so with several clashes the first by name is reported, however the
    // caller collected them.
    for (const std::string& name : containers) {
        if (declares(name)) {
            throw Traced<std::runtime_error>("Container " + name +
                                             " clashes with a name the Tenstorrent code declares (element " +
                                             std::to_string(element_.element_id()) + ")");
        }
    }
}

void TTKernelManagementCodegen::check_referenced_names(const symbolic::Expression& expression) const {
    // An absent expression refers to no container, so it passes.
    if (expression.is_null()) {
        return;
    }
    std::set<std::string> names;
    for (const symbolic::Symbol& symbol : symbolic::atoms(expression)) {
        names.insert(symbol->get_name());
    }
    check_referenced_names(names);
}

// A page size that uses a container called num_cores would otherwise bind to the launch's own
// num_cores in the host block and compile with the wrong value.
std::string TTKernelManagementCodegen::checked_expression(const symbolic::Expression& expression) const {
    check_referenced_names(expression);
    return language.expression(expression);
}

}  // namespace krel::tenstorrent
