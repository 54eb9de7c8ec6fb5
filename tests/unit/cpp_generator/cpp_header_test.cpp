/*
 * Checks the generated header: include lines, a forward declaration for each structure, then the
 * definitions in an order that compiles. A structure held by value or through an array must be
 * defined before its holder, while a pointer needs only the forward declaration and imposes no
 * order. The tests add structures to a builder, let emit_header fill a printer and compare the
 * whole text. The last tests cover what must fail: a structure that holds itself, an undefined
 * member type, a name that is no C identifier and a frozen printer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "generator_fixture.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"

namespace krel::codegen::testing {
namespace {

using types::PrimitiveType;

const std::string kIncludes =
    "#include <alloca.h>\n#include <malloc.h>\n#include <cmath>\n#include <cstdio>\n#include <cstdlib>\n"
    "#include <cstring>\n#include <cstdint>\n#include <tavio_rtl/tavio_rtl.h>\n";

class CppHeader : public GeneratorTest {};

TEST_F(CppHeader, WithoutStructuresOnlyTheIncludeLines) {
    auto generator = this->generator();
    EXPECT_EQ(header_text(*generator), "#pragma once\n" + kIncludes);
}

TEST_F(CppHeader, StructuresFollowEverythingTheyHoldByValueOrThroughArrays) {
    const types::Scalar f32(PrimitiveType::Float);
    const types::Scalar i64(PrimitiveType::Int64);
    // A holds B by value and points at itself; B holds an array of C and points at A; C is plain.
    types::StructureDefinition& a = builder_.add_structure("A", false);
    // Of the two links between A and B only the one by value counts. Were B's pointer to A counted
    // as well, the two would form a cycle and no order would exist.
    types::StructureDefinition& b = builder_.add_structure("B", true);
    types::StructureDefinition& c = builder_.add_structure("C", false);
    a.add_member(types::Structure("B"));
    a.add_member(types::Pointer(types::Structure("A")));
    b.add_member(types::Array(types::Structure("C"), symbolic::integer(4)));
    b.add_member(types::Pointer(types::Structure("A")));
    b.add_member(i64);
    c.add_member(f32);
    c.add_member(types::Array(f32, symbolic::integer(3)));
    // A structure without members and without links must still get its definition.
    builder_.add_structure("Empty", false);

    auto generator = this->generator();
    // C has to precede B, which holds an array of it, and B has to precede A. The place of Empty
    // is free as far as C++ is concerned, but the comparison fixes it at the front.
    EXPECT_EQ(header_text(*generator),
              "#pragma once\n" + kIncludes +
                  "struct A;\nstruct B;\nstruct C;\nstruct Empty;\n"
                  "struct Empty\n{\n};\n"
                  "struct C\n{\nfloat member_0;\nfloat member_1[3];\n};\n"
                  "struct __attribute__((packed)) B\n{\nC member_0[4];\nA *member_1;\nint64_t member_2;\n};\n"
                  "struct A\n{\nstruct B member_0;\nA *member_1;\n};\n");

    // The text route fills the two printers the same way.
    auto text_route = this->generator();
    text_route->generate();
    EXPECT_EQ(text_route->includes_stream().str(), kIncludes);
    EXPECT_EQ("#pragma once\n" + kIncludes + text_route->classes_stream().str(), header_text(*generator));
}

TEST_F(CppHeader, ParallelEdgesAndAlignedMembers) {
    // Outer depends on Inner twice. The ordering has to cope with the doubled link: Inner is
    // defined once, and Outer still follows it.
    types::StructureDefinition& outer = builder_.add_structure("Outer", false);
    outer.add_member(types::Structure("Inner"));
    outer.add_member(types::Structure("Inner"));
    // The 16 is the alignment, which is written as an attribute on the member. Scalars made
    // without one get no attribute.
    outer.add_member(types::Scalar(types::StorageType::CPU_Stack(), 16, "", PrimitiveType::Double));
    builder_.add_structure("Inner", false).add_member(types::Scalar(PrimitiveType::Int32));
    auto generator = this->generator();
    // Inner was added after Outer but is forward-declared first, so these lines do not follow the
    // order of adding.
    EXPECT_EQ(header_text(*generator), "#pragma once\n" + kIncludes +
                                           "struct Inner;\nstruct Outer;\n"
                                           "struct Inner\n{\nint32_t member_0;\n};\n"
                                           "struct Outer\n{\nstruct Inner member_0;\nstruct Inner member_1;\n"
                                           "double member_2 __attribute__((aligned(16)));\n};\n");
}

TEST_F(CppHeader, CyclesUnknownStructuresAndBadNamesFail) {
    {
        // A structure that holds itself through an array.
        builder::StructuredKRELBuilder cyclic("f", FunctionType_CPU);
        // The array matters here: its elements lie inside S, so S would have to be complete before
        // its own definition. A pointer to S would be accepted.
        cyclic.add_structure("S", false)
            .add_member(types::Array(types::Structure("S"), symbolic::integer(2)));
        analysis::AnalysisManager manager(cyclic.subject());
        auto none = InstrumentationPlan::none(cyclic.subject());
        auto capture = ArgCapturePlan::none(cyclic.subject());
        CPPCodeGenerator generator(cyclic.subject(), manager, *none, *capture,
                                   std::make_shared<CodeSnippetFactory>(nullptr), "", 0);
        PrettyPrinter printer(0, false);
        try {
            generator.emit_header(printer);
            ADD_FAILURE() << "a cycle was ordered";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "The graph must be a DAG.");
        }
    }
    {
        // The member refers to a structure that was never added, so the definition lookup fails
        // and the message must tell which name was missing.
        builder_.add_structure("Holder", false).add_member(types::Structure("Missing"));
        auto generator = this->generator();
        PrettyPrinter printer(0, false);
        try {
            generator->emit_header(printer);
            ADD_FAILURE() << "an unknown structure was defined";
        } catch (const std::out_of_range& error) {
            EXPECT_NE(std::string(error.what()).find("Missing"), std::string::npos) << error.what();
        }
    }
}

TEST_F(CppHeader, OnlyCIdentifiersNameDefinitions) {
    // The names fail for different reasons: a space, further tokens after a semicolon, a qualified
    // name, a keyword and a leading digit. Each gets a builder of its own, so one refusal cannot
    // hide another.
    for (const std::string name : {"bad name", "S; int x", "std::shared_ptr", "int", "9lives"}) {
        builder::StructuredKRELBuilder named("f", FunctionType_CPU);
        named.add_structure(name, false);
        analysis::AnalysisManager manager(named.subject());
        auto none = InstrumentationPlan::none(named.subject());
        auto capture = ArgCapturePlan::none(named.subject());
        CPPCodeGenerator generator(named.subject(), manager, *none, *capture,
                                   std::make_shared<CodeSnippetFactory>(nullptr), "", 0);
        PrettyPrinter printer(0, false);
        try {
            generator.emit_header(printer);
            ADD_FAILURE() << name << " was defined";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid structure name: " + name);
        }
        // Not even a forward declaration may have been written, so the names must be checked
        // before the first "struct" line.
        EXPECT_EQ(printer.str().find("struct " + name), std::string::npos) << name;
    }
}

TEST_F(CppHeader, AFrozenPrinterFailsBeforeAnythingIsWritten) {
    auto generator = this->generator();
    std::ostringstream sink;
    PrettyPrinter frozen(sink, 0, true);
    EXPECT_THROW(generator->emit_header(frozen), std::runtime_error);
    EXPECT_EQ(sink.str(), "");
}

}  // namespace
}  // namespace krel::codegen::testing
