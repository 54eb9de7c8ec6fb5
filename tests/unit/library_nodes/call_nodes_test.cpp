// Call and invoke nodes: validation against the callee's type, the name rule on callees, metadata,
// cloning, the printed calls in C and C++, and their JSON form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../codegen/generated_code.h"
#include "core_fixture.h"
#include "krel/codegen/language_extensions/c_language_extension.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/core/call_node.h"
#include "krel/library_nodes/core/invoke_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow::core_testing::calls {
namespace {

using symbolic::symbol;

// Builds the connector names x0, x1 and so on; a count of 0 gives an empty list. CallBlock
// rebuilds the same names when it attaches its memlets, so the two spellings must agree.
std::vector<std::string> argument_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i)
        names.push_back("x" + std::to_string(i));
    return names;
}

// Lets one test body cover both node kinds. The returned reference is to a node held by the block
// of f, so it must not be used after f is gone.
LibraryNode& add_caller(CalleeFunction& f, bool invoke, const std::string& callee, std::size_t inputs,
                        std::vector<std::string> outputs = {"_ret"}) {
    if (invoke) {
        return f.builder.add_library_node<InvokeNode>(*f.block, DebugInfo(), callee, outputs,
                                                      argument_names(inputs));
    }
    // A call takes one more argument than an invoke, the pointer metadata, which is left empty
    // here.
    return f.builder.add_library_node<CallNode>(*f.block, DebugInfo(), callee, outputs,
                                                argument_names(inputs),
                                                std::vector<PointerAccessMetaHandle>{});
}

TEST(CallValidation, CalleesAreCheckedAgainstTheirTypes) {
    // f2 has two parameters, so 1 and 3 inputs are both refused. fv passes with three inputs and
    // with none, and fp with five, so no fixed count is enforced for these two. The last three
    // rows fail on the callee itself, before a count could matter.
    const struct {
        const char* callee;
        std::size_t inputs;
        const char* problem;  // after the node's prefix; null when valid
    } cases[] = {
        {"f2", 2, nullptr},
        {"f2", 1, "Number of inputs does not match number of function parameters. Expected 2, got 1"},
        {"f2", 3, "Number of inputs does not match number of function parameters. Expected 2, got 3"},
        {"fv", 3, nullptr},
        {"fv", 0, nullptr},
        {"fp", 5, nullptr},
        {"g", 0, "Function 'g' must be declared."},
        {"a", 0, "'a' is not a function or pointer."},
        {"missing", 0, "Function 'missing' does not exist."},
    };
    for (const bool invoke : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(invoke ? "invoke of " : "call of ") + c.callee);
            // A fresh function for each case, so that nodes of earlier cases cannot influence the
            // validation.
            CalleeFunction f;
            // No memlets are attached, so the number compared with the parameters is that of the
            // input connectors, not of the edges.
            const LibraryNode& node = add_caller(f, invoke, c.callee, c.inputs);
            if (c.problem == nullptr) {
                EXPECT_NO_THROW(node.validate(f.function()));
                continue;
            }
            // Caught by hand instead of with EXPECT_THROW, because the whole text is compared,
            // including the prefix that tells an invoke from a call.
            try {
                node.validate(f.function());
                ADD_FAILURE() << "accepted";
            } catch (const InvalidKRELException& e) {
                EXPECT_EQ(e.what(), std::string(invoke ? "InvokeNode: " : "CallNode: ") + c.problem);
            }
        }
    }
}

// Names a call prints as an identifier, each refused before anything is added, when the builder makes
// the node and when a document is read.
const char* const kBadCallees[] = {"a.b", "1f", "f(x)", "int", "", "f x", "f;g", "a\"b"};

