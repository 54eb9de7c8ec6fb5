// A function whose containers and structures tests can set directly, standing in for the builder, and
// the check of an IR error's message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/type.h"

namespace krel::testing {

class TestFunction : public Function {
public:
    using Function::Function;
    explicit TestFunction(const std::string& name = "f") : Function(name, FunctionType_CPU) {}

    void add_container(const std::string& name, const types::IType& type, bool argument = false) {
        containers_[name] = type.clone();
        if (argument) {
            arguments_.push_back(name);
        }
    }

    void add_external(const std::string& name, const types::IType& type, LinkageType linkage) {
        containers_[name] = type.clone();
        externals_.push_back(name);
        linkage_types_[name] = linkage;
    }

    types::StructureDefinition& add_structure(const std::string& name, bool is_packed = false) {
        auto& slot = structures_[name];
        slot = std::make_unique<types::StructureDefinition>(name, is_packed);
        return *slot;
    }

    void add_assumption(const symbolic::Assumption& assumption) {
        assumptions_.insert_or_assign(assumption.symbol(), assumption);
    }
};

// call throws InvalidKRELException with exactly this message.
inline void expect_krel_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const InvalidKRELException& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace krel::testing
