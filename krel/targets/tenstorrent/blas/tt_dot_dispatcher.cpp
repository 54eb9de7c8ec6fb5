/*
 * Prints the host side of a float dot product on the device and stores the total. dispatch()
 * resolves the operands and checks them and the names before it prints, so a node refused there
 * leaves no half-written block. The helpers then print one block in order: vector copies, kernel
 * launch, read-back and sum. They hand values to one another as names in the printed text (res_tt,
 * res_tt_host, res_tt_acc), so a name changed in one helper must change in the others and in
 * kDotNames.
 */
#include "krel/targets/tenstorrent/blas/tt_dot_dispatcher.h"

#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "krel/analysis/flop_analysis.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/targets/tenstorrent/blas/tt_blas_common.h"
#include "krel/targets/tenstorrent/blas/tt_dot_kernels.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/transformations/tt_offloading_expansion.h"
#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_host_helpers.h"
#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/targets/tenstorrent/tt_launch_statistics.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent::blas {

namespace {

// The host names the node's block declares beside the kernel manager's.
constexpr const char* kDotNames[] = {"resBytes",   "res_tt", "core_idx", "res_tt_host",
                                     "res_tt_acc", "x_tt",   "y_tt",     kBlasDevice};

[[noreturn]] void refuse(const math::blas::DotNode& node, const std::string& what) {
    throw Traced<std::runtime_error>("Tenstorrent DOT node " + std::to_string(node.element_id()) + ": " +
                                     what);
}

// The node's operands, once the checks that come before any line have passed: x, y and the result, and
// the memlet that stores the result.
struct DotOperands {
    std::vector<const data_flow::AccessNode*> nodes;
    const data_flow::Memlet* out = nullptr;
};

// Looks the nodes up first, which already throws for an unknown connector, then tests strides,
// presence and the output memlet. The order matters at the end: the memlet is dereferenced without
// a null test, which holds because a result node can be found only if an outgoing edge exists.
DotOperands checked_operands(const math::blas::DotNode& dot, const data_flow::DataFlowGraph& graph) {
    DotOperands operands{find_dot_access_nodes(graph, dot)};
    // The reader fetches consecutive pages and the compute kernel multiplies element by element.
    // Neither has a stride argument, so a stride other than one has no way to reach the device.
    if (!symbolic::eq(dot.incx(), symbolic::one())) {
        throw Traced<std::runtime_error>("Tenstorrent only supports Dot incx=1 for now.");
    }
    if (!symbolic::eq(dot.incy(), symbolic::one())) {
        throw Traced<std::runtime_error>("Tenstorrent only supports Dot incy=1 for now.");
    }
    const char* roles[] = {"x", "y", "result"};
    for (std::size_t k = 0; k < operands.nodes.size(); ++k) {
        if (operands.nodes[k] == nullptr) {
            refuse(dot, std::string("no access node for ") + roles[k]);
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(dot)) {
        operands.out = &memlet;
        break;
    }
    // dispatch() can print two stores: through a pointer (*r = ...) for Dereference_Dst, or to a
    // subscripted access for Computational. Another memlet type would fall into the second form
    // there, so it is turned away here.
    if (operands.out->type() != data_flow::MemletType::Computational &&
        operands.out->type() != data_flow::MemletType::Dereference_Dst) {
        refuse(dot, "its output memlet is neither computational nor dereferencing");
    }
    return operands;
}

// Where each vector lies on the device: its own buffer, or one of the node's ("x_tt", "y_tt") that the host
// fills from the expression in `host`.
struct DotVectors {
    std::string device[2];
    // Empty for a vector that already lies on the device; emit_host_vector_copies takes that as
    // the sign to print no buffer and no copy.
    std::string host[2];
};

DotVectors dot_vectors(codegen::LanguageExtension& language, const Function& function,
                       const math::blas::DotNode& dot, const data_flow::DataFlowGraph& graph,
                       const DotOperands& operands) {
    DotVectors vectors;
    for (int k = 0; k < 2; ++k) {
        const std::string& container = operands.nodes[static_cast<std::size_t>(k)]->data();
        if (is_tenstorrent_device_buffer(function.type(container))) {
            vectors.device[k] = container;
        } else {
            vectors.device[k] = k == 0 ? "x_tt" : "y_tt";
            for (const data_flow::Memlet& memlet : graph.in_edges(dot)) {
                if (memlet.dst_conn() == (k == 0 ? "__x" : "__y")) {
                    vectors.host[k] = codegen::resolve_input_edge_to_expression(memlet, function, language);
                }
            }
        }
    }
    return vectors;
}

// Every name the code refers to is checked before the first line.
void check_dot_names(codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                     const math::blas::DotNode& dot, const data_flow::DataFlowGraph& graph,
                     const DotOperands& operands, const std::vector<TTDataMovementConfig>& configs) {
    // The probe is a second manager over the same configs that prints into a scratch nobody reads.
    // It is there for its table of declared names; the real manager is built in dispatch() after
    // printing has begun.
    codegen::PrettyPrinter scratch(0, false);
    TTKernelManagementCodegen probe(scratch, factory, language, kBlasDevice, dot, configs);
    add_launch_statistics_names(probe);
    for (const char* name : kDotNames) {
        probe.add_declared_name(name);
    }
    // n is printed inside the block, in the tile count and the copy size. A size symbol called
    // core_idx, say, would there mean the block's own counter, which is the kind of clash looked
    // for.
    probe.check_referenced_names(dot.n());
    probe.check_referenced_names(std::set<std::string>{operands.nodes[0]->data(), operands.nodes[1]->data(),
                                                       operands.nodes[2]->data()});
    for (const data_flow::Memlet& memlet : graph.in_edges(dot)) {
        for (const symbolic::Expression& index : memlet.subset()) {
            probe.check_referenced_names(index);
        }
    }
    for (const symbolic::Expression& index : operands.out->subset()) {
        probe.check_referenced_names(index);
    }
}

// A host vector goes into a buffer of whole tiles of the node's own.
void emit_host_vector_copies(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                             codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                             const math::blas::DotNode& dot, const DotVectors& vectors,
                             const symbolic::Expression& tiles) {
    for (int k = 0; k < 2; ++k) {
        if (vectors.host[k].empty()) {
            continue;
        }
        main << "std::shared_ptr<tt::tt_metal::Buffer> " << vectors.device[k] << ";" << std::endl;
        TTDataOffloadingNodeDispatcher::dispatch_allocate(
            main, globals, factory, language, vectors.device[k], kBlasDevice,
            symbolic::mul(tiles, symbolic::integer(4096)), symbolic::integer(4096));
        // Copies n * 4 bytes, which may be less than the buffer holds: n = 1500 gives 2 tiles, so
        // 6000 of 8192 bytes. The remaining 2192 bytes still get multiplied and added, since the
        // kernels work on whole tiles, so they have to be zero for the sum to come out right.
        TTDataOffloadingNodeDispatcher::dispatch_enqueue_write_safe(
            language, main, globals, factory, vectors.host[k], vectors.device[k], kBlasDevice,
            symbolic::mul(dot.n(), symbolic::integer(4)), false, 0);
    }
}

// The three fixed kernels over the split of the tiles, the result buffer of four partial sums per core,
// and the launch; returns the number of partial sums.
symbolic::Expression emit_dot_launch(TTKernelManagementCodegen& manager, codegen::PrettyPrinter& main,
                                     codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory,
                                     codegen::LanguageExtension& language,
                                     const symbolic::Expression& tiles) {
    // The compute kernel's one runtime argument is left open by name and filled in per core group
    // below. In all three lists the position of an argument is its index in the kernel's
    // get_arg_val calls, and a MemArg number is a position in the configs.
    const int compute =
        manager.add_kernel(manager.emit_predefined_kernel("tt_compute_dot", compute_kernel_dot),
                           TTKernelTarget::Compute, {}, {LateArg{"input_tiles"}}, true);
    const int reader = manager.add_kernel(
        manager.emit_predefined_kernel("tt_reader_2_tile_streams", reader_kernel_2_tile_streams),
        TTKernelTarget::Reader, {},
        {MemArg{0, MemArgProperty::DeviceAddress}, MemArg{1, MemArgProperty::DeviceAddress},
         LateArg{"begin_tile"}, LateArg{"input_tiles"}},
        true);
    const int writer = manager.add_kernel(
        manager.emit_predefined_kernel("tt_writer_dotcollect", writer_kernel_1_scalar),
        TTKernelTarget::Writer, {},
        {MemArg{2, MemArgProperty::DeviceAddress}, LateArg{"core_idx"}, LateArg{"bytes_per_page"}}, true);
    manager.emit_default_size_distribution(tiles);

    // Four floats of 4 bytes per core: 8 cores give 32 elements and 128 bytes. The count stays an
    // expression over a host name that comes from the split, so the split is printed first.
    const symbolic::Expression result_elements =
        symbolic::mul(symbolic::symbol(manager.num_cores_expr), symbolic::integer(4));
    const symbolic::Expression result_bytes = symbolic::mul(result_elements, symbolic::integer(4));
    main << language.declaration("resBytes", types::Scalar(types::PrimitiveType::UInt32), false, false)
         << " = " << language.expression(result_bytes) << ";" << std::endl;
    main << "std::shared_ptr<tt::tt_metal::Buffer> res_tt;" << std::endl;
    // Buffer size and page size are the same, so the buffer is a single page and the cores can
    // write their slots at byte offsets within page 0.
    TTDataOffloadingNodeDispatcher::dispatch_allocate(main, globals, factory, language, "res_tt", kBlasDevice,
                                                      result_bytes, result_bytes);
    manager.emit_buffer_setup_code();
    main << std::endl << std::endl;

    // The order for a kernel that reads or writes buffers is accessor arguments, load, common
    // runtime arguments: the last step needs the handle that the load returns. The compute kernel
    // works on circular buffers alone and goes without the first and third steps.
    manager.emit_kernel_tensor_addr_args(reader);
    const int reader_handle = manager.emit_kernel_load(reader, manager.cores_var, nullptr, false);
    manager.emit_kernel_set_common_runtime_args(reader_handle);
    manager.emit_kernel_tensor_addr_args(writer);
    const int writer_handle = manager.emit_kernel_load(writer, manager.cores_var, nullptr, false);
    manager.emit_kernel_set_common_runtime_args(writer_handle);
    const int compute_handle = manager.emit_kernel_load(compute, manager.cores_var, nullptr, false);
    // Cores of one group have the same number of tiles, so this argument is set per group, whereas
    // the reader and writer need a start tile or a slot of their own.
    emit_group_runtime_args(manager, compute_handle, "input_tiles");

    main << "uint32_t core_idx = 0;" << std::endl;
    // Ties the open arguments to host expressions: units_done and units_on_core belong to the loop
    // over the cores, core_idx and resBytes are declared above. If the first core has 3 tiles, the
    // second starts at tile 3.
    const LateArgs late{{"begin_tile", "units_done"},
                        {"input_tiles", "units_on_core"},
                        {"core_idx", "core_idx"},
                        {"bytes_per_page", "resBytes"}};
    manager.emit_per_core_config([&] {
        manager.emit_kernel_set_runtime_args(reader_handle, "core", &late);
        manager.emit_kernel_set_runtime_args(writer_handle, "core", &late);
        // Counted up after both kernels have their arguments, so that no two cores share a slot:
        // the core with index 3 writes bytes 48 to 63.
        main << "++core_idx;" << std::endl;
    });
    manager.emit_launch(false);
    main << std::endl;
    return result_elements;
}

// The partial sums read back and added into res_tt_acc.
void emit_partial_sums(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory, codegen::LanguageExtension& language,
                       const symbolic::Expression& result_elements) {
    const types::Scalar float_type(types::PrimitiveType::Float);
    main << language.declaration("res_tt_host", types::Pointer(float_type), false, false) << " = new "
         << language.declaration("", types::Array(float_type, result_elements), false, false) << ";"
         << std::endl;
    TTDataOffloadingNodeDispatcher::dispatch_enqueue_read_full(main, globals, factory, "res_tt",
                                                               "res_tt_host", kBlasDevice, true, 0);
    // Adds the slots in core order. Float addition rounds, so the total can differ in the last
    // digits from a plain loop over x and y, and can vary with the number of cores.
    main << "for (int i = 0; i < " << language.expression(result_elements) << "; ++i) {" << std::endl;
    main.changeIndent(4);
    main << "res_tt_acc += res_tt_host[i];" << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
    main << "delete[] res_tt_host;" << std::endl;
}

}  // namespace

std::vector<const data_flow::AccessNode*> find_dot_access_nodes(const data_flow::DataFlowGraph& graph,
                                                                const math::blas::DotNode& node) {
    std::vector<const data_flow::AccessNode*> found(3, nullptr);
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        // The pointer form of dynamic_cast gives null for a source that is not an access node, so
        // such an input looks the same to the caller as a missing one.
        const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
        if (memlet.dst_conn() == "__x") {
            found[0] = source;
        } else if (memlet.dst_conn() == "__y") {
            found[1] = source;
        } else {
            throw InvalidKRELException("DotNode has unexpected input: " + memlet.dst_conn());
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(node)) {
        found[2] = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
        break;
    }
    return found;
}

DotNodeDispatcher_Tenstorrent::DotNodeDispatcher_Tenstorrent(codegen::LanguageExtension& language_extension,
                                                             const Function& function,
                                                             const data_flow::DataFlowGraph& data_flow_graph,
                                                             const math::blas::DotNode& node)
    : LibraryNodeDispatcherBase(language_extension, function, data_flow_graph, node) {}

void DotNodeDispatcher_Tenstorrent::dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                             codegen::CodeSnippetFactory& factory) {
    const math::blas::DotNode& dot = node();
    require_tenstorrent_runtime(factory);
    require_float(dot.scalar_primitive());
    const auto& program = dynamic_cast<const StructuredKREL&>(function_);
    const data_flow::DataFlowGraph& graph = dot.get_parent();
    const DotOperands operands = checked_operands(dot, graph);
    const DotVectors vectors = dot_vectors(language_extension_, function_, dot, graph, operands);
    // Rounds up: n = 1024 gives 1, n = 1025 gives 2 and n = 0 gives 0, which the printed guard
    // below turns into no launch.
    const symbolic::Expression tiles = symbolic::divide_ceil(dot.n(), symbolic::integer(1024));
    const symbolic::Expression tile_elements = symbolic::integer(1024);
    // The position of a config is the index the MemArg entries use and matches the circular buffer
    // numbers 0, 1 and 2 written into the kernels, so the order is fixed. The result takes one
    // tile per core, though 16 bytes of it leave the core.
    const std::vector<TTDataMovementConfig> configs{
        {operands.nodes[0]->data(), types::PrimitiveType::Float, vectors.device[0], tile_elements, tiles,
         true, false},
        {operands.nodes[1]->data(), types::PrimitiveType::Float, vectors.device[1], tile_elements, tiles,
         true, false},
        {"res_tt_host", types::PrimitiveType::Float, "res_tt", tile_elements, symbolic::one(), false, true}};
    check_dot_names(factory, language_extension_, dot, graph, operands, configs);

    main << "// TT Dot goes here" << std::endl;
    emit_tt_device_ready(program, main, globals, factory, kBlasDevice, 0);
    emit_h2d_transfer_helper_once(language_extension_, globals, factory);
    emit_d2h_transfer_helper_once(language_extension_, globals, factory);
    const types::Scalar float_type(types::PrimitiveType::Float);
    // Declared ahead of the guard, so that n = 0 skips the block and still stores 0.0.
    main << language_extension_.declaration("res_tt_acc", float_type, false, false) << " = 0.0;" << std::endl;
    // Outside the guard as well: the names used by the metrics of instrumentation_info() must be
    // in scope even when nothing was launched.
    declare_launch_statistics(main);
    // No tiles would create kernels on no core and pack an accumulator nobody wrote.
    main << "if (" << language_extension_.expression(tiles) << " > 0) {" << std::endl;
    main.changeIndent(4);
    emit_host_vector_copies(main, globals, factory, language_extension_, dot, vectors, tiles);
    TTKernelManagementCodegen manager(main, factory, language_extension_, kBlasDevice, dot, configs);
    const symbolic::Expression result_elements =
        emit_dot_launch(manager, main, globals, factory, language_extension_, tiles);
    emit_partial_sums(main, globals, factory, language_extension_, result_elements);
    // Needs the manager that printed the split, and stands inside the guard because the names
    // declared for the split end with that block.
    assign_launch_statistics(main, manager);
    main.changeIndent(-4);
    main << "}" << std::endl;
    main << std::endl;

    // A computational store goes through the memlet's own subset (a slot of an array, say).
    if (operands.out->type() == data_flow::MemletType::Dereference_Dst) {
        main << "*" << operands.nodes[2]->data() << " = res_tt_acc;" << std::endl;
    } else {
        main << language_extension_.access_node(*operands.nodes[2])
             << language_extension_.subset(operands.out->base_type(), operands.out->subset())
             << " = res_tt_acc;" << std::endl;
    }
    main << std::endl;
    if (tt_force_close_devices_after_kernel) {
        emit_device_close_once(function_, factory, kBlasDevice);
    }
}

codegen::InstrumentationInfo DotNodeDispatcher_Tenstorrent::instrumentation_info() const {
    // The values are texts for generated code to evaluate, here based on the variables that
    // dispatch() declares and fills.
    std::unordered_map<std::string, std::string> metrics = launch_statistics_metrics();
    const symbolic::Expression flop = analysis::FlopAnalysis::get_if_valid_for_codegen(node().flop());
    if (!flop.is_null()) {
        metrics.emplace("flop", language_extension_.expression(flop));
    }
    return codegen::InstrumentationInfo(
        node_.element_id(),
        std::string(codegen::element_type_name(node_.element_type())) + ":::" + node_.code().value(),
        TargetType_Tenstorrent, codegen::InstrumentationEventType::NONE, analysis::LoopInfo(), metrics);
}

}  // namespace krel::tenstorrent::blas
