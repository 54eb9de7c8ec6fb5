#include "krel/library_nodes/stdlib/stdlib_builders.h"

namespace krel::stdlib {

MallocNode& add_malloc_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                            const std::string& container, const symbolic::Expression& size,
                            const types::IType& type, DebugInfo debug_info) {
    data_flow::AccessNode& access = builder.add_access(block, container);
    auto& node = builder.add_library_node<MallocNode>(block, debug_info, size);
    builder.add_computational_memlet(block, node, node.output(0), access, {}, type);
    return node;
}

NodeAndBlock<MallocNode> add_malloc_block(builder::StructuredKRELBuilder& builder,
                                          structured_control_flow::Sequence& sequence, const std::string& container,
                                          const symbolic::Expression& size, const types::IType& type,
                                          DebugInfo debug_info) {
    auto& block = builder.add_block(sequence);
    return {add_malloc_node(builder, block, container, size, type, std::move(debug_info)), block};
}

FreeNode& add_free_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const std::string& container, const types::IType& type, DebugInfo debug_info) {
    data_flow::AccessNode& access = builder.add_access(block, container);
    auto& node = builder.add_library_node<FreeNode>(block, debug_info);
    builder.add_computational_memlet(block, access, node, node.input(0), {}, type);
    return node;
}

NodeAndBlock<FreeNode> add_free_block(builder::StructuredKRELBuilder& builder,
                                      structured_control_flow::Sequence& sequence, const std::string& container,
                                      const types::IType& type, DebugInfo debug_info) {
    auto& block = builder.add_block(sequence);
    return {add_free_node(builder, block, container, type, std::move(debug_info)), block};
}

}  // namespace krel::stdlib
