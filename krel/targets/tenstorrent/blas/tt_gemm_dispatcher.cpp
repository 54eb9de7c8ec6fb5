/*
 * Prints the host code of a float matrix product with alpha and beta on the device, with C updated
 * in place. dispatch() checks operands and names, then prints one guarded block: padded sizes,
 * scalars, tiled copies of the inputs, launch, read-back and the copy into C. The steps share
 * names in the printed text (m_tt, n_tt, k_tt, beta_is_zero), so a name must be printed before the
 * step that uses it. A zero beta is handled as a constant while printing or as a test in the
 * printed code, and both spare the upload of C.
 */
#include "krel/targets/tenstorrent/blas/tt_gemm_dispatcher.h"

#include <set>
#include <stdexcept>
#include <string>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/targets/tenstorrent/blas/tt_blas_common.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_kernels.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_float_bits.h"
#include "krel/targets/tenstorrent/tt_host_helpers.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent::blas {

namespace {

namespace sym = symbolic;
using math::blas::GEMMNode;

constexpr const char* kGemmNames[] = {"m_tt",         "n_tt",         "k_tt",         "beta_is_zero",
                                      "A_tt_tilized", "B_tt_tilized", "C_tt_tilized", "A_tt",
                                      "B_tt",         "C_in_tt",      "C_out_tt",     kBlasDevice};

// The node's operands (A, B, C, alpha, beta, C out) once the checks that come before any line have passed,
// with what the code of constant scalars depends on.
struct GemmOperands {
    std::vector<const data_flow::AccessNode*> nodes;
    // Null when the scalar comes from a container; when set, its data is a literal and not a name
    // to check.
    const data_flow::ConstantNode* alpha_constant = nullptr;
    const data_flow::ConstantNode* beta_constant = nullptr;
    // Beta is the constant 0.0: C is neither copied nor read.
    bool beta_static_zero = false;
};

GemmOperands checked_operands(const GEMMNode& gemm, const std::string& id) {
    GemmOperands operands{find_gemm_access_nodes(gemm.get_parent(), gemm)};
    // The printed copies pass rows, columns and a leading dimension to helpers that get no layout
    // or transpose flag, so a column-major or transposed operand would be read in the wrong order.
    if (gemm.layout() != math::blas::BLAS_Layout::RowMajor ||
        gemm.trans_a() != math::blas::BLAS_Transpose::NoTrans ||
        gemm.trans_b() != math::blas::BLAS_Transpose::NoTrans) {
        throw Traced<std::runtime_error>(
            "Tenstorrent GEMM needs row-major operands without transposes (node " + id + ")");
    }
    const char* roles[] = {"A", "B", "C", "alpha", "beta"};
    for (std::size_t k = 0; k < 5; ++k) {
        if (operands.nodes[k] == nullptr) {
            throw Traced<std::runtime_error>("Tenstorrent GEMM node " + id + ": no access node for " +
                                             roles[k]);
        }
    }
    operands.alpha_constant = dynamic_cast<const data_flow::ConstantNode*>(operands.nodes[3]);
    operands.beta_constant = dynamic_cast<const data_flow::ConstantNode*>(operands.nodes[4]);
    // Compares the text, so a zero spelled otherwise, such as 0, is not caught here. It goes
    // through beta_is_zero in the printed code, which skips the upload of C at run time instead.
    operands.beta_static_zero = operands.beta_constant != nullptr && operands.beta_constant->data() == "0.0";
    return operands;
}

// Tiles of 32 x 32 of each operand: k is at least one tile, so that k = 0 multiplies zeros.
struct GemmTiles {
    // The products are built from Mt, Nt and Kt, so those three have to stay first in the
    // declaration below, which sets the order of initialisation. For m = 100, n = 70 and k = 40
    // they are 4, 3 and 2, and MtNt = 12, MtKt = 8, KtNt = 6.
    explicit GemmTiles(const GEMMNode& gemm)
        : Mt(tiles_of(gemm.m())), Nt(tiles_of(gemm.n())), Kt(sym::max(tiles_of(gemm.k()), sym::one())),
          MtNt(sym::mul(Mt, Nt)), MtKt(sym::mul(Mt, Kt)), KtNt(sym::mul(Kt, Nt)) {}
    // Rounds up by integer division: 32 gives 63 / 32 = 1, 33 gives 64 / 32 = 2, and 0 gives 0,
    // which Kt alone raises to 1.
    static sym::Expression tiles_of(const sym::Expression& size) {
        return sym::div(sym::add(size, sym::integer(31)), sym::integer(32));
    }
    sym::Expression Mt, Nt, Kt, MtNt, MtKt, KtNt;
};

// Every name the code refers to is checked before the first line (a constant alpha or beta declares
// "alpha" or "beta").
void check_gemm_names(codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                      const GEMMNode& gemm, const GemmOperands& operands,
                      const std::vector<TTDataMovementConfig>& configs) {
    codegen::PrettyPrinter scratch(0, false);
    TTKernelManagementCodegen probe(scratch, factory, language, kBlasDevice, gemm, configs);
    for (const char* name : kGemmNames) {
        probe.add_declared_name(name);
    }
    if (operands.alpha_constant != nullptr) {
        probe.add_declared_name("alpha");
    }
    if (operands.beta_constant != nullptr) {
        probe.add_declared_name("beta");
    }
    std::set<std::string> containers{operands.nodes[0]->data(), operands.nodes[1]->data(),
                                     operands.nodes[2]->data()};
    if (operands.alpha_constant == nullptr) {
        containers.insert(operands.nodes[3]->data());
    }
    if (operands.beta_constant == nullptr) {
        containers.insert(operands.nodes[4]->data());
    }
    probe.check_referenced_names(containers);
    // These are printed inside the block, where a size symbol called n_tt would read the padded
    // size in place of its own value.
    for (const sym::Expression& size : {gemm.m(), gemm.n(), gemm.k(), gemm.lda(), gemm.ldb(), gemm.ldc()}) {
        probe.check_referenced_names(size);
    }
}

// The three fixed kernels over the split of the output tiles, their arguments and the launch. `alpha` and
// `beta` are the host names of the scalars.
void emit_gemm_launch(TTKernelManagementCodegen& manager, codegen::CodeSnippetFactory& factory,
                      const GemmTiles& tiles, const GemmOperands& operands, const std::string& alpha,
                      const std::string& beta) {
    const std::string alpha_bits = float_bits(factory, alpha);
    // Beta is passed as the bits of a float. A run-time -0.0 equals 0.0 and so becomes plain 0
    // here, though its own bits are not 0; the value thus agrees with the address 0 passed for C.
    const std::string beta_bits =
        operands.beta_static_zero ? "0" : "beta_is_zero ? 0 : " + float_bits(factory, beta);
    // The order of these lists is a contract with the kernel text. work_units is the number of
    // output tiles of the core, each a sum over Kt tile products. The parentheses keep beta's
    // conditional in one piece wherever the text is inserted.
    const int compute = manager.add_kernel(
        manager.emit_predefined_kernel("tt_compute_gemm_simple", compute_kernel_gemm_simple),
        TTKernelTarget::Compute, {},
        {LiteralArg{"1"}, LiteralArg{"1"}, ExprArg{tiles.Kt}, LateArg{"work_units"}, LiteralArg{alpha_bits},
         LiteralArg{"(" + beta_bits + ")"}},
        true);
    const int reader = manager.add_kernel(
        manager.emit_predefined_kernel("tt_reader_gemm_simple", reader_kernel_gemm_simple),
        TTKernelTarget::Reader, {LiteralArg{"1"}, LiteralArg{"1"}},
        {MemArg{0, MemArgProperty::DeviceAddress}, MemArg{1, MemArgProperty::DeviceAddress},
         ExprArg{tiles.Mt}, ExprArg{tiles.Kt}, ExprArg{tiles.Nt}, ExprArg{tiles.MtKt}, ExprArg{tiles.KtNt},
         LiteralArg{"1"}, LiteralArg{"0"}, LateArg{"begin_tile"}, LateArg{"tile_count"}, ExprArg{tiles.MtNt},
         LateArg{"c_in_addr"}},
        true);
    // Here the count comes before the start, the reverse of the reader's order. Both kernels get
    // the same pair of values, so the tiles a core reads operands for are the ones it writes.
    const int writer = manager.add_kernel(
        manager.emit_predefined_kernel("tt_writer_mat", generic_tt_writer_unary_interleaved),
        TTKernelTarget::Writer, {MemArg{3, MemArgProperty::CircularBufferIndex}, LiteralArg{"1"}},
        {MemArg{3, MemArgProperty::DeviceAddress}, LateArg{"tile_count"}, LateArg{"begin_tile"}}, true);
    manager.emit_default_size_distribution(tiles.MtNt);
    manager.emit_buffer_setup_code();
    manager.stream << std::endl << std::endl;
    const int reader_handle = manager.emit_kernel_load(reader, manager.cores_var, nullptr, false);
    const int writer_handle = manager.emit_kernel_load(writer, manager.cores_var, nullptr, false);
    const int compute_handle = manager.emit_kernel_load(compute, manager.cores_var, nullptr, false);
    // A core's tile count is the same across its group and the compute kernel takes no start tile,
    // so its arguments are set per group; the reader and writer need the start of their own core.
    emit_group_runtime_args(manager, compute_handle, "work_units");
    // C's address is a late argument, not MemArg 2, because C_in_tt stays an empty pointer when
    // beta is zero: the conditional asks for its address only when the buffer was allocated.
    const LateArgs late{{"begin_tile", "units_done"},
                        {"tile_count", "units_on_core"},
                        {"c_in_addr", operands.beta_static_zero
                                          ? "0"
                                          : "(beta_is_zero ? 0 : " +
                                                manager.movement_configs[2].get_device_address_var() + ")"}};
    manager.emit_per_core_config([&] {
        manager.emit_kernel_set_runtime_args(reader_handle, "core", &late);
        manager.emit_kernel_set_runtime_args(writer_handle, "core", &late);
    });
    manager.emit_launch(false);
}

// The beta test, the tiled host copies of A, B and (unless beta is the constant 0.0, and only while beta is
// not zero) C in buffers of their own, and the output buffer.
void emit_tilized_operands(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                           codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                           const GEMMNode& gemm, const GemmOperands& operands, const std::string& beta) {
    const std::vector<const data_flow::AccessNode*>& nodes = operands.nodes;
    const std::string m = language.expression(gemm.m());
    const std::string n = language.expression(gemm.n());
    const std::string k = language.expression(gemm.k());
    const types::Scalar float_type(types::PrimitiveType::Float);
    // Printed first, as the guard around C's copy and the kernel arguments of emit_gemm_launch
    // read it. For a constant 0.0 it is not declared, and those places test beta_static_zero to
    // leave the name out.
    if (!operands.beta_static_zero) {
        main << "bool beta_is_zero = " << beta << " == static_cast<"
             << language.declaration("", float_type, false, false) << ">(0.0);" << std::endl;
    }
    const types::Pointer float_pointer(float_type);
    const auto declare_tilized = [&](const char* name, const char* rows, const char* cols) {
        main << language.declaration(name, float_pointer, false, false) << " = new "
             << language.declaration("",
                                     types::Array(float_type, sym::mul(sym::symbol(rows), sym::symbol(cols))),
                                     false, false)
             << ";" << std::endl;
    };
    declare_tilized("A_tt_tilized", "m_tt", "k_tt");
    declare_tilized("B_tt_tilized", "k_tt", "n_tt");
    // Needed even when C is not sent to the device: the result is read back into this array.
    declare_tilized("C_tt_tilized", "m_tt", "n_tt");
    emit_tilized_padded_copy_helper(language, globals, factory);
    emit_untilized_unpadded_copy_helper(language, globals, factory);
    const std::string element = language.primitive_type(types::PrimitiveType::Float);
    const sym::Expression tile_bytes = sym::integer(4096);
    // Three steps per operand: rearrange it into a padded host array of 32 x 32 tiles with 16 x 16
    // faces, allocate a buffer, send the array. The padded sizes are multiples of 32, so the
    // buffer is a whole number of 4096-byte pages: 128 x 96 floats are 49152 bytes, or 12 pages.
    const auto to_device = [&](const std::string& source, const std::string& rows, const std::string& cols,
                               const sym::Expression& ld, const std::string& tilized, const char* padded_rows,
                               const char* padded_cols, const std::string& buffer) {
        main << "tilized_padded_copy<" << element << ">(" << source << ", " << rows << ", " << cols << ", "
             << language.expression(ld) << ", " << tilized << ", " << padded_rows << ", " << padded_cols
             << ", 32, 32, 16, 16);" << std::endl;
        TTDataOffloadingNodeDispatcher::dispatch_allocate(
            main, globals, factory, language, buffer, kBlasDevice,
            sym::mul(sym::mul(sym::symbol(padded_rows), sym::symbol(padded_cols)), sym::integer(4)),
            tile_bytes);
        TTDataOffloadingNodeDispatcher::dispatch_enqueue_write_full(main, globals, factory, tilized, buffer,
                                                                    kBlasDevice, false, 0);
    };
    main << "std::shared_ptr<tt::tt_metal::Buffer> A_tt;" << std::endl;
    to_device(nodes[0]->data(), m, k, gemm.lda(), "A_tt_tilized", "m_tt", "k_tt", "A_tt");
    main << "std::shared_ptr<tt::tt_metal::Buffer> B_tt;" << std::endl;
    to_device(nodes[1]->data(), k, n, gemm.ldb(), "B_tt_tilized", "k_tt", "n_tt", "B_tt");
    main << "std::shared_ptr<tt::tt_metal::Buffer> C_in_tt;" << std::endl;
    if (!operands.beta_static_zero) {
        main << "if (!beta_is_zero) {" << std::endl;
        main.changeIndent(4);
        to_device(nodes[2]->data(), m, n, gemm.ldc(), "C_tt_tilized", "m_tt", "n_tt", "C_in_tt");
        main.changeIndent(-4);
        main << "}" << std::endl;
    }
    // Separate from C_in_tt and allocated whatever beta is, since the launch writes its result
    // there.
    main << "std::shared_ptr<tt::tt_metal::Buffer> C_out_tt;" << std::endl;
    TTDataOffloadingNodeDispatcher::dispatch_allocate(
        main, globals, factory, language, "C_out_tt", kBlasDevice,
        sym::mul(sym::mul(sym::symbol("m_tt"), sym::symbol("n_tt")), sym::integer(4)), tile_bytes);
}

}  // namespace

