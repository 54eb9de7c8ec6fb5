/*
 * Turns a memcpy or memset node into the runtime statements that carry it out. A writer casts the
 * node to its class, renders the byte count (and the fill value) with the language extension and
 * hands the texts to the matching method of GPUMemoryStatements. The dispatcher template binds
 * node class and writer at compile time, and the static_cast checks nothing, so the two must be
 * paired correctly where the template is instantiated.
 */
#include "krel/targets/gpu/gpu_memory_dispatchers.h"

#include "krel/codegen/language_extensions/language_extension.h"

namespace krel::gpu {

// Inputs follow the connector order, destination at 0 and source at 1; at() throws
// std::out_of_range when one is absent.
void write_device_memcpy(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs) {
    const auto& memcpy = static_cast<const stdlib::MemcpyNode&>(node);
    statements.device_memcpy(inputs.at(0).expression, inputs.at(1).expression,
                             statements.language_extension.expression(memcpy.count()));
}

void write_staged_memcpy(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs) {
    const auto& memcpy = static_cast<const stdlib::MemcpyNode&>(node);
    statements.staged_memcpy(inputs.at(0).expression, inputs.at(1).expression,
                             statements.language_extension.expression(memcpy.count()));
}

void write_device_memset(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs) {
    const auto& memset = static_cast<const stdlib::MemsetNode&>(node);
    statements.device_memset(inputs.at(0).expression,
                             statements.language_extension.expression(memset.value()),
                             statements.language_extension.expression(memset.num()));
}

void write_staged_memset(const GPUMemoryStatements& statements, const data_flow::LibraryNode& node,
                         const std::vector<codegen::DispatchInput>& inputs) {
    const auto& memset = static_cast<const stdlib::MemsetNode&>(node);
    statements.staged_memset(inputs.at(0).expression,
                             statements.language_extension.expression(memset.value()),
                             statements.language_extension.expression(memset.num()));
}

}  // namespace krel::gpu
