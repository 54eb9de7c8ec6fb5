#include "krel/targets/tenstorrent/tt_data_offloading_dispatcher.h"

#include <vector>

#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_device_readiness.h"
#include "krel/targets/tenstorrent/tt_host_helpers.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

namespace {

// The device variable that the device lookup of the generated entry function declares.
constexpr const char* kLookedUpDevice = "tt_device";

}  // namespace

TTDataOffloadingNodeDispatcher::TTDataOffloadingNodeDispatcher(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const data_flow::LibraryNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

const TTDataOffloadingNode& TTDataOffloadingNodeDispatcher::node() const {
    return static_cast<const TTDataOffloadingNode&>(node_);
}

std::string TTDataOffloadingNodeDispatcher::container_on(const std::string& connector, bool outgoing) const {
    const std::vector<const data_flow::Memlet*> memlets =
        outgoing ? data_flow_graph_.out_edges_for_connector(node(), connector)
                 : data_flow_graph_.in_edges_for_connector(node(), connector);
    const std::string self = "TTOffloading node " + std::to_string(node().element_id());
    if (memlets.empty()) {
        throw InvalidKRELException(self + " has no memlet on connector " + connector);
    }
    const data_flow::DataFlowNode& end = outgoing ? memlets.front()->dst() : memlets.front()->src();
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&end);
    if (access == nullptr) {
        throw InvalidKRELException(self + ": connector " + connector + " does not meet an access node");
    }
    return language_extension_.access_node(*access);
}

const symbolic::Expression& TTDataOffloadingNodeDispatcher::required_size() const {
    if (node().size().is_null()) {
        throw InvalidKRELException("TTOffloading node " + std::to_string(node().element_id()) +
                                   " has no size");
    }
    return node().size();
}

void TTDataOffloadingNodeDispatcher::dispatch(codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
                                              codegen::CodeSnippetFactory& factory) {
    const TTDataOffloadingNode& n = node();
    if (!n.is_alloc() && !n.has_transfer()) {
        return;
    }
    // Every name first, so that a refused node prints nothing.
    const symbolic::Expression& size = required_size();
    const std::string buffer = container_on("_dev", n.is_alloc());
    const std::string host = n.has_transfer() ? container_on("_hst", false) : "";
    const std::string device = n.device_handle();
    if (device == kLookedUpDevice) {
        emit_tt_device_ready(dynamic_cast<const StructuredKREL&>(function_), stream, globals, factory, device,
                             0);
    } else if (function_.exists(device)) {
        require_tenstorrent_runtime(factory);
    } else {
        throw InvalidKRELException("TTOffloading node " + std::to_string(n.element_id()) +
                                   ": device handle " + device + " is neither " + kLookedUpDevice +
                                   " nor a container");
    }
    if (n.is_alloc()) {
        dispatch_allocate(stream, globals, factory, language_extension_, buffer, device, n.alloc_size(),
                          n.page_size());
    }
    if (n.is_d2h()) {
        dispatch_enqueue_read_safe(language_extension_, stream, globals, factory, buffer, host, device, size,
                                   n.blocking(), n.cq_no());
    } else if (n.is_h2d()) {
        dispatch_enqueue_write_safe(language_extension_, stream, globals, factory, host, buffer, device, size,
                                    n.blocking(), n.cq_no());
    }
}

codegen::InstrumentationInfo TTDataOffloadingNodeDispatcher::instrumentation_info() const {
    const TTDataOffloadingNode& n = node();
    if (!n.has_transfer()) {
        return LibraryNodeDispatcher::instrumentation_info();
    }
    return codegen::InstrumentationInfo(n.element_id(), n.is_d2h() ? "d2h_transfer" : "h2d_transfer",
                                        TargetType_Tenstorrent, codegen::InstrumentationEventType::NONE,
                                        analysis::LoopInfo(),
                                        {{"pcie_bytes", language_extension_.expression(required_size())}});
}

