// The parts of the library-node pattern that every family shares: the names of codes and implementation
// types, the registration of a family's dispatchers and serializers, and the members every node
// serializer reads before its own.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::library_nodes::pattern_test {
namespace {

using nlohmann::json;

// Each row is checked twice: the text read out of the constant must equal the literal, and the
// constant must equal a StringEnum built from that literal alone. A changed spelling would part
// the constant from keys and JSON codes that are written as plain text.
TEST(Vocabulary, EveryNameHasItsText) {
    struct Name {
        // Held by reference, so the loop compares the namespace constant itself and not a copy
        // made for the table.
        const StringEnum& constant;
        const char* text;
    };
    const std::vector<Name> names = {
        {data_flow::LibraryNodeType_BarrierLocal, "barrier_local"},
        {data_flow::LibraryNodeType_Call, "Call"},
        {data_flow::LibraryNodeType_Invoke, "Invoke"},
        {data_flow::LibraryNodeType_LoadConst, "LoadConst"},
        {data_flow::LibraryNodeType_Metadata, "Metadata"},
        {stdlib::LibraryNodeType_Alloca, "Alloca"},
        {stdlib::LibraryNodeType_Assert, "Assert"},
        {stdlib::LibraryNodeType_Calloc, "Calloc"},
        {stdlib::LibraryNodeType_Free, "Free"},
        {stdlib::LibraryNodeType_Malloc, "Malloc"},
        {stdlib::LibraryNodeType_Memcpy, "Memcpy"},
        {stdlib::LibraryNodeType_Memmove, "Memmove"},
        {stdlib::LibraryNodeType_Memset, "Memset"},
        {stdlib::LibraryNodeType_Trap, "Trap"},
        {stdlib::LibraryNodeType_Unreachable, "Unreachable"},
        {math::blas::LibraryNodeType_DOT, "DOT"},
        {math::blas::LibraryNodeType_GEMM, "GEMM"},
        {math::blas::LibraryNodeType_BatchedGEMM, "BatchedGEMM"},
        {math::cmath::LibraryNodeType_CMath, "CMath"},
        {math::cmath::LibraryNodeType_Intrinsic, "Intrinsic"},
        {offloading::LibraryNodeType_External_Offloading, "ExternalOffloading"},
        {cuda::LibraryNodeType_CUDA_Offloading, "CUDAOffloading"},
        {rocm::LibraryNodeType_ROCM_Offloading, "ROCMOffloading"},
        {tenstorrent::LibraryNodeType_Tenstorrent_Offloading, "TTOffloading"},
        {data_flow::ImplementationType_NONE, ""},
        {math::blas::ImplementationType_BLAS, "BLAS"},
        {cuda::ImplementationType_CUDAWithTransfers, "CUDAWithTransfers"},
        {cuda::ImplementationType_CUDAWithoutTransfers, "CUDAWithoutTransfers"},
        {rocm::ImplementationType_ROCMWithTransfers, "ROCMWithTransfers"},
        {rocm::ImplementationType_ROCMWithoutTransfers, "ROCMWithoutTransfers"},
        {tenstorrent::ImplementationType_Tenstorrent_WithTransfers, "TENSTORRENT_WithTransfers"},
        {tenstorrent::ImplementationType_Tenstorrent_WithoutTransfers, "TENSTORRENT_WithoutTransfers"},
    };
    for (const Name& name : names) {
        EXPECT_EQ(name.constant.value(), name.text);
        // Registry keys and JSON codes meet the constants by text alone.
        EXPECT_TRUE(name.constant == StringEnum(name.text)) << name.text;
    }
}

// Two node classes and two dispatchers of this test only, under codes nothing else registers.
class FirstNode : public data_flow::LibraryNode {
public:
    // The code is fixed here, so OtherNode, which inherits this constructor, carries
    // "pattern_test::First" too. The factory test relies on that: its nodes differ in C++ type,
    // not in code.
    FirstNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, data_flow::DataFlowGraph& graph)
        : LibraryNode(id, info, vertex, graph, StringEnum("pattern_test::First"), {}, {}, true,
                      data_flow::ImplementationType_NONE) {}
    // The node holds no expression, so there is nothing to rewrite. Overriding one overload hides
    // the others of that name in the base, which is why the using declaration below brings them
    // back.
    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    // Debug information is all that carries over from this node; the id, vertex and graph come
    // from the caller, who places the copy.
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<FirstNode>(id, debug_info(), vertex, graph);
    }
    symbolic::SymbolSet symbols() const override { return {}; }
};