// The same name goes through both entrances, the builder and the JSON reader. "int" is in the list
// because a keyword has the shape of an identifier but cannot name a function.
TEST(CallValidation, CalleesThatAreNoIdentifiersAreRefusedAndNothingIsAdded) {
    serializer::register_default_serializers();
    for (const bool invoke : {false, true}) {
        for (const char* callee : kBadCallees) {
            SCOPED_TRACE(callee);
            CalleeFunction f;
            const std::size_t nodes = f.node_count();
            // The element counter is recorded as well as the node count: a node that was created
            // and then removed would leave the count as it was but would have used up an
            // identifier.
            const std::size_t ids = f.function().element_counter();
            // Passes no inputs, so the callee's name is the only thing that can be refused.
            EXPECT_THROW(add_caller(f, invoke, callee, 0), InvalidKRELException);
            const nlohmann::json j = {{"code", invoke ? "Invoke" : "Call"},
                                      {"debug_info", {{"has", false}}},
                                      {"callee_name", callee},
                                      {"outputs", nlohmann::json::array()},
                                      {"inputs", nlohmann::json::array()}};
            // The registry hands out a factory, and the trailing call creates the serializer. This
            // is why the default serializers are registered at the top of the test.
            const auto reader =
                serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(
                    j["code"].get<std::string>())();
            EXPECT_THROW(reader->deserialize(j, f.builder, *f.block), InvalidKRELException);
            EXPECT_EQ(f.node_count(), nodes);
            EXPECT_EQ(f.function().element_counter(), ids);
        }
    }
}

// Metadata is looked up by argument position, and a clone must own its copy of it. The call has
// three inputs although f2 takes two; that is allowed here because the count is checked only by
// validate, which this test does not call.
TEST(CallNode, MetadataIsPerArgumentAndClonesAreIndependent) {
    CalleeFunction f;
    std::vector<PointerAccessMetaHandle> meta;
    meta.push_back(PointerAccessMeta::create_read_only(symbol("N"), true));
    // An empty handle marks an argument about which nothing is known. It keeps the third entry at
    // index 2.
    meta.emplace_back();
    meta.push_back(PointerAccessMeta::create_full_write_only(symbol("M"), true));
    auto& call = f.builder.add_library_node<CallNode>(
        *f.block, DebugInfo(), "f2", std::vector<std::string>{"_ret"}, argument_names(3), std::move(meta));
    // Three ways to get no metadata: an index below the range, an argument with an empty handle,
    // and an index one past the last. None of them may throw or read outside the list.
    EXPECT_FALSE(call.pointer_access_type(-1));
    EXPECT_FALSE(call.pointer_access_type(1));
    EXPECT_FALSE(call.pointer_access_type(3));
    ASSERT_TRUE(call.pointer_access_type(0));
    ASSERT_TRUE(call.pointer_access_type(2));
    EXPECT_FALSE(call.pointer_access_type(0)->may_contain_writes());
    EXPECT_TRUE(call.pointer_access_type(2)->may_contain_writes());

    // The clone is owned by this pointer and is not added to the block, although it is given the
    // block's graph.
    const auto clone = call.clone(99, nullptr, f.block->dataflow());
    auto& copy = static_cast<CallNode&>(*clone);
    // Changes N to K in the copy only. If the two nodes shared their metadata, K would show up in
    // the original too, which the comparisons below rule out.
    copy.replace(symbol("N"), symbol("K"));
    nlohmann::json original, replaced;
    call.pointer_access_meta()[0]->serialize_to_json(original);
    copy.pointer_access_meta()[0]->serialize_to_json(replaced);
    EXPECT_NE(original, replaced);
    EXPECT_EQ(original.dump().find("K"), std::string::npos);
    EXPECT_FALSE(copy.pointer_access_meta()[1]);

    // The callee is a name, not an expression of the node.
    call.replace(symbol("f2"), symbol("other"));
    EXPECT_EQ(call.callee_name(), "f2");
    // Only the callee counts as a symbol of the node; N and M, which occur in the metadata, are
    // not reported. The callee is reported even though replace leaves it alone.
    ASSERT_EQ(call.symbols().size(), 1u);
    EXPECT_TRUE(symbolic::eq(*call.symbols().begin(), symbol("f2")));
    EXPECT_EQ(call.toStr(), "Call('f2')");
    EXPECT_TRUE(call.side_effect());
}

