// JSON forms of the allocation nodes: "size" for alloca and malloc, "num" and "size" for calloc, nothing
// of its own for free.
#pragma once

#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/expressions_node_serializer.h"

namespace krel::stdlib {

class AllocaNodeSerializer final : public ExpressionsNodeSerializer<AllocaNode> {};
class MallocNodeSerializer final : public ExpressionsNodeSerializer<MallocNode> {};
class CallocNodeSerializer final : public ExpressionsNodeSerializer<CallocNode> {};
class FreeNodeSerializer final : public ExpressionsNodeSerializer<FreeNode> {};

}  // namespace krel::stdlib
