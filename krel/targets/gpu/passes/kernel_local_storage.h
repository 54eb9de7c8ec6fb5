// Kernel local storage: one container that a sequential loop inside a GPU kernel reads is staged in the
// thread block's shared memory before each run of the loop. Between two barriers the threads along one
// free GPU dimension (one whose index the read does not use and whose block is at least as wide as the
// loop has iterations) copy the loop's range, one element each; the loop then reads the buffer. GPU tiling
// applies it to the inner loop of a tiled pair, with the tile loop's variable as offset. The clean-up
// passes run inside `apply`, so it lives above the transformations' layer.
//
// The buffer is find_new_name("_shared_" + container), nested arrays [bx][by][bz][n] without the chosen
// dimension's level, only the innermost level "NV_Shared"; the thread indices are the containers
// "_cuda_thread_idx_<x|y|z>" ("_hip_..." for "ROCM" kernels), which the kernel dispatchers define.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
class StructuredLoop;
}  // namespace krel::structured_control_flow
namespace krel::data_flow {
class AccessNode;
}
namespace krel::analysis {
class UsersView;
}

namespace krel::transformations {

class KernelLocalStorage : public Transformation {
public:
    KernelLocalStorage(structured_control_flow::StructuredLoop& loop, symbolic::Expression offset,
                       const data_flow::AccessNode& access_node);

    std::string name() const override { return "KernelLocalStorage"; }

    // Whether the container can be staged for the loop, whatever the block sizes and the offset: no
    // buffer of it yet; the loop no GPU map; the enclosing maps GPU kernel maps of one runtime ("CUDA" or
    // "ROCM", two at least) or sequential; an element type that is no pointer; exactly one read of one
    // subset in the body and no write, view or move; an index polynomial in the kernel maps' and the loop's
    // variables, using the loop's, and naming nothing the body writes or moves.
    static bool is_candidate(structured_control_flow::StructuredLoop& loop, const std::string& container,
                             builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager);
    // A constant iteration count (exact or approximate), a candidate, a free dimension for the read, no
    // container of the program under a thread-index name (one that is not the Int32 "NV_Symbol" scalar
    // the dispatchers define: refused with that reason to the report), and the kernel's shared memory
    // with the new buffer within 48 KiB ("CUDA") or 64 KiB ("ROCM").
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Everything is chosen before the IR changes: InvalidKRELException "No available GPU tiling dimension
    // found!" leaves it as it was. DeadCFGElimination, SequenceFusion and TrivialArrayElimination then run
    // while one of them changes something.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"offset": text}; "subgraph": "0" the loop, "1" {"element_id", "type": "access_node"}.
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a loop." /
    // "Access node with ID <id> not found."; "offset" through the checked expression reader.
    static KernelLocalStorage from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // Exactly one read of the container in the view.
    bool reads_container(std::string container, analysis::UsersView& view);
    // A read of this container with one subset, one of whose indices uses the loop's variable.
    bool uses_inner_indvar(analysis::UsersView& view);
    // The variables of the GPU maps among the nodes by dimension (x, y, z), null where none; the later node
    // wins, so for a parent chain the outermost. InvalidKRELException "Unknown dimension in GPU Schedule
    // type: <n>" for a dimension outside 0..2.
    std::tuple<symbolic::Symbol, symbolic::Symbol, symbolic::Symbol>
    dim_indvars(std::vector<structured_control_flow::ControlFlowNode*> nodes);
    // Their block sizes, 1 where no map is.
    std::tuple<symbolic::Expression, symbolic::Expression, symbolic::Expression>
    dim_size(std::vector<structured_control_flow::ControlFlowNode*> nodes);
    // The dimensions held by a GPU map around the loop whose variable no index reads and whose block is
    // at least as wide as the loop has iterations.
    std::tuple<bool, bool, bool> available_dims(std::vector<symbolic::Expression> indices,
                                                analysis::AnalysisManager& analysis_manager);

    structured_control_flow::StructuredLoop& loop() const { return loop_; }
    const symbolic::Expression& offset() const { return offset_; }
    const data_flow::AccessNode& access_node() const { return access_node_; }
    const std::string& container() const { return container_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    symbolic::Expression offset_;
    const data_flow::AccessNode& access_node_;
    std::string container_;
};

}  // namespace krel::transformations
