// Documents come from users and remote services: each malformed one must be refused with a message that
// says what is wrong, never crash or leave a function behind. Run under the sanitizers too.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "document_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/serializer/json_serializer.h"

namespace {

using krel::serializer::JSONSerializer;
using nlohmann::json;

// The exception's kind and message: "runtime_error: ...", "out_of_range: ...", "invalid IR: ...", or ""
// when the document is read without complaint.
std::string read_failure(const json& document) {
    // The handlers are tried from top to bottom, so std::exception has to stay last or it would
    // take the specific kinds too. std::out_of_range is a logic_error and not a runtime_error, so
    // a failed lookup in a standard container gets its own prefix and cannot pass for a message
    // the reader worded itself.
    try {
        // The function that was read is dropped at once: here only whether and how the reader
        // complains counts.
        JSONSerializer().deserialize(document);
    } catch (const krel::InvalidKRELException& error) {
        return std::string("invalid IR: ") + error.what();
    } catch (const std::out_of_range& error) {
        return std::string("out_of_range: ") + error.what();
    } catch (const std::runtime_error& error) {
        return std::string("runtime_error: ") + error.what();
    } catch (const std::exception& error) {
        // The exceptions of nlohmann::json derive from std::exception and not from the standard
        // classes of similar name. A json type error that leaks out of the reader therefore
        // appears as "other: " and fails each row that expects a runtime_error.
        return std::string("other: ") + error.what();
    }
    // A caught exception with an empty message still returns its prefix, so "" can only mean that
    // nothing was thrown.
    return "";
}

// Returns a reference into the list, so that a row edits the document and not a copy. The
// reference holds until the array grows or is replaced.
json& first_of(json& list, const char* type) {
    for (json& entry : list)
        if (entry["type"] == type)
            return entry;
    // Rows call this from their corrupt function, outside read_failure, so the exception reaches
    // GoogleTest and fails the test instead of being taken for a refusal by the reader.
    throw std::logic_error(std::string("the base document has no ") + type);
}

// Children of the kitchen sink's root: 0 block, 1 assignments, 2 for, 3 map, 4 reduce, 5 empty if/else,
// 6 sequence, 7 return.
json& child(json& d, int index) {
    // On a non-const json array, operator[] past the end pads with null instead of failing. An
    // index above 7 would quietly add children to the root, so rows must stay within the eight
    // listed above.
    return d["root"]["children"][index];
}
// Child positions are not element ids: the block at position 0 is the one the messages call block
// 1.
json& graph(json& d) {
    return child(d, 0)["dataflow"];
}
// The rows count on this being node 2, the one that memlet 4 leads to. If the kitchen sink listed
// another tasklet first, the expected messages would no longer fit.
json& tasklet(json& d) {
    return first_of(graph(d)["nodes"], "tasklet");
}
// Goes through the for loop at position 2 and its body to the first statement there, the if/else
// that the messages call if_else 18, and takes its first branch.
json& branch(json& d) {
    return child(d, 2)["root"]["children"][0]["branches"][0];
}

// One row of a table. The loop hands corrupt a private copy of a good document to damage in place,
// then compares the resulting message with expected as a whole; an expected "" means the changed
// document must still be accepted.
struct Case {
    const char* name;
    // A std::function and not a plain function pointer, because rows of the later table capture
    // local values.
    std::function<void(json&)> corrupt;
    // An owning string, since many rows build their message at run time from a shared prefix and a
    // number.
    std::string expected;
};

// Where one damage could trip two checks, the expected text also fixes which comes first. A node 2
// renumbered to the loop's id 16 is reported by memlet 4, which no longer finds node 2, and not by
// the document-wide search for repeated ids. Two nodes of one graph that share an id are likewise
// refused by the graph, while a clash between a memlet and a control-flow node is left to the
// document check.
TEST(MalformedDocument, EachIsRefusedWithItsMessage) {
    const json base = JSONSerializer().serialize(*krel::testing::kitchen_sink(), nullptr, nullptr);
    // Must stop the test: if the undamaged document were refused, the rows below would report that
    // refusal and say nothing about their own damage.
    ASSERT_EQ(read_failure(base), "");

    // Two parts from two places: read_failure adds "runtime_error: ", while "JSON " already
    // belongs to the reader's message.
    const std::string rt = "runtime_error: JSON ";
    // An element is named by its id where that id could be read: a bad tasklet code gives "tasklet
    // 2: ...", but a node id of 2^64 - 1 gives "data-flow node: ..." because the id itself is what
    // failed. The largest id is 2^63 - 1, so the memlet row uses the first value beyond it,
    // 9223372036854775808. The linkage row needs a 64-bit literal: 1ll << 40 is 1099511627776,
    // which an int could not hold.
    const Case cases[] = {
        // The document level.
        {"not an object", [](json& d) { d = json::array(); },
         rt + "document: expected an object, found array"},
        {"no name", [](json& d) { d.erase("name"); }, rt + "document: missing key \"name\""},
        {"name of the wrong kind", [](json& d) { d["name"] = 3; },
         rt + "document: \"name\" must be a string, found number"},
        {"negative counter", [](json& d) { d["element_counter"] = -1; },
         rt + "document: \"element_counter\" is out of range: -1"},
        {"counter as text", [](json& d) { d["element_counter"] = "7"; },
         rt + "document: \"element_counter\" must be a number, found string"},
        {"no type", [](json& d) { d.erase("type"); }, rt + "document: missing key \"type\""},
        {"no root", [](json& d) { d.erase("root"); }, rt + "document: missing key \"root\""},
        {"containers as a list", [](json& d) { d["containers"] = json::array(); },
         rt + "document: \"containers\" must be an object, found array"},
        {"argument without a type", [](json& d) { d["containers"].erase("N"); },
         rt + "document: argument \"N\" has no entry in \"containers\""},
        {"external without a type", [](json& d) { d["containers"].erase("ext_count"); },
         rt + "document: external \"ext_count\" has no entry in \"containers\""},
        {"linkage beyond 32 bits", [](json& d) { d["externals"][0]["linkage_type"] = 1ll << 40; },
         rt + "external ext_table: \"linkage_type\" is out of range: 1099511627776"},
        {"argument listed twice", [](json& d) { d["arguments"].push_back("N"); },
         "invalid IR: Container N already exists"},
        {"container name carrying code",
         [](json& d) { d["containers"]["x;system(0)"] = d["containers"]["t"]; },
         "invalid IR: Container name x;system(0) contains a parenthesis"},
        {"function name carrying code", [](json& d) { d["name"] = "f(){}"; },
         "invalid IR: Function name f(){} contains a parenthesis"},
        {"metadata value of the wrong kind", [](json& d) { d["metadata"]["opt_level"] = 3; },
         rt + "document: metadata \"opt_level\" must be a string, found number"},
        {"structure defined twice", [](json& d) { d["structures"].push_back(d["structures"][0]); },
         "invalid IR: Structure pair already exists"},
        {"structure member of no known type",
         [](json& d) { d["structures"][0]["members"][0]["type"] = "Scalar"; }, "runtime_error: Unknown type"},

        // Types and storage.
        {"primitive type out of range", [](json& d) { d["return_type"]["primitive_type"] = 19; },
         rt + "scalar type: \"primitive_type\" is out of range: 19"},
        {"type without a kind", [](json& d) { d["containers"]["t"].erase("type"); },
         "runtime_error: Type not found"},
        {"allocation code out of range",
         [](json& d) { d["containers"]["tmp"]["storage_type"]["allocation"] = 2; },
         rt + "storage type: \"allocation\" is out of range: 2"},
        {"alignment of the wrong kind", [](json& d) { d["containers"]["t"]["alignment"] = "8"; },
         rt + "scalar type: \"alignment\" must be a number, found string"},

        // Control flow.
        {"root of another kind", [](json& d) { d["root"]["type"] = "block"; },
         "runtime_error: expected sequence type"},
        {"children as an object", [](json& d) { d["root"]["children"] = json::object(); },
         rt + "sequence 0: \"children\" must be an array, found object"},
        {"reduce as a child kind", [](json& d) { child(d, 4)["type"] = "reduce"; },
         "runtime_error: Unknown child type"},
        {"child without a kind", [](json& d) { child(d, 7).erase("type"); },
         rt + "child node 59: missing key \"type\""},
        {"legacy transitions of another count",
         [](json& d) { d["root"]["transitions"] = json::array({json::object()}); },
         "runtime_error: Contains legacy transitions, but count differs from chil count: 1 vs. 8"},
        {"legacy transitions as an object", [](json& d) { d["root"]["transitions"] = json::object(); },
         "runtime_error: Contains legacy transitions, but count differs from chil count: 0 vs. 8"},
        {"element id as text", [](json& d) { child(d, 1)["element_id"] = "15"; },
         rt + "assignment block: \"element_id\" must be a number, found string"},
        {"debug flag of the wrong kind", [](json& d) { child(d, 1)["debug_info"]["has"] = "yes"; },
         rt + "debug info: \"has\" must be a boolean, found string"},
        {"debug info without its file", [](json& d) { child(d, 1)["debug_info"].erase("filename"); },
         rt + "debug info: missing key \"filename\""},
        {"assignment value that does not parse",
         [](json& d) { child(d, 1)["assignments"][0]["expression"] = "1 +"; },
         "other: Parsing Unsuccessful in \"1 +\""},
        {"loop condition that is no condition", [](json& d) { child(d, 2)["condition"] = "i + 1"; },
         rt + "for loop 16: \"condition\" (i + 1) is no condition: a condition compares (i < n) or joins "
              "comparisons with & | ~"},
        {"branch condition that is no condition", [](json& d) { branch(d)["condition"] = "i"; },
         rt + "if_else 18 branch: \"condition\" (i) is no condition: a condition compares (i < n) or joins "
              "comparisons with & | ~"},
        {"branch root of another kind", [](json& d) { branch(d)["root"]["type"] = "block"; },
         "runtime_error: Unknown child type"},
        {"induction variable named null", [](json& d) { child(d, 2)["indvar"] = "null"; },
         "invalid IR: null is not a valid symbol"},
        {"induction variable carrying code", [](json& d) { child(d, 2)["indvar"] = "i;x"; },
         "invalid IR: Induction variable name i;x contains a semicolon"},
        {"reduction into a keyword", [](json& d) { child(d, 4)["reductions"][0]["container"] = "int"; },
         "invalid IR: Reduction container name int is a keyword"},
        {"assignment to a keyword", [](json& d) { child(d, 1)["assignments"][0]["symbol"] = "while"; },
         "invalid IR: Assignment symbol name while is a keyword"},
        {"schedule category out of range", [](json& d) { child(d, 3)["schedule_type"]["category"] = 7; },
         rt + "schedule type: \"category\" is out of range: 7"},
        {"schedule property of the wrong kind",
         [](json& d) { child(d, 3)["schedule_type"]["properties"]["num_threads"] = 8; },
         rt + "schedule type: property \"num_threads\" must be a string, found number"},
        {"unknown reduction", [](json& d) { child(d, 4)["reductions"][0]["op"] = "xor"; },
         "invalid IR: Reduce: unknown reduction operation 'xor'"},
        {"loop without a body", [](json& d) { child(d, 3).erase("root"); },
         rt + "map 36: missing key \"root\""},

        // Data flow.
        {"graph of another kind", [](json& d) { graph(d)["type"] = "graph"; },
         "runtime_error: Unknown dataflow type"},
        {"node of no known kind", [](json& d) { tasklet(d)["type"] = "sink"; },
         "runtime_error: Unknown node type"},
        {"tasklet code out of range", [](json& d) { tasklet(d)["code"] = 52; },
         rt + "tasklet 2: \"code\" is out of range: 52"},
        {"negative tasklet code", [](json& d) { tasklet(d)["code"] = -1; },
         rt + "tasklet 2: \"code\" is out of range: -1"},
        {"tasklet code by name", [](json& d) { tasklet(d)["code"] = "fp_mul"; },
         rt + "tasklet 2: \"code\" must be a number, found string"},
        {"tasklet input of the wrong kind", [](json& d) { tasklet(d)["inputs"][0] = 0; },
         rt + "tasklet 2: entries of \"inputs\" must be strings, found number"},
        {"tasklet connector that is a number", [](json& d) { tasklet(d)["inputs"][0] = "1"; },
         "invalid IR: Connector name 1 begins with a digit"},
        {"tasklet output that is a keyword", [](json& d) { tasklet(d)["output"] = "return"; },
         "invalid IR: Connector name return is a keyword"},
        {"library node of no registered code",
         [](json& d) { first_of(graph(d)["nodes"], "library_node")["code"] = "Nope"; },
         "runtime_error: Unknown library node code: Nope"},
        {"memlet to a node the graph does not hold", [](json& d) { graph(d)["edges"][0]["dst"] = 9999; },
         rt + "memlet 4: \"dst\" 9999 is no node of the data-flow graph of block 1"},
        {"memlet from a node the graph does not hold", [](json& d) { graph(d)["edges"][0]["src"] = 15; },
         rt + "memlet 4: \"src\" 15 is no node of the data-flow graph of block 1"},
        // A node renumbered without its memlets: the memlet names the id it looks for.
        {"a node with the id of a loop",
         [](json& d) { graph(d)["nodes"][0]["element_id"] = child(d, 2)["element_id"]; },
         rt + "memlet 4: \"dst\" 2 is no node of the data-flow graph of block 1"},
        {"a node with its block's id", [](json& d) { graph(d)["nodes"][0]["element_id"] = 1; },
         rt + "data-flow node 1: element id 1 is the id of its block"},
        {"a node id past the largest", [](json& d) { graph(d)["nodes"][0]["element_id"] = UINT64_MAX; },
         rt + "data-flow node: \"element_id\" is out of range: 18446744073709551615"},
        {"a memlet id past the largest",
         [](json& d) { graph(d)["edges"][0]["element_id"] = 9223372036854775808ull; },
         rt + "memlet: \"element_id\" is out of range: 9223372036854775808"},
        {"a loop id past the largest", [](json& d) { child(d, 2)["element_id"] = UINT64_MAX; },
         rt + "for loop: \"element_id\" is out of range: 18446744073709551615"},
        {"a fractional id", [](json& d) { graph(d)["nodes"][0]["element_id"] = 2.5; },
         rt + "data-flow node: \"element_id\" must be an integer, found 2.5"},
        {"a fractional primitive type", [](json& d) { d["containers"]["t"]["primitive_type"] = 14.7; },
         rt + "scalar type: \"primitive_type\" must be an integer, found 14.7"},
        {"a fractional counter", [](json& d) { d["element_counter"] = 66.5; },
         rt + "document: \"element_counter\" must be an integer, found 66.5"},
        {"memlet subset of the wrong kind", [](json& d) { graph(d)["edges"][0]["subset"][0] = 0; },
         rt + "memlet 4: entries of \"subset\" must be strings, found number"},
        {"memlet without a base type", [](json& d) { graph(d)["edges"][0].erase("base_type"); },
         rt + "memlet 4: missing key \"base_type\""},
        {"two nodes of one id", [](json& d) { graph(d)["nodes"][1]["element_id"] = 2; },
         rt + "data-flow node 2: element id 2 is used by another node"},
        {"a memlet with the id of a control-flow node",
         [](json& d) { graph(d)["edges"][0]["element_id"] = 15; },
         rt + "document: element id 15 is used twice (memlet and assignment_block)"},
        {"two control-flow nodes of one id",
         [](json& d) { child(d, 7)["element_id"] = child(d, 1)["element_id"]; },
         rt + "document: element id 15 is used twice (assignment_block and return)"},
        {"a body with its loop's id",
         [](json& d) { child(d, 3)["root"]["element_id"] = child(d, 3)["element_id"]; },
         rt + "document: element id 36 is used twice (map and sequence)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that no row sees the damage done by an earlier one.
        json document = base;
        c.corrupt(document);
        // Compares the whole text, so a document refused for some other reason than the intended
        // one fails too. EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(read_failure(document), c.expected);
    }
}

// Nesting deep enough to exhaust the stack must fail as an error; ordinary depths read.
TEST(MalformedDocument, NestingIsBounded) {
    // Built inside out by moves: copying the growing value at every level would take quadratic time.
    const auto wrap = [](json inner, const char* key, json outer) {
        // Both json values were taken by value, so moving here leaves nothing of the caller's
        // shared, and the cost does not depend on how deep inner already is.
        outer[key] = std::move(inner);
        return outer;
    };
    // Builds a document with depth + 1 nested sequences whose ids equal their level: the root is 1
    // and the innermost is depth + 1. An id in a message therefore tells directly how deep the
    // reader got.
    const auto nested = [&wrap](int depth) {
        json sequence = {{"type", "sequence"},
                         {"element_id", depth + 1},
                         {"debug_info", {{"has", false}}},
                         {"children", json::array()}};
        // Counts down because the innermost sequence exists first: the last pass, level 1, makes
        // the sequence that becomes the root.
        for (int level = depth; level > 0; --level) {
            json children = json::array();
            // Leaves sequence moved-from, which is fine only because the next statement assigns it
            // anew.
            children.push_back(std::move(sequence));
            sequence = wrap(std::move(children), "children",
                            {{"type", "sequence"}, {"element_id", level}, {"debug_info", {{"has", false}}}});
        }
        // The counter equals the largest id in use, the lowest value the reader accepts. Keys such
        // as "containers" and "arguments" are left out, and the shallow document below still has
        // to read without complaint.
        return wrap(std::move(sequence), "root",
                    {{"name", "deep"}, {"type", "CPU"}, {"element_counter", depth + 1}});
    };
    // This makes 101 levels, well within the limit of 500, and shows that the generated shape
    // itself is readable. Without it the deep case could fail for an unrelated reason.
    EXPECT_EQ(read_failure(nested(100)), "");
    // Of the 5001 levels, the message names number 501, the first beyond the limit. The depth is
    // thus checked on the way down, before the levels below are entered, which is what keeps the
    // stack bounded.
    EXPECT_EQ(read_failure(nested(5000)),
              "runtime_error: JSON sequence 501: nested more than 500 levels deep");

    json type = {{"type", "scalar"},
                 {"primitive_type", 5},
                 {"alignment", 0},
                 {"initializer", ""},
                 {"storage_type", json::object()}};
    // Types nest on their own, apart from sequences, so they need their own bound: this wraps the
    // scalar in 5000 pointers.
    for (int level = 0; level < 5000; ++level)
        type = wrap(
            std::move(type), "pointee_type",
            {{"type", "pointer"}, {"alignment", 0}, {"initializer", ""}, {"storage_type", json::object()}});
    // Calls the type reader directly, without a document around it. Only the kind of exception is
    // fixed here, not its text.
    EXPECT_THROW(JSONSerializer().json_to_type(type), std::runtime_error);
}

// What a document may not carry although each member reads well: a counter that would hand out ids in
// use (or wrap around to them), and a return the return statement could not convert; the reader refuses
// the first, validate() the second, each naming what is wrong.
TEST(MalformedDocument, CountersAndReturnsThatWouldBreakTheProgram) {
    const json base = JSONSerializer().serialize(*krel::testing::kitchen_sink(), nullptr, nullptr);
    // Taken from the document and not written as a number, so that the counter rows still hold
    // when the kitchen sink gains elements. The id is copied out before the temporary function and
    // map end with the statement.
    const std::uint64_t largest_id =
        krel::testing::element_ids(*JSONSerializer().deserialize(base)).rbegin()->first;
    // Runs both stages in order: the reader first, and validate() only when the reader had no
    // complaint. An empty result means that both accepted the document.
    const auto failure = [](const json& document) {
        std::string message = read_failure(document);
        if (message.empty()) {
            try {
                // Reads the document a second time, because read_failure returns only text and
                // keeps no function. Exceptions other than InvalidKRELException are not caught
                // here and fail the test.
                JSONSerializer().deserialize(document)->validate();
            } catch (const krel::InvalidKRELException& error) {
                message = std::string("invalid IR: ") + error.what();
            }
        }
        return message;
    };
    // Ends with a space because most rows put the counter's value next. The row for -1 cuts that
    // space off again, since a negative number is refused while it is read, with the general range
    // message.
    const std::string counter = "runtime_error: JSON document: \"element_counter\" ";
    // The counter holds the last id handed out, and the next element gets one more. A counter
    // equal to the largest id is therefore fine, while one below it would hand out that largest id
    // a second time.
    const std::string below =
        " is below element id " + std::to_string(largest_id) + ", so new elements would repeat ids in use";
    // 9223372036854775807 is 2^63 - 1. The counter may equal it, as one of the rows below shows,
    // but 2^63 is refused.
    const std::string above = " is above the largest element id 9223372036854775807";
    // The row that uses this type expects it to be printed as Scalar(Void).
    const json void_type = json::parse(R"({"type":"scalar","primitive_type":0,"alignment":0,"initializer":"",
        "storage_type":{"allocation":0,"deallocation":0,"value":"CPU_Stack"}})");
    // Starts from a copy of the pointee, so the pointer takes over its alignment, initializer and
    // storage type, then swaps the scalar's own key for a nested "pointee_type". Applied to the
    // Int32 return type, it gives Pointer(Scalar(Int32)).
    const auto pointer_to = [](json pointee) {
        json pointer = pointee;
        pointer.erase("primitive_type");
        pointer["type"] = "pointer";
        // The move comes last, since the copy above still needed the pointee whole.
        pointer["pointee_type"] = std::move(pointee);
        return pointer;
    };
    // Turns return 59, which returns the constant 0, into one that returns a container by name.
    // With "data_type" erased, the messages speak of data 'A' and no longer of a constant.
    const auto data_return = [](json& d, const std::string& data) {
        child(d, 7).erase("data_type");
        child(d, 7)["data"] = data;
    };
    // The captures by reference are sound because the rows run within this test, while the locals
    // they name still exist.
    const Case cases[] = {
        {"the counter at the largest id", [&](json& d) { d["element_counter"] = largest_id; }, ""},
        {"the counter at the last id that never wraps",
         [](json& d) { d["element_counter"] = 9223372036854775807ull; }, ""},
        {"a counter of 0", [](json& d) { d["element_counter"] = 0; }, counter + "0" + below},
        {"a counter one below the largest id", [&](json& d) { d["element_counter"] = largest_id - 1; },
         counter + std::to_string(largest_id - 1) + below},
        {"a counter of -1", [](json& d) { d["element_counter"] = -1; },
         counter.substr(0, counter.size() - 1) + " is out of range: -1"},
        {"a counter of 2^63", [](json& d) { d["element_counter"] = 9223372036854775808ull; },
         counter + "9223372036854775808" + above},
        {"a counter of 2^64 - 1", [](json& d) { d["element_counter"] = 18446744073709551615ull; },
         counter + "18446744073709551615" + above},
        {"a constant returned from a void function", [&](json& d) { d["return_type"] = void_type; },
         "invalid IR: Return 59 (constant '0') returns a value, but the function's return type Scalar(Void) "
         "is Void"},
        {"a return without a value from an Int32 function", [&](json& d) { data_return(d, ""); },
         "invalid IR: Return 59 (data '') returns no value, but the function's return type Scalar(Int32) "
         "needs one"},
        {"a pointer returned from an Int32 function", [&](json& d) { data_return(d, "A"); },
         "invalid IR: Return 59 (data 'A') of type Pointer(Scalar(Double)) does not convert to the "
         "function's return type Scalar(Int32)"},
        {"an integer returned from a pointer function",
         [&](json& d) { d["return_type"] = pointer_to(d["return_type"]); },
         "invalid IR: Return 59 (constant '0') of type Scalar(Int32) does not convert to the function's "
         "return type Pointer(Scalar(Int32))"},
        {"a pointer of another pointee",
         [&](json& d) {
             // The return type becomes a pointer to Int32 while A points to Double, so this row
             // shows that two pointers convert only if their pointees agree.
             d["return_type"] = pointer_to(d["return_type"]);
             data_return(d, "A");
         },
         "invalid IR: Return 59 (data 'A') of type Pointer(Scalar(Double)) does not convert to the "
         "function's return type Pointer(Scalar(Int32))"},
        {"a pointer of the same pointee",
         [&](json& d) {
             // Now return 59 gives back A with exactly A's type. The row before shows that return
             // 59 is checked ahead of return 28, so a complaint about return 28 proves that return
             // 59 passed. Return 28 still gives an Int64, which does not convert to a pointer.
             d["return_type"] = d["containers"]["A"];
             data_return(d, "A");
         },
         "invalid IR: Return 28 (data 'w') of type Scalar(Int64) does not convert to the function's return "
         "type Pointer(Scalar(Double))"},
    };
    for (const Case& c : cases) {
        json document = base;
        c.corrupt(document);
        // The row's name is added to the message here because this loop sets no trace.
        EXPECT_EQ(failure(document), c.expected) << c.name;
    }
}

// The counter never passes the largest id: an element that would is refused, the counter unchanged.
TEST(MalformedDocument, NoElementIsCreatedPastTheLargestId) {
    json document = JSONSerializer().serialize(*krel::testing::kitchen_sink(), nullptr, nullptr);
    // This is 2^63 - 2, which leaves exactly one id to hand out.
    document["element_counter"] = 9223372036854775806ull;
    const auto function = JSONSerializer().deserialize(document);
    krel::builder::StructuredKRELBuilder builder(*function);
    // Takes that last id, so the calls below start with the counter at its limit.
    EXPECT_EQ(builder.new_element_id(), 9223372036854775807ull);
    EXPECT_THROW(builder.add_block(function->root()), krel::InvalidKRELException);
    // A batch has to be checked as a whole: it must be refused before the counter moves.
    EXPECT_THROW(builder.new_element_id_batch(2), krel::InvalidKRELException);
    // Shows that neither refused call advanced the counter or wrapped it around.
    EXPECT_EQ(function->element_counter(), 9223372036854775807ull);
    // Setting the counter directly obeys the same limit, so it is no way past it.
    EXPECT_THROW(builder.set_element_counter(9223372036854775808ull), krel::InvalidKRELException);
}

}  // namespace
