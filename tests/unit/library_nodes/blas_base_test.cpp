// The vocabulary every BLAS node shares: the element type of each precision, the closed renderings of
// the three enumerations (node text, CBLAS calls) with their refusals, the JSON form that keeps values
// outside the tables, the base class, and the CBLAS dependency with its one include and its clash with
// the Tenstorrent run-time.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "blas_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/library_nodes/blas/blas_json.h"
#include "krel/library_nodes/blas/blas_lib_dependency.h"
#include "krel/library_nodes/blas/blas_node.h"

namespace krel::math::blas::base_test {
namespace {

using nlohmann::json;
using types::PrimitiveType;

// Casts the number unchecked, so a test can build a value that names no enumerator, such as
// precision(120). The two helpers below do the same for layouts and transposes.
BLAS_Precision precision(std::uint32_t value) {
    return static_cast<BLAS_Precision>(value);
}
BLAS_Layout layout(std::uint32_t value) {
    return static_cast<BLAS_Layout>(value);
}
BLAS_Transpose transpose(std::uint32_t value) {
    return static_cast<BLAS_Transpose>(value);
}

using testing::failure_of;

// Pins both the numeric value of each enumerator and the element type derived from it. The numbers
// matter because the JSON form stores them and precision_letter turns them into characters.
TEST(BLASVocabulary, EachPrecisionHasItsElementTypeAndItsValue) {
    struct Case {
        BLAS_Precision precision;
        std::uint32_t value;
        PrimitiveType element;
    };
    // The complex precisions c and z give Void, exactly as the unknown values 0, 101 and 120 do. A
    // Void result therefore does not tell a complex precision from an invalid one.
    for (const Case& c : std::vector<Case>{{BLAS_Precision::h, 104, PrimitiveType::Half},
                                           {BLAS_Precision::s, 115, PrimitiveType::Float},
                                           {BLAS_Precision::d, 100, PrimitiveType::Double},
                                           {BLAS_Precision::c, 99, PrimitiveType::Void},
                                           {BLAS_Precision::z, 122, PrimitiveType::Void},
                                           {precision(0), 0, PrimitiveType::Void},
                                           {precision(101), 101, PrimitiveType::Void},
                                           {precision(120), 120, PrimitiveType::Void}}) {
        EXPECT_EQ(static_cast<std::uint32_t>(c.precision), c.value);
        EXPECT_EQ(scalar_primitive(c.precision), c.element) << c.value;
    }
    // These match the constants of the standard CBLAS header: 101 and 102 for the order, 111 to
    // 113 for the transposition. They are also what the JSON form writes, so renumbering would
    // change the meaning of stored documents.
    EXPECT_EQ(static_cast<std::uint32_t>(BLAS_Layout::RowMajor), 101u);
    EXPECT_EQ(static_cast<std::uint32_t>(BLAS_Layout::ColMajor), 102u);
    EXPECT_EQ(static_cast<std::uint32_t>(BLAS_Transpose::NoTrans), 111u);
    EXPECT_EQ(static_cast<std::uint32_t>(BLAS_Transpose::Trans), 112u);
    EXPECT_EQ(static_cast<std::uint32_t>(BLAS_Transpose::ConjTrans), 113u);
}

// This mapping is not the full inverse of scalar_primitive: h maps to Half there, but Half gives
// nullopt here, because CBLAS has no half-precision routines to call.
TEST(BLASVocabulary, OnlyFloatAndDoubleHaveACBLASPrecision) {
    EXPECT_EQ(cblas_precision_of(PrimitiveType::Float), BLAS_Precision::s);
    EXPECT_EQ(cblas_precision_of(PrimitiveType::Double), BLAS_Precision::d);
    for (const PrimitiveType other :
         {PrimitiveType::Void, PrimitiveType::Bool, PrimitiveType::Int32, PrimitiveType::Int64,
          PrimitiveType::UInt64, PrimitiveType::Half, PrimitiveType::BFloat, PrimitiveType::X86_FP80}) {
        EXPECT_EQ(cblas_precision_of(other), std::nullopt) << static_cast<int>(other);
    }
}

TEST(BLASVocabulary, NodeTextWritesAnyPrecisionAndRefusesLayoutsAndTransposesOutsideTheTables) {
    EXPECT_EQ(precision_letter(BLAS_Precision::d), 'd');
    EXPECT_EQ(precision_letter(BLAS_Precision::z), 'z');
    // Unchecked: whatever character the low byte is.
    EXPECT_EQ(precision_letter(precision(120)), 'x');
    // 0x100 + 115 is 371, whose low byte is 115, the character 's'. The bits above the low byte
    // are dropped rather than refused.
    EXPECT_EQ(precision_letter(precision(0x100 + 115)), 's');

    EXPECT_EQ(layout_description(BLAS_Layout::RowMajor), "RowM");
    EXPECT_EQ(layout_description(BLAS_Layout::ColMajor), "ColM");
    EXPECT_EQ(transpose_description(BLAS_Transpose::NoTrans), "N");
    EXPECT_EQ(transpose_description(BLAS_Transpose::Trans), "T");
    EXPECT_EQ(transpose_description(BLAS_Transpose::ConjTrans), "C");
    // 100 and 103 sit just outside the two valid layouts 101 and 102, and 111 is a valid
    // transpose, which must not pass as a layout.
    for (const std::uint32_t value : {0u, 100u, 103u, 111u}) {
        // rfind with position 0 matches only at the start of the message, so this is a prefix
        // test. If nothing is thrown, failure_of returns an empty string, rfind gives npos and the
        // check fails, so a missing exception is caught as well.
        EXPECT_EQ(
            failure_of([&] { layout_description(layout(value)); }).rfind("Invalid BLAS_Layout value", 0), 0u)
            << value;
    }
    // 110 and 114 sit next to the table; 2^32 - 1 wraps below 111 if the test is done with a signed
    // subtraction.
    for (const std::uint32_t value : {0u, 110u, 114u, 4294967295u}) {
        EXPECT_EQ(failure_of([&] {
                      transpose_description(transpose(value));
                  }).rfind("Invalid BLAS_Transpose value", 0),
                  0u)
            << value;
    }
}

// Stricter than the node text above: precision_letter accepts z and 120, while the CBLAS letter
// becomes part of a routine name and so is limited to s and d.
TEST(BLASVocabulary, CBLASCallsSpellOnlyTheRoutinesCBLASHas) {
    EXPECT_EQ(cblas_precision_letter(BLAS_Precision::s), "s");
    EXPECT_EQ(cblas_precision_letter(BLAS_Precision::d), "d");
    // No cblas_h* routine exists, and the complex ones take their scalars by address.
    for (const BLAS_Precision refused : {BLAS_Precision::h, BLAS_Precision::c, BLAS_Precision::z,
                                         precision(7), precision(120), precision(0)}) {
        EXPECT_EQ(
            failure_of([&] { cblas_precision_letter(refused); }).rfind("Invalid BLAS_Precision value", 0), 0u)
            << static_cast<std::uint32_t>(refused);
    }
    // The message also quotes the refused letter, so a reader sees which precision was asked for
    // and not just that one was invalid.
    EXPECT_NE(failure_of([] { cblas_precision_letter(BLAS_Precision::h); }).find("'h'"), std::string::npos);

    // These strings go into generated code as they are, so they must be spelled like the
    // enumerators that cblas.h declares.
    EXPECT_EQ(cblas_layout(BLAS_Layout::RowMajor), "CblasRowMajor");
    EXPECT_EQ(cblas_layout(BLAS_Layout::ColMajor), "CblasColMajor");
    EXPECT_EQ(failure_of([] { cblas_layout(layout(103)); }).rfind("Invalid BLAS_Layout value", 0), 0u);
    EXPECT_EQ(cblas_transpose(BLAS_Transpose::NoTrans), "CblasNoTrans");
    EXPECT_EQ(cblas_transpose(BLAS_Transpose::Trans), "CblasTrans");
    EXPECT_EQ(cblas_transpose(BLAS_Transpose::ConjTrans), "CblasConjTrans");
    for (const std::uint32_t value : {110u, 114u}) {
        EXPECT_EQ(
            failure_of([&] { cblas_transpose(transpose(value)); }).rfind("Invalid BLAS_Transpose value", 0),
            0u);
    }
}

TEST(BLASVocabulary, JSONKeepsValuesOutsideTheTablesAndRefusesWhatIsNoUnsigned32BitNumber) {
    json j;
    j["precision"] = enumeration_json(BLAS_Precision::d);
    j["layout"] = enumeration_json(BLAS_Layout::ColMajor);
    j["trans_a"] = enumeration_json(BLAS_Transpose::ConjTrans);
    // The keys come out in alphabetical order and not in the order of insertion, since
    // nlohmann::json keeps its objects sorted. The values are plain numbers, not letters or names.
    EXPECT_EQ(j.dump(), R"({"layout":102,"precision":100,"trans_a":113})");
    EXPECT_EQ(enumeration_member<BLAS_Precision>(j, "precision", "library node"), BLAS_Precision::d);
    EXPECT_EQ(enumeration_member<BLAS_Layout>(j, "layout", "library node"), BLAS_Layout::ColMajor);
    EXPECT_EQ(enumeration_member<BLAS_Transpose>(j, "trans_a", "library node"), BLAS_Transpose::ConjTrans);

    // 120 is in no table, yet it is read back unchanged. Reading checks only that the number fits;
    // a value without a CBLAS routine is refused later, when a call is rendered.
    j["precision"] = 120;
    EXPECT_EQ(static_cast<std::uint32_t>(enumeration_member<BLAS_Precision>(j, "precision", "library node")),
              120u);

    struct Bad {
        json value;
        const char* why;
    };
    // An unchecked conversion would hide two of these: -1 would wrap to 4294967295, and
    // 4294967296, which is 2^32, would be cut to 0. Both have to be refused before the cast to the
    // enumeration.
    for (const Bad& bad : std::vector<Bad>{{json("d"), "a string"},
                                           {json(-1), "negative"},
                                           {json(4294967296LL), "above 32 bits"},
                                           {json(nullptr), "null"}}) {
        json k = {{"precision", bad.value}};
        // The last argument names the owner of the key. The message must contain both the key and
        // that name, so that a bad document can be traced to the node at fault.
        const std::string message =
            failure_of([&] { enumeration_member<BLAS_Precision>(k, "precision", "dot 4"); });
        EXPECT_NE(message.find("precision"), std::string::npos) << bad.why << ": " << message;
        EXPECT_NE(message.find("dot 4"), std::string::npos) << bad.why << ": " << message;
    }
    // An absent key is an error too and gets no default layout; the message must name the key.
    const std::string missing =
        failure_of([] { enumeration_member<BLAS_Layout>(json::object(), "layout", "gemm"); });
    EXPECT_NE(missing.find("layout"), std::string::npos) << missing;
}

// The least a concrete BLAS node must add.
class ProbeBLASNode : public BLASNode {
public:
    ProbeBLASNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex,
                  data_flow::DataFlowGraph& graph, BLAS_Precision precision)
        : BLASNode(id, info, vertex, graph, StringEnum("testing::BLASProbe"), {"__out"}, {"__x"},
                   ImplementationType_BLAS, precision) {}
    // The probe holds no symbolic expressions, so there is nothing to substitute. The
    // using-declaration that follows keeps the other replace overloads of Element visible, which
    // this override would otherwise hide.
    void replace(symbolic::Expression, symbolic::Expression) override {}
    using Element::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        // Inside the class, precision() is the node's own accessor and hides the cast helper of
        // the same name at namespace scope. Identifier, vertex and graph come from the caller;
        // only debug information and precision are carried over.
        return std::make_unique<ProbeBLASNode>(id, debug_info(), vertex, graph, precision());
    }
    symbolic::SymbolSet symbols() const override { return {}; }
    // Reports that no expansion is possible and leaves the block untouched.
    bool expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) override {
        return context.unable();
    }
};