// Adds nothing but a dynamic type of its own below FirstNode, which lets the factory test pass a
// subclass where FirstNode was registered.
class OtherNode final : public FirstNode {
    using FirstNode::FirstNode;
};

// Each Tag gives a distinct class, so a dynamic_cast on the factory's result tells which
// registration made it. The constructor takes a FirstNode, so a factory that is handed a general
// library node must cast it down first.
template <int Tag> class TaggedDispatcher final : public codegen::LibraryNodeDispatcher {
public:
    TaggedDispatcher(codegen::LanguageExtension& language, const Function& function,
                     const data_flow::DataFlowGraph& graph, const FirstNode& node)
        : LibraryNodeDispatcher(language, function, graph, node) {}
    static constexpr int tag = Tag;
};

// Writes its Tag as the whole JSON value and ignores the node, so the output names the
// registration it came from.
template <int Tag> class TaggedSerializer final : public serializer::LibraryNodeSerializer {
public:
    json serialize(const data_flow::LibraryNode&) override { return {{"tag", Tag}}; }
    // Overridden because the class has to be complete to be created; throwing makes an unexpected
    // read fail loudly.
    data_flow::LibraryNode& deserialize(const json&, builder::StructuredKRELBuilder&,
                                        structured_control_flow::Block&) override {
        throw std::logic_error("not read in this test");
    }
};

// Both registrations use one key. The second must neither fail nor replace the first, so the
// factory has to go on making TaggedDispatcher<1>.
TEST(Registration, DispatcherFactoryCastsToItsClassAndTheFirstRegistrationStays) {
    const StringEnum code("pattern_test::First");
    const StringEnum implementation("PatternTest");
    codegen::register_library_node_dispatcher<FirstNode, TaggedDispatcher<1>>(code, implementation);
    codegen::register_library_node_dispatcher<FirstNode, TaggedDispatcher<2>>(code, implementation);

    StructuredKREL function("f", FunctionType_CPU);
    codegen::CPPLanguageExtension language(function, "");
    data_flow::DataFlowGraph graph;
    FirstNode node(1, DebugInfo(), nullptr, graph);
    OtherNode other(2, DebugInfo(), nullptr, graph);

    // The key is the code and the implementation type joined by "::", here "pattern_test::First"
    // and "PatternTest".
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        "pattern_test::First::PatternTest");
    // Fatal on purpose: every check below calls the factory.
    ASSERT_TRUE(factory);
    const auto dispatcher = factory(language, function, graph, node);
    // Had the second registration won, the object would be a TaggedDispatcher<2> and this cast
    // would give null.
    EXPECT_NE(dynamic_cast<TaggedDispatcher<1>*>(dispatcher.get()), nullptr);
    // A subclass is still the registered class; an unrelated library node is not.
    EXPECT_NE(factory(language, function, graph, other), nullptr);
    // Has the same code as FirstNode but does not derive from it, so a refusal can come from the
    // C++ type alone and not from a differing code.
    struct Unrelated final : data_flow::LibraryNode {
        Unrelated(data_flow::DataFlowGraph& graph)
            : LibraryNode(3, DebugInfo(), nullptr, graph, StringEnum("pattern_test::First"), {}, {}, true,
                          data_flow::ImplementationType_NONE) {}
        void replace(symbolic::Expression, symbolic::Expression) override {}
        std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t, graph::Vertex,
                                                       data_flow::DataFlowGraph&) const override {
            return nullptr;
        }
        symbolic::SymbolSet symbols() const override { return {}; }
    } unrelated(graph);
    // std::bad_cast is what a dynamic_cast to a reference throws on a mismatch, so the wrong class
    // is refused before a dispatcher is built on it.
    EXPECT_THROW(factory(language, function, graph, unrelated), std::bad_cast);
}

