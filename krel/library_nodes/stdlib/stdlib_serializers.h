// JSON forms of the standard-library nodes: "size" for alloca and malloc, "num" and "size" for calloc,
// "count" for memcpy and memmove, "value" and "num" for memset, "message" for assert; nothing of their
// own for free, trap and unreachable.
#pragma once

#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/assertion_nodes.h"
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
class TrapNodeSerializer final : public ExpressionsNodeSerializer<TrapNode> {};
class UnreachableNodeSerializer final : public ExpressionsNodeSerializer<UnreachableNode> {};

class AssertNodeSerializer final : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // The node gets the empty implementation type, whatever the object holds.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::stdlib
