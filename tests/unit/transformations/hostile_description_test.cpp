// Descriptions that a remote reply or a corrupted file may hand the replayer: for every class with a
// from_json, a table of hostile variants of a description it wrote itself (a missing member, a boolean,
// an id past 2^63 or 2^64, an element of the wrong kind, a parameter that is infinite, NaN, Boolean or
// overflowing), each refused with its message and the program's JSON unchanged to the byte. Classes of
// the replay table are read through the replayer, so that a test that refuses shows as "cannot be
// applied"; the others through their from_json and test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/storage_type.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/collapse_to_depth.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/loop_condition_normalize.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_indvar_finalize.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_rotate.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/loop_split.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/loop_unit_stride.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/unroll_transform.h"
#include "krel/transformations/vectorize_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::hostile_descriptions {
namespace {

using krel::testing::thrown_message;
using nlohmann::json;
using TaskletCode = data_flow::TaskletCode;

// map i < N { map j < M { A[i][j] = B[i][j] * B[i][j] } }
// for k < 2^40 { for v < 64 { A[k][v] = B[k][v] + B[k][v] } }  (v as long as a full unroll may be)
// for u < N { x[u] = x[u] * x[u] }, u unsigned
// map w < M { x[w] = x[w] + x[w] }
struct HostileProgram {
    // The name lists leave out u and d, because the constructor adds these two itself with types
    // of their own: u unsigned, d floating point.
    LoopProgram p{{"N", "M"}, {"i", "j", "k", "v", "w"}};
    scf::Map* outer = nullptr;
    scf::Map* inner = nullptr;
    scf::For* constant_outer = nullptr;
    scf::For* constant_inner = nullptr;
    scf::For* unsigned_loop = nullptr;
    scf::Map* last_map = nullptr;
    // The innermost block of the first nest. Its id is the one that exists in the program but
    // names neither a loop nor a map, so it drives the "a block" variant.
    scf::Block* block = nullptr;
    // The node through which that block writes A; the local storage classes take it as their
    // second element. It stays null if the search in the constructor finds no such node.
    data_flow::AccessNode* access = nullptr;

