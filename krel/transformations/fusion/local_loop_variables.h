// A loop variable is local to the loops that bind it: a name that two neighbouring nests both bind is two
// variables, one in each nest, and carries nothing from one nest to the other. Fusion must then not take
// it for a container the nests exchange. That holds only while each nest uses the name as nothing else:
// a read of the value from before the nest (outside every loop of the nest that binds it, or in such a
// loop's own init), or a write other than a binding loop's header, makes it a container again.
#pragma once

#include <set>
#include <string>

namespace krel {
class StructuredKREL;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

// The names of every loop variable in the subtree, the node's own included.
void collect_loop_variables(structured_control_flow::ControlFlowNode& node, std::set<std::string>& names);

// The names both nests bind as loop variables and use only as those. Reads the IR as it stands (a def-use
// graph of each nest, built only when the nests share a loop variable's name), never an analysis cached
// by a manager, so that a pass may ask between its own edits.
std::set<std::string> shared_local_loop_variables(StructuredKREL& function,
                                                  structured_control_flow::StructuredLoop& first,
                                                  structured_control_flow::StructuredLoop& second);

}  // namespace krel::transformations
