// A node cut out into a function of its own: its name and ids, the containers it takes along (written
// scalars by reference, arguments unmanaged, locals as declared), the externals it uses, the argument
// order, what is dropped, that the source stays as it was, and the nodes that cannot be cut out.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/cutout/cutout.h"
#include "krel/cutout/cutout_serializer.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;
namespace sym = krel::symbolic;
namespace types = krel::types;
using krel::analysis::AnalysisManager;
using nlohmann::json;

const types::Scalar float64(types::PrimitiveType::Double);
const types::Scalar int64(types::PrimitiveType::Int64);

json document(const krel::StructuredKREL& function) {
    return krel::serializer::JSONSerializer().serialize(function, nullptr, nullptr);
}

// f(z, B, A, N) with the externals used and unused, a structure nobody uses, metadata and an Int64
// return. The loop over i reads A and t, adds the external, writes B, keeps tmp to itself and assigns
// the scalar argument z; t is also used before the loop.
class CutoutTest : public ::testing::Test {
protected:
    CutoutTest() : builder("f", krel::FunctionType_CPU, int64), function(builder.subject()) {
        const types::StorageType heap("CPU_Heap", sym::integer(64), types::AllocationType::Managed,
                                      types::AllocationType::Managed, sym::Expression());
        builder.add_container("z", float64, true);
        builder.add_container("B", types::Array(heap, 0, "", float64, sym::symbol("N")), true);
        builder.add_container("A", types::Pointer(float64), true);
        builder.add_container("N", int64, true);
        builder.add_external("used", float64, krel::LinkageType_Internal);
        builder.add_external("unused", float64, krel::LinkageType_External);
        builder.add_container("i", int64);
        builder.add_container("t", float64);
        builder.add_container("tmp", types::Scalar(heap, 0, "", types::PrimitiveType::Double));
        builder.add_structure("Point", false).add_member(float64);
        function.add_metadata("origin", "test");

        copy(function.root(), "t", "", "A", "0");
        loop =
            &builder.add_for(function.root(), sym::symbol("i"), sym::Lt(sym::symbol("i"), sym::symbol("N")),
                             sym::zero(), sym::add(sym::symbol("i"), sym::one()));
        add(loop->root(), "tmp", "", {{"A", "i"}, {"used", ""}});
        add(loop->root(), "B", "i", {{"tmp", ""}, {"t", ""}});
        copy(loop->root(), "z", "", "tmp", "");
    }

    scf::Block& copy(scf::Sequence& parent, const std::string& dst, const std::string& dst_index,
                     const std::string& src, const std::string& src_index) {
        return compute(parent, df::TaskletCode::assign, dst, dst_index, {{src, src_index}});
    }
    scf::Block& add(scf::Sequence& parent, const std::string& dst, const std::string& dst_index,
                    const std::vector<std::pair<std::string, std::string>>& sources) {
        return compute(parent, df::TaskletCode::fp_add, dst, dst_index, sources);
    }
    scf::Block& compute(scf::Sequence& parent, df::TaskletCode code, const std::string& dst,
                        const std::string& dst_index,
                        const std::vector<std::pair<std::string, std::string>>& sources) {
        return krel::testing::add_computation(builder, parent, code, dst, dst_index, sources);
    }

    std::unique_ptr<krel::StructuredKREL> cut(scf::ControlFlowNode& node) {
        AnalysisManager manager(function);
        return krel::util::cutout(function, manager, node);
    }

    krel::builder::StructuredKRELBuilder builder;
    krel::StructuredKREL& function;
    scf::For* loop = nullptr;
};

TEST_F(CutoutTest, NameIdsAndCounter) {
    // The function returns Int64 on its one path.
    builder.add_constant_return(function.root(), "0", int64);
    ASSERT_NO_THROW(function.validate());
    builder.set_element_counter(41);
    const json before = document(function);
    const std::unique_ptr<krel::StructuredKREL> result = cut(*loop);

    EXPECT_EQ(result->name(), "f42");
    EXPECT_EQ(result->element_counter(), 42u);
    EXPECT_EQ(result->root().element_id(), 42u);
    ASSERT_EQ(result->root().size(), 1u);
    const auto* copied = dynamic_cast<const scf::For*>(&result->root().at(0));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->element_id(), loop->element_id());
    ASSERT_EQ(copied->root().size(), loop->root().size());
    for (std::size_t k = 0; k < loop->root().size(); ++k) {
        EXPECT_EQ(copied->root().at(k).element_id(), loop->root().at(k).element_id());
    }
    // The source is untouched, and a second cut-out is the same function.
    EXPECT_EQ(document(function), before);
    EXPECT_EQ(document(*cut(*loop)), document(*result));
}