// The constructor appends "_unwind" when it is absent and keeps it when it is already last.
// Whether the invoke is void follows from its outputs and not from the callee: f2 is used in each
// row, yet {"out"} counts as void because its first output is not "_ret".
TEST(InvokeNode, UnwindIsTheLastOutputExactlyOnce) {
    const struct {
        std::vector<std::string> given;
        std::vector<std::string> outputs;
        bool is_void;
    } cases[] = {
        {{}, {"_unwind"}, true},
        {{"_ret"}, {"_ret", "_unwind"}, false},
        {{"_ret", "_unwind"}, {"_ret", "_unwind"}, false},
        {{"out"}, {"out", "_unwind"}, true},
    };
    for (const auto& c : cases) {
        CalleeFunction f;
        auto& invoke =
            f.builder.add_library_node<InvokeNode>(*f.block, DebugInfo(), "f2", c.given, argument_names(2));
        EXPECT_EQ(invoke.outputs(), c.outputs);
        EXPECT_EQ(invoke.is_void(f.function()), c.is_void);
        // A clone is built from outputs that already end in "_unwind", so a constructor that
        // appended blindly would give it a second one.
        EXPECT_EQ(static_cast<const CodeNode&>(*invoke.clone(7, nullptr, f.block->dataflow())).outputs(),
                  c.outputs);
        EXPECT_EQ(invoke.toStr(), "Invoke");
    }
    // A second "_unwind" would be declared twice.
    CalleeFunction f;
    EXPECT_THROW(f.builder.add_library_node<InvokeNode>(*f.block, DebugInfo(), "f2",
                                                        std::vector<std::string>{"_unwind", "_ret"},
                                                        argument_names(2)),
                 InvalidKRELException);
    // The refusal has to come before the node is added, so the block is still empty.
    EXPECT_EQ(f.node_count(), 0u);
}

// A block computing res from a and b through one call or invoke, in the given language.
struct CallBlock {
    CallBlock(bool invoke, const std::string& callee, std::vector<std::string> outputs, std::size_t inputs) {
        node = &add_caller(f, invoke, callee, inputs, outputs);
        // x0 reads a and the inputs after it read b, each through an access node of its own.
        for (std::size_t i = 0; i < inputs; ++i) {
            f.builder.add_computational_memlet(*f.block, f.builder.add_access(*f.block, i == 0 ? "a" : "b"),
                                               static_cast<CodeNode&>(*node), "x" + std::to_string(i), {},
                                               kDouble);
        }
        // Only a first output named "_ret" is stored to res. The emptiness test has to come first,
        // as front() on an empty vector is undefined.
        if (!outputs.empty() && outputs.front() == "_ret") {
            f.builder.add_computational_memlet(*f.block, static_cast<CodeNode&>(*node), "_ret",
                                               f.builder.add_access(*f.block, "res"), {}, kDouble);
        }
    }
    // Holds the graph that node points into, so the two must be used and destroyed together.
    CalleeFunction f;
    LibraryNode* node;
};

