// The combined kernel of a "TENSTORRENT_Dev" map: one data-movement kernel per core that, for each work
// unit of the core, reads one page of every fetched buffer into L1, runs the inner map's body on the L1
// pages and writes one page of every written buffer back. Each buffer's circular buffer is reserved once
// and its write pointer serves as the buffer's L1 page for every unit.
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/passes/primitive_width.h"
#include "krel/targets/tenstorrent/tt_float_bits.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;

// The noreturn mark lets scalar_word end in a call to this without returning a value.
[[noreturn]] void refuse_kernel(const std::string& message) {
    throw Traced<std::runtime_error>(message);
}

// How a scalar argument travels in its 32-bit word.
enum class ScalarWord {
    Itself,     // a 32-bit type, read as itself
    Converted,  // a narrower integer or a Bool, read as the word and converted
    Checked,    // a 64-bit integer: the host checks that the value fits, the kernel converts the word
};

// Depends only on the type the function gives the name. Types without a case of their own, among
// them every floating type except Float, leave the switch and reach the refusal at the end, as
// non-scalar types do.
ScalarWord scalar_word(const StructuredKREL& function, const std::string& id, const std::string& name) {
    const types::IType& type = function.type(name);
    if (type.type_id() == types::TypeID::Scalar) {
        switch (type.primitive_type()) {
        case types::PrimitiveType::Float:
        case types::PrimitiveType::Int32:
        case types::PrimitiveType::UInt32:
            return ScalarWord::Itself;
        case types::PrimitiveType::Bool:
        case types::PrimitiveType::Int8:
        case types::PrimitiveType::Int16:
        case types::PrimitiveType::UInt8:
        case types::PrimitiveType::UInt16:
            return ScalarWord::Converted;
        case types::PrimitiveType::Int64:
        case types::PrimitiveType::UInt64:
            return ScalarWord::Checked;
        default:
            break;
        }
    }
    // The primitive type is named only for a Scalar; other types get a fixed phrase.
    const std::string type_name = type.type_id() == types::TypeID::Scalar
                                      ? types::primitive_type_to_string(type.primitive_type())
                                      : "a non-scalar type";
    refuse_kernel("TT Map " + id + ": scalar " + name + " of type " + type_name +
                  " does not fit in a 32-bit kernel argument");
}

// The names the kernel declares for its T tensors, beside those of its loop.
std::vector<std::string> kernel_names(std::size_t tensors) {
    // The list has to match the text the emitters below print: a name declared there but left out
    // here would escape the check against the function's own names. Two tensors give 5 + 2 * 5 =
    // 15 names.
    std::vector<std::string> names{"tt_first_unit", "tt_work_units", "tt_last_unit", "tt_tile_idx",
                                   "tt_idx_within_block"};
    for (std::size_t k = 0; k < tensors; ++k) {
        const std::string suffix = std::to_string(k);
        for (const char* prefix :
             {"tt_tensor_", "tt_tensor_addr_", "tt_tensor_args_", "l1_write_addr_", "l1_read_addr_"}) {
            names.push_back(prefix + suffix);
        }
    }
    return names;
}

// The result is the byte factor of a page size: a 32-bit element gives 4, so a page of 1024 of
// them takes 4096 bytes. The range test comes before the width is looked up.
std::size_t kernel_element_bytes(types::PrimitiveType type) {
    if (static_cast<std::uint32_t>(type) > 18) {
        throw Traced<std::invalid_argument>("Invalid primitive type");
    }
    return passes::primitive_bit_width(type) / 8;
}

// Every name the kernel and the host block print is checked before any kernel text; returns how each
// scalar travels.
std::vector<ScalarWord> checked_kernel_names(TTKernelManagementCodegen& manager,
                                             const StructuredKREL& function, const std::string& id,
                                             const ScalarArgs& scalars,
                                             const std::unordered_set<std::string>& locals) {
    // The kernel's own names are registered before the function's names are checked, so that the
    // check can see them.
    for (const std::string& name : kernel_names(manager.movement_configs.size())) {
        manager.add_declared_name(name);
    }
    // An ordered set, so the names reach the check in the same order on every run although the
    // locals come from an unordered set.
    std::set<std::string> referenced(locals.begin(), locals.end());
    std::vector<ScalarWord> words;
    for (const auto& [expression, name] : scalars) {
        referenced.insert(name);
        // One entry is added per scalar in the order of the scalars, and emit_kernel_arguments
        // relies on that by indexing both lists with the same position. An unsuitable type throws
        // here, while no kernel text exists yet.
        words.push_back(scalar_word(function, id, name));
    }
    for (const TTDataMovementConfig& config : manager.movement_configs) {
        referenced.insert(config.device_buffer);
    }
    manager.check_referenced_names(referenced);
    return words;
}

