// What the core-node tests share: the types of their containers, a function with callees of every kind,
// and the texts a node's registered dispatcher prints with a given language extension.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/text/pretty_printer.h"

// A namespace of its own: unity batches share one scope with tests that name their own kDouble.
namespace krel::data_flow::core_testing {

inline const types::Scalar kInt64(types::PrimitiveType::Int64);
inline const types::Scalar kDouble(types::PrimitiveType::Double);
inline const types::Pointer kDoublePointer(kDouble);

// A function "f" with the scalars a, b and res, the external "f2" of type double(double, double), the
// variadic external "fv", the non-external function-typed container "g", the pointer "fp" and one block.
struct CalleeFunction {
    CalleeFunction() : builder("f", FunctionType_CPU) {
        for (const char* name : {"a", "b", "res"}) {
            builder.add_container(name, kDouble);
        }
        types::Function binary(kDouble, false);
        binary.add_param(kDouble);
        binary.add_param(kDouble);
        builder.add_container("f2", binary, false, true);
        builder.add_container("fv", types::Function(kDouble, true), false, true);
        builder.add_container("g", types::Function(kDouble, false));
        builder.add_container("fp", types::Pointer(), true);
        block = &builder.add_block(builder.subject().root());
    }
    StructuredKREL& function() { return builder.subject(); }
    std::size_t node_count() const { return block->dataflow().nodes().size(); }

    builder::StructuredKRELBuilder builder;
    structured_control_flow::Block* block;
};

// What one dispatch of a node printed.
struct Printed {
    std::string main;
    std::string globals;
    std::unique_ptr<codegen::CodeSnippetFactory> snippets;
};

// Prints the node through its registered dispatcher; `snippets` carries the factory across several
// nodes of one generation run.
inline void print_into(codegen::LanguageExtension& language, const Function& function,
                       const LibraryNode& node, Printed& printed) {
    codegen::register_default_dispatchers();
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    ASSERT_TRUE(factory) << "no dispatcher for " << node.code().value();
    if (printed.snippets == nullptr) {
        printed.snippets = std::make_unique<codegen::CodeSnippetFactory>(nullptr);
    }
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    factory(language, function, node.get_parent(), node)->dispatch(main, globals, *printed.snippets);
    printed.main += main.str();
    printed.globals += globals.str();
}

template <class Extension> Printed print_with(const Function& function, const LibraryNode& node) {
    Extension language(function, "");
    Printed printed;
    print_into(language, function, node, printed);
    return printed;
}

// Reads the object with the serializer registered for `code` into the function's block and expects a
// refusal whose message holds `message`, with nothing added to the block.
inline void expect_refused(CalleeFunction& f, const std::string& code, const nlohmann::json& j,
                           const std::string& message) {
    serializer::register_default_serializers();
    const std::size_t nodes = f.node_count();
    try {
        serializer::LibraryNodeSerializerRegistry::instance()
            .get_library_node_serializer(code)()
            ->deserialize(j, f.builder, *f.block);
        ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    EXPECT_EQ(f.node_count(), nodes);
}

}  // namespace krel::data_flow::core_testing
