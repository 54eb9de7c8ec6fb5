#include "krel/passes/dead_reference_elimination.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool DeadReferenceElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    const StructuredKREL& function = builder.subject();
    auto& users = analysis_manager.get<analysis::Users>();
    // The container map has no meaningful order; names keep the edits the same from run to run.
    std::vector<std::string> names;
    for (const auto& [name, type] : function.containers()) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());

    // Every candidate and its moves are found before anything is edited, so that a move outside a block
    // fails the run with the function as it was.
    std::vector<std::string> removed;
    std::vector<std::pair<scf::Block*, data_flow::AccessNode*>> moves;
    for (const std::string& name : names) {
        const auto* pointer = dynamic_cast<const types::Pointer*>(&function.type(name));
        if (pointer == nullptr || !function.is_transient(name)) {
            continue;
        }
        const types::StorageType storage = pointer->storage_type();
        if (storage.allocation() == types::AllocationType::Managed ||
            storage.deallocation() == types::AllocationType::Managed) {
            continue;
        }
        if (users.num_reads(name) > 0 || users.num_writes(name) > 0 || users.num_views(name) > 0) {
            continue;
        }
        for (analysis::User* move : users.moves(name)) {
            auto* node = dynamic_cast<data_flow::AccessNode*>(move->element());
            auto* block =
                node == nullptr ? nullptr : dynamic_cast<scf::Block*>(node->get_parent().get_parent());
            if (block == nullptr) {
                throw InvalidKRELException("dyn_cast: element is not of the requested type");
            }
            moves.emplace_back(block, node);
        }
        removed.push_back(name);
    }
    for (const auto& [block, node] : moves) {
        builder.clear_node(*block, *node);
    }
    for (const std::string& name : removed) {
        builder.remove_container(name);
    }
    return !removed.empty();
}

}  // namespace krel::passes
