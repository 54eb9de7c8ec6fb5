// Following a pointer copy: a block that does nothing but copy one container into another.
#pragma once

#include <string>

#include "krel/ir/structured/block.h"

namespace krel::passes {

// The container the block copies `name` into: the destination when the block's graph has exactly two
// nodes and one memlet, and that memlet goes from an access node of `name` to an access node; otherwise
// the empty string.
std::string copy_block_source(const structured_control_flow::Block& block, const std::string& name);

}  // namespace krel::passes