TEST(BLASNodeBase, KeepsItsPrecisionAsGivenAndAlwaysHasASideEffect) {
    builder::StructuredKRELBuilder b("f", FunctionType_CPU);
    auto& block = b.add_block(b.subject().root());
    // 100 and 115 have a CBLAS routine, 104 and 99 have none, and 120 is in no table. The
    // constructor has to accept them all, since refusal belongs to the rendering of calls.
    for (const std::uint32_t value : {100u, 115u, 104u, 99u, 120u}) {
        auto& node = b.add_library_node<ProbeBLASNode>(block, DebugInfo(), precision(value));
        EXPECT_EQ(static_cast<std::uint32_t>(node.precision()), value);
        EXPECT_EQ(node.scalar_primitive(), scalar_primitive(precision(value)));
        // Nothing reads its output, and still it may not be dropped.
        EXPECT_TRUE(node.side_effect());
        EXPECT_EQ(node.implementation_type(), ImplementationType_BLAS);
        EXPECT_NE(dynamic_cast<MathNode*>(&node), nullptr);
    }
}

TEST(CBLASDispatch, TheInstrumentationRecordIsACPUEventOfTheParallelTarget) {
    builder::StructuredKRELBuilder b("f", FunctionType_CPU);
    auto& block = b.add_block(b.subject().root());
    b.add_block(b.subject().root());
    auto& node = b.add_library_node<ProbeBLASNode>(block, DebugInfo(), BLAS_Precision::d);
    const codegen::InstrumentationInfo info = cblas_instrumentation_info(node);
    EXPECT_EQ(info.element_id(), node.element_id());
    // The node's code is "testing::BLASProbe", as passed by the probe's constructor; everything
    // before it, with its three colons, is the prefix.
    EXPECT_EQ(info.element_desc(), "library_node:::testing::BLASProbe");
    EXPECT_EQ(info.target_type(), codegen::TargetType_CPU_PARALLEL);
    EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CPU);
    // The block hangs directly under the root, outside any loop, which the record expresses as
    // index -1 with zero loops.
    EXPECT_EQ(info.loop_info().loopnest_index, -1);
    EXPECT_EQ(info.loop_info().num_loops, 0u);
    EXPECT_FALSE(info.loop_info().is_perfectly_nested);
    EXPECT_TRUE(info.metrics().empty());
}

