#include "krel/ir/types/storage_type.h"

#include <utility>

namespace krel::types {

StorageType::StorageType(std::string value) : value_(std::move(value)) {}

StorageType::StorageType(std::string value, symbolic::Expression allocation_size, AllocationType allocation,
                         AllocationType deallocation, symbolic::Expression args)
    : value_(std::move(value)), allocation_size_(std::move(allocation_size)), allocation_(allocation),
      deallocation_(deallocation), args_(std::move(args)) {}

StorageType StorageType::CPU_Stack() {
    return StorageType("CPU_Stack");
}
StorageType StorageType::CPU_Heap() {
    return StorageType("CPU_Heap");
}
StorageType StorageType::NV_Generic() {
    return StorageType("NV_Generic");
}
StorageType StorageType::NV_Global() {
    return StorageType("NV_Global");
}
StorageType StorageType::NV_Shared() {
    return StorageType("NV_Shared");
}
StorageType StorageType::NV_Constant() {
    return StorageType("NV_Constant");
}
StorageType StorageType::NV_Symbol() {
    return StorageType("NV_Symbol");
}
StorageType StorageType::AMD_Generic() {
    return StorageType("AMD_Generic");
}

}  // namespace krel::types
