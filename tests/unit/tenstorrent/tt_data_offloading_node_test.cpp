// The Tenstorrent data-offloading node at IR level: what validation accepts of each direction and
// lifecycle and of the texts that reach host code, the allocation rounded to pages, substitution and
// symbols, the comparisons the transfer passes rely on, cloning, and the JSON form with every refusal of
// its reader leaving the block as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/exceptions.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/testing/offloading_node.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::offloading_node {
namespace {

using D = offloading::DataTransferDirection;
using L = offloading::BufferLifecycle;
using symbolic::parse;

// The defaults describe a node that validation accepts, so a test names just the fields it
// changes. Designated initializers must follow the order of declaration, so moving a member breaks
// the tables below.
struct Fields {
    D direction = D::H2D;
    L lifecycle = L::ALLOC;
    std::string size = "4*n";
    std::string page_size = "1024";
    int cq_no = 0;
    std::string handle = "tt_device";
    bool blocking = false;
};

// Collects the names into a sorted set, so comparisons do not depend on the order in which the
// symbols come.
std::set<std::string> names(const symbolic::SymbolSet& symbols) {
    std::set<std::string> result;
    for (const symbolic::Symbol& symbol : symbols) {
        result.insert(symbol->get_name());
    }
    return result;
}

// An empty text becomes a null expression, which is how a node without a page size is made; parse
// is not called for it.
symbolic::Expression optional(const std::string& text) {
    return text.empty() ? symbolic::Expression() : parse(text);
}

// The constructor takes its arguments in another order than Fields lists them: blocking comes
// before the device handle, and the page size before the queue number.
TTDataOffloadingNode& add(TTFunction& f, const Fields& fields) {
    return f.builder.add_library_node<TTDataOffloadingNode>(
        *f.block, DebugInfo(), fields.direction, fields.lifecycle, optional(fields.size), fields.blocking,
        fields.handle, optional(fields.page_size), fields.cq_no);
}

// The message validation gives, or "" when it accepts.
std::string validation_of(const Fields& fields) {
    // A new function for each call keeps nodes of earlier cases out of the check. Other exception
    // types are not caught and fail the test by themselves.
    TTFunction f;
    const TTDataOffloadingNode& node = add(f, fields);
    try {
        node.validate(f.function());
    } catch (const InvalidKRELException& e) {
        return e.what();
    }
    return "";
}

// Runs all 18 combinations of three directions, three lifecycles and a page size given or not, and
// works out the expected message for each.
TEST(TTDataOffloadingNode, ValidationOfEveryDirectionAndLifecycle) {
    const std::string in_and_free = "TTDataOffloadingNode: Combination copy-in and free is not allowed";
    const std::string out_and_alloc = "TTDataOffloadingNode: Combination copy-out and alloc is not allowed";
    const std::string no_page = "an allocating node needs a page size";
    for (const D direction : {D::H2D, D::NONE, D::D2H}) {
        for (const L lifecycle : {L::ALLOC, L::NO_CHANGE, L::FREE}) {
            for (const bool paged : {true, false}) {
                Fields fields;
                fields.direction = direction;
                fields.lifecycle = lifecycle;
                fields.page_size = paged ? "1024" : "";
                std::string expected;
                // The order of these branches fixes which message wins when two rules are broken:
                // a copy out that allocates and has no page size must report the forbidden
                // combination, not the missing page size. The page size is needed just for
                // allocation, so a plain copy or a free without one is accepted.
                if (direction == D::H2D && lifecycle == L::FREE) {
                    expected = in_and_free;
                } else if (direction == D::D2H && lifecycle == L::ALLOC) {
                    expected = out_and_alloc;
                } else if (lifecycle == L::ALLOC && !paged) {
                    expected = no_page;
                }
                const std::string message = validation_of(fields);
                SCOPED_TRACE(std::to_string(static_cast<int>(direction)) + " " +
                             std::to_string(static_cast<int>(lifecycle)) + (paged ? " paged" : ""));
                // Searching for an empty text succeeds in any message, so acceptance has to be
                // tested by comparing with the empty string.
                if (expected.empty()) {
                    EXPECT_EQ(message, "");
                } else {
                    EXPECT_NE(message.find(expected), std::string::npos) << message;
                }
            }
        }
    }
}

// The handle is printed into host code as a name, so it has to be a plain identifier that is
// neither a keyword nor reserved for generated names. Sizes may use containers of the function but
// no other symbols.
TEST(TTDataOffloadingNode, ValidationRefusesWhatHostCodeCannotTake) {
    const struct {
        const char* name;
        Fields fields;
        const char* message;  // null when accepted
    } cases[] = {
        {"a handle that would run code", {.handle = "tt_device; system(\"rm\")"}, "device handle name"},
        {"a handle with the generated prefix", {.handle = "__tavio_dev"}, "reserved prefix"},
        {"a keyword as handle", {.handle = "return"}, "is a keyword"},
        {"a negative queue", {.cq_no = -1}, "command queue -1 is negative"},
        {"a page of no bytes", {.page_size = "0"}, "page size 0 is below one byte"},
        {"a negative page", {.direction = D::D2H, .lifecycle = L::FREE, .page_size = "-4"}, "below one byte"},
        {"a size over an unknown symbol", {.size = "4*k"}, "the size uses k, which is not a container"},
        {"a page size over an unknown symbol",
         {.page_size = "p"},
         "the page size uses p, which is not a container"},
        {"sizes over containers", {.size = "4*n*m", .page_size = "4*m"}, nullptr},
        {"a copy without page size", {.direction = D::D2H, .lifecycle = L::FREE, .page_size = ""}, nullptr},
        {"another queue", {.cq_no = 1}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = validation_of(c.fields);
        if (c.message == nullptr) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            // Position 0 means that the message begins with the node's class and the sign before
            // its number, so a reader can tell which node was refused.
            EXPECT_EQ(message.find("TTDataOffloadingNode #"), 0u) << message;
        }
    }
}

// The size is divided by the page size, rounded up and multiplied again: 1000 bytes in pages of 64
// give idiv(1063, 64) = 16 pages, or 1024 bytes. Exact multiples stay as they are, 0 stays 0, and
// without a page size the size is returned unrounded.
TEST(TTDataOffloadingNode, AllocationSizeIsRoundedToWholePages) {
    const struct {
        const char* size;
        const char* page_size;
        const char* allocated;
    } cases[] = {
        {"1000", "64", "1024"}, {"4096", "1024", "4096"}, {"2048", "1024", "2048"},
        {"1", "4096", "4096"},  {"0", "1024", "0"},       {"4*n", "1024", "1024*idiv(4*n + 1023, 1024)"},
        {"4*n", "", "4*n"},
    };
    for (const auto& c : cases) {
        TTFunction f;
        Fields fields;
        fields.size = c.size;
        fields.page_size = c.page_size;
        // A copy out that leaves the buffer alone, chosen to show that the rounding does not
        // depend on the node being the one that allocates.
        fields.direction = D::D2H;
        fields.lifecycle = L::NO_CHANGE;
        const TTDataOffloadingNode& node = add(f, fields);
        EXPECT_TRUE(symbolic::eq(node.alloc_size(), parse(c.allocated)))
            << c.size << " in pages of " << c.page_size << ": " << node.alloc_size()->__str__();
    }
}

TEST(TTDataOffloadingNode, SubstitutionReachesSizeAndPageSize) {
    TTFunction f;
    TTDataOffloadingNode& node = add(f, {.size = "4*n", .page_size = "m"});
    EXPECT_EQ(names(node.symbols()), (std::set<std::string>{"m", "n"}));
    // The order matters: m is replaced first, and the next step brings a new m into the size. That
    // one must stay, so the size ends as 4*(m + 1) while the page size is already 256.
    node.replace(symbolic::symbol("m"), parse("256"));
    node.replace(symbolic::symbol("n"), parse("m + 1"));
    EXPECT_TRUE(symbolic::eq(node.size(), parse("4*(m + 1)")));
    EXPECT_TRUE(symbolic::eq(node.page_size(), parse("256")));
    EXPECT_EQ(names(node.symbols()), std::set<std::string>{"m"});
    // Without a page size there is a null expression in the node; replace and symbols must pass
    // over it and must not turn it into a value.
    TTDataOffloadingNode& unpaged = add(f, {.lifecycle = L::NO_CHANGE, .size = "n", .page_size = ""});
    unpaged.replace(symbolic::symbol("n"), parse("m"));
    EXPECT_TRUE(unpaged.page_size().is_null());
    EXPECT_EQ(names(unpaged.symbols()), std::set<std::string>{"m"});
}

// Three relations of different strictness. Equality compares everything but the blocking flag;
// redundancy asks for opposite steps that agree in queue, size and page size; the same target asks
// just for the same device handle.
TEST(TTDataOffloadingNode, ComparisonsWithTheTenstorrentFields) {
    const Fields in{.direction = D::H2D, .lifecycle = L::ALLOC};
    const Fields out{.direction = D::D2H, .lifecycle = L::FREE};
    const struct {
        const char* name;
        Fields a, b;
        bool equal, redundant, same_target;
    } cases[] = {
        {"the same step", in, in, true, false, true},
        {"a copy in undone by a copy out", in, out, false, true, true},
        {"another queue", in, {.cq_no = 1}, false, false, true},
        {"another queue, undoing",
         in,
         {.direction = D::D2H, .lifecycle = L::FREE, .cq_no = 1},
         false,
         false,
         true},
        {"another device", in, {.handle = "other_device"}, false, false, false},
        {"another page size", in, {.page_size = "2048"}, false, false, true},
        {"no page sizes", {.page_size = ""}, {.page_size = ""}, true, false, true},
        {"a page size and none", in, {.page_size = ""}, false, false, true},
        {"another size", in, {.size = "8*n"}, false, false, true},
        {"blocking does not count", in, {.blocking = true}, true, false, true},
    };
    // Redundancy is tested in both directions, because a pass may meet either node first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTFunction f;
        const TTDataOffloadingNode& a = add(f, c.a);
        const TTDataOffloadingNode& b = add(f, c.b);
        EXPECT_EQ(a.equal_with(b), c.equal);
        EXPECT_EQ(a.redundant_with(b), c.redundant);
        EXPECT_EQ(b.redundant_with(a), c.redundant);
        EXPECT_EQ(a.is_same_target(b), c.same_target);
    }
    // A node of another offloading class is never the same target, whatever it does.
    TTFunction f;
    // The other node has the same direction, lifecycle and size, so the class alone must make the
    // difference.
    const TTDataOffloadingNode& node = add(f, in);
    const auto& other = f.builder.add_library_node<krel::testing::TestOffloadingNode>(
        *f.block, DebugInfo(), D::H2D, L::ALLOC, parse("4*n"));
    EXPECT_FALSE(node.is_same_target(other));
    EXPECT_FALSE(node.equal_with(other));
    EXPECT_FALSE(node.redundant_with(other));
}