std::vector<const data_flow::AccessNode*> find_gemm_access_nodes(const data_flow::DataFlowGraph& graph,
                                                                 const GEMMNode& node) {
    std::vector<const data_flow::AccessNode*> found(6, nullptr);
    const auto& names = GEMMNode::input_names();
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        std::size_t k = 0;
        // The index in input_names() becomes the index in the result, so the fixed positions that
        // the callers use for A, B, C, alpha and beta depend on the order of that list.
        while (k < names.size() && names[k] != memlet.dst_conn()) {
            ++k;
        }
        if (k == names.size()) {
            throw InvalidKRELException("GEMMNode has unexpected input: " + memlet.dst_conn());
        }
        found[k] = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    }
    // C is updated in place: the output is taken to be the container of the input C, and the
    // outgoing edges are not looked at.
    found[5] = found[2];
    return found;
}

GEMMNodeDispatcher_Tenstorrent::GEMMNodeDispatcher_Tenstorrent(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const GEMMNode& node)
    : LibraryNodeDispatcherBase(language_extension, function, data_flow_graph, node) {}

sym::Expression GEMMNodeDispatcher_Tenstorrent::emit_padded_size(codegen::PrettyPrinter& stream,
                                                                 const std::string& name,
                                                                 const sym::Expression& size,
                                                                 int tile) const {
    // Divides before it multiplies, to drop the remainder: 70 with tiles of 32 gives 101 / 32 = 3,
    // then 96.
    const sym::Expression padded =
        sym::mul(sym::div(sym::add(size, sym::sub(sym::integer(tile), sym::one())), sym::integer(tile)),
                 sym::integer(tile));
    stream << "uint64_t " << name << " = " << language_extension_.expression(padded) << ";" << std::endl;
    return padded;
}

