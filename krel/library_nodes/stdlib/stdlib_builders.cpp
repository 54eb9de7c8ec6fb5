/*
 * Each node is wired in the same order: access nodes first, then the library node, then the
 * memlets, because a memlet needs both of its ends. The block variants append a block through
 * in_new_block() and do the same insertion inside it, handing back the node together with its
 * block. Malloc alone has a memlet leaving the node; the others take their pointers as inputs,
 * even where the call writes through them.
 */
#include "krel/library_nodes/stdlib/stdlib_builders.h"

#include <type_traits>

namespace krel::stdlib {

namespace {

// A new block at the end of the sequence, filled by add(block).
template <class Add>
auto in_new_block(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& sequence,
                  Add add) {
    // The block is appended before add runs, so the node is created in a block that already has
    // its place in the sequence.
    auto& block = builder.add_block(sequence);
    // add has to return a reference: auto& does not bind to a temporary. That is why the lambdas
    // below spell out their return type; plain deduction would drop the reference and try to
    // return the node by value.
    auto& node = add(block);
    // The pair holds references, so neither object is copied. For a node of type MallocNode& the
    // result is NodeAndBlock<MallocNode>, which the caller returns as it stands.
    return NodeAndBlock<std::remove_reference_t<decltype(node)>>{node, block};
}

// Both access nodes are made before the node; the pointers are inputs of the node, never outputs.
template <class Node>
Node& add_copy_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                    const std::string& src, const std::string& dst, const symbolic::Expression& count,
                    const types::IType& type, const DebugInfo& debug_info) {
    data_flow::AccessNode& source = builder.add_access(block, src);
    data_flow::AccessNode& destination = builder.add_access(block, dst);
    // A null count is refused by the node's constructor, so no memlet has been added at that
    // point.
    auto& node = builder.add_library_node<Node>(block, debug_info, count);
    // Connectors are chosen by name, so the source-first arguments here do not depend on the
    // destination-first input list of the node. The destination memlet also runs into the node:
    // the call reads the pointer value and writes only the memory behind it. The empty subset
    // stands for the container itself, with no index applied.
    builder.add_computational_memlet(block, source, node, "_src", {}, type);
    builder.add_computational_memlet(block, destination, node, "_dst", {}, type);
    return node;
}

}  // namespace

MallocNode& add_malloc_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& container, const symbolic::Expression& size,
                            const types::IType& type, DebugInfo debug_info) {
    data_flow::AccessNode& access = builder.add_access(block, container);
    auto& node = builder.add_library_node<MallocNode>(block, debug_info, size);
    // The node is the starting end here: output 0, the returned pointer, flows into the container.
    builder.add_computational_memlet(block, node, node.output(0), access, {}, type);
    return node;
}

NodeAndBlock<MallocNode> add_malloc_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence,
                                          const std::string& container, const symbolic::Expression& size,
                                          const types::IType& type, DebugInfo debug_info) {
    // Capturing by reference works because in_new_block() calls the lambda before it returns,
    // while the arguments are still alive. It calls it once, so debug_info can be moved out.
    return in_new_block(builder, sequence, [&](structured_control_flow::Block& block) -> MallocNode& {
        return add_malloc_node(builder, block, container, size, type, std::move(debug_info));
    });
}

FreeNode& add_free_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const std::string& container, const types::IType& type, DebugInfo debug_info) {
    data_flow::AccessNode& access = builder.add_access(block, container);
    auto& node = builder.add_library_node<FreeNode>(block, debug_info);
    // Free has a single pointer input, so index 0 names the connector without repeating its
    // string.
    builder.add_computational_memlet(block, access, node, node.input(0), {}, type);
    return node;
}

NodeAndBlock<FreeNode> add_free_block(builder::StructuredKRELBuilder& builder,
                                      structured_control_flow::Sequence& sequence,
                                      const std::string& container, const types::IType& type,
                                      DebugInfo debug_info) {
    return in_new_block(builder, sequence, [&](structured_control_flow::Block& block) -> FreeNode& {
        return add_free_node(builder, block, container, type, std::move(debug_info));
    });
}

MemcpyNode& add_memcpy_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& src, const std::string& dst, const symbolic::Expression& count,
                            const types::IType& type, DebugInfo debug_info) {
    // Nothing here compares src with dst. C's memcpy is undefined for overlapping ranges, so a
    // caller that cannot rule out overlap needs add_memmove_node().
    return add_copy_node<MemcpyNode>(builder, block, src, dst, count, type, debug_info);
}

NodeAndBlock<MemcpyNode> add_memcpy_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence, const std::string& src,
                                          const std::string& dst, const symbolic::Expression& count,
                                          const types::IType& type, DebugInfo debug_info) {
    return in_new_block(builder, sequence, [&](structured_control_flow::Block& block) -> MemcpyNode& {
        return add_copy_node<MemcpyNode>(builder, block, src, dst, count, type, debug_info);
    });
}

MemmoveNode& add_memmove_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                              const std::string& src, const std::string& dst,
                              const symbolic::Expression& count, const types::IType& type,
                              DebugInfo debug_info) {
    // The wiring equals that of memcpy; the node type alone decides which call is printed and
    // which access promises are made about the pointers.
    return add_copy_node<MemmoveNode>(builder, block, src, dst, count, type, debug_info);
}

NodeAndBlock<MemmoveNode> add_memmove_block(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Sequence& sequence,
                                            const std::string& src, const std::string& dst,
                                            const symbolic::Expression& count, const types::IType& type,
                                            DebugInfo debug_info) {
    return in_new_block(builder, sequence, [&](structured_control_flow::Block& block) -> MemmoveNode& {
        return add_copy_node<MemmoveNode>(builder, block, src, dst, count, type, debug_info);
    });
}

MemsetNode& add_memset_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& ptr, const symbolic::Expression& value,
                            const symbolic::Expression& num, const types::IType& type, DebugInfo debug_info) {
    data_flow::AccessNode& access = builder.add_access(block, ptr);
    // value and num have the same type, so a swap would still compile. With value 0 and num 64 the
    // call clears 64 bytes; swapped, it would ask for 0 bytes of value 64.
    auto& node = builder.add_library_node<MemsetNode>(block, debug_info, value, num);
    builder.add_computational_memlet(block, access, node, node.input(0), {}, type);
    return node;
}

NodeAndBlock<MemsetNode> add_memset_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence, const std::string& ptr,
                                          const symbolic::Expression& value, const symbolic::Expression& num,
                                          const types::IType& type, DebugInfo debug_info) {
    return in_new_block(builder, sequence, [&](structured_control_flow::Block& block) -> MemsetNode& {
        return add_memset_node(builder, block, ptr, value, num, type, std::move(debug_info));
    });
}

}  // namespace krel::stdlib