// A direct call uses the callee's name, while an indirect one casts the pointer to a function type
// put together from the connected inputs. With one double input and no "_ret" this is void
// (*)(double ). C++ gets a reinterpret_cast and C a plain cast. A call puts its arguments straight
// into the parentheses; an invoke first copies them to x0 and x1, outside the try block.
TEST(CallPrinting, DirectAndIndirectCallsInCAndCpp) {
    const struct {
        const char* name;
        bool invoke;
        const char* callee;
        std::vector<std::string> outputs;
        std::size_t inputs;
        bool c;
        // Compared character by character, so the spaces inside the casts and the blank line
        // before a closing brace are part of the expectation.
        const char* text;
    } cases[] = {
        {"non-void direct call",
         false,
         "f2",
         {"_ret"},
         2,
         false,
         "{\n    double _ret;\n    _ret = f2(a, b);\n    res = _ret;\n}\n"},
        {"void direct call without arguments", false, "fv", {}, 0, false, "{\n    fv();\n}\n"},
        {"first output not _ret is void", false, "f2", {"out"}, 2, false, "{\n    f2(a, b);\n}\n"},
        {"non-void indirect call, C++",
         false,
         "fp",
         {"_ret"},
         2,
         false,
         "{\n    double _ret;\n    _ret = reinterpret_cast<double  (*)(double , double )>(fp)(a, b);\n"
         "    res = _ret;\n}\n"},
        {"void indirect call without arguments, C++",
         false,
         "fp",
         {},
         0,
         false,
         "{\n    reinterpret_cast<void (*)()>(fp)();\n}\n"},
        {"void indirect call, C", false, "fp", {}, 1, true, "{\n    ((void (*)(double )) fp)(a);\n}\n"},
        {"non-void direct invoke",
         true,
         "f2",
         {"_ret"},
         2,
         false,
         "{\n    double x0 = a;\n    double x1 = b;\n    double _ret;\n    bool _unwind;\n\n    try {\n"
         "        _ret = f2(x0, x1);\n        _unwind = false;\n    } catch (...) {\n        _unwind = "
         "true;\n"
         "    }\n\n    res = _ret;\n}\n"},
        {"void indirect invoke",
         true,
         "fp",
         {},
         1,
         false,
         "{\n    double x0 = a;\n    bool _unwind;\n\n    try {\n"
         "        reinterpret_cast<void (*)(double )>(fp)(x0);\n        _unwind = false;\n    } catch (...) "
         "{\n"
         "        _unwind = true;\n    }\n\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is kept in a local variable because the printed node lives inside it.
        CallBlock block(c.invoke, c.callee, c.outputs, c.inputs);
        const Printed printed =
            c.c ? print_with<codegen::CLanguageExtension>(block.f.function(), *block.node)
                : print_with<codegen::CPPLanguageExtension>(block.f.function(), *block.node);
        EXPECT_EQ(printed.main, c.text);
        // Neither form may emit anything at file scope, so a callee's declaration has to come from
        // elsewhere.
        EXPECT_EQ(printed.globals, "");
    }
}

TEST(CallPrinting, TheCFormOfAnIndirectCallCompilesAsC) {
    KREL_REQUIRE_GENERATED_CODE();
    CallBlock block(false, "fp", {"_ret"}, 2);
    const std::string text = print_with<codegen::CLanguageExtension>(block.f.function(), *block.node).main;
    // The printed text is a braced block that uses a, b, fp and res without declaring them, so the
    // wrapper supplies them as parameters and a local variable. The result is only checked for
    // syntax and never run.
    codegen::testing::GeneratedCode(codegen::testing::Dialect::C)
        .syntax_check("double check(double a, double b, void* fp) {\n    double res;\n" + text +
                      "    return res;\n}\n");
}

TEST(CallPrinting, AResultNobodyReadsIsRefusedWithItsConnector) {
    CalleeFunction f;
    // The default output "_ret" is used, but no memlet reads it, unlike in CallBlock. Without an
    // edge the result has no destination, so printing must stop and name the connector.
    auto& call = add_caller(f, false, "fv", 0);
    try {
        print_with<codegen::CPPLanguageExtension>(f.function(), call);
        ADD_FAILURE() << "printed";
    } catch (const InvalidKRELException& e) {
        EXPECT_NE(std::string(e.what()).find("_ret"), std::string::npos) << e.what();
    }
}

// The JSON object of the one node of the block, written by the IR writer, and the node read back from it.
nlohmann::json node_json(const structured_control_flow::Block& block) {
    serializer::register_default_serializers();
    nlohmann::json j;
    serializer::JSONSerializer().dataflow_to_json(j, block.dataflow());
    // Takes the first node, so the block must hold nothing but the call; an access node next to it
    // could be returned instead.
    return j["nodes"][0];
}

TEST(CallJson, CallsAndInvokesReadBackAsWritten) {
    serializer::register_default_serializers();
    CalleeFunction f;
    std::vector<PointerAccessMetaHandle> meta;
    // A product instead of a bare symbol, so that the expression really has to be written out and
    // parsed again.
    meta.push_back(PointerAccessMeta::create_read_only(symbolic::parse("2*N"), true));
    meta.emplace_back();
    f.builder.add_library_node<CallNode>(*f.block, DebugInfo(), "f2",
                                         std::vector<std::string>{"_ret", "other"}, argument_names(2),
                                         std::move(meta));
    auto& second = f.builder.add_block(f.function().root());
    f.builder.add_library_node<InvokeNode>(second, DebugInfo(), "fp", std::vector<std::string>{"_ret"},
                                           argument_names(1));
    // Each node is written, read into a new function and written again. Comparing the complete
    // objects catches a key that is lost, added or altered on the way.
    for (const structured_control_flow::Block* block : {f.block, &second}) {
        const nlohmann::json written = node_json(*block);
        CalleeFunction g;
        nlohmann::json graph = {
            {"type", "dataflow"}, {"nodes", {written}}, {"edges", nlohmann::json::array()}};
        serializer::JSONSerializer().json_to_dataflow(graph, g.builder, *g.block);
        EXPECT_EQ(node_json(*g.block), written);
    }
    const nlohmann::json call = node_json(*f.block);
    EXPECT_EQ(call["callee_name"], "f2");
    EXPECT_EQ(call["outputs"], nlohmann::json({"_ret", "other"}));
    EXPECT_EQ(call["ptr_access_meta"].size(), 2u);
    // An empty handle is written as null and not left out, so the list keeps one entry per
    // argument.
    EXPECT_TRUE(call["ptr_access_meta"][1].is_null());
    // The written list already contains "_unwind", and the round trip above shows that reading
    // does not append another.
    EXPECT_EQ(node_json(second)["outputs"], nlohmann::json({"_ret", "_unwind"}));
    EXPECT_FALSE(node_json(second).contains("ptr_access_meta"));
}

// The metadata key is optional when reading. Its absence gives an empty list, which is then
// written as an empty array and not as a missing key.
TEST(CallJson, ACallWithoutMetadataReadsAsAnEmptyList) {
    serializer::register_default_serializers();
    CalleeFunction f;
    const nlohmann::json j = {{"code", "Call"},
                              {"debug_info", {{"has", false}}},
                              {"callee_name", "f2"},
                              {"outputs", {"_ret"}},
                              {"inputs", {"x0", "x1"}}};
    auto& node = static_cast<CallNode&>(serializer::LibraryNodeSerializerRegistry::instance()
                                            .get_library_node_serializer("Call")()
                                            ->deserialize(j, f.builder, *f.block));
    EXPECT_TRUE(node.pointer_access_meta().empty());
    EXPECT_EQ(node_json(*f.block)["ptr_access_meta"], nlohmann::json::array());
}

TEST(CallJson, MalformedObjectsAreRefusedBeforeAnythingIsAdded) {
    serializer::register_default_serializers();
    // The same object as the one read successfully in the test before, so each refusal below comes
    // from the single change made to it.
    const nlohmann::json good = {{"code", "Call"},
                                 {"debug_info", {{"has", false}}},
                                 {"callee_name", "f2"},
                                 {"outputs", {"_ret"}},
                                 {"inputs", {"x0", "x1"}}};
    const struct {
        const char* name;
        // Alters a copy of the valid object in one place, and the message beside it is the text
        // expected for that change.
        std::function<void(nlohmann::json&)> damage;
        const char* message;
    } cases[] = {
        {"another node's code", [](nlohmann::json& j) { j["code"] = "Invoke"; }, "Invalid library node code"},
        {"no callee", [](nlohmann::json& j) { j.erase("callee_name"); }, "missing key \"callee_name\""},
        {"no debug information", [](nlohmann::json& j) { j.erase("debug_info"); },
         "missing key \"debug_info\""},
        {"a number as callee", [](nlohmann::json& j) { j["callee_name"] = 3; },
         "\"callee_name\" must be a string"},
        {"inputs not a list", [](nlohmann::json& j) { j["inputs"] = "x0"; }, "\"inputs\" must be an array"},
        {"a number among the outputs", [](nlohmann::json& j) { j["outputs"] = {1}; }, "must be strings"},
        {"metadata of an unknown kind",
         [](nlohmann::json& j) {
             // The nesting yields an array with one object in it, so the list itself is well
             // formed and only the type "x" inside it is unknown.
             j["ptr_access_meta"] = {{{"type", "x"}}};
         },
         "Unknown MemoryAccessPattern type: x"},
        {"a connector that is no identifier",
         [](nlohmann::json& j) {
             j["inputs"] = {"x0", "x 1"};
         },
         "x 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalleeFunction f;
        // Copied for each case, so that one change does not carry over into the next.
        nlohmann::json j = good;
        c.damage(j);
        expect_refused(f, "Call", j, c.message);
    }
}

}  // namespace
}  // namespace krel::data_flow::core_testing::calls
