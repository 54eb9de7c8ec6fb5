/*
 * Lists container names in a fixed order, looks for a move of a container between two users, and
 * cleans up blocks after access nodes were renamed. The functions share no state; the clean-up
 * edits the graphs, so node pointers held by a caller may be stale once it returns.
 */
#include "krel/passes/reference_rewrites.h"

#include <algorithm>
#include <map>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/block.h"

namespace krel::passes {

std::vector<std::string> sorted_container_names(const Function& function) {
    std::vector<std::string> names;
    for (const auto& [name, type] : function.containers()) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool moved_between(const analysis::Users& users, const std::string& container, analysis::User& definition,
                   analysis::User& use) {
    // Spares the search over the uses in between when there is no move to find.
    if (users.moves(container).empty()) {
        return false;
    }
    for (const analysis::User* between : users.all_uses_between(definition, use)) {
        if (between->use() == analysis::Use::MOVE && between->container() == container) {
            return true;
        }
    }
    return false;
}

void tidy_rewritten_access_nodes(builder::StructuredKRELBuilder& builder,
                                 const std::vector<data_flow::AccessNode*>& rewritten) {
    // By element id, so that the removals come in the same order on every run.
    std::map<std::uint64_t, structured_control_flow::Block*> blocks;
    // Several nodes may lie in one block; emplace keeps the first entry, so each block is cleaned
    // once. The exception for a graph outside a block comes before any edit.
    for (data_flow::AccessNode* node : rewritten) {
        auto* block = dynamic_cast<structured_control_flow::Block*>(node->get_parent().get_parent());
        if (block == nullptr) {
            throw InvalidKRELException("Parent of user graph must be a block!");
        }
        blocks.emplace(block->element_id(), block);
    }
    for (data_flow::AccessNode* node : rewritten) {
        builder.merge_siblings(*node);
    }
    for (const auto& [id, block] : blocks) {
        data_flow::DataFlowGraph& graph = block->dataflow();
        std::vector<const data_flow::AccessNode*> empty;
        // The whole block is searched, since a merge can strip nodes that are not in the list.
        // They are gathered first because removing one while walking the graph's nodes would
        // disturb the walk.
        for (const data_flow::AccessNode* node : graph.data_nodes()) {
            if (graph.in_degree(*node) == 0 && graph.out_degree(*node) == 0) {
                empty.push_back(node);
            }
        }
        std::sort(empty.begin(), empty.end(),
                  [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
        for (const data_flow::AccessNode* node : empty) {
            builder.remove_node(*block, *node);
        }
    }
}

}  // namespace krel::passes
