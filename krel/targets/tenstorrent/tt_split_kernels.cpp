/*
 * Writes the split layout of a map: movement kernels that carry tiles between device buffers and
 * circular buffers, a compute kernel that works on those tiles, and the host statements that
 * create a kernel and set its arguments. The kernels meet through circular buffer numbers, which
 * each generator counts for itself by walking the arguments in order, one number for a read and
 * then one for a write. The pointer arguments must therefore come in the same order for every
 * kernel of a map. Ids and names are checked before a kernel file is requested, so a refusal
 * leaves no partial text.
 */
#include "krel/targets/tenstorrent/tt_split_kernels.h"

#include <set>
#include <stdexcept>
#include <string>

#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"

namespace krel::tenstorrent {

namespace {

std::string join(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) {
        joined += (joined.empty() ? "" : ", ") + text;
    }
    return joined;
}

// Refuses, before any text, a scalar or induction variable of the kernel whose name the split kernels
// declare themselves or that a launch reserves.
void check_kernel_names(codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                        const Element& element, const std::set<std::string>& names) {
    // The probe prints into a throwaway printer and exists to run the manager's name check.
    // "tile_idx" is added by hand because the split kernels declare it as their loop counter; a
    // scalar of that name would clash with the counter or be hidden by it.
    codegen::PrettyPrinter scratch(0, false);
    TTKernelManagementCodegen probe(scratch, factory, language, "tt_device", element, {});
    probe.add_declared_name("tile_idx");
    probe.check_referenced_names(names);
}

}  // namespace

std::string build_movement_kernel_addr_name(const std::string& name, int) {
    // The index plays no part: an argument that is both read and written has one address, declared
    // once, and its two generators share it.
    return std::string(TENSTORRENT_DEVICE_VAR_PREFIX) + name + "_addr";
}

std::string build_movement_kernel_addr_gen_name(const std::string&, int index) {
    // The index alone makes the name, so the tile loop can ask for it with an empty name. An
    // argument that is read and written as buffers 0 and 1 gets __tavio_addr_gen_0 and
    // __tavio_addr_gen_1.
    return "__tavio_addr_gen_" + std::to_string(index);
}

bool is_input_allowed(TTMovementKernelType type) {
    return type == TTMovementKernelType::Reader || type == TTMovementKernelType::ReaderWriter;
}

bool is_output_allowed(TTMovementKernelType type) {
    return type == TTMovementKernelType::Writer || type == TTMovementKernelType::ReaderWriter;
}

void require_split_kernel_id(const std::string& id) {
    // The id becomes part of C++ identifiers and of file names, hence digits alone. The empty id
    // needs its own test, because find_first_not_of finds nothing in an empty string and would let
    // it pass.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
        throw Traced<std::runtime_error>("Invalid split kernel id: " + id);
    }
}

void emit_tt_create_kernel(codegen::PrettyPrinter& stream, const std::string& program,
                           const std::string& runtime_cores, const std::string& id, TTKernelConfig config) {
    // Both refusals, and the one for an unknown target below, come before the first write to the
    // stream.
    require_split_kernel_id(id);
    if (!config.as_file) {
        throw Traced<std::runtime_error>("Not implemented");
    }
    std::string handle;
    std::string kernel_config;
    const std::string compile_args = "{" + join(config.compile_args) + "}";
    // The target picks the handle's prefix and the configuration type. Id 7 as Reader gives the
    // handle tavio_tt_movRd_kid_7; without compile-time arguments the list is printed as {}.
    switch (config.target) {
    case TTKernelTarget::Reader:
        handle = "tavio_tt_movRd_kid_" + id;
        kernel_config = "tt::tt_metal::ReaderDataMovementConfig(" + compile_args + ", {})";
        break;
    case TTKernelTarget::Writer:
        handle = "tavio_tt_movWr_kid_" + id;
        kernel_config = "tt::tt_metal::WriterDataMovementConfig(" + compile_args + ", {})";
        break;
    case TTKernelTarget::Compute:
        handle = "tavio_tt_comp_kid_" + id;
        kernel_config = "tt::tt_metal::ComputeConfig { .compile_args = " + compile_args + " }";
        break;
    default:
        throw Traced<std::runtime_error>("Invalid kernel target " +
                                         std::to_string(static_cast<int>(config.target)));
    }
    // The output folder's text reaches the host source only as a literal.
    stream << "auto " << handle << " = tt::tt_metal::CreateKernel(" << program << ", "
           << codegen::c_string_literal(config.source) << ", " << config.cores << ", " << kernel_config
           << ");" << std::endl;
    // Uses the handle declared by the statement just written. The kernel is created on
    // config.cores while its arguments are set on runtime_cores, so the two may differ. The kernel
    // fetches arguments by position: the order of runtime_args has to match the indices in its
    // get_arg_val calls.
    stream << "tt::tt_metal::SetRuntimeArgs(" << program << ", " << handle << ", " << runtime_cores << ", {"
           << join(config.runtime_args) << "});" << std::endl;
}

