/*
 * Stores the storage type, alignment and initializer text common to the concrete types derived
 * from it.
 */
#include "krel/ir/types/type.h"

#include <utility>

namespace krel::types {

IType::IType(StorageType storage_type, std::size_t alignment, const std::string& initializer)
    : storage_type_(std::move(storage_type)), alignment_(alignment), initializer_(initializer) {}

}  // namespace krel::types
