// JSON forms of the standard-library nodes: "size" for alloca and malloc, "num" and "size" for calloc,
// "count" for memcpy and memmove, "value" and "num" for memset; nothing of their own for free.
#pragma once

#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/expressions_node_serializer.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"

namespace krel::stdlib {

class AllocaNodeSerializer final : public ExpressionsNodeSerializer<AllocaNode> {};
class MallocNodeSerializer final : public ExpressionsNodeSerializer<MallocNode> {};
class CallocNodeSerializer final : public ExpressionsNodeSerializer<CallocNode> {};
class FreeNodeSerializer final : public ExpressionsNodeSerializer<FreeNode> {};
class MemcpyNodeSerializer final : public ExpressionsNodeSerializer<MemcpyNode> {};
class MemmoveNodeSerializer final : public ExpressionsNodeSerializer<MemmoveNode> {};
class MemsetNodeSerializer final : public ExpressionsNodeSerializer<MemsetNode> {};

}  // namespace krel::stdlib
