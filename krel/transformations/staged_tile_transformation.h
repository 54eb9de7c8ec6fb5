// What in-local and out-local storage share as transformations: the loop, the access node that selects
// the tile, the storage type, the tile the test captured for apply, the preconditions both start with and
// the description they both write. Each subclass chooses its tile and names its copies.
#pragma once

#include <optional>
#include <string>

#include "krel/ir/types/storage_type.h"
#include "krel/transformations/local_storage_helpers.h"
#include "krel/transformations/transformation.h"

namespace krel::transformations {

class StagedTileTransformation : public Transformation {
public:
    // "parameters": {"storage_type": the storage type}; "subgraph": "0" the loop, "1" {"element_id",
    // "type": "access_node"}.
    void to_json(nlohmann::json& j) const override;
    // After a refusal for a nest whose copies cannot be guarded (nest_entry_condition): why.
    std::string refusal() const override { return refusal_; }

    // The buffer's name after apply; empty before.
    const std::string& local_name() const { return local_name_; }

protected:
    StagedTileTransformation(structured_control_flow::StructuredLoop& loop,
                             const data_flow::AccessNode& access_node,
                             const types::StorageType& storage_type);

    // Clears what a test captured, then the checks both transformations start with: a staging storage type,
    // a pointer container of the function, a loop whose parent is a Sequence, for "NV_Shared" a loop inside
    // another one whose GPU maps' dimensions name thread indices, and a body that uses the container
    // without exposing it under another name, nor reaching it through a view made elsewhere. How the
    // body uses it; none when a check fails.
    std::optional<BodyUses> check_common(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager);
    // The tile of the group unless its extents are unknown or, outside shared memory, too large for a
    // thread's stack.
    bool take_tile(const analysis::MemoryTileGroup& group);
    // After the tile is taken: its one element type, a nest whose conditions the copies can be guarded
    // with (nest_entry_condition) and the GPU placement rules; on success apply may run.
    bool check_tile(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);
    // Stages the tile with the names; the checks of the header of apply first (see the subclasses).
    void stage(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               const StagingNames& names);

    structured_control_flow::StructuredLoop& loop_;
    const data_flow::AccessNode& access_node_;
    std::string container_;
    std::string local_name_;
    std::string refusal_;
    types::StorageType storage_type_;
    LocalStorageTile tile_;
    types::PrimitiveType element_ = types::PrimitiveType::Void;
    bool tested_ = false;
};

}  // namespace krel::transformations
