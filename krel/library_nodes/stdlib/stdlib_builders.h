// Standard-library nodes inserted together with the access nodes of their pointer containers and the
// memlets between them, into a given block or into a new block appended to a sequence. `type` is the
// base type of every memlet added (the pointer type that travels); the debug information goes to the
// library node only. Containers are not looked up: validation judges them.
#pragma once

#include <string>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/symbolic/symbolic.h"

namespace krel::stdlib {

template <class Node> using NodeAndBlock = std::pair<Node&, structured_control_flow::Block&>;

// container <- "_ret" of a new Malloc node.
MallocNode& add_malloc_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& container, const symbolic::Expression& size,
                            const types::IType& type, DebugInfo debug_info);
NodeAndBlock<MallocNode> add_malloc_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence,
                                          const std::string& container, const symbolic::Expression& size,
                                          const types::IType& type, DebugInfo debug_info);

// container -> "_ptr" of a new Free node.
FreeNode& add_free_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const std::string& container, const types::IType& type, DebugInfo debug_info);
NodeAndBlock<FreeNode> add_free_block(builder::StructuredKRELBuilder& builder,
                                      structured_control_flow::Sequence& sequence,
                                      const std::string& container, const types::IType& type,
                                      DebugInfo debug_info);

// src -> "_src" and dst -> "_dst" of a new copy node: the source comes first here, the destination first
// in the node and in the call it prints.
MemcpyNode& add_memcpy_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& src, const std::string& dst, const symbolic::Expression& count,
                            const types::IType& type, DebugInfo debug_info);
NodeAndBlock<MemcpyNode> add_memcpy_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence, const std::string& src,
                                          const std::string& dst, const symbolic::Expression& count,
                                          const types::IType& type, DebugInfo debug_info);
MemmoveNode& add_memmove_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                              const std::string& src, const std::string& dst,
                              const symbolic::Expression& count, const types::IType& type,
                              DebugInfo debug_info);
NodeAndBlock<MemmoveNode> add_memmove_block(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Sequence& sequence,
                                            const std::string& src, const std::string& dst,
                                            const symbolic::Expression& count, const types::IType& type,
                                            DebugInfo debug_info);

// ptr -> "_ptr" of a new Memset node.
MemsetNode& add_memset_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& ptr, const symbolic::Expression& value,
                            const symbolic::Expression& num, const types::IType& type, DebugInfo debug_info);
NodeAndBlock<MemsetNode> add_memset_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence, const std::string& ptr,
                                          const symbolic::Expression& value, const symbolic::Expression& num,
                                          const types::IType& type, DebugInfo debug_info);

}  // namespace krel::stdlib
