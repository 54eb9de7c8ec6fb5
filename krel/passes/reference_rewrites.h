// What the passes that fold a pointer's definition into its uses share: the order they visit pointers in,
// the test that the pointed-to container is not re-pointed on the way from the definition to a use, and
// the clean-up after uses were retargeted to the pointed-to container.
#pragma once

#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/data_flow/access_node.h"

namespace krel::builder {
class StructuredKRELBuilder;
}

namespace krel::passes {

// Every container name, sorted: the container table has no order, and the edits of a run must not
// depend on hash order.
std::vector<std::string> sorted_container_names(const Function& function);

// Whether a move of `container` lies on a path from `definition` to `use`. Exact when the definition
// dominates the use; false at once for a container that is never moved.
bool moved_between(const analysis::Users& users, const std::string& container, analysis::User& definition,
                   analysis::User& use);

// Merges into each retargeted node the siblings that feed the same code nodes, then removes from the
// blocks holding them every access node left without memlets. The blocks are taken before any merge,
// and the removal follows all merges, so no node is used after it went.
void tidy_rewritten_access_nodes(builder::StructuredKRELBuilder& builder,
                                 const std::vector<data_flow::AccessNode*>& rewritten);

}  // namespace krel::passes