TEST(Registration, SerializerFactoryMakesAFreshSerializerAndTheFirstRegistrationStays) {
    // A code apart from the dispatcher test's. Nothing here removes a registration, so it must be
    // a name that no other test depends on.
    const StringEnum code("pattern_test::Serialized");
    serializer::register_library_node_serializer<TaggedSerializer<1>>(code);
    serializer::register_library_node_serializer<TaggedSerializer<2>>(code);
    const auto factory =
        serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(code.value());
    ASSERT_TRUE(factory);
    const auto first = factory();
    const auto second = factory();
    // Both serializers are alive at this point, so equal addresses could only mean one shared
    // object.
    EXPECT_NE(first.get(), second.get());
    data_flow::DataFlowGraph graph;
    // Tag 1 shows that the first registration stayed. The parentheses around the expected value
    // keep the comma inside its braces from splitting the macro's arguments.
    EXPECT_EQ(first->serialize(FirstNode(1, DebugInfo(), nullptr, graph)), (json{{"tag", 1}}));
}

// A list of pairs that each start with a string becomes a JSON object, here with all the
// debug-information keys and "has" false.
json debug_info_json() {
    return {{"has", false},      {"filename", ""}, {"function", ""}, {"start_line", 0},
            {"start_column", 0}, {"end_line", 0},  {"end_column", 0}};
}

// The shared checks run in a fixed order: the value is an object, "code" exists, "code" is a
// string, and then its text matches. Each bad case stops at one of these steps and is known by its
// message.
TEST(NodeJson, CodeAndDebugInfoAreCheckedBeforeAnyOwnKey) {
    const StringEnum code("Malloc");
    json good = {{"code", "Malloc"}, {"debug_info", debug_info_json()}, {"element_id", 7}};
    EXPECT_NO_THROW(serializer::require_library_node_code(good, code));
    EXPECT_EQ(serializer::library_node_element(good), "library node 7");

    struct Bad {
        const char* what;
        json j;
        // Picks the exception for a code that differs. The cases with a missing or non-string code
        // pass invalid_krel and still expect a plain runtime error, so the choice does not reach
        // them.
        serializer::CodeMismatch mismatch;
        const char* message;
        // True if InvalidKRELException is expected, false if a plain std::runtime_error is.
        bool invalid_krel;
    };
    const std::vector<Bad> cases = {
        {"another node's code",
         {{"code", "Alloca"}},
         serializer::CodeMismatch::invalid_krel,
         "Invalid library node code",
         true},
        {"another node's code, plain error",
         {{"code", "Alloca"}},
         serializer::CodeMismatch::runtime_error,
         "Invalid library node code",
         false},
        {"no code",
         {{"element_id", 3}},
         serializer::CodeMismatch::invalid_krel,
         "JSON library node 3: missing key \"code\"",
         false},
        {"a code of the wrong kind",
         {{"code", 5}},
         serializer::CodeMismatch::invalid_krel,
         "JSON library node: \"code\" must be a string, found number",
         false},
        {"not an object", json::array({1}), serializer::CodeMismatch::invalid_krel,
         "JSON library node: expected an object, found array", false},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.what);
        // Handlers are tried in order, so the one for InvalidKRELException stands first; behind
        // the general handler it could be shadowed and the two kinds would no longer be told
        // apart.
        try {
            serializer::require_library_node_code(bad.j, code, bad.mismatch);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidKRELException& e) {
            EXPECT_TRUE(bad.invalid_krel);
            EXPECT_EQ(std::string(e.what()), bad.message);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(bad.invalid_krel);
            EXPECT_EQ(std::string(e.what()), bad.message);
        }
    }

    EXPECT_NO_THROW(serializer::library_node_debug_info(good));
    // Changes the shared object, so this part has to follow the checks that need it whole. The 7
    // in the message below comes from its "element_id".
    good.erase("debug_info");
    try {
        serializer::library_node_debug_info(good);
        ADD_FAILURE() << "a node without debug information was read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "JSON library node 7: missing key \"debug_info\"");
    }
}

}  // namespace
}  // namespace krel::library_nodes::pattern_test
