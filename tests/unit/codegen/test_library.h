// A library dependency with fixed name, includes and globally unique ids, for the factory and generator
// tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"

namespace krel::codegen::testing {

class TestLibrary final : public LibDependency {
public:
    TestLibrary(std::string name, std::vector<std::string> includes, std::vector<std::string_view> ids = {})
        : name_(std::move(name)), includes_(std::move(includes)), ids_(std::move(ids)) {}
    std::string_view name() const override { return name_; }
    void enumerate_includes(std::vector<std::string>& includes) const override {
        includes.insert(includes.end(), includes_.begin(), includes_.end());
    }
    const std::vector<std::string_view>& globally_unique_ids() const override { return ids_; }

private:
    std::string name_;
    std::vector<std::string> includes_;
    std::vector<std::string_view> ids_;
};

}  // namespace krel::codegen::testing