// Another library that defines "bfloat16" at global scope, as the Tenstorrent run-time does.
class ClashingDependency : public codegen::LibDependency {
public:
    std::string_view name() const override { return "tenstorrent_runtime"; }
    void enumerate_includes(std::vector<std::string>& includes) const override {
        includes.emplace_back("tt.h");
    }
    // Returns a reference, so the list is a function-local static that outlives the call. Its
    // views point at a string literal, which lives as long as the program.
    const std::vector<std::string_view>& globally_unique_ids() const override {
        static const std::vector<std::string_view> ids{"bfloat16"};
        return ids;
    }
};

TEST(BLASLibDependency, OneInstanceNamedBlasThatIncludesTheCBLASHeader) {
    const BLASLibDependency& dependency = BLASLibDependency::instance();
    EXPECT_EQ(&dependency, &BLASLibDependency::instance());
    EXPECT_EQ(dependency.name(), "blas");
    // The list starts with an entry to show that enumerate_includes appends and does not replace
    // what earlier dependencies wrote.
    std::vector<std::string> includes{"earlier.h"};
    dependency.enumerate_includes(includes);
    EXPECT_EQ(includes, (std::vector<std::string>{"earlier.h", "cblas.h"}));
    EXPECT_EQ(dependency.globally_unique_ids(), (std::vector<std::string_view>{"bfloat16"}));
    EXPECT_EQ(&dependency.globally_unique_ids(), &BLASLibDependency::instance().globally_unique_ids());

    codegen::CodeSnippetFactory factory(nullptr);
    EXPECT_TRUE(factory.get_used_lib_dependencies().empty());
    // Requiring the dependency twice must leave one entry, since several BLAS nodes in one
    // function each ask for it.
    require_blas(factory);
    require_blas(factory);
    ASSERT_EQ(factory.get_used_lib_dependencies().size(), 1u);
    EXPECT_EQ(factory.get_used_lib_dependencies().front(), &dependency);
}

TEST(BLASLibDependency, YieldsBfloat16ToTheTenstorrentRuntimeInEitherOrder) {
    // Declared outside the loop because the factories are given its address, so it has to outlive
    // them.
    const ClashingDependency tenstorrent;
    for (const bool blas_first : {true, false}) {
        SCOPED_TRACE(blas_first ? "blas first" : "tenstorrent first");
        codegen::CodeSnippetFactory factory(nullptr);
        if (blas_first) {
            require_blas(factory);
        }
        factory.require_dependency(&tenstorrent);
        // With blas_first the sequence is blas, tenstorrent, blas; otherwise it is tenstorrent,
        // blas. The include list must be the same in both: the header without bfloat16 replaces
        // cblas.h and comes before tt.h, even when tt.h was required first.
        require_blas(factory);
        std::vector<std::string> includes;
        factory.enumerate_includes(includes);
        EXPECT_EQ(includes, (std::vector<std::string>{"tavio_rtl/cblas_without_bfloat16.h", "tt.h"}));
    }
}

}  // namespace
}  // namespace krel::math::blas::base_test