// The includes, the helpers that generated expressions call, and the start of kernel_main.
void emit_kernel_prologue(codegen::PrettyPrinter& kernel) {
    kernel << "#include <cstdint>" << std::endl;
    kernel << "#include <dataflow_api.h>" << std::endl;
    kernel << "#include <debug/dprint.h>" << std::endl;
    kernel << "#include <tools/profiler/kernel_profiler.hpp>" << std::endl;
    kernel << std::endl;
    // Arguments and results are parenthesised, so they can stand inside larger expressions. The
    // minimum and maximum evaluate the chosen argument twice, so arguments must be free of side
    // effects.
    kernel << "#define __tavio_min(a, b) ((a) < (b) ? (a) : (b))" << std::endl;
    kernel << "#define __tavio_max(a, b) ((a) > (b) ? (a) : (b))" << std::endl;
    kernel << "#define __tavio_fma(a, b, c) ((a) * (b) + (c))" << std::endl;
    kernel << std::endl;
    kernel << "void kernel_main() {" << std::endl;
    // This indentation stays open on return; generate_combined_kernel takes it back when it closes
    // kernel_main.
    kernel.changeIndent(4);
}

// The runtime arguments in the order the kernel reads them: the core's first unit and unit count, the
// scalars, the buffer addresses. Returns what the host passes for each.
std::vector<KernelArg> emit_kernel_arguments(codegen::PrettyPrinter& kernel,
                                             codegen::CodeSnippetFactory& factory,
                                             codegen::LanguageExtension& language,
                                             const StructuredKREL& function, const ScalarArgs& scalars,
                                             const std::vector<ScalarWord>& words,
                                             const std::vector<TTDataMovementConfig>& configs) {
    kernel << "uint32_t tt_first_unit = get_arg_val<uint32_t>(0);" << std::endl;
    kernel << "uint32_t tt_work_units = get_arg_val<uint32_t>(1);" << std::endl;
    // The position in this list is the index the kernel reads, so each argument must be pushed in
    // the same step that prints its read. Two scalars and two buffers give units at 0 and 1,
    // scalars at 2 and 3, addresses at 4 and 5.
    std::vector<KernelArg> runtime_args{LateArg{"first_unit"}, LateArg{"work_units"}};
    int index = 2;
    for (std::size_t s = 0; s < scalars.size(); ++s, ++index) {
        const auto& [expression, name] = scalars[s];
        const types::IType& type = function.type(name);
        const std::string declared = language.declaration(name, type, false, false);
        // A declaration with an empty name yields the bare type, for use as a template argument or
        // cast target.
        const std::string bare = language.declaration("", type, false, false);
        // Reading through the scalar's own type takes over the bits of the word, which a Float
        // needs. The other branch reads an unsigned word and converts its value, so that a
        // narrower type is never read straight from a 32-bit slot; a 64-bit integer also takes
        // just one slot this way.
        if (words[s] == ScalarWord::Itself) {
            kernel << declared << " = get_arg_val<" << bare << ">(" << index << ");" << std::endl;
        } else {
            kernel << declared << " = static_cast<" << bare << ">(get_arg_val<uint32_t>(" << index << "));"
                   << std::endl;
        }
        if (type.primitive_type() == types::PrimitiveType::Float) {
            emit_float_bits_helper(factory);
        }
        // A 64-bit scalar is handed over as a symbol of its own name, which gives the host a value
        // it can check. The other scalars pass on the caller's expression as it is.
        if (words[s] == ScalarWord::Checked) {
            runtime_args.push_back(ExprArg{symbolic::symbol(name)});
        } else {
            runtime_args.push_back(LiteralArg{expression});
        }
    }
    // The index runs on from the scalars. The position k ties everything about a buffer together:
    // its address variable, its accessor, its circular buffer and its entry in the configs.
    for (std::size_t k = 0; k < configs.size(); ++k, ++index) {
        kernel << "uint32_t tt_tensor_addr_" << k << " = get_arg_val<uint32_t>(" << index
               << "); // base addr of " << configs[k].device_buffer << std::endl;
        runtime_args.push_back(MemArg{static_cast<int>(k), MemArgProperty::DeviceAddress});
    }
    return runtime_args;
}