void TTDataOffloadingNodeDispatcher::dispatch_allocate(codegen::PrettyPrinter& stream,
                                                       codegen::PrettyPrinter&, codegen::CodeSnippetFactory&,
                                                       codegen::LanguageExtension& language,
                                                       const std::string& buffer, const std::string& device,
                                                       const symbolic::Expression& size,
                                                       const symbolic::Expression& page_size) {
    stream << buffer << " = tt::tt_metal::CreateBuffer({" << std::endl;
    stream.changeIndent(4);
    stream << ".device = " << device << ", " << std::endl;
    stream << ".size = static_cast<tt::tt_metal::DeviceAddr>("
           << language.expression(symbolic::max(size, page_size)) << ")," << std::endl;
    stream << ".page_size = static_cast<tt::tt_metal::DeviceAddr>(" << language.expression(page_size) << "), "
           << std::endl;
    stream << ".buffer_type = tt::tt_metal::BufferType::DRAM" << std::endl;
    stream.changeIndent(-4);
    stream << "});" << std::endl;
}

namespace {

// The whole-buffer transfer calls: the buffer first, the host memory second.
void print_full_transfer(codegen::PrettyPrinter& stream, const char* call, const std::string& buffer,
                         const std::string& host, const std::string& device, bool blocking, int cq_no) {
    stream << call << "(" << std::endl;
    stream << "\t" << device << "->command_queue(" << cq_no << "), " << std::endl;
    stream << "\t" << buffer << ", " << host << ", " << std::endl;
    stream << "\t" << blocking << std::endl;
    stream << ");" << std::endl;
}

}  // namespace

void TTDataOffloadingNodeDispatcher::dispatch_enqueue_write_full(
    codegen::PrettyPrinter& stream, codegen::PrettyPrinter&, codegen::CodeSnippetFactory&,
    const std::string& src, const std::string& dst, const std::string& device, bool blocking, int cq_no) {
    print_full_transfer(stream, "tt::tt_metal::EnqueueWriteBuffer", dst, src, device, blocking, cq_no);
}

void TTDataOffloadingNodeDispatcher::dispatch_enqueue_read_full(
    codegen::PrettyPrinter& stream, codegen::PrettyPrinter&, codegen::CodeSnippetFactory&,
    const std::string& src, const std::string& dst, const std::string& device, bool blocking, int cq_no) {
    print_full_transfer(stream, "tt::tt_metal::EnqueueReadBuffer", src, dst, device, blocking, cq_no);
}

void TTDataOffloadingNodeDispatcher::dispatch_enqueue_write_safe(
    codegen::LanguageExtension& language, codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
    codegen::CodeSnippetFactory& factory, const std::string& src, const std::string& dst,
    const std::string& device, const symbolic::Expression& size, bool blocking, int cq_no) {
    stream << "__tavio_tt_h2d_transfer(" << std::endl;
    stream << "\t" << device << ", " << std::endl;
    stream << "\t" << cq_no << ", " << std::endl;
    stream << "\t" << dst << ", " << src << ", " << std::endl;
    stream << "\t" << language.expression(size) << "," << std::endl;
    stream << "\t" << blocking << std::endl;
    stream << ");" << std::endl;
    emit_h2d_transfer_helper_once(language, globals, factory);
}

void TTDataOffloadingNodeDispatcher::dispatch_enqueue_read_safe(
    codegen::LanguageExtension& language, codegen::PrettyPrinter& stream, codegen::PrettyPrinter& globals,
    codegen::CodeSnippetFactory& factory, const std::string& src, const std::string& dst,
    const std::string& device, const symbolic::Expression& size, bool blocking, int cq_no) {
    stream << "__tavio_tt_d2h_transfer(" << std::endl;
    stream << "\t" << device << ",\t" << cq_no << "," << std::endl;
    stream << "\t" << src << ", " << dst << ", " << std::endl;
    stream << "\t" << language.expression(size) << "," << std::endl;
    stream << "\t" << blocking << std::endl;
    stream << ");" << std::endl;
    emit_d2h_transfer_helper_once(language, globals, factory);
}

}  // namespace krel::tenstorrent
