// The checked-in fuzz corpus (fuzz/corpus/<harness>/: the inputs of past findings and seeds) replayed
// through the properties the fuzz harnesses check, so that every build keeps them fixed without
// fuzzing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"

namespace {

namespace fs = std::filesystem;

fs::path corpus(const char* harness) {
    const char* source = std::getenv("KREL_SOURCE_DIR");
    return fs::path(source != nullptr ? source : ".") / "fuzz" / "corpus" / harness;
}

void replay(const char* harness, const std::function<void(std::string_view)>& check) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(corpus(harness))) {
        inputs.push_back(entry.path());
    }
    ASSERT_FALSE(inputs.empty()) << corpus(harness);
    for (const auto& input : inputs) {
        std::ifstream file(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        try {
            check(bytes);
        } catch (const std::exception& error) {
            ADD_FAILURE() << input.filename() << ": " << error.what();
        }
    }
}

TEST(FuzzCorpus, SymcoreParser) {
    replay("symcore", fuzz::symcore_round_trip);
}

TEST(FuzzCorpus, ExpressionText) {
    replay("expression_text", fuzz::expression_text_round_trip);
}

TEST(FuzzCorpus, JsonDocument) {
    replay("json_document", fuzz::json_document_round_trip);
}

}  // namespace