// One accessor per buffer, each reading its parameters after the previous one's.
void emit_tensor_accessors(codegen::PrettyPrinter& kernel, codegen::LanguageExtension& language,
                           const std::vector<TTDataMovementConfig>& configs) {
    // The first accessor starts at offset 0 in both argument lists. The second one's offsets are
    // the text "tt_tensor_args_0.next_compile_time_args_offset()" and its common-argument
    // counterpart, so the device compiler works out the positions. They are template arguments,
    // which is why the args objects are declared constexpr.
    std::string compile_offset = "0";
    std::string common_offset = "0";
    for (std::size_t k = 0; k < configs.size(); ++k) {
        const std::string args = "tt_tensor_args_" + std::to_string(k);
        kernel << "constexpr auto " << args << " = TensorAccessorArgs<" << compile_offset << ", "
               << common_offset << ">();" << std::endl;
        // The last operand is the page size in bytes, printed as a product: 1024 elements of a
        // 32-bit type appear as 1024*4.
        kernel << "const auto tt_tensor_" << k << " = TensorAccessor(" << args << ", tt_tensor_addr_" << k
               << ", " << language.expression(configs[k].page_elements) << "*"
               << kernel_element_bytes(configs[k].primitive_type) << ");" << std::endl;
        compile_offset = args + ".next_compile_time_args_offset()";
        common_offset = args + ".next_common_runtime_args_offset()";
    }
}

// The unit's page of every fetched buffer read into its L1 page.
void emit_fetch_zone(codegen::PrettyPrinter& kernel, const std::vector<TTDataMovementConfig>& configs) {
    // The addresses are declared ahead of the zone's braces because emit_l1_pages uses them after
    // that block has closed.
    for (std::size_t k = 0; k < configs.size(); ++k) {
        if (configs[k].is_input) {
            kernel << "uint32_t l1_write_addr_" << k << " = get_write_ptr(" << k << ");" << std::endl;
        }
    }
    kernel << std::endl;
    kernel << "{" << std::endl;
    kernel.changeIndent(4);
    // The profiler zone lasts until the enclosing brace closes, which is why each phase of a unit
    // gets a block of its own.
    kernel << "DeviceZoneScopedN(\"fetch\")" << std::endl;
    kernel << std::endl;
    // The reads are only started here, one per fetched buffer, so they can overlap.
    for (std::size_t k = 0; k < configs.size(); ++k) {
        if (configs[k].is_input) {
            kernel << "noc_async_read_page(tt_tile_idx, tt_tensor_" << k << ", l1_write_addr_" << k << ");"
                   << std::endl;
        }
    }
    kernel << std::endl;
    // A single barrier waits for all of them. Without it the compute zone could work on L1 pages
    // whose data has not arrived.
    kernel << "noc_async_read_barrier();" << std::endl;
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    kernel << std::endl;
}

// Inside the compute zone each buffer's name denotes its L1 page, a pointer to its elements: the body
// subscripts a host array's buffer (a staged tile, say) by that name without a cast.
void emit_l1_pages(codegen::PrettyPrinter& kernel, const std::vector<TTDataMovementConfig>& configs) {
    for (std::size_t k = 0; k < configs.size(); ++k) {
        const std::string pointer =
            codegen::primitive_type_name(configs[k].primitive_type, codegen::PrimitiveNames::FixedWidth) +
            "*";
        // A buffer that is both fetched and written takes this branch and gets one pointer only,
        // since the body reads and writes the same page. A buffer that is neither gets no name in
        // the kernel.
        if (configs[k].is_input) {
            kernel << pointer << " " << configs[k].device_buffer << " = reinterpret_cast<" << pointer
                   << ">(l1_write_addr_" << k << ");" << std::endl;
        } else if (configs[k].is_output) {
            // No address variable exists for a buffer that was not fetched, so the pointer is
            // asked for directly. Its page holds whatever was in L1 before, and the body has to
            // write each element that matters.
            kernel << pointer << " " << configs[k].device_buffer << " = reinterpret_cast<" << pointer
                   << ">(get_write_ptr(" << k << "));" << std::endl;
        }
    }
}

