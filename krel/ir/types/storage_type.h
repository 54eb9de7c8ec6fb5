// Where a value lives ("CPU_Stack", "NV_Shared", ... an open set of names that back ends extend) and
// whether the generated function allocates and frees it itself. Held by value in every type; the type
// rules never look at it.
#pragma once

#include <cstdint>
#include <string>

#include "krel/symbolic/symbolic.h"

namespace krel::types {

enum class AllocationType : std::uint32_t {
    Unmanaged = 0,  // the generated function leaves it alone
    Managed = 1,    // the generated function allocates it on entry (frees it on exit)
};

class StorageType {
public:
    // No allocation size, no args, neither allocated nor freed by the generated function.
    explicit StorageType(std::string value);
    StorageType(std::string value, symbolic::Expression allocation_size, AllocationType allocation,
                AllocationType deallocation, symbolic::Expression args);

    static StorageType CPU_Stack();
    static StorageType CPU_Heap();
    static StorageType NV_Generic();
    static StorageType NV_Global();
    static StorageType NV_Shared();
    static StorageType NV_Constant();
    static StorageType NV_Symbol();
    static StorageType AMD_Generic();

    const std::string& value() const { return value_; }
    // Bytes the generated code allocates; null when not given.
    const symbolic::Expression& allocation_size() const { return allocation_size_; }
    AllocationType allocation() const { return allocation_; }
    AllocationType deallocation() const { return deallocation_; }
    // Carried for a target's allocator, never interpreted by the types; null when absent.
    const symbolic::Expression& args() const { return args_; }

private:
    std::string value_;
    symbolic::Expression allocation_size_;
    AllocationType allocation_ = AllocationType::Unmanaged;
    AllocationType deallocation_ = AllocationType::Unmanaged;
    symbolic::Expression args_;
};

}  // namespace krel::types