// The fields mostly differ from the defaults, so a field the clone forgets would be noticed.
TEST(TTDataOffloadingNode, CloneKeepsEveryField) {
    TTFunction f;
    const TTDataOffloadingNode& node =
        add(f, {.direction = D::D2H, .lifecycle = L::FREE, .page_size = "64", .cq_no = 1, .blocking = true});
    // The id of the clone comes from the caller and is not taken over from the original.
    const std::size_t id = f.builder.new_element_id();
    const auto clone = node.clone(id, node.vertex(), f.block->dataflow());
    const auto& copy = dynamic_cast<const TTDataOffloadingNode&>(*clone);
    EXPECT_EQ(copy.element_id(), id);
    EXPECT_TRUE(copy.equal_with(node));
    // Checked separately because equal_with ignores the blocking flag.
    EXPECT_TRUE(copy.blocking());
    EXPECT_EQ(copy.cq_no(), 1);
    EXPECT_EQ(copy.device_handle(), "tt_device");
    EXPECT_EQ(copy.inputs(), node.inputs());
    EXPECT_EQ(copy.code().value(), "TTOffloading");
}

class TTOffloadingJson : public ::testing::Test {
protected:
    // The JSON reader looks up the class by the node's code, so this registration has to be in
    // place before a test reads a dataflow.
    void SetUp() override {
        serializer::register_library_node_serializer<TTDataOffloadingNodeSerializer>(
            LibraryNodeType_Tenstorrent_Offloading);
    }
};

