// A library dependency with fixed name, includes and globally unique ids, for the factory and generator
// tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"

namespace krel::codegen::testing {

class TestLibrary final : public LibDependency {
public:
    // With yielding includes the library can yield its ids and is then included through those.
    TestLibrary(std::string name, std::vector<std::string> includes, std::vector<std::string_view> ids = {},
                std::optional<std::vector<std::string>> yielding_includes = std::nullopt)
        : name_(std::move(name)), includes_(std::move(includes)), ids_(std::move(ids)),
          yielding_includes_(std::move(yielding_includes)) {}
    std::string_view name() const override { return name_; }
    void enumerate_includes(std::vector<std::string>& includes) const override {
        includes.insert(includes.end(), includes_.begin(), includes_.end());
    }
    const std::vector<std::string_view>& globally_unique_ids() const override { return ids_; }
    bool can_yield_ids() const override { return yielding_includes_.has_value(); }
    void enumerate_yielding_includes(std::vector<std::string>& includes) const override {
        includes.insert(includes.end(), yielding_includes_->begin(), yielding_includes_->end());
    }

private:
    std::string name_;
    std::vector<std::string> includes_;
    std::vector<std::string_view> ids_;
    std::optional<std::vector<std::string>> yielding_includes_;
};

}  // namespace krel::codegen::testing