// The unnamed cores argument is not used; the kernel is created on manager.cores_var. ReaderWriter
// handles both directions in one kernel and shares the file kind and target of Writer.
void TenstorrentMapDispatcher::generate_movement_kernel(
    TTKernelManagementCodegen& manager, codegen::CodeSnippetFactory& factory, const std::string& id,
    const std::string&, const symbolic::Expression& tile_count, const symbolic::Expression& tile_stride,
    const SplitKernelArgs& args, const std::unordered_map<std::string, analysis::RegionArgument>& regions,
    TTMovementKernelType type) {
    require_split_kernel_id(id);
    const bool reads = is_input_allowed(type);
    const bool writes = is_output_allowed(type);
    const std::string indvar = map_.indvar()->get_name();
    std::set<std::string> names{indvar};
    // The at() calls make an argument without a region fail here, before the file exists. Pointers
    // are left out of the check because the kernel declares them under their prefixed address
    // name, not their own.
    for (const auto& [text, name] : args) {
        if (regions.at(name).is_scalar && !regions.at(name).is_ptr) {
            names.insert(name);
        }
    }
    check_kernel_names(factory, language_extension_, map_, names);

    const bool reader = type == TTMovementKernelType::Reader;
    const std::string kind = reader ? "movRd" : "movWr";
    codegen::PrettyPrinter& kernel = factory.require("tenstorrent_kernel_" + id + "." + kind, "tt.cpp", true);
    kernel << "#include <cstdint>" << std::endl;
    kernel << "#include <dataflow_api.h>" << std::endl;
    kernel << "#include <debug/dprint.h>" << std::endl;
    kernel << std::endl;
    kernel << "void kernel_main() {" << std::endl;
    kernel.changeIndent(4);

    // A pointer argument that the map reads or writes: is it read? (Every argument is passed in; read
    // means a use inside the region reads it.)
    const auto is_read = [](const analysis::RegionArgument& region) {
        return region.is_explicit_input;
    };
    const auto generator = [&](const std::string& address, int c) {
        kernel << "const InterleavedAddrGenFast<true> " << build_movement_kernel_addr_gen_name(address, c)
               << " = {" << std::endl;
        kernel << "\t.bank_base_address = " << address << "," << std::endl;
        kernel << "\t.page_size = get_tile_size(" << c << ")," << std::endl;
        kernel << "\t.data_format = get_dataformat(" << c << ")" << std::endl;
        kernel << "};" << std::endl;
    };
    // Each entry of args takes a runtime slot, even one this kernel makes no use of, so the index
    // i in get_arg_val is the position in args.
    std::vector<KernelArg> runtime_args;
    // Counts buffers over both directions, also those this kernel skips, so reader and writer
    // agree. With A read and B written, the reader builds generator 0 for A and merely counts B;
    // the writer passes over 0 and builds generator 1 for B.
    int c = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& [text, name] = args[i];
        const analysis::RegionArgument& region = regions.at(name);
        runtime_args.emplace_back(std::in_place_type<LiteralArg>, LiteralArg{text});
        if (region.is_ptr) {
            const std::string address = build_movement_kernel_addr_name(name, c);
            kernel << "uint32_t " << address << " = get_arg_val<uint32_t>(" << i << "); // " << name
                   << std::endl;
            if (is_read(region)) {
                if (reads) {
                    generator(address, c);
                }
                ++c;
            }
            if (region.is_output) {
                if (writes) {
                    generator(address, c);
                }
                ++c;
            }
        } else if (region.is_scalar) {
            kernel << "uint32_t " << name << " = get_arg_val<uint32_t>(" << i << ");" << std::endl;
        }
    }
    kernel << "DPRINT << \"Hello world from " << kind << " tt_" << id << "\" << ENDL();" << std::endl;
    kernel << language_extension_.declaration(indvar, function_.type(indvar), false, false) << ";"
           << std::endl;
    kernel << std::endl;
    // This spelling is tied to the "tile_idx" symbol in the expression below and to the name
    // reserved in check_kernel_names; change them together.
    kernel << "uint32_t tile_idx = 0;" << std::endl;
    kernel << std::endl << std::endl;
    kernel << "for (tile_idx = 0; tile_idx < " << language_extension_.expression(tile_count)
           << "; ++tile_idx) {" << std::endl;
    kernel.changeIndent(4);
    // The induction variable is recomputed from the tile number instead of being stepped. With a
    // stride of 32 and an init of 8, tile 2 gives 2 * 32 + 8 = 72.
    kernel << indvar << " = "
           << language_extension_.expression(
                  symbolic::add(symbolic::mul(symbolic::symbol("tile_idx"), tile_stride), map_.init()))
           << ";" << std::endl;
    // Every direction of an argument advances the buffer index, whether or not this kernel handles it.
    const auto walk = [&](const std::function<void(int)>& on_read, const std::function<void(int)>& on_write) {
        int buffer = 0;
        for (const auto& [text, name] : args) {
            const analysis::RegionArgument& region = regions.at(name);
            if (!region.is_ptr) {
                continue;
            }
            if (is_read(region)) {
                if (reads) {
                    on_read(buffer);
                }
                ++buffer;
            }
            if (region.is_output) {
                if (writes) {
                    on_write(buffer);
                }
                ++buffer;
            }
        }
    };
    // The first pass starts the transfers of a tile for all handled buffers, and the second waits
    // for them, so transfers of several buffers can overlap.
    walk(
        [&](int b) {
            // Reserving blocks until the buffer has room for one tile; the write pointer is taken
            // after that, as the place where the tile may land.
            kernel << "cb_reserve_back(" << b << ", 1);" << std::endl;
            kernel << "uint32_t l1_write_addr_" << b << " = get_write_ptr(" << b << ");" << std::endl;
            kernel << "noc_async_read_tile(tile_idx, " << build_movement_kernel_addr_gen_name("", b)
                   << ", l1_write_addr_" << b << ");" << std::endl;
        },
        [&](int b) {
            // Waiting blocks until a tile has been pushed into the buffer, so the read pointer
            // refers to finished data.
            kernel << "cb_wait_front(" << b << ", 1);" << std::endl;
            kernel << "uint32_t l1_read_addr_" << b << " = get_read_ptr(" << b << ");" << std::endl;
            kernel << "float* tile_end_addr_" << b << " = reinterpret_cast<float*>(l1_read_addr_" << b
                   << ") + get_tile_size(" << b << ") / sizeof(float);" << std::endl;
            kernel << "noc_async_write_tile(tile_idx - 0, " << build_movement_kernel_addr_gen_name("", b)
                   << ", l1_read_addr_" << b << ");" << std::endl;
        });
    // Emitted into the same loop body as the first pass, since it uses the l1_write_addr_
    // variables declared there.
    walk(
        [&](int b) {
            // The read is asynchronous: without the barrier before cb_push_back, the consumer
            // could be handed a tile that has not fully arrived.
            kernel << "noc_async_read_barrier();" << std::endl;
            // The first tile of the buffer just read.
            kernel << "if (tile_idx == 0) {" << std::endl;
            kernel << "    uint32_t* addr = reinterpret_cast<uint32_t*>(l1_write_addr_" << b << ");"
                   << std::endl;
            kernel << "    for (uint32_t i = 0; i < 1024; ++i) {" << std::endl;
            kernel << "        DPRINT << i << \": 0x\" << HEX() << addr[i] << DEC() << ENDL();" << std::endl;
            kernel << "    }" << std::endl;
            kernel << "}" << std::endl;
            kernel << "cb_push_back(" << b << ", 1);" << std::endl;
        },
        [&](int b) {
            // The barrier has to precede the pop, which frees the slot; a producer could otherwise
            // overwrite the tile while it is still being sent.
            kernel << "noc_async_write_barrier();" << std::endl;
            kernel << "cb_pop_front(" << b << ", 1);" << std::endl;
        });
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    kernel << std::endl << std::endl;
    kernel.changeIndent(-4);
    kernel << "}";

    // The key has to be the name given to factory.require above, which is what put the snippet
    // there.
    const codegen::CodeSnippet& snippet = factory.find("tenstorrent_kernel_" + id + "." + kind)->second;
    // A Writer and a ReaderWriter are both registered with the Writer target. The runtime
    // arguments are moved out, so runtime_args is not to be used after this call.
    const int index = manager.add_kernel(snippet, reader ? TTKernelTarget::Reader : TTKernelTarget::Writer,
                                         {}, std::move(runtime_args), true);
    manager.emit_kernel_load(index, manager.cores_var, nullptr, false);
}