// The first set of fields has a page size, another queue and blocking on; the second has no page
// size, so the optional key is tested both ways.
TEST_F(TTOffloadingJson, ReadsBackAsWrittenWithANewElementId) {
    for (const Fields& fields : {Fields{.page_size = "1024", .cq_no = 1, .blocking = true},
                                 Fields{.direction = D::D2H, .lifecycle = L::FREE, .page_size = ""}}) {
        TTFunction f;
        const TTDataOffloadingNode& node = add(f, fields);
        nlohmann::json written;
        serializer::JSONSerializer().dataflow_to_json(written, f.block->dataflow());
        const nlohmann::json& object = written["nodes"][0];
        EXPECT_EQ(object["code"], "TTOffloading");
        EXPECT_EQ(object["blocking"], fields.blocking);
        EXPECT_EQ(object["cq_no"], fields.cq_no);
        EXPECT_EQ(object["device_handle"], "tt_device");
        // A node without a page size may leave the key out or write null. contains comes first
        // because operator[] on a const object must not be given a missing key.
        EXPECT_EQ(object.contains("page_size") && !object["page_size"].is_null(), !fields.page_size.empty());
        // The document's reader keeps the ids it reads; the serializer alone takes a new one.
        TTFunction g;
        serializer::JSONSerializer().json_to_dataflow(written, g.builder, *g.block);
        EXPECT_TRUE(
            dynamic_cast<const TTDataOffloadingNode&>(*g.block->dataflow().nodes().begin()).equal_with(node));
        // Uses up one id of g's builder, so that the next one, taken by deserialize, differs from
        // the id the node has in f.
        g.builder.new_element_id();
        const auto& read = dynamic_cast<const TTDataOffloadingNode&>(
            TTDataOffloadingNodeSerializer().deserialize(object, g.builder, *g.block));
        EXPECT_NE(read.element_id(), node.element_id());
        EXPECT_TRUE(read.equal_with(node));
        EXPECT_EQ(read.blocking(), fields.blocking);
        EXPECT_EQ(read.page_size().is_null(), fields.page_size.empty());
    }
}