    // The pointers set here refer to elements inside p's program, so they hold only while that
    // program keeps those elements. A reader that applies a transformation may replace them, which
    // is why each table row gets a HostileProgram of its own.
    HostileProgram() {
        builder::StructuredKRELBuilder& b = p.builder();
        b.add_container("A", kRows, true);
        b.add_container("B", kRows, true);
        b.add_container("x", types::Pointer(kReal), true);
        // Unsigned, so that a shift or split can be tried whose result would lie below 0, outside
        // the type's range.
        b.add_container("u", types::Scalar(types::PrimitiveType::UInt64));
        // Used by no statement. It is there to be named as an offset or split point, where a
        // floating-point container has to be refused.
        b.add_container("d", kReal);
        outer = &p.add_map("i", "0", "i < N", "i + 1");
        inner = &p.add_map("j", "0", "j < M", "j + 1", &outer->root());
        block =
            &statement(b, inner->root(), TaskletCode::fp_mul, "A", "i, j", {{"B", "i, j"}, {"B", "i, j"}});
        // A appears in this block only as the output, so the comparison by name finds the written
        // node and not one of the reads of B.
        for (data_flow::AccessNode* node : block->dataflow().data_nodes()) {
            if (node->data() == "A") {
                access = node;
            }
        }
        // The bound is 2^40, a constant: large enough that a 31-bit skew factor times the last
        // iteration leaves 64 bits, yet small enough that ordinary sizes, offsets and split points
        // such as 4, 1 or 50 stay in range.
        constant_outer = &p.add_for("k", "0", "k < 1099511627776", "k + 1");
        constant_inner = &p.add_for("v", "0", "v < 64", "v + 1", &constant_outer->root());
        statement(b, constant_inner->root(), TaskletCode::fp_add, "A", "k, v",
                  {{"B", "k, v"}, {"B", "k, v"}});
        unsigned_loop = &p.add_for("u", "0", "u < N", "u + 1");
        statement(b, unsigned_loop->root(), TaskletCode::fp_mul, "x", "u", {{"x", "u"}, {"x", "u"}});
        // The bound is the symbol M rather than a number, which the tile end variant of LoopTiling
        // relies on. This map is also the second partner for TileFusion and MapFusion.
        last_map = &p.add_map("w", "0", "w < M", "w + 1");
        statement(b, last_map->root(), TaskletCode::fp_add, "x", "w", {{"x", "w"}, {"x", "w"}});
    }
};

// Takes the description from the class's own to_json, so a variant differs from a well-formed one
// only in the member that was changed on purpose.
template <class T> json written(const T& transformation) {
    json j;
    transformation.to_json(j);
    return j;
}

// Which exception a refusal is.
enum class Kind {
    description,   // InvalidTransformationDescriptionException
    refused,       // the replayer's InvalidTransformationException for a test that refused
    runtime,       // std::runtime_error (the element errors of some classes)
    invalid_krel,  // InvalidKRELException
    library,       // nlohmann's type error
};

// One row of the table: how to obtain a good description of a class, how to read one back, and
// what the class says about a bad element id. The functions receive the program as an argument, so
// a row holds no pointer into any program and can be used with a new one.
struct Reader {
    std::string name;
    // The description the class wrote for an applicable transformation.
    std::function<json(HostileProgram&)> description;
    // Reads and tests it; throws what the refusal is.
    std::function<void(HostileProgram&, const json&)> read;
    // The messages of an id that names nothing and of one that names a Block.
    std::function<std::string(const std::string& id)> not_found;
    std::function<std::string(const std::string& id)> wrong_kind;
    // The kind expected for both messages above, since classes differ here: LoopInterchange
    // reports an unknown id as invalid_krel, LoopShift as runtime. The other element variants have
    // a fixed kind.
    Kind element_kind;
};

// The description becomes the only entry of a sequence, hence the "entry 0" in the expected
// replayer messages.
void replay(HostileProgram& h, const json& description) {
    Replayer().replay(h.p.builder(), h.p.manager(), json::array({description}), false, 0);
}

// The readers that replay the description rather than call the class's from_json.
bool by_replayer(const std::string& name) {
    // These names must match the rows of readers() that use from_json_and_test. The answer selects
    // the expected message of the "an id as text" variant, so a row moved from one reader to the
    // other without a change here fails on that variant.
    for (const char* own : {"CollapseToDepth", "LoopConditionNormalize", "LoopRotate", "LoopUnitStride",
                            "LoopIndvarFinalize", "MapFusion"}) {
        if (name == own) {
            return false;
        }
    }
    return true;
}

// Reads through the class itself and then runs its test. A test that answers false is turned into
// the exception and wording expected from the replayer, so one "cannot be applied" string serves
// both kinds of row. It does not call apply, so an accepted description is only tested.
template <class T> std::function<void(HostileProgram&, const json&)> from_json_and_test() {
    return [](HostileProgram& h, const json& description) {
        T transformation = T::from_json(h.p.builder(), description);
        if (!transformation.can_be_applied(h.p.builder(), h.p.manager())) {
            throw InvalidTransformationException("Transformation " + transformation.name() +
                                                 " cannot be applied.");
        }
    };
}

// The tail brings its own leading space: "7" and " not found." give "Element with ID 7 not found."
std::string ending(const std::string& id, const std::string& tail) {
    return "Element with ID " + id + tail;
}

// Covers the classes whose messages have the common form and differ only in the tail for a wrong
// kind. LoopUnitStride, which puts its name in front, and LoopIndvarFinalize, which leaves out the
// id, spell out their rows instead.
Reader loop_reader(const std::string& name, std::function<json(HostileProgram&)> description,
                   std::function<void(HostileProgram&, const json&)> read, Kind kind,
                   const std::string& wrong_kind = " is not a StructuredLoop.") {
    // The values follow the order of Reader's fields. wrong_kind is captured by copy because the
    // lambda is called long after this function's parameters are gone.
    return {name,
            std::move(description),
            std::move(read),
            [](const std::string& id) { return ending(id, " not found."); },
            [wrong_kind](const std::string& id) { return ending(id, wrong_kind); },
            kind};
}

std::vector<Reader> readers() {
    // Captured by copy in the two rows that need it, since their lambdas run after this function
    // has returned.
    const types::StorageType stack = types::StorageType::CPU_Stack();
    // A class for which parameter_variants lists a Kind::refused case needs a base here that
    // applies; the second test enforces it. Otherwise the variant would be refused for the base's
    // sake and prove nothing about the changed parameter.
    return {
        loop_reader(
            "LoopTiling", [](HostileProgram& h) { return written(LoopTiling(*h.constant_outer, 4)); }, replay,
            Kind::description),
        loop_reader(
            "MultiLevelTiling",
            [](HostileProgram& h) { return written(MultiLevelTiling(*h.constant_outer, 8, 4)); }, replay,
            Kind::description),
        loop_reader(
            "MapCollapse", [](HostileProgram& h) { return written(MapCollapse(*h.outer, 2)); }, replay,
            Kind::description, " is not a Map."),
        loop_reader(
            "LoopDistribute", [](HostileProgram& h) { return written(LoopDistribute(*h.outer)); }, replay,
            Kind::description),
        loop_reader(
            "LoopInterchange", [](HostileProgram& h) { return written(LoopInterchange(*h.outer, *h.inner)); },
            replay, Kind::invalid_krel),
        loop_reader(
            "LocalStorage", [](HostileProgram& h) { return written(LocalStorage(*h.inner, *h.access)); },
            replay, Kind::description, " is not a structured loop."),
        loop_reader(
            "OutLocalStorage",
            [stack](HostileProgram& h) { return written(OutLocalStorage(*h.inner, *h.access, stack)); },
            replay, Kind::description, " is not a structured loop."),
        loop_reader(
            "InLocalStorage",
            [stack](HostileProgram& h) { return written(InLocalStorage(*h.inner, *h.access, stack)); },
            replay, Kind::description, " is not a structured loop."),
        loop_reader(
            "TileFusion", [](HostileProgram& h) { return written(TileFusion(*h.outer, *h.last_map)); },
            replay, Kind::description, " is not a Map."),
        loop_reader(
            "LoopSkewing",
            [](HostileProgram& h) { return written(LoopSkewing(*h.constant_outer, *h.constant_inner, 1)); },
            replay, Kind::runtime),
        loop_reader(
            "LoopShift", [](HostileProgram& h) { return written(LoopShift(*h.constant_outer, e("1"))); },
            replay, Kind::runtime),
        loop_reader(
            "LoopSplit", [](HostileProgram& h) { return written(LoopSplit(*h.constant_outer, e("50"))); },
            replay, Kind::description),
        loop_reader(
            "OMPTransform", [](HostileProgram& h) { return written(OMPTransform(*h.outer)); }, replay,
            Kind::description),
        loop_reader(
            "LoopPeeling", [](HostileProgram& h) { return written(LoopPeeling(*h.constant_outer, false)); },
            replay, Kind::description, " is not a structured loop."),
        loop_reader(
            "VectorizeTransform", [](HostileProgram& h) { return written(VectorizeTransform(*h.inner)); },
            replay, Kind::description),
        loop_reader(
            "UnrollTransform", [](HostileProgram& h) { return written(UnrollTransform(*h.constant_inner)); },
            replay, Kind::description, " is not a structured loop."),
        loop_reader(
            "CollapseToDepth", [](HostileProgram& h) { return written(CollapseToDepth(*h.outer, 2)); },
            from_json_and_test<CollapseToDepth>(), Kind::description, " is not a Map."),
        loop_reader(
            "LoopConditionNormalize",
            [](HostileProgram& h) { return written(LoopConditionNormalize(*h.constant_outer)); },
            from_json_and_test<LoopConditionNormalize>(), Kind::runtime),
        loop_reader(
            "LoopRotate", [](HostileProgram& h) { return written(LoopRotate(*h.constant_outer)); },
            from_json_and_test<LoopRotate>(), Kind::runtime),
        {"LoopUnitStride", [](HostileProgram& h) { return written(LoopUnitStride(*h.constant_outer)); },
         from_json_and_test<LoopUnitStride>(),
         [](const std::string& id) { return "LoopUnitStride: " + ending(id, " not found."); },
         [](const std::string& id) { return "LoopUnitStride: " + ending(id, " is not a loop."); },
         Kind::runtime},
        {"LoopIndvarFinalize",
         [](HostileProgram& h) { return written(LoopIndvarFinalize(*h.constant_outer)); },
         from_json_and_test<LoopIndvarFinalize>(),
         [](const std::string&) { return std::string("LoopIndvarFinalize: Element not found"); },
         [](const std::string&) { return std::string("LoopIndvarFinalize: Element is not a loop"); },
         Kind::runtime},
        loop_reader(
            "MapFusion",
            [](HostileProgram& h) { return written(MapFusion(*h.outer, *h.last_map, true, true, true)); },
            from_json_and_test<MapFusion>(), Kind::description, " is not a Map."),
    };
}

// A changed description with the exact refusal expected of it. The variant text only labels
// failures; kind and message are both compared, so the right wording from the wrong exception
// class still fails.
struct Hostile {
    std::string variant;
    json description;
    Kind kind;
    std::string message;
};

// The variants every class with a subgraph gets: its first element, and its members.
std::vector<Hostile> element_variants(const Reader& reader, const json& base, const std::string& block_id) {
    // Works on a copy, so the base stays intact and each variant carries a single change.
    const auto with_id = [&](const json& id) {
        json changed = base;
        changed["subgraph"]["0"]["element_id"] = id;
        return changed;
    };
    json no_subgraph = base;
    no_subgraph.erase("subgraph");
    json no_id = base;
    no_id["subgraph"]["0"].erase("element_id");
    // This is 2^63 + 1, which fits an unsigned 64-bit integer but not a signed one. It is
    // therefore a well-formed id that names nothing, and the expected message is the one for an
    // unknown element. It is kept as text because it is both parsed as JSON and quoted in that
    // message.
    const std::string past_2_63 = "9223372036854775809";
    // The ids past 2^63 and past 2^64 take different paths. nlohmann parses 2^64 + 1 as a
    // floating-point number, as no integer type holds it, so it fails the integer check and is
    // quoted as 1.8446744073709552e+19. The fraction matters because a plain conversion would cut
    // 1.5 down to 1 without an error and could pick another element.
    return {
        {"no subgraph", no_subgraph, Kind::description,
         reader.name + ": description has no member \"subgraph\""},
        {"no element id", no_id, Kind::description,
         reader.name + ": description has no member \"element_id\""},
        {"a boolean id", with_id(true), Kind::description,
         reader.name + ": element_id is not an unsigned integer: true"},
        {"a fraction", with_id(1.5), Kind::description,
         reader.name + ": element_id is not an unsigned integer: 1.5"},
        {"an id past 2^63", with_id(json::parse(past_2_63)), reader.element_kind,
         reader.not_found(past_2_63)},
        {"an id past 2^64", with_id(json::parse("18446744073709551617")), Kind::description,
         reader.name + ": element_id is not an unsigned integer: 1.8446744073709552e+19"},
        // The replayer names the member; a class's own reader leaves the library's error.
        by_replayer(reader.name)
            ? Hostile{"an id as text", with_id("7"), Kind::description,
                      "Replayer: entry 0 (" + reader.name +
                          "): \"element_id\" of subgraph node \"0\" must be an unsigned integer, found "
                          "string \"7\""}
            : Hostile{"an id as text", with_id("7"), Kind::library,
                      "[json.exception.type_error.302] type must be number, but is string"},
        {"a block", with_id(json::parse(block_id)), reader.element_kind, reader.wrong_kind(block_id)},
    };
}

// Takes the description by value and returns the changed copy, so calls can be nested with
// on_loop. Other parameters of the description are kept, and the member is created if it is
// absent.
json with_parameter(json description, const std::string& key, const json& value) {
    description["parameters"][key] = value;
    return description;
}

// Points the first element at another loop for cases that the base's loop cannot trigger. Only the
// id changes; whatever else the node's entry says stays as written for the base.
json on_loop(json description, const scf::StructuredLoop& loop) {
    description["subgraph"]["0"]["element_id"] = loop.element_id();
    return description;
}

// Parameters that are no finite value of the type they are used in, per class, and second elements of
// the wrong kind.
std::vector<Hostile> parameter_variants(const std::string& name, const json& base, const HostileProgram& h) {
    // The wording is the same for the replayer and for from_json_and_test. A class with no branch
    // below, such as LoopInterchange or TileFusion, gets an empty list and is covered by the
    // element variants alone.
    const auto refused = "Transformation " + name + " cannot be applied.";
    std::vector<Hostile> variants;
    // For variants that change one parameter of the base. Those that also need another loop or
    // another element are pushed directly.
    const auto add = [&](const std::string& variant, const std::string& key, const json& value, Kind kind,
                         const std::string& message) {
        variants.push_back({variant, with_parameter(base, key, value), kind, message});
    };
    // Both classes take one expression, given as text, and check it alike, so the cases are shared
    // and only the parameter's name differs.
    if (name == "LoopShift" || name == "LoopSplit") {
        const std::string key = name == "LoopShift" ? "offset" : "split_point";
        const std::string prefix = name + ": " + key;
        // The values fail for different reasons: infinities and nan are not finite, "N < 3" and
        // "True" are Boolean, "1/2" and "2.5" are not integers, and 2**70 is an integer too large
        // for 64 bits.
        for (const std::string value : {"oo", "-oo", "zoo", "nan", "N < 3", "True", "1/2", "2.5", "2**70"}) {
            // The message quotes the parsed expression, not the input, so the expected text is
            // parsed and printed back as well; the spelling need not be the same.
            add(value, key, value, Kind::description,
                prefix + " is not a finite integer expression: " + sym::parse(value)->__str__());
        }
        // u is unsigned: it can neither start at -1 nor stop there.
        variants.push_back(
            {"below an unsigned range",
             on_loop(with_parameter(base, key, name == "LoopShift" ? "1" : "-1"), *h.unsigned_loop),
             Kind::refused, refused});
        add("a float container", key, "d", Kind::description,
            prefix + " names a container that holds neither an integer nor a pointer: d");
        // The message names the symbol Q alone, not the whole expression Q + 1.
        add("an unknown container", key, "Q + 1", Kind::description, prefix + " names no container: Q");
        // Unlike the next case this one does parse, so it is refused as an expression of the wrong
        // sort and quoted in full.
        add("an unknown function", key, "f(N)", Kind::description,
            prefix + " is not a finite integer expression: f(N)");
        add("text that is no expression", key, "N +", Kind::description,
            prefix + " is not an expression: Parsing Unsuccessful in \"N +\"");
        // A JSON number instead of text. The message prints the whole "parameters" object, so this
        // expectation holds only while the key is the one parameter the class writes.
        add("a number", key, 3, Kind::description,
            "Replayer: entry 0 (" + name +
                "): a parameter is of the wrong kind ([json.exception.type_error.302] "
                "type must be string, but is number) in \"parameters\" {\"" +
                key + "\":3}");
    }
    // The offset by itself fits 64 bits: 9223372036854775000 is 807 below 2^63 - 1. Only the sum
    // with the bound of 2^40 passes the limit, so the reader accepts the value and the test has to
    // refuse it.
    if (name == "LoopShift") {
        // k runs below 2^40: moved up by this much its bound passes 2^63 - 1.
        add("a bound past 64 bits", "offset", "-9223372036854775000", Kind::refused, refused);
        // The offset is -2^63, the smallest signed value. Moving the init of 0 up by 2^63 lands
        // one past 2^63 - 1.
        add("an init past 64 bits", "offset", "-9223372036854775807 - 1", Kind::refused, refused);
    }
    if (name == "LoopSplit") {
        // The point becomes the second part's init: N + 2^63 - 1 passes 2^63 - 1 for any positive N.
        add("a symbolic point past 64 bits", "split_point", "N + 9223372036854775807", Kind::refused,
            refused);
    }
    if (name == "LoopSkewing") {
        // A plain conversion to int would accept both, as 1 and as 2, so the kind of the JSON
        // value has to be checked before it is converted.
        for (const json& factor : {json(true), json(2.5)}) {
            add(factor.dump(), "skew_factor", factor, Kind::description,
                "LoopSkewing: skew_factor is not an integer: " + factor.dump());
        }
        // This is 2^31, one more than a signed 32-bit integer holds, and the reader refuses it.
        // The next variant, 2^31 - 1, is the largest that fits: it is read, and then refused by
        // the test because its product with 2^40 - 1 is close to 2^71.
        add("past 32 bits", "skew_factor", 2147483648LL, Kind::description,
            "LoopSkewing: skew_factor is out of range: 2147483648");
        // v's range moves by the factor times 2^40 - 1 in the last outer iteration.
        add("a shift past 64 bits", "skew_factor", 2147483647, Kind::refused, refused);
    }
    if (name == "LoopTiling" || name == "MultiLevelTiling") {
        add("a boolean size", "tile_size", true, Kind::description,
            name + ": tile_size is not an integer: true");
        add("a size past 2^64", "tile_size", json::parse("18446744073709551617"), Kind::description,
            name + ": tile_size is not an integer: 1.8446744073709552e+19");
        // 2^63 + 1 is still an integer to the JSON library, so unlike the size before it this one
        // passes the reader and is stopped by the test.
        add("a size past 2^63", "tile_size", json::parse("9223372036854775809"), Kind::refused, refused);
    }
    if (name == "LoopTiling") {
        // A tile of w < M ends at up to M - 1 + T, past 2^63 - 1 for an M within half the range (the
        // one tile of k < 2^40 would end at T, which fits).
        variants.push_back({"a tile end past 64 bits",
                            on_loop(with_parameter(base, "tile_size", 9223372036854775000LL), *h.last_map),
                            Kind::refused, refused});
    }
    if (name == "MultiLevelTiling") {
        add("a boolean second size", "tile_size_2", false, Kind::description,
            "MultiLevelTiling: tile_size_2 is not an integer: false");
    }
    if (name == "MapCollapse") {
        add("a boolean count", "count", true, Kind::description,
            "MapCollapse: count is not an unsigned integer: true");
        // A valid unsigned number, so it is read and left to the test, which has only two nested
        // maps to set against it.
        add("a count past 2^63", "count", json::parse("9223372036854775809"), Kind::refused, refused);
    }
    if (name == "CollapseToDepth") {
        add("a boolean depth", "target_loops", true, Kind::description,
            "CollapseToDepth: target_loops is not an unsigned integer: true");
    }
    if (name == "LoopPeeling") {
        // nlohmann does not convert numbers to bool, so the error is the library's, wrapped by the
        // replayer with the entry and its parameters.
        add("a number as predicate", "predicate", 1, Kind::description,
            "Replayer: entry 0 (LoopPeeling): a parameter is of the wrong kind "
            "([json.exception.type_error.302] "
            "type must be boolean, but is number) in \"parameters\" {\"predicate\":1}");
    }
    if (name == "OutLocalStorage" || name == "InLocalStorage" || name == "LocalStorage") {
        // Node "1" is the access node. The id used here does exist but belongs to a loop, and the
        // classes report that as not found rather than as a wrong kind.
        json loop_as_access = base;
        loop_as_access["subgraph"]["1"]["element_id"] = h.inner->element_id();
        variants.push_back({"a loop as the access node", loop_as_access, Kind::description,
                            "Access node with ID " + std::to_string(h.inner->element_id()) + " not found."});
    }
    if (name == "OutLocalStorage" || name == "InLocalStorage") {
        add("a storage type of text", "storage_type", "CPU_Stack", Kind::description,
            name + ": storage_type is not an object: \"CPU_Stack\"");
        // An empty object passes the check that refuses text above, so the refusal comes from the
        // first missing member instead.
        add("a storage type without value", "storage_type", json::object(), Kind::description,
            name + ": description has no member \"value\"");
    }
    return variants;
}

// What the refusal threw, checked against the kind; the message.
std::string refusal(const Reader& reader, HostileProgram& h, const json& description, Kind kind) {
    // Handlers are tried from top to bottom, so std::runtime_error has to stay last: placed
    // higher, it would also take any of the other exceptions that derive from it, and the wrong
    // kind would be compared. An exception of no listed type leaves the function and fails the
    // test.
    try {
        reader.read(h, description);
    } catch (const InvalidTransformationDescriptionException& error) {
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
        // message is still returned, so the caller reports a wrong text as well as a wrong kind.
        EXPECT_EQ(kind, Kind::description) << error.what();
        return error.what();
    } catch (const InvalidTransformationException& error) {
        EXPECT_EQ(kind, Kind::refused) << error.what();
        return error.what();
    } catch (const InvalidKRELException& error) {
        EXPECT_EQ(kind, Kind::invalid_krel) << error.what();
        return error.what();
    } catch (const nlohmann::json::exception& error) {
        EXPECT_EQ(kind, Kind::library) << error.what();
        return error.what();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(kind, Kind::runtime) << error.what();
        return error.what();
    }
    // Equals no expected message, so a description that is let through fails the caller's
    // comparison.
    return "<accepted>";
}

TEST(HostileDescriptions, EveryClassRefusesThemAndChangesNothing) {
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        // New for each class, but shared by that class's variants. This works because each of them
        // must leave the program as it was; if one does not, the variants after it fail the
        // comparison too.
        HostileProgram h;
        const json base = reader.description(h);
        // Taken after the base description is written, so the comparison covers only what reading
        // and testing the variants does.
        const std::string before = h.p.json();
        std::vector<Hostile> variants = element_variants(reader, base, std::to_string(h.block->element_id()));
        for (Hostile& variant : parameter_variants(reader.name, base, h)) {
            variants.push_back(std::move(variant));
        }
        for (const Hostile& variant : variants) {
            SCOPED_TRACE(variant.variant + ": " + variant.description.dump());
            EXPECT_EQ(refusal(reader, h, variant.description, variant.kind), variant.message);
            // Compared after each variant rather than once at the end, so the trace names the
            // first one that changed the program.
            EXPECT_EQ(h.p.json(), before);
        }
    }
}

