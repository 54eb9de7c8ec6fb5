// The host code of a GPU data-offloading node (krel/library_nodes/offloading/gpu_data_offloading_node.h),
// for CUDA and HIP alike: the status variable "__tavio_err", then the allocation into the local "_dev"
// (which the base stores into the container at the end of the output "_dev"), the copy in either
// direction and the release, each runtime call followed by its status check. The device id is never
// printed (validation admits only device 0). The node's size is printed by the language extension.
#pragma once

#include <vector>

#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/targets/gpu/gpu_status_checks.h"

namespace krel::gpu {

class GPUDataOffloadingNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    // `include_runtime`: the runtime's include line joins the main source's globals.
    GPUDataOffloadingNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                                    const data_flow::DataFlowGraph& data_flow_graph,
                                    const data_flow::LibraryNode& node, const GPURuntimeNames& runtime,
                                    const StringEnum& target_type, bool include_runtime);

    // std::out_of_range for a node without a device pointer (no transfer and no lifecycle change), which
    // validation refuses; "__tavio_err" is declared by then.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    // "library_node:::<code>", the target type, no event set, no loop statistics; a copy reports its bytes
    // as "pcie_bytes".
    codegen::InstrumentationInfo instrumentation_info() const override;

private:
    const GPURuntimeNames& runtime_;
    StringEnum target_type_;
    bool include_runtime_;
};

}  // namespace krel::gpu