TEST_F(TTOffloadingJson, RefusalsNameTheKeyAndAddNothing) {
    // A complete object that reads without error; each case below spoils one key of it.
    const nlohmann::json good = {{"code", "TTOffloading"},
                                 {"element_id", 7},
                                 {"debug_info", {{"has", false}}},
                                 {"size", "4*n"},
                                 {"transfer_direction", 1},
                                 {"buffer_lifecycle", 1},
                                 {"blocking", false},
                                 {"cq_no", 0},
                                 {"device_handle", "tt_device"},
                                 {"page_size", "1024"}};
    // The queue number is checked before it is narrowed to int. A plain conversion would turn 2.7
    // into 2 and true into 1, and 4294967296, which is 2 to the power of 32, would typically end
    // up as queue 0, all of which look like valid queues.
    const struct {
        const char* name;
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* message;
    } cases[] = {
        {"another code", "code", "CUDAOffloading", "Invalid library node code"},
        {"blocking as a number", "blocking", 1, "\"blocking\" must be a boolean"},
        {"a fractional queue", "cq_no", 2.7, "\"cq_no\" must be an integer"},
        {"a queue as a boolean", "cq_no", true, "\"cq_no\" must be an integer"},
        {"a negative queue", "cq_no", -1, "\"cq_no\" is out of range"},
        {"a queue beyond int", "cq_no", 4294967296LL, "\"cq_no\" is out of range"},
        {"a handle that would run code", "device_handle", "tt_device; system(\"id\")", "device handle name"},
        {"a handle as a number", "device_handle", 3, "\"device_handle\" must be a string"},
        {"no handle", "device_handle", nullptr, "missing key \"device_handle\""},
        {"direction 2", "transfer_direction", 2, "\"transfer_direction\" is out of range"},
        {"a page size as a number", "page_size", 1024, "\"page_size\" must be a string"},
        {"no blocking flag", "blocking", nullptr, "missing key \"blocking\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null in the table removes the key, so the table cannot express a key that is present
        // with the value null; the page size set to null is therefore read separately below.
        expect_read_refused<TTDataOffloadingNodeSerializer>(with_member(good, c.key, c.value), c.message);
    }
    // The same object as it stands reads, and a null page size is none.
    nlohmann::json unpaged = good;
    unpaged["page_size"] = nullptr;
    unpaged["buffer_lifecycle"] = 0;
    TTFunction f;
    const auto& read = dynamic_cast<const TTDataOffloadingNode&>(
        TTDataOffloadingNodeSerializer().deserialize(unpaged, f.builder, *f.block));
    // The null in the document must arrive as a null expression, the same state a node gets when
    // it is built without a page size.
    EXPECT_TRUE(read.page_size().is_null());
    EXPECT_EQ(read.cq_no(), 0);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::offloading_node