// The L1 page of every written buffer written back to the unit's page.
void emit_write_back_zone(codegen::PrettyPrinter& kernel, const std::vector<TTDataMovementConfig>& configs) {
    kernel << "{" << std::endl;
    kernel.changeIndent(4);
    kernel << "DeviceZoneScopedN(\"wb\")" << std::endl;
    kernel << std::endl;
    for (std::size_t k = 0; k < configs.size(); ++k) {
        if (configs[k].is_output) {
            // Asking again gives the page the body worked on, because none of the emitters here
            // pushes the circular buffer and its write pointer stays put.
            kernel << "uint32_t l1_read_addr_" << k << " = get_write_ptr(" << k << ");" << std::endl;
            kernel << "noc_async_write_page(tt_tile_idx, tt_tensor_" << k << ", l1_read_addr_" << k << ");"
                   << std::endl;
        }
    }
    kernel << std::endl;
    // The next unit reuses the same L1 page, so its data must have left the core before the loop
    // goes on. Waiting for the writes to complete is left to the barrier after the loop.
    kernel << "noc_async_writes_flushed();" << std::endl;
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
}

}  // namespace

void TenstorrentMapDispatcher::generate_combined_kernel(TTKernelManagementCodegen& manager,
                                                        codegen::CodeSnippetFactory& factory, scf::Map& inner,
                                                        const std::string& id, const ScalarArgs& scalars,
                                                        const std::unordered_set<std::string>& locals) {
    codegen::LanguageExtension& language = language_extension_;
    const std::vector<TTDataMovementConfig>& configs = manager.movement_configs;
    // This comes before the factory is asked for the snippet, so a clash of names or an unsuitable
    // scalar throws without leaving a started kernel behind.
    const std::vector<ScalarWord> words = checked_kernel_names(manager, function_, id, scalars, locals);

    const std::string snippet_name = build_kernel_file_name(id, "combined");
    codegen::PrettyPrinter& kernel = factory.require(snippet_name, "tt.cpp", true);
    // Both belong to the outer map, whose stride is the number of iterations in one work unit.
    const std::string indvar = map_.indvar()->get_name();
    const std::string stride = language.expression(map_.stride());

    emit_kernel_prologue(kernel);
    const std::vector<KernelArg> runtime_args =
        emit_kernel_arguments(kernel, factory, language, function_, scalars, words, configs);
    kernel << std::endl;
    emit_tensor_accessors(kernel, language, configs);

    kernel << std::endl;
    // The induction variables of the outer and the inner map are assigned below without a
    // declaration, so both have to be among the locals.
    emit_kernel_local_decls(kernel, locals);
    kernel << std::endl;
    kernel << "DPRINT << \"Up \" << \"" << snippet_name << "\" << ENDL();" << std::endl;
    kernel << std::endl;
    // The circular buffer's number is the buffer's position in the configs. One page each is
    // enough, as a unit is written back before the next one is fetched.
    for (std::size_t k = 0; k < configs.size(); ++k) {
        kernel << "cb_reserve_back(" << k << ", 1);" << std::endl;
    }
    kernel << "uint32_t tt_last_unit = tt_first_unit + tt_work_units;" << std::endl;
    // With first unit 3, two units and a stride of 1024, the loop handles units 3 and 4 and the
    // variable takes the values 3072 and 4096. The map's initial value is not added, so the outer
    // map has to start at zero.
    kernel << indvar << " = tt_first_unit*" << stride << ";" << std::endl;
    kernel << std::endl;
    kernel << "for(uint32_t tt_tile_idx = tt_first_unit; tt_tile_idx < tt_last_unit; ++tt_tile_idx) {"
           << std::endl;
    kernel.changeIndent(4);
    kernel << std::endl;
    // Fetch, compute and write back must keep this order within a unit, since all three work on
    // the same L1 pages.
    emit_fetch_zone(kernel, configs);
    kernel << "{" << std::endl;
    kernel.changeIndent(4);
    kernel << "DeviceZoneScopedN(\"compute\")" << std::endl;
    kernel << std::endl;
    emit_l1_pages(kernel, configs);
    kernel << std::endl;
    emit_inner_kernel(kernel, factory, id, inner, map_.stride());
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    emit_write_back_zone(kernel, configs);
    // Advances together with the page index, so that the body's indices and the fetched page
    // belong to the same unit.
    kernel << indvar << " += " << stride << ";" << std::endl;
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    kernel << std::endl;
    // The kernel may not return while writes are still under way; the flush in each unit only
    // ensured that they had left the core.
    kernel << "noc_async_write_barrier();" << std::endl;
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;

    // Reading, computing and writing all happen in this one kernel, so a single one is registered,
    // under the Reader target, with its runtime arguments in the order the kernel reads them.
    const int kernel_index = manager.add_kernel(factory.find(snippet_name)->second, TTKernelTarget::Reader,
                                                {}, runtime_args, true);
    manager.emit_kernel_tensor_addr_args(kernel_index);
    // The steps depend on each other: the index from the registration is needed to load the
    // kernel, and only loading yields the handle to which the common runtime arguments are
    // attached.
    const int handle = manager.emit_kernel_load(kernel_index, manager.cores_var, nullptr, false);
    manager.emit_kernel_set_common_runtime_args(handle);
}