TEST_F(CutoutTest, ContainersArgumentsAndExternals) {
    const std::unique_ptr<krel::StructuredKREL> result = cut(*loop);

    // By name, whatever the declaration order; the external stays an external, the loop's own
    // containers become locals.
    EXPECT_EQ(result->arguments(), (std::vector<std::string>{"A", "B", "N", "t", "z"}));
    EXPECT_EQ(result->externals(), std::vector<std::string>{"used"});
    EXPECT_EQ(result->linkage_type("used"), krel::LinkageType_Internal);
    EXPECT_FALSE(result->exists("unused"));
    EXPECT_TRUE(result->is_transient("tmp"));
    EXPECT_TRUE(result->is_transient("i"));

    // The written scalar argument is passed by reference; the read one keeps its type.
    const types::IType& z = result->type("z");
    ASSERT_EQ(z.type_id(), types::TypeID::Reference);
    EXPECT_EQ(static_cast<const krel::codegen::Reference&>(z).reference_type(), float64);
    EXPECT_EQ(result->type("N"), int64);
    EXPECT_EQ(result->type("N").type_id(), types::TypeID::Scalar);
    EXPECT_EQ(result->type("t").type_id(), types::TypeID::Scalar);

    // The caller owns the arguments; the array keeps its type and storage name, a local its storage.
    const types::IType& array = result->type("B");
    ASSERT_EQ(array.type_id(), types::TypeID::Array);
    EXPECT_EQ(array.storage_type().value(), "CPU_Heap");
    EXPECT_EQ(array.storage_type().allocation(), types::AllocationType::Unmanaged);
    EXPECT_EQ(array.storage_type().deallocation(), types::AllocationType::Unmanaged);
    EXPECT_EQ(result->type("tmp").storage_type().allocation(), types::AllocationType::Managed);
    EXPECT_EQ(result->type("tmp").storage_type().deallocation(), types::AllocationType::Managed);

    // Structures all come along; metadata and the return type do not.
    EXPECT_NO_THROW(result->structure("Point"));
    EXPECT_TRUE(result->metadata().empty());
    EXPECT_EQ(result->return_type(), types::Scalar(types::PrimitiveType::Void));
    EXPECT_NO_THROW(result->validate());
}

TEST_F(CutoutTest, AMapKeepsItsSchedule) {
    scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    parallel.set_property("num_threads", "4");
    builder.add_container("j", int64);
    scf::Map& map =
        builder.add_map(function.root(), sym::symbol("j"), sym::Lt(sym::symbol("j"), sym::symbol("N")),
                        sym::zero(), sym::add(sym::symbol("j"), sym::one()), parallel);
    scf::Block& body = copy(map.root(), "B", "j", "A", "j");
    const std::unique_ptr<krel::StructuredKREL> result = cut(map);
    const auto& copied = dynamic_cast<const scf::Map&>(result->root().at(0));
    EXPECT_EQ(copied.schedule_type().value(), "CPU_PARALLEL");
    EXPECT_EQ(copied.schedule_type().properties(), parallel.properties());
    EXPECT_EQ(copied.root().at(0).element_id(), body.element_id());
    EXPECT_EQ(result->arguments(), (std::vector<std::string>{"A", "B", "N"}));
}

// A region that uses nothing still carries the structures, and nothing else.
TEST_F(CutoutTest, TheDocumentOfAnEmptyRegion) {
    scf::Sequence& empty = builder.add_sequence(function.root());
    AnalysisManager manager(function);
    krel::serializer::CutoutSerializer serializer;
    const json cut = serializer.serialize(function, &manager, &empty);
    EXPECT_EQ(cut["name"], "f" + std::to_string(empty.element_id()));
    EXPECT_EQ(cut["containers"], json::object());
    EXPECT_EQ(cut["arguments"], json::array());
    EXPECT_EQ(cut["externals"], json::array());
    EXPECT_EQ(cut["metadata"], json::object());
    ASSERT_EQ(cut["structures"].size(), 1u);
    EXPECT_EQ(cut["structures"][0]["name"], "Point");
    EXPECT_THROW(serializer.serialize(function, nullptr, &empty), std::invalid_argument);
}

// What cannot stand in place of a wrapper sequence is refused before anything is copied.
TEST_F(CutoutTest, NodesThatCannotBeCutOut) {
    scf::IfElse& branch = builder.add_if_else(function.root());
    scf::Sequence& inside = builder.add_case(branch, sym::Lt(sym::symbol("N"), sym::zero()));
    krel::builder::StructuredKRELBuilder other("g", krel::FunctionType_CPU);
    scf::Block& foreign = other.add_block(other.subject().root());
    const json before = document(function);

    struct Case {
        std::string label;
        scf::ControlFlowNode* node;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the root", &function.root(), "Cutout: the root of a function cannot be cut out"},
        {"a loop body", &loop->root(),
         "Cutout: node #" + std::to_string(loop->root().element_id()) +
             " is no child of a sequence (a loop body or a branch)"},
        {"a branch", &inside,
         "Cutout: node #" + std::to_string(inside.element_id()) +
             " is no child of a sequence (a loop body or a branch)"},
        {"a node of another function", &foreign,
         "Cutout: node #" + std::to_string(foreign.element_id()) + " does not belong to function f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        try {
            cut(*c.node);
            ADD_FAILURE() << "cut out";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(document(function), before);
}

}  // namespace
