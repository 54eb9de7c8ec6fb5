// A structured function whose containers a test declares directly, standing in for the function
// builder's container operations.
#pragma once

#include <string>

#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/scalar.h"

namespace krel::testing {

class TestKREL : public StructuredKREL {
public:
    explicit TestKREL(const std::string& type = "CPU") : StructuredKREL("f", StringEnum(type)) {}

    void declare(const std::string& name, const types::IType& type) { containers_[name] = type.clone(); }
    void declare(const std::string& name, types::PrimitiveType primitive) {
        declare(name, types::Scalar(primitive));
    }
};

}  // namespace krel::testing
