/*
 * Checks how tensor layouts are written to JSON and read back. A shared helper writes a layout
 * into an object, and the tests compare that document with exact text, with the layout read from
 * it, or with a second writing. The refusal cases start from documents instead and compare the
 * whole error message, so wording counts as much as the exception type.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
using krel::math::tensor::TensorLayout;
using nlohmann::json;

// The object starts with a key of its own, so the expected text shows that serializing adds to the
// given object and leaves what is already there.
json write(const TensorLayout& layout) {
    json j = {{"kept", 1}};
    layout.serialize_to_json(j);
    return j;
}

TEST(TensorLayoutJson, WrittenFormAndRoundTrip) {
    EXPECT_EQ(write(TensorLayout({}, {}, sym::zero())).dump(),
              R"({"kept":1,"offset":"0","shape":[],"strides":[]})");

    const auto n = sym::symbol("N"), m = sym::symbol("M");
    // The flip makes the strides and offset differ from the plain row-major form, so the round
    // trip cannot pass by falling back to defaults.
    const TensorLayout flipped = *TensorLayout({n, sym::mul(n, m)}, {}, sym::integer(3)).flip(1);
    const json j = write(flipped);
    EXPECT_EQ(j["shape"], json({"N", "M*N"}));
    EXPECT_TRUE(TensorLayout::deserialize_from_json(j) == flipped);
    EXPECT_EQ(write(TensorLayout::deserialize_from_json(j)), j);
}

TEST(TensorLayoutJson, NullOrEmptyStridesAreRowMajor) {
    for (const json& strides : {json(nullptr), json::array()}) {
        const json j = {{"shape", {"2", "3", "4"}}, {"strides", strides}, {"offset", "0"}};
        // Each stride is the product of the sizes after its axis: for 2, 3, 4 that is 3*4 = 12,
        // then 4, then 1.
        EXPECT_EQ(write(TensorLayout::deserialize_from_json(j))["strides"], json({"12", "4", "1"}));
    }
}

TEST(TensorLayoutJson, MalformedLayoutsAreRefused) {
    struct Case {
        json document;
        std::string message;
    };
    const Case cases[] = {
        {json::array(), "JSON tensor layout: expected an object, found array"},
        {{{"strides", json::array()}, {"offset", "0"}}, "JSON tensor layout: missing key \"shape\""},
        {{{"shape", {"2"}}, {"strides", {"1"}}}, "JSON tensor layout: missing key \"offset\""},
        {{{"shape", {2}}, {"strides", {"1"}}, {"offset", "0"}},
         "JSON tensor layout: entries of \"shape\" must be strings, found number"},
        {{{"shape", "2"}, {"strides", {"1"}}, {"offset", "0"}},
         "JSON tensor layout: \"shape\" must be an array, found string"},
        {{{"shape", {"2"}}, {"strides", {"1"}}, {"offset", 0}},
         "JSON tensor layout: \"offset\" must be a string, found number"},
    };
    // ADD_FAILURE catches a document that is accepted; an exception that is no runtime_error
    // escapes the handler and fails the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.dump());
        try {
            TensorLayout::deserialize_from_json(c.document);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // Strides that do not match the axes are refused by the layout itself.
    EXPECT_THROW(
        TensorLayout::deserialize_from_json({{"shape", {"2", "3"}}, {"strides", {"1"}}, {"offset", "0"}}),
        std::invalid_argument);
}

}  // namespace