TEST(HostileDescriptions, TheReadersAcceptWhatTheClassesWrote) {
    // Otherwise a refusal above could come from the base description rather than the variant: each base
    // reads back, and applies where a variant is refused as "cannot be applied".
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        // A new program for each row is needed here, because replaying a good description applies
        // it and changes the loops that later rows refer to.
        HostileProgram h;
        const json base = reader.description(h);
        // Becomes true if the class has a variant that its test, not its reader, must refuse.
        // LoopTiling has one, so its base must apply; LoopInterchange has none, so its base may
        // also be refused by the test.
        bool refusals = false;
        for (const Hostile& variant : parameter_variants(reader.name, base, h)) {
            refusals = refusals || variant.kind == Kind::refused;
        }
        const std::string refused = "Transformation " + reader.name + " cannot be applied.";
        const std::string outcome =
            thrown_message<InvalidTransformationException>([&] { reader.read(h, base); });
        // "<nothing thrown>" is what thrown_message gives when the call succeeds. The only other
        // outcome let through is the plain refusal, and only for classes without a refused
        // variant.
        EXPECT_TRUE(outcome == "<nothing thrown>" || (!refusals && outcome == refused)) << outcome;
    }
}

TEST(HostileDescriptions, TheTestsRefuseWhatTheReadersRefuse) {
    // Built in C++ rather than read, a split point of oo passed the test and apply failed in the symbolic
    // core; a shift by oo or 2^70 applied and left a loop starting at -oo or -2^70.
    HostileProgram h;
    const std::string before = h.p.json();
    for (const std::string text : {"oo", "-oo", "zoo", "nan", "N < 3", "True", "1/2", "2**70"}) {
        SCOPED_TRACE(text);
        // The expression goes straight into the constructor, past the checks in from_json, so
        // can_be_applied has to find the bad value itself.
        LoopSplit split(*h.constant_outer, sym::parse(text));
        EXPECT_FALSE(split.can_be_applied(h.p.builder(), h.p.manager()));
        LoopShift shift(*h.constant_outer, sym::parse(text));
        EXPECT_FALSE(shift.can_be_applied(h.p.builder(), h.p.manager()));
    }
    // Nothing was applied, so a difference here would mean that one of the tests changes the
    // program.
    EXPECT_EQ(h.p.json(), before);
}

TEST(HostileDescriptions, ALongSequenceWithABadLastEntryIsRefusedBeforeAnythingApplies) {
    // Every name is checked before the first entry is built, so 10^5 entries cost one pass over them.
    HostileProgram h;
    const std::string before = h.p.json();
    json sequence = json::array();
    // A good entry for the loop over v, so the sequence is not refused on account of its start. If
    // it were applied before the last name is looked at, the final JSON comparison would show it.
    const json entry = {{"transformation_type", "UnrollTransform"},
                        {"subgraph", {{"0", {{"element_id", h.constant_inner->element_id()}}}}}};
    for (int k = 0; k < 100000; ++k) {
        sequence.push_back(entry);
    }
    // LoopRotate is a class with a from_json, yet the replayer does not know it by name. The entry
    // has no subgraph either, and the message expected below shows that the name is looked at
    // first.
    sequence.push_back({{"transformation_type", "LoopRotate"}});
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { Replayer().replay(h.p.builder(), h.p.manager(), sequence, false, 0); }),
              "Unknown transformation: LoopRotate");
    EXPECT_EQ(h.p.json(), before);
}

}  // namespace
}  // namespace krel::transformations::testing::hostile_descriptions
