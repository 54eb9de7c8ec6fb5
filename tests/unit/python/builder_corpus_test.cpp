// Programs written with the IR builder, one call after the other in the order the Python builder makes
// its elements. The Python tests build the same programs through the Python builder and compare them
// with these documents, kept under tests/python/corpus/builder/ and current through this test.
#include <gtest/gtest.h>

#include <string>

#include "builder_programs.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/corpus_file.h"

namespace {

TEST(BuilderCorpus, FilesHoldTheCurrentDocuments) {
    const auto folder = krel::testing::python_corpus_folder();
    if (!folder)
        GTEST_SKIP() << "KREL_SOURCE_DIR is not set";
    krel::serializer::register_default_serializers();
    for (const auto& [name, program] : krel::testing::builder_programs()) {
        SCOPED_TRACE(name);
        const auto function = program.with_ir_builder();
        EXPECT_NO_THROW(function->validate());
        const auto document = krel::serializer::JSONSerializer().serialize(*function, nullptr, nullptr);
        krel::testing::expect_corpus_file(*folder / "builder" / (name + ".json"), document.dump(2) + "\n");
    }
}

}  // namespace