TTKernelConfig TenstorrentMapDispatcher::generate_compute_kernel(
    codegen::CodeSnippetFactory& factory, const std::string& id, const std::string& cores,
    const symbolic::Expression& tile_count, const symbolic::Expression& tile_stride,
    const SplitKernelArgs& buffers, const SplitKernelArgs& scalars,
    const std::unordered_map<std::string, analysis::RegionArgument>& regions) {
    require_split_kernel_id(id);
    const std::string indvar = map_.indvar()->get_name();
    std::set<std::string> names{indvar};
    for (const auto& [text, name] : scalars) {
        if (regions.at(name).is_scalar) {
            names.insert(name);
        }
    }
    // The first buffer the map reads feeds the registers; the first it writes receives them.
    int first_input = -1;
    // -1 means none found yet. With A read and B both read and written, A is 0 and B takes 1 as
    // input and 2 as output, so first_input ends as 0 and first_output as 2.
    int first_output = -1;
    int buffer_count = 0;
    for (const auto& [text, name] : buffers) {
        const analysis::RegionArgument& region = regions.at(name);
        if (!region.is_ptr) {
            continue;
        }
        if (region.is_explicit_input) {
            first_input = first_input < 0 ? buffer_count : first_input;
            ++buffer_count;
        }
        if (region.is_output) {
            first_output = first_output < 0 ? buffer_count : first_output;
            ++buffer_count;
        }
    }
    // A map that just reads or just writes ends here, since the copy below needs a source and a
    // destination.
    if (first_input < 0 || first_output < 0) {
        throw Traced<std::runtime_error>("Split compute kernel " + id +
                                         " needs an input and an output buffer");
    }
    check_kernel_names(factory, language_extension_, map_, names);

    const std::string snippet_name = "tenstorrent_kernel_" + id + ".comp";
    codegen::PrettyPrinter& kernel = factory.require(snippet_name, "tt.cpp", true);
    for (const char* header :
         {"cstdint", "compute_kernel_api.h", "compute_kernel_api/common.h", "compute_kernel_api/cb_api.h",
          "compute_kernel_api/pack.h", "compute_kernel_api/tile_move_copy.h",
          "compute_kernel_api/eltwise_unary/eltwise_unary.h", "debug/dprint.h"}) {
        kernel << "#include <" << header << ">" << std::endl;
    }
    kernel << std::endl;
    kernel << "namespace NAMESPACE {" << std::endl;
    kernel << "void MAIN {" << std::endl;
    kernel.changeIndent(4);
    // The path repeats the snippet name and the "tt.cpp" extension passed to factory.require, and
    // has to stay in step with them. The leading true marks the kernel as a file, the form
    // emit_tt_create_kernel accepts.
    TTKernelConfig config{true,  (factory.output_path() / (snippet_name + ".tt.cpp")).string(),
                          cores, TTKernelTarget::Compute,
                          {},    {}};
    // The slot is the number of texts stored so far, so skipped entries leave no gap: if the
    // second of three entries is not a scalar, the first and third read slots 0 and 1. The
    // movement kernels differ, as a skipped entry keeps its slot there.
    for (const auto& [text, name] : scalars) {
        if (!regions.at(name).is_scalar) {
            continue;
        }
        const types::IType& type = function_.type(name);
        kernel << language_extension_.declaration(name, type, false, false) << " = get_arg_val<"
               << language_extension_.declaration("", type, false, false) << ">("
               << config.runtime_args.size() << ");" << std::endl;
        config.runtime_args.push_back(text);
    }
    int c = 0;
    for (const auto& [text, name] : buffers) {
        const analysis::RegionArgument& region = regions.at(name);
        if (!region.is_ptr) {
            continue;
        }
        if (region.is_explicit_input) {
            kernel << "// Input CB " << c++ << ": " << name << std::endl;
        }
        if (region.is_output) {
            kernel << "// Output CB " << c++ << ": " << name << std::endl;
        }
    }
    kernel << "DPRINT_MATH(DPRINT << \"Hello world from comp tt_" << id << "\" << ENDL());" << std::endl;
    kernel << std::endl;
    // Sets up the unpacking and packing for this pair of buffers once, ahead of the tile loop.
    kernel << "init_sfpu(" << first_input << ", " << first_output << ");" << std::endl;
    kernel << language_extension_.declaration(indvar, function_.type(indvar), false, false) << ";"
           << std::endl;
    kernel << "for (uint32_t tile_idx = 0; tile_idx < " << language_extension_.expression(tile_count)
           << "; ++tile_idx) {" << std::endl;
    kernel.changeIndent(4);
    kernel << indvar << " = "
           << language_extension_.expression(
                  symbolic::add(symbolic::mul(symbolic::symbol("tile_idx"), tile_stride), map_.init()))
           << ";" << std::endl;
    // A null name means no call for that direction, but the number still advances, so the numbers
    // match those of the movement kernels.
    const auto walk = [&](const char* on_read, const char* on_write) {
        int buffer = 0;
        for (const auto& [text, name] : buffers) {
            const analysis::RegionArgument& region = regions.at(name);
            if (!region.is_ptr) {
                continue;
            }
            if (region.is_explicit_input) {
                if (on_read != nullptr) {
                    kernel << on_read << "(" << buffer << ", 1);" << std::endl;
                }
                ++buffer;
            }
            if (region.is_output) {
                if (on_write != nullptr) {
                    kernel << on_write << "(" << buffer << ", 1);" << std::endl;
                }
                ++buffer;
            }
        }
    };
    // The tile must be present in the input buffers before copy_tile reads it.
    walk("cb_wait_front", nullptr);
    kernel << std::endl << "tile_regs_acquire();" << std::endl << std::endl;
    // Copies tile 0, the front one, of the input buffer into register 0; the commit then hands the
    // registers over to the packer.
    kernel << "copy_tile(" << first_input << ", 0, 0);" << std::endl << std::endl;
    kernel << "tile_regs_commit();" << std::endl << std::endl;
    // The inputs can be popped now because the copy has been issued and the register holds what is
    // needed. The outputs are reserved here so that pack_tile has room to write.
    walk("cb_pop_front", "cb_reserve_back");
    // The packer waits for the commit, packs register 0 and only then releases the registers for
    // the next tile.
    kernel << std::endl << "tile_regs_wait();" << std::endl << std::endl;
    kernel << "pack_tile(0, " << first_output << ", 0);" << std::endl << std::endl;
    kernel << "tile_regs_release();" << std::endl << std::endl;
    // Pushing comes after packing, because it makes the tile visible to the kernel that waits on
    // the output buffer. The buffers see balanced calls per tile: wait and pop for an input,
    // reserve and push for an output.
    walk(nullptr, "cb_push_back");
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
    kernel << std::endl;
    kernel << "} // namespace NAMESPACE" << std::endl;
    return config;
}

}  // namespace krel::tenstorrent
