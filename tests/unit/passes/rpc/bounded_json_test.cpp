// The reader of replies: members nobody reads are looked at but not built, and a text whose values would
// build far more than its bytes is refused by name before it does.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/remote/bounded_json.h"
#include "krel/remote/rpc_messages.h"

namespace krel::passes::rpc::testing {
namespace {

std::string repeated(const std::string& item, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + item;
    }
    return text + "]";
}

TEST(BoundedJson, MembersNobodyReadsAreCheckedButNotBuilt) {
    const std::string unread = repeated("[[1, \"x\"], {\"k\": [true, null]}]", 20000);
    struct Case {
        const char* name;
        std::string text;
        nlohmann::json expected;
    };
    const std::vector<Case> cases = {
        {"an unread member among read ones",
         "{\"padding\": " + unread + ", \"session_id\": \"s-1\"}",
         {{"session_id", "s-1"}}},
        {"unread scalars", "{\"a\": 1, \"b\": \"two\", \"error\": \"e\", \"c\": null}", {{"error", "e"}}},
        {"a read member holding a name of an unread one",
         "{\"results\": [{\"padding\": [1]}], \"padding\": {\"results\": 2}}",
         {{"results", {{{"padding", {1}}}}}}},
        {"an array at the top", "[{\"padding\": 1}]", nlohmann::json::array({{{"padding", 1}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_bounded_json(c.text, true, nullptr, &kAnswerMembers);
        ASSERT_TRUE(std::holds_alternative<nlohmann::json>(read));
        EXPECT_EQ(std::get<nlohmann::json>(read), c.expected);
    }
    // A text inside an unread member is still seen by the check, and a member's name too.
    for (const std::string text : {"{\"padding\": [[\"secret\"]]}", "{\"padding\": {\"secret\": 1}}"}) {
        auto read = read_bounded_json(
            text, true, [](std::string_view t) { return t == "secret"; }, &kAnswerMembers);
        ASSERT_TRUE(std::holds_alternative<JsonTextFailure>(read)) << text;
        EXPECT_TRUE(std::get<JsonTextFailure>(read).refused_text) << text;
    }
    // The depth bound counts the levels of unread members too.
    const std::string deep =
        "{\"padding\": " + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
    auto too_deep = read_bounded_json(deep, true, nullptr, &kAnswerMembers);
    ASSERT_TRUE(std::holds_alternative<JsonTextFailure>(too_deep));
    EXPECT_TRUE(std::get<JsonTextFailure>(too_deep).too_deep);
}

TEST(BoundedJson, ATextThatWouldBuildFarMoreThanItsBytesIsRefused) {
    // Objects of empty names: about 25 times their bytes by the reader's estimate.
    const std::string dense = "{\"results\": " + repeated("{\"\":{\"\":{\"\":{}}}}", 20000) + "}";
    auto read = read_bounded_json(dense, true, nullptr, &kAnswerMembers);
    ASSERT_TRUE(std::holds_alternative<JsonTextFailure>(read));
    const JsonTextFailure& failure = std::get<JsonTextFailure>(read);
    EXPECT_TRUE(failure.too_large);
    EXPECT_EQ(
        failure.message().rfind("holds more values than 24 times its size in bytes may build at line 1, "
                                "column ",
                                0),
        0u)
        << failure.message();
    // The same values unread cost nothing, and common shapes build well within the bound.
    const std::string unread = "{\"padding\": " + repeated("{\"\":{\"\":{\"\":{}}}}", 20000) + "}";
    EXPECT_TRUE(
        std::holds_alternative<nlohmann::json>(read_bounded_json(unread, true, nullptr, &kAnswerMembers)));
    for (const std::string item :
         {"[]", "{}", "0", "{\"a\":0}", "\"\"", "[[0, 1], []]", "{\"element_id\": 12}"}) {
        const std::string text = "{\"results\": " + repeated(item, 50000) + "}";
        EXPECT_TRUE(
            std::holds_alternative<nlohmann::json>(read_bounded_json(text, true, nullptr, &kAnswerMembers)))
            << item;
    }
}

}  // namespace
}  // namespace krel::passes::rpc::testing
