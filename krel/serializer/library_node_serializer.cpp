#include "krel/serializer/library_node_serializer.h"

#include <utility>

#include "krel/library_nodes/blas/blas_registration.h"
#include "krel/library_nodes/cmath/cmath_registration.h"
#include "krel/library_nodes/core/core_registration.h"
#include "krel/library_nodes/stdlib/stdlib_registration.h"
#include "krel/library_nodes/tensor/tensor_registration.h"

namespace krel::serializer {

LibraryNodeSerializerRegistry::LibraryNodeSerializerRegistry() {
    factories_.max_load_factor(1.0f);
}

LibraryNodeSerializerRegistry& LibraryNodeSerializerRegistry::instance() {
    static LibraryNodeSerializerRegistry registry;
    return registry;
}

void LibraryNodeSerializerRegistry::register_library_node_serializer(std::string code,
                                                                     LibraryNodeSerializerFactory factory) {
    const std::lock_guard<std::mutex> lock(mutex_);
    factories_.try_emplace(std::move(code), std::move(factory));
}

LibraryNodeSerializerFactory LibraryNodeSerializerRegistry::get_library_node_serializer(std::string code) {
    // A native plug-in may still register while a build-pool worker reads JSON or generates code.
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = factories_.find(code);
    return it == factories_.end() ? LibraryNodeSerializerFactory() : it->second;
}

std::size_t LibraryNodeSerializerRegistry::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return factories_.size();
}

void register_default_serializers() {
    // Each family of built-in library nodes registers its serializers here, in this order: standard
    // library, core nodes (metadata, barrier, call, invoke, load-constant), C math, BLAS, tensor nodes.
    stdlib::register_stdlib_serializers();
    data_flow::register_core_serializers();
    math::cmath::register_cmath_serializers();
    math::blas::register_blas_serializers();
    math::tensor::register_tensor_serializers();
}

}  // namespace krel::serializer
