// What the standard-library tests share: the types of their containers, a function with pointer
// containers to allocate into, the text a node's registered host dispatcher prints, and the JSON text of
// a whole function.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/text/pretty_printer.h"

// A namespace of its own: unity batches share one scope with tests that name their own kDouble.
namespace krel::stdlib::testing {

inline const types::Scalar kInt64(types::PrimitiveType::Int64);
inline const types::Scalar kDouble(types::PrimitiveType::Double);
inline const types::Scalar kUInt8(types::PrimitiveType::UInt8);
inline const types::Pointer kDoublePointer(kDouble);

// A function "f" of the arguments n (Int64), x and y (pointers to double), with the local pointers p and
// q and one block in its root to put nodes into.
struct PointerFunction {
    PointerFunction() : builder("f", FunctionType_CPU) {
        builder.add_container("n", kInt64, true);
        for (const char* name : {"x", "y"}) {
            builder.add_container(name, kDoublePointer, true);
        }
        for (const char* name : {"p", "q"}) {
            builder.add_container(name, kDoublePointer);
        }
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }

    builder::StructuredKRELBuilder builder;
    structured_control_flow::Block* block;
};

// What the node's registered host dispatcher prints: the node's scope and the global lines it asks for.
struct Dispatched {
    std::string main;
    std::set<std::string> globals;
};

inline Dispatched dispatch_in(codegen::LanguageExtension& language, const StructuredKREL& function,
                              const data_flow::LibraryNode& node) {
    codegen::register_default_dispatchers();
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    if (!factory) {
        ADD_FAILURE() << "no dispatcher for " << node.code().value();
        return {};
    }
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    codegen::CodeSnippetFactory snippets(nullptr);
    factory(language, function, node.get_parent(), node)->dispatch(main, globals, snippets);
    EXPECT_EQ(globals.str(), "");
    return {main.str(), {snippets.globals_snippets().begin(), snippets.globals_snippets().end()}};
}

// The line a CBLAS dispatcher prints before the call for a value that must fit CBLAS's int, at the
// indentation of the node's scope.
inline std::string cblas_int_guard(const data_flow::LibraryNode& node, const std::string& expression,
                                   const std::string& parameter) {
    const std::string value = "(long long)(" + expression + ")";
    return "    if (" + value + " < -2147483647LL - 1 || " + value + " > 2147483647LL) { fputs(\"" +
           node.code().value() + " node #" + std::to_string(node.element_id()) + ": " + parameter +
           " does not fit the 32-bit int that CBLAS takes\\012\", stderr); abort(); }\n";
}

// The node's scope printed for C++ with the externals prefix given.
inline std::string dispatched(const StructuredKREL& function, const data_flow::LibraryNode& node,
                              const std::string& externals_prefix = "") {
    codegen::CPPLanguageExtension language(function, externals_prefix);
    return dispatch_in(language, function, node).main;
}

inline std::string json_text(const StructuredKREL& function) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

inline std::unique_ptr<StructuredKREL> read_json(const std::string& text) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().deserialize(nlohmann::json::parse(text));
}

}  // namespace krel::stdlib::testing