void TenstorrentMapDispatcher::emit_inner_kernel(codegen::PrettyPrinter& kernel,
                                                 codegen::CodeSnippetFactory& factory, const std::string& id,
                                                 scf::Map& inner, const symbolic::Expression&) {
    codegen::LanguageExtension& language = language_extension_;
    codegen::PrettyPrinter& globals = factory.require("tt_globals_" + id, "", false);
    // The factory may already hold texts and libraries of other code, so the sizes before the body
    // is dispatched are kept and only growth counts.
    const std::size_t global_texts = factory.globals_snippets().size();
    const std::size_t libraries = factory.get_used_lib_dependencies().size();
    const std::string indvar = inner.indvar()->get_name();
    kernel << "uint32_t tt_idx_within_block;" << std::endl;
    kernel << std::endl;
    kernel << "// Map" << std::endl;
    // The counter starts at 0 in every unit while the induction variable follows the inner map's
    // own bounds: an inner map that starts at 3072 runs with the pairs (0, 3072), (1, 3073) and so
    // on for a unit step. Both advance in the same loop header, so nothing in the body can
    // separate them.
    kernel << "for(tt_idx_within_block = 0, " << indvar << " = " << language.expression(inner.init()) << "; "
           << language.expression(inner.condition()) << "; tt_idx_within_block += 1, " << indvar << " = "
           << language.expression(inner.update()) << ")" << std::endl;
    kernel << "{" << std::endl;
    kernel.changeIndent(4);
    // Empty plans, so that the body's dispatchers add neither instrumentation nor argument capture
    // to device code.
    auto no_instrumentation = codegen::InstrumentationPlan::none(function_);
    auto no_capture = codegen::ArgCapturePlan::none(function_);
    codegen::SequenceDispatcher(language, function_, analysis_manager_, inner.root(), *no_instrumentation,
                                *no_capture)
        .dispatch(kernel, globals, factory);
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    // What the body's dispatchers put beside the function would be missing from the kernel's file.
    if (!globals.str().empty() || factory.globals_snippets().size() != global_texts ||
        factory.get_used_lib_dependencies().size() != libraries) {
        // Whether the body needs such code shows only once it has been dispatched, so the kernel's
        // snippet already holds text when this throws.
        refuse_kernel("TT Map " + id +
                      ": its body needs global code, which a Tenstorrent kernel cannot hold");
    }
}

void TenstorrentMapDispatcher::emit_kernel_local_decls(codegen::PrettyPrinter& kernel,
                                                       const std::unordered_set<std::string>& names) {
    // The order of an unordered set is not fixed; sorting makes the kernel text the same for the
    // same names.
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& name : sorted) {
        const std::string declaration =
            language_extension_.declaration(name, function_.type(name), false, true);
        // An empty declaration means there is nothing to declare, and printing it would leave a
        // lone semicolon.
        if (!declaration.empty()) {
            kernel << declaration << ";" << std::endl;
        }
    }
}

}  // namespace krel::tenstorrent