void GEMMNodeDispatcher_Tenstorrent::dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                              codegen::CodeSnippetFactory& factory) {
    const GEMMNode& gemm = node();
    const std::string id = std::to_string(gemm.element_id());
    require_tenstorrent_runtime(factory);
    require_float(gemm.scalar_primitive());
    const auto& program = dynamic_cast<const StructuredKREL&>(function_);
    const GemmOperands operands = checked_operands(gemm, id);
    const std::vector<const data_flow::AccessNode*>& nodes = operands.nodes;
    const GemmTiles tiles(gemm);
    const sym::Expression page = sym::integer(1024);
    // MemArg 0, 1 and 3 and movement_configs[2] in emit_gemm_launch count by this order. The last
    // two entries name the same container but different device buffers.
    std::vector<TTDataMovementConfig> configs{
        {nodes[0]->data(), types::PrimitiveType::Float, "A_tt", page, tiles.MtKt, true, false},
        {nodes[1]->data(), types::PrimitiveType::Float, "B_tt", page, tiles.KtNt, true, false},
        {nodes[2]->data(), types::PrimitiveType::Float, "C_in_tt", page, tiles.MtNt, true, false},
        {nodes[5]->data(), types::PrimitiveType::Float, "C_out_tt", page, tiles.MtNt, false, false}};
    check_gemm_names(factory, language_extension_, gemm, operands, configs);

    emit_tt_device_ready(program, main, globals, factory, kBlasDevice, 0);
    const std::string m = language_extension_.expression(gemm.m());
    const std::string n = language_extension_.expression(gemm.n());
    // An empty C stays as it is.
    main << "if (" << m << " > 0 && " << n << " > 0) {" << std::endl;
    main.changeIndent(4);
    emit_padded_size(main, "m_tt", gemm.m(), 32);
    emit_padded_size(main, "n_tt", gemm.n(), 32);
    // Not left to emit_padded_size, which would give 0 for k = 0. Kt is at least 1, so A and B get
    // one tile's width of padding to multiply, and C still becomes beta * C.
    main << "uint64_t k_tt = " << language_extension_.expression(sym::mul(tiles.Kt, sym::integer(32))) << ";"
         << std::endl;
    // Gives the name to use in the printed text: a constant is declared as a variable, a container
    // goes by its own name. This precedes emit_tilized_operands, whose beta test needs the name.
    const std::string alpha = require_param_as_var_equivalent(main, nodes[3], "alpha");
    const std::string beta = require_param_as_var_equivalent(main, nodes[4], "beta");
    emit_tilized_operands(main, globals, factory, language_extension_, gemm, operands, beta);
    TTKernelManagementCodegen manager(main, factory, language_extension_, kBlasDevice, gemm, configs);
    emit_gemm_launch(manager, factory, tiles, operands, alpha, beta);
    TTDataOffloadingNodeDispatcher::dispatch_enqueue_read_full(main, globals, factory, "C_out_tt",
                                                               "C_tt_tilized", kBlasDevice, true, 0);
    // Takes m, n and ldc, so the padding rows and columns stay behind and the result lands in C's
    // own row spacing.
    main << "untilized_unpadded_copy<" << language_extension_.primitive_type(types::PrimitiveType::Float)
         << ">(" << nodes[5]->data() << ", " << m << ", " << n << ", "
         << language_extension_.expression(gemm.ldc()) << ", C_tt_tilized, m_tt, n_tt, 32, 32, 16, 16);"
         << std::endl;
    // Freed after the result is back and copied out, when the launch has no more use for the
    // uploaded arrays.
    for (const char* name : {"A_tt_tilized", "B_tt_tilized", "C_tt_tilized"}) {
        main << "delete[] " << name << ";" << std::endl;
    }
    main.changeIndent(-4);
    main << "}" << std::endl;
}

}  // namespace krel::tenstorrent::blas
