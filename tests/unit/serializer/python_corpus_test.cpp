// The Python tests read the document corpus from files under tests/python/corpus/. The module does not
// know the corpus's test-only library node, so the files hold each document without it (and without
// its memlets). This test keeps them current: it writes every document afresh and compares. With
// KREL_UPDATE_PYTHON_CORPUS set it rewrites the files instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "document_fixture.h"
#include "krel/serializer/json_serializer.h"
#include "krel/testing/corpus_file.h"

namespace {

using krel::serializer::JSONSerializer;
using nlohmann::json;

bool is_corpus_node(const json& node) {
    return node.value("type", "") == "library_node" && node.value("code", "") == "CorpusNode";
}

// Removes the corpus's own library nodes, with every memlet at them, from each graph of the document.
void strip_corpus_nodes(json& value) {
    if (value.is_array()) {
        for (json& entry : value)
            strip_corpus_nodes(entry);
        return;
    }
    if (!value.is_object())
        return;
    if (value.value("type", "") == "dataflow") {
        std::set<std::uint64_t> removed;
        json kept = json::array();
        for (const json& node : value.at("nodes")) {
            if (is_corpus_node(node))
                removed.insert(node.at("element_id").get<std::uint64_t>());
            else
                kept.push_back(node);
        }
        value["nodes"] = std::move(kept);
        json edges = json::array();
        for (const json& edge : value.at("edges"))
            if (!removed.count(edge.at("src").get<std::uint64_t>()) &&
                !removed.count(edge.at("dst").get<std::uint64_t>()))
                edges.push_back(edge);
        value["edges"] = std::move(edges);
        return;
    }
    for (auto& [key, member] : value.items())
        strip_corpus_nodes(member);
}

// Indented, so that a change of the corpus shows as a readable difference.
std::string python_document(const krel::StructuredKREL& function) {
    json document = JSONSerializer().serialize(function, nullptr, nullptr);
    strip_corpus_nodes(document);
    return document.dump(2) + "\n";
}

TEST(PythonCorpus, FilesHoldTheCurrentDocuments) {
    const auto folder = krel::testing::python_corpus_folder();
    if (!folder)
        GTEST_SKIP() << "KREL_SOURCE_DIR is not set";

    for (const auto& [name, build] : krel::testing::corpus()) {
        SCOPED_TRACE(name);
        const std::string text = python_document(*build());
        // What the Python tests load must be a valid function without the test-only node.
        const auto reread = JSONSerializer().deserialize(json::parse(text));
        EXPECT_NO_THROW(reread->validate());
        EXPECT_EQ(krel::testing::document_text(*reread), json::parse(text).dump());

        krel::testing::expect_corpus_file(*folder / (name + ".json"), text);
    }
}

}  // namespace
