/*
 * Checks the JSON forms of types, storage types, debug info and schedule types. Values go through
 * the serializer in both directions, and the tests compare exact text, equality and single fields.
 * Malformed documents are mostly made by changing one part of a valid one, so that the expected
 * message can be traced to that part. The exact key names, enum numbers and error texts are
 * thereby fixed, and a change to the serializer's format has to be made here too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace sym = krel::symbolic;
namespace types = krel::types;
using krel::serializer::JSONSerializer;
using nlohmann::json;
using types::PrimitiveType;

json write(const types::IType& type) {
    json j;
    JSONSerializer().type_to_json(j, type);
    return j;
}

// An accepted document gives an empty string, which matches no expected message, so wrongly
// accepting one shows up as a failed comparison. Exceptions other than runtime_error are let
// through.
std::string read_error(const json& j) {
    try {
        JSONSerializer().json_to_type(j);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// The comparison is on text, so enum numbers such as 15 for Double are part of the format. The
// library's default object keeps its keys sorted, which makes the text independent of the order of
// writing.
TEST(TypeJson, ScalarGoldenText) {
    EXPECT_EQ(write(types::Scalar(PrimitiveType::Double)).dump(),
              R"({"alignment":0,"initializer":"","primitive_type":15,)"
              R"("storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"},"type":"scalar"})");
    // A reference carries just its kind and the referenced type: the storage, alignment and
    // initializer keys of a scalar must not appear.
    const json reference = write(krel::codegen::Reference(types::Scalar(PrimitiveType::Int64)));
    EXPECT_EQ(reference.size(), 2u);
    EXPECT_TRUE(reference.contains("reference_type"));
}

// Each type is written, read and written again: the same text, an equal type, the same storage.
TEST(TypeJson, RoundTrips) {
    const auto n = sym::symbol("N");
    const types::Scalar f32(PrimitiveType::Float);
    // Each field differs from the defaults, so a field lost on the way would be noticed: the size
    // is symbolic, both allocation kinds are Managed, and there is an argument.
    const types::StorageType managed("NV_Global", sym::mul(n, sym::integer(4)),
                                     types::AllocationType::Managed, types::AllocationType::Managed,
                                     sym::symbol("stream"));
    types::Function callee(types::Scalar(PrimitiveType::Int32), true);
    callee.add_param(types::Pointer());
    callee.add_param(f32);
    std::vector<std::unique_ptr<types::IType>> cases;
    // The position of the entries matters: the checks after the loop pick the managed scalar as
    // cases[0] and the pointer without a pointee as cases[2]. New cases belong at the end.
    cases.push_back(std::make_unique<types::Scalar>(managed, 16, "0", PrimitiveType::UInt64));
    // A nested array: an array of N floats is the element of an outer array of 3.
    cases.push_back(std::make_unique<types::Array>(types::Array(f32, n), sym::integer(3)));
    cases.push_back(std::make_unique<types::Pointer>());
    cases.push_back(std::make_unique<types::Pointer>(types::StorageType::CPU_Heap(), 8, "", f32));
    cases.push_back(std::make_unique<types::Structure>("point"));
    cases.push_back(std::make_unique<types::Function>(types::Scalar(PrimitiveType::Void), false));
    cases.push_back(callee.clone());
    cases.push_back(std::make_unique<krel::codegen::Reference>(types::Pointer(f32)));
    cases.push_back(std::make_unique<types::Tensor>(f32, std::vector<sym::Expression>{n, sym::integer(3)}));
    // A tensor without axes is still a valid type; shape and strides are empty and only the offset
    // of 2 is left to carry over.
    cases.push_back(std::make_unique<types::Tensor>(f32, std::vector<sym::Expression>{},
                                                    std::vector<sym::Expression>{}, sym::integer(2)));
    for (const auto& type : cases) {
        // Comparing the text of two writings finds differences in anything that is written, while
        // the equality and field checks below compare the objects themselves.
        const json first = write(*type);
        const auto back = JSONSerializer().json_to_type(first);
        EXPECT_EQ(write(*back).dump(), first.dump());
        EXPECT_TRUE(*back == *type) << type->print();
        EXPECT_EQ(back->alignment(), type->alignment());
        EXPECT_EQ(back->initializer(), type->initializer());
    }
    // Storage is inspected field by field here, because a field that is neither written nor read
    // would go unnoticed when two texts are compared.
    const auto scalar = JSONSerializer().json_to_type(write(*cases[0]));
    EXPECT_EQ(scalar->storage_type().value(), "NV_Global");
    EXPECT_EQ(scalar->storage_type().allocation(), types::AllocationType::Managed);
    EXPECT_TRUE(sym::eq(scalar->storage_type().args(), sym::symbol("stream")));
    // A pointer with no pointee must come back without one, not with some default type. The cast
    // relies on cases[2] being a Pointer, and the object read lives until the end of the full
    // expression, so the reference stays valid.
    EXPECT_FALSE(static_cast<const types::Pointer&>(*JSONSerializer().json_to_type(write(*cases[2])))
                     .has_pointee_type());
}

TEST(TypeJson, StorageTypeForms) {
    json j;
    JSONSerializer().storage_type_to_json(
        j, types::StorageType("CPU_Heap", nullptr, types::AllocationType::Unmanaged,
                              types::AllocationType::Managed, sym::symbol("a")));
    // A single argument is written as an array with one entry, and a null allocation size leaves
    // its key out altogether.
    EXPECT_EQ(j["args"], json::array({"a"}));
    EXPECT_FALSE(j.contains("allocation_size"));

    // Reading takes the first entry of the array: of "b" and "c", the argument becomes b.
    j["args"] = json::array({"b", "c"});
    EXPECT_TRUE(sym::eq(JSONSerializer().json_to_storage_type(j).args(), sym::symbol("b")));
    // An empty object and values that are no object at all give the default storage. A storage
    // object with some of its keys is treated more strictly: the refusal test below expects an
    // error when "deallocation" is missing.
    for (const json& defaulted : {json::object(), json(3), json(nullptr)}) {
        const types::StorageType storage = JSONSerializer().json_to_storage_type(defaulted);
        EXPECT_EQ(storage.value(), "CPU_Stack");
        EXPECT_EQ(storage.allocation(), types::AllocationType::Unmanaged);
        EXPECT_TRUE(storage.allocation_size().is_null());
    }
}

// A floating-point number that holds an integer reads as that integer; truncating another would read a
// type the document does not name.
TEST(TypeJson, FloatingNumbersMustHoldIntegers) {
    json j = write(types::Scalar(PrimitiveType::Double));
    // The number 4 stands for Int32, so 4.0 names a valid type although JSON holds it as floating
    // point.
    j["primitive_type"] = 4.0;
    EXPECT_EQ(JSONSerializer().json_to_type(j)->primitive_type(), PrimitiveType::Int32);
    // Truncation would turn these into 4, 14 and 0. For 4.9 that would silently mean Int32, which
    // a range check made after the conversion could not detect.
    for (const double number : {4.9, 14.7, -0.5}) {
        j["primitive_type"] = number;
        try {
            JSONSerializer().json_to_type(j);
            ADD_FAILURE() << j.dump();
        } catch (const std::runtime_error& error) {
            // The offending number is formatted by the JSON library, as in the expected message,
            // so the comparison does not depend on another way of printing doubles.
            EXPECT_EQ(std::string(error.what()),
                      "JSON scalar type: \"primitive_type\" must be an integer, found " +
                          json(number).dump());
        }
    }
}

TEST(TypeJson, MalformedTypesAreRefused) {
    const json scalar = write(types::Scalar(PrimitiveType::Double));
    // The tensor serves the rows on element type, shape and strides, which a scalar document does
    // not have.
    const json tensor = write(types::Tensor(types::Scalar(PrimitiveType::Float), {sym::integer(2)}));
    // The document is taken by value, so each row changes its own copy and the base documents stay
    // valid for the rows after it.
    auto with = [](json j, const std::string& key, json value) {
        j[key] = std::move(value);
        return j;
    };
    auto without = [](json j, const std::string& key) {
        j.erase(key);
        return j;
    };
    // The helpers reach top-level keys only, so faults inside the nested storage object are
    // prepared by hand.
    json bad_storage = scalar;
    bad_storage["storage_type"]["allocation"] = 2;
    json missing_deallocation = scalar;
    missing_deallocation["storage_type"].erase("deallocation");
    struct Row {
        json document;
        const char* message;
    };
    // The message prefix names the reader that refused, so the rows also fix where an error is
    // raised. A bad storage field inside a scalar is reported as a storage type error, and an
    // element type that is no object ends in the general "Type not found".
    const Row rows[] = {
        {json::array(), "Type not found"},
        {json::object(), "Type not found"},
        {with(scalar, "type", "Scalar"), "Unknown type"},
        {with(scalar, "type", 3), "Unknown type"},
        {without(scalar, "primitive_type"), "JSON scalar type: missing key \"primitive_type\""},
        {with(scalar, "primitive_type", 19), "JSON scalar type: \"primitive_type\" is out of range: 19"},
        {with(scalar, "primitive_type", -1), "JSON scalar type: \"primitive_type\" is out of range: -1"},
        {with(scalar, "primitive_type", "15"),
         "JSON scalar type: \"primitive_type\" must be a number, found string"},
        {with(scalar, "initializer", 0), "JSON scalar type: \"initializer\" must be a string, found number"},
        {without(scalar, "alignment"), "JSON scalar type: missing key \"alignment\""},
        {without(scalar, "storage_type"), "JSON scalar type: missing key \"storage_type\""},
        {bad_storage, "JSON storage type: \"allocation\" is out of range: 2"},
        {missing_deallocation, "JSON storage type: missing key \"deallocation\""},
        {with(tensor, "element_type", json::array()), "Type not found"},
        {with(tensor, "element_type", write(types::Pointer())),
         "JSON tensor type: \"element_type\" must be a scalar type"},
        {with(tensor, "shape", "2"), "JSON tensor type: \"shape\" must be an array, found string"},
        {with(tensor, "strides", json::array({1})),
         "JSON tensor type: entries of \"strides\" must be strings, found number"},
        {json{{"type", "reference"}}, "JSON reference type: missing key \"reference_type\""},
        {json{{"type", "function"}, {"return_type", scalar}, {"params", json::array()}, {"is_var_arg", 1}},
         "JSON function type: \"is_var_arg\" must be a boolean, found number"},
    };
    // On a mismatch the document is printed, which identifies the row, as the rows have no names.
    for (const auto& row : rows)
        EXPECT_EQ(read_error(row.document), row.message) << row.document.dump();
}

TEST(TypeJson, DebugInfo) {
    // The four numbers all differ, so swapped line and column fields would show: the last one, 6,
    // must come back as the end column.
    const krel::DebugInfo info("k.py", "kernel", 3, 4, 5, 6);
    json j;
    JSONSerializer().debug_info_to_json(j, info);
    const krel::DebugInfo back = JSONSerializer().json_to_debug_info(j);
    EXPECT_TRUE(back.has());
    EXPECT_EQ(back.function(), "kernel");
    EXPECT_EQ(back.end_column(), 6u);
    // With "has" false no other key is needed, whereas the document written above, where it is
    // true, is refused once "start_line" is gone.
    EXPECT_FALSE(JSONSerializer().json_to_debug_info(json{{"has", false}}).has());
    j.erase("start_line");
    EXPECT_THROW(JSONSerializer().json_to_debug_info(j), std::runtime_error);
}

}  // namespace

namespace {

namespace scf = krel::structured_control_flow;

TEST(ScheduleTypeJson, RoundTripAndDefaults) {
    // A category and a property are set so that neither is left at a default. The category is
    // written as its number, here 1, and property values stay strings: "8", not 8.
    scf::ScheduleType schedule("OMP", scf::ScheduleTypeCategory_Parallelizer);
    schedule.set_property("num_threads", "8");
    json j;
    JSONSerializer().schedule_type_to_json(j, schedule);
    EXPECT_EQ(j.dump(), R"({"category":1,"properties":{"num_threads":"8"},"value":"OMP"})");
    const scf::ScheduleType back = JSONSerializer().json_to_schedule_type(j);
    EXPECT_EQ(back.value(), "OMP");
    EXPECT_EQ(back.category(), scf::ScheduleTypeCategory_Parallelizer);
    EXPECT_EQ(back.properties().at("num_threads"), "8");

    json sequential;
    JSONSerializer().schedule_type_to_json(sequential, scf::ScheduleType_Sequential::create());
    // No properties are written as an empty object rather than null or a missing key, which
    // matches the reader's demand for an object.
    EXPECT_EQ(sequential["properties"], json::object());

    struct Row {
        json category;
        scf::ScheduleTypeCategory expected;
    };
    // The value 1.0 and the boolean true both read as 1, the Parallelizer category. An explicit 0
    // is Offloader, so it must not be confused with a missing category, which reads as None below.
    for (const Row& row :
         {Row{1.0, scf::ScheduleTypeCategory_Parallelizer}, Row{true, scf::ScheduleTypeCategory_Parallelizer},
          Row{0, scf::ScheduleTypeCategory_Offloader}}) {
        j["category"] = row.category;
        EXPECT_EQ(JSONSerializer().json_to_schedule_type(j).category(), row.expected) << row.category;
    }
    j.erase("category");
    EXPECT_EQ(JSONSerializer().json_to_schedule_type(j).category(), scf::ScheduleTypeCategory_None);
}

TEST(ScheduleTypeJson, MalformedIsRefused) {
    // The base document uses category 3, which is accepted; the first row shows that 4 is already
    // out of range.
    const json good = {{"value", "SEQUENTIAL"}, {"category", 3}, {"properties", json::object()}};
    struct Row {
        const char* key;
        json value;
        const char* message;
    };
    // The braces around "k" and 1 make an object with one property, because a list of pairs that
    // begin with strings becomes a JSON object. That is why the message speaks of a property and
    // not of an array.
    const Row rows[] = {
        {"category", 4, "JSON schedule type: \"category\" is out of range: 4"},
        {"category", "3", "JSON schedule type: \"category\" must be a number, found string"},
        {"category", 1.9, "JSON schedule type: \"category\" must be an integer, found 1.9"},
        {"value", 1, "JSON schedule type: \"value\" must be a string, found number"},
        {"properties", json::array(), "JSON schedule type: \"properties\" must be an object, found array"},
        {"properties", {{"k", 1}}, "JSON schedule type: property \"k\" must be a string, found number"},
    };
    // One key is replaced in a fresh copy, so the others stay valid and cannot be the source of
    // the error.
    for (const auto& row : rows) {
        json j = good;
        j[row.key] = row.value;
        try {
            JSONSerializer().json_to_schedule_type(j);
            ADD_FAILURE() << j.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

}  // namespace
