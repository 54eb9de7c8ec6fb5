// The standard-library nodes as the IR sees them: the generic questions every library node answers, the
// text their host dispatchers print, their JSON form and the builder helpers that insert them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/language_extensions/c_language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/assertion_nodes.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "stdlib_fixture.h"

namespace krel::stdlib::testing::nodes {
namespace {

using nlohmann::json;
using symbolic::parse;
using symbolic::symbol;
namespace df = data_flow;

using AddNode = std::function<df::LibraryNode&(PointerFunction&)>;

// Turns a metadata handle into its JSON text, so that two handles are compared by content and not
// by address. A null handle becomes "none", which lets missing metadata stand in the same list of
// expected strings.
std::string meta_text(const df::PointerAccessMetaHandle& meta) {
    if (!meta) {
        return "none";
    }
    json j;
    meta->serialize_to_json(j);
    return j.dump();
}

// Collects the printed names in a sorted set, so the comparison depends neither on the order in
// which the symbols are stored nor on the identity of the symbol objects.
std::set<std::string> names(const symbolic::SymbolSet& symbols) {
    std::set<std::string> result;
    for (const auto& s : symbols) {
        result.insert(s->__str__());
    }
    return result;
}

// One row per node class: how to make it, and what it must answer before and after its symbols are
// replaced.
struct NodeCase {
    const char* name;
    // A function and not a finished node, because each run needs the node inside the block of its
    // own fresh PointerFunction.
    AddNode add;
    const char* to_str;
    std::set<std::string> symbols;
    // The metadata for every input index and for the index past the last, as text ("none": no handle).
    std::vector<std::string> pointer_meta;
    // toStr after N is replaced by M, and after the map {N: M, M: N} swaps them back.
    const char* replaced_to_str;
};

// The expected metadata is computed through meta_text from the same factory functions the nodes
// are expected to use, so the rows do not depend on how the metadata is spelled in JSON. Nodes
// that take no input still list one "none", for index 0, which is already past their last input.
std::vector<NodeCase> node_cases() {
    const std::string none = "none";
    return {
        {"alloca",
         [](PointerFunction& f) -> df::LibraryNode& {
             // toStr leaves the size out, so the text stays "Alloca" after the replacement; the
             // size shows up here through symbols alone.
             return f.builder.add_library_node<AllocaNode>(*f.block, DebugInfo(), parse("8*N"));
         },
         "Alloca",
         {"N"},
         {none},
         "Alloca"},
        {"malloc",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<MallocNode>(*f.block, DebugInfo(), parse("N"));
         },
         "Malloc(N)",
         {"N"},
         {none},
         "Malloc(M)"},
        {"calloc",
         [](PointerFunction& f) -> df::LibraryNode& {
             // N occurs in both the count and the element size and must be reported once.
             return f.builder.add_library_node<CallocNode>(*f.block, DebugInfo(), parse("N"), parse("8*N"));
         },
         "Calloc",
         {"N"},
         {none},
         "Calloc"},
        {"free",
         [](PointerFunction& f) -> df::LibraryNode& {
             // The pointer is the single input and its metadata is the invalidating kind, since
             // the memory behind it is gone after the call.
             return f.builder.add_library_node<FreeNode>(*f.block, DebugInfo());
         },
         "Free",
         {},
         {meta_text(df::PointerAccessMeta::create_invalidate()), none},
         "Free"},
        {"memcpy",
         [](PointerFunction& f) -> df::LibraryNode& {
             // Input 0 is the destination, written in full over 8*N, and input 1 is the source,
             // read over the same extent. The third entry is the index past the last, which gives
             // no handle.
             return f.builder.add_library_node<MemcpyNode>(*f.block, DebugInfo(), parse("8*N"));
         },
         "Memcpy(n: 8*N)",
         {"N"},
         {meta_text(df::PointerAccessMeta::create_full_write_only(parse("8*N"), true)),
          meta_text(df::PointerAccessMeta::create_read_only(parse("8*N"), true)), none},
         "Memcpy(n: 8*M)"},
        {"memmove",
         [](PointerFunction& f) -> df::LibraryNode& {
             // Unlike memcpy, this node gives no metadata for its two inputs, so all three entries
             // are "none".
             return f.builder.add_library_node<MemmoveNode>(*f.block, DebugInfo(), parse("8*N"));
         },
         "Memmove",
         {"N"},
         {none, none, none},
         "Memmove"},
        // A symbol in both expressions is one symbol; toStr names num first, the call value first.
        {"memset",
         [](PointerFunction& f) -> df::LibraryNode& {
             // The arguments are the value N and then the count 4*N. The extent in the metadata is
             // the count, so mixing up the two would show there as well as in toStr.
             return f.builder.add_library_node<MemsetNode>(*f.block, DebugInfo(), parse("N"), parse("4*N"));
         },
         "Memset(n: 4*N, v: N)",
         {"N"},
         {meta_text(df::PointerAccessMeta::create_full_write_only(parse("4*N"), true)), none},
         "Memset(n: 4*M, v: M)"},
        {"assert",
         [](PointerFunction& f) -> df::LibraryNode& {
             // toStr shows the message as it is, with its quotes unescaped; escaping belongs to
             // the dispatcher's output.
             return f.builder.add_library_node<AssertNode>(*f.block, DebugInfo(), std::string("n > \"0\""));
         },
         "assert(_arg && n > \"0\")",
         {},
         {none, none},
         "assert(_arg && n > \"0\")"},
        {"assert without a message",
         [](PointerFunction& f) -> df::LibraryNode& {
             // An empty message drops the " && " part too, not just the text after it.
             return f.builder.add_library_node<AssertNode>(*f.block, DebugInfo(), std::string());
         },
         "assert(_arg)",
         {},
         {none, none},
         "assert(_arg)"},
        {"trap",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<TrapNode>(*f.block, DebugInfo());
         },
         "Trap",
         {},
         {none},
         "Trap"},
        {"unreachable",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<UnreachableNode>(*f.block, DebugInfo());
         },
         "Unreachable",
         {},
         {none},
         "Unreachable"},
    };
}

// Walks the table and puts each node through the same steps in a fixed order: answers, clone,
// single replacement, swap. The order matters because the later steps change the node that the
// earlier ones examined.
TEST(StdlibNodes, AnswerTheGenericQuestions) {
    for (const NodeCase& c : node_cases()) {
        SCOPED_TRACE(c.name);
        PointerFunction f;
        const DebugInfo info("f.py", "g", 3, 1, 3, 9);
        df::LibraryNode& node = c.add(f);
        // Set after construction, so the clone can show that it copies the node's present debug
        // information and not what the constructor was given.
        node.set_debug_info(info);

        EXPECT_EQ(node.toStr(), c.to_str);
        EXPECT_EQ(names(node.symbols()), c.symbols);
        // Fatal, because the comparison on the next line needs an expression to work on.
        ASSERT_TRUE(node.flop() != nullptr);
        EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::zero()));
        EXPECT_TRUE(node.side_effect());
        EXPECT_EQ(node.implementation_type().value(), "");
        EXPECT_EQ(node.element_type(), ElementType_LibraryNode);
        std::vector<std::string> meta;
        // Runs one index past the last input on purpose: memcpy has two inputs and is asked for 0,
        // 1 and 2. The extra index must answer with no handle instead of failing.
        for (std::size_t i = 0; i <= node.inputs().size(); ++i) {
            meta.push_back(meta_text(node.pointer_access_type(static_cast<int>(i))));
        }
        EXPECT_EQ(meta, c.pointer_meta);

        // A clone is the same class with the same parameters and debug information, the new id and
        // graph, and the empty implementation type whatever the original had.
        node.implementation_type() = StringEnum("chosen");
        // Declared before the clone, which refers to this graph as its parent. Locals are
        // destroyed in reverse order, so the graph outlives the clone.
        df::DataFlowGraph other;
        const auto clone = node.clone(99, nullptr, other);
        const auto& cloned = dynamic_cast<const df::LibraryNode&>(*clone);
        // Applied to references of a polymorphic class, typeid gives the dynamic class, so a clone
        // made as some other library node would be noticed.
        EXPECT_EQ(typeid(cloned), typeid(node));
        EXPECT_EQ(cloned.element_id(), 99u);
        EXPECT_EQ(&cloned.get_parent(), &other);
        EXPECT_EQ(cloned.debug_info().filename(), "f.py");
        EXPECT_EQ(cloned.toStr(), c.to_str);
        EXPECT_EQ(cloned.implementation_type().value(), "");
        EXPECT_EQ(cloned.inputs(), node.inputs());
        EXPECT_EQ(cloned.outputs(), node.outputs());

        node.replace(symbol("N"), symbol("M"));
        EXPECT_EQ(node.toStr(), c.replaced_to_str);
        // The clone keeps its own expressions.
        EXPECT_EQ(cloned.toStr(), c.to_str);
        // A map substitutes all at once: swapping N and M is no chain N -> M -> N.
        const symbolic::ExpressionMap swap{{symbol("N"), symbol("M")}, {symbol("M"), symbol("N")}};
        // The node holds M at this point, so Malloc(M) must become Malloc(N). Applied one after
        // the other as M to N and then N to M, the swap would end at Malloc(M) again.
        node.replace(swap);
        EXPECT_EQ(node.toStr(), c.to_str);
    }
}

// K occurs in the count alone and N in both expressions, so a node that reported the symbols of
// just one of them would lose K or rest on luck for N.
TEST(StdlibNodes, CallocSymbolsAreTheUnionOfItsExpressions) {
    PointerFunction f;
    auto& node = f.builder.add_library_node<CallocNode>(*f.block, DebugInfo(), parse("N*K"), parse("8*N"));
    EXPECT_EQ(names(node.symbols()), (std::set<std::string>{"K", "N"}));
    // The printed form is the symbolic library's own ordering: N*K was parsed and K*N comes back.
    // Expected texts have to use that ordering.
    EXPECT_EQ(node.num()->__str__(), "K*N");
    EXPECT_EQ(node.size()->__str__(), "8*N");
}

// One row per dispatcher: how to insert a wired node, the prefix for external names and the exact
// text expected.
struct PrintCase {
    const char* name;
    std::function<const df::LibraryNode&(PointerFunction&)> add;
    const char* prefix;
    std::string text;
};

// Each expected text is one scope in braces, so the temporary _ret of one node cannot clash with
// that of another. Results go through _ret and are then assigned to the container at the other end
// of the memlet.
std::vector<PrintCase> print_cases() {
    return {
        {"malloc converts in its declaration",
         [](PointerFunction& f) -> const df::LibraryNode& {
             return add_malloc_node(f.builder, *f.block, "p", parse("8*n"), kDoublePointer, DebugInfo());
         },
         "", "{\n    double *_ret = (reinterpret_cast<double *>(malloc(8*n)));\n    p = _ret;\n}\n"},
        {"malloc with an externals prefix",
         [](PointerFunction& f) -> const df::LibraryNode& {
             // The prefix joins the name of the called function and nothing else: malloc turns
             // into ext_malloc, while the cast and the assignment stay as they were.
             return add_malloc_node(f.builder, *f.block, "p", parse("8"), kDoublePointer, DebugInfo());
         },
         "ext_", "{\n    double *_ret = (reinterpret_cast<double *>(ext_malloc(8)));\n    p = _ret;\n}\n"},
        {"alloca never takes the prefix",
         [](PointerFunction& f) -> const df::LibraryNode& {
             // The row passes "ext_" and expects plain alloca. Stack memory belongs to the
             // function that calls alloca, so a wrapper function could not hand it on: it would be
             // released when the wrapper returns.
             auto& node = f.builder.add_library_node<AllocaNode>(*f.block, DebugInfo(), parse("16"));
             // This memlet supplies the double * type of _ret as well as the target p. Without it
             // the dispatcher refuses the node, as the test on allocations without a destination
             // shows.
             f.builder.add_computational_memlet(*f.block, node, "_ret", f.builder.add_access(*f.block, "p"),
                                                {}, kDoublePointer);
             return node;
         },
         "ext_",
         "{\n    double *_ret;\n\n    _ret = reinterpret_cast<double *>(alloca(16));\n\n    p = _ret;\n}\n"},
        {"calloc prints num before size",
         [](PointerFunction& f) -> const df::LibraryNode& {
             // A symbol for the count and a number for the size make the order visible: calloc(n,
             // 8) cannot be mistaken for calloc(8, n).
             auto& node =
                 f.builder.add_library_node<CallocNode>(*f.block, DebugInfo(), parse("n"), parse("8"));
             f.builder.add_computational_memlet(*f.block, node, "_ret", f.builder.add_access(*f.block, "p"),
                                                {}, kDoublePointer);
             return node;
         },
         "ext_",
         "{\n    double *_ret;\n\n    _ret = reinterpret_cast<double *>(ext_calloc(n, 8));\n\n    p = "
         "_ret;\n}\n"},
        {"free takes the pointer as it reaches the node",
         [](PointerFunction& f) -> const df::LibraryNode& {
             return add_free_node(f.builder, *f.block, "p", kDoublePointer, DebugInfo());
         },
         "ext_", "{\n    ext_free((reinterpret_cast<double *>(p)));\n}\n"},
        {"memcpy puts the destination first, the count last",
         [](PointerFunction& f) -> const df::LibraryNode& {
             // The helper takes the source x before the destination p, while the printed call
             // follows C and puts p first.
             return add_memcpy_node(f.builder, *f.block, "x", "p", parse("16"), kDoublePointer, DebugInfo());
         },
         "", "{\n    memcpy((reinterpret_cast<double *>(p)), (reinterpret_cast<double *>(x)), 16);\n}\n"},
        {"memmove with an externals prefix",
         [](PointerFunction& f) -> const df::LibraryNode& {
             return add_memmove_node(f.builder, *f.block, "x", "p", parse("8*n"), kDoublePointer,
                                     DebugInfo());
         },
         "ext_",
         "{\n    ext_memmove((reinterpret_cast<double *>(p)), (reinterpret_cast<double *>(x)), 8*n);\n}\n"},
        {"memset prints the value before the count",
         [](PointerFunction& f) -> const df::LibraryNode& {
             // The value 0 is passed before the count 8*n and is printed in that order as well,
             // between the pointer and the count.
             return add_memset_node(f.builder, *f.block, "p", parse("0"), parse("8*n"), kDoublePointer,
                                    DebugInfo());
         },
         "ext_", "{\n    ext_memset((reinterpret_cast<double *>(p)), 0, 8*n);\n}\n"},
    };
}

// Compares the whole text, so indentation and blank lines count as well. Each case gets a new
// function, which keeps the nodes of one row out of the block of the next.
TEST(StdlibNodes, DispatchersPrintTheirCalls) {
    for (const PrintCase& c : print_cases()) {
        SCOPED_TRACE(c.name);
        PointerFunction f;
        const df::LibraryNode& node = c.add(f);
        EXPECT_EQ(dispatched(f.function(), node, c.prefix), c.text);
    }
}

// An assertion on the Int64 argument n.
const df::LibraryNode& add_assert(PointerFunction& f, const std::string& message) {
    auto& node = f.builder.add_library_node<AssertNode>(*f.block, DebugInfo(), message);
    // The Int64 type given here becomes the type of _arg in the printed declaration, and the
    // container n its initial value.
    f.builder.add_computational_memlet(*f.block, f.builder.add_access(*f.block, "n"), node, "_arg", {},
                                       kInt64);
    return node;
}

// The message must arrive as one string literal that any byte can go through. Quotes and
// backslashes get a backslash, other special bytes become three octal digits: newline is 10, so
// \012, tab is 9, so \011, and the byte 0xc3 is 195, so \303.
TEST(StdlibNodes, AssertionsPrintTheFailureRoutineWithTheMessageAsOneLiteral) {
    const std::string call_tail = ", __FILE__, __LINE__, __extension__ __PRETTY_FUNCTION__));\n";
    struct Case {
        const char* name;
        std::string message;
        // True selects the C language extension, false the C++ one.
        bool c;
        std::string line;
    };
    // In the message with control bytes the source literal is split after \x01, because a
    // hexadecimal escape would otherwise take in the A and B that follow. The length of 8 counts
    // x, 0x01, A, B, 0x7f, 9, 0xc3 and 0xa9.
    const std::vector<Case> cases = {
        {"C++ without a message", "", false,
         "(static_cast<bool>(_arg) ? void (0) : __assert_fail(\"_arg\"" + call_tail},
        {"C++ with quotes, a backslash, a newline and a tab", "a \"q\" \\ b\n\tc", false,
         "(static_cast<bool>(_arg) ? void (0) : __assert_fail(\"_arg\" \" && \" \"a \\\"q\\\" \\\\ "
         "b\\012\\011c\"" +
             call_tail},
        // A control byte followed by hexadecimal digits, and bytes above 127: octal escapes of three
        // digits, which never take in the digit after them.
        {"C++ with bytes that need escapes",
         std::string("x\x01"
                     "AB\x7f"
                     "9\xc3\xa9",
                     8),
         false,
         "(static_cast<bool>(_arg) ? void (0) : __assert_fail(\"_arg\" \" && \" "
         "\"x\\001AB\\1779\\303\\251\"" +
             call_tail},
        {"C", "m", true, "((_arg) ? ((void) 0) : __assert_fail(\"_arg\" \" && \" \"m\"" + call_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointerFunction f;
        const df::LibraryNode& node = add_assert(f, c.message);
        // Held through the base class, as the loop picks one of two language classes and
        // dispatch_in takes either.
        std::unique_ptr<codegen::LanguageExtension> language;
        if (c.c) {
            language = std::make_unique<codegen::CLanguageExtension>(f.function(), "");
        } else {
            language = std::make_unique<codegen::CPPLanguageExtension>(f.function(), "");
        }
        const Dispatched printed = dispatch_in(*language, f.function(), node);
        // The two languages spell Int64 differently, long long in C and int64_t in C++, and the
        // included header below differs in the same way.
        const std::string declaration = c.c ? "long long _arg = n;" : "int64_t _arg = n;";
        EXPECT_EQ(printed.main, "{\n    " + declaration + "\n\n    " + c.line + "\n}\n");
        EXPECT_EQ(printed.globals,
                  (std::set<std::string>{c.c ? "#include <assert.h>" : "#include <cassert>"}));
    }
}

// Both nodes sit in one block, but a dispatcher is run for one node at a time, so each text holds
// a single built-in. The built-in is known to the compiler, which is why unreachable asks for no
// header.
TEST(StdlibNodes, TrapAndUnreachablePrintTheirBuiltIns) {
    PointerFunction f;
    const auto& trap = f.builder.add_library_node<TrapNode>(*f.block, DebugInfo());
    const auto& unreachable = f.builder.add_library_node<UnreachableNode>(*f.block, DebugInfo());
    EXPECT_EQ(
        dispatch_in(*std::make_unique<codegen::CPPLanguageExtension>(f.function(), ""), f.function(), trap)
            .main,
        "{\n    __builtin_trap();\n\n}\n");
    // The language object is a temporary that lasts to the end of this statement. That is enough,
    // because the result holds its own strings.
    const Dispatched printed = dispatch_in(*std::make_unique<codegen::CPPLanguageExtension>(f.function(), ""),
                                           f.function(), unreachable);
    EXPECT_EQ(printed.main, "{\n    __builtin_unreachable();\n\n}\n");
    EXPECT_TRUE(printed.globals.empty());
}

// An allocation takes the pointer type of _ret from its outgoing memlet. These nodes are added
// without one, so adding succeeds and the refusal comes when the node is printed.
TEST(StdlibNodes, AllocationWithoutADestinationIsRefusedByName) {
    const std::vector<std::pair<const char*, AddNode>> nodes = {
        {"Malloc",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<MallocNode>(*f.block, DebugInfo(), parse("8"));
         }},
        {"Alloca",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<AllocaNode>(*f.block, DebugInfo(), parse("8"));
         }},
        {"Calloc",
         [](PointerFunction& f) -> df::LibraryNode& {
             return f.builder.add_library_node<CallocNode>(*f.block, DebugInfo(), parse("1"), parse("8"));
         }},
    };
    for (const auto& [code, add] : nodes) {
        SCOPED_TRACE(code);
        PointerFunction f;
        const df::LibraryNode& node = add(f);
        try {
            dispatched(f.function(), node);
            // Reached if nothing was thrown; without it a dispatcher that prints such a node would
            // pass unnoticed.
            ADD_FAILURE() << "printed";
        } catch (const InvalidKRELException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(code) + " node #" + std::to_string(node.element_id()) +
                          ": output _ret has no outgoing memlet to take the pointer type from");
        }
    }
}

// Here the refusal comes while the node is being added, so the builder must leave the block and
// the element counter as they were.
TEST(StdlibNodes, AMissingExpressionIsRefusedAndLeavesNothingBehind) {
    // A default-constructed expression stands for the missing one. The lambdas capture it by
    // reference, so it has to stay in scope as long as they are used.
    const symbolic::Expression none;
    const std::vector<std::tuple<const char*, std::string, std::function<void(PointerFunction&)>>> nodes = {
        {"Malloc", "parameter 0",
         [&](PointerFunction& f) {
             f.builder.add_library_node<MallocNode>(*f.block, DebugInfo(), none);
         }},
        {"Calloc", "parameter 1",
         [&](PointerFunction& f) {
             // The count is present and the size is missing, so the message must name parameter 1,
             // which shows that positions are counted from 0 and that the second expression is
             // checked too.
             f.builder.add_library_node<CallocNode>(*f.block, DebugInfo(), parse("1"), none);
         }},
    };
    for (const auto& [code, parameter, add] : nodes) {
        SCOPED_TRACE(code);
        PointerFunction f;
        // The node takes the next id, so the error names counter + 1. Afterwards the counter must
        // be back at this value: from 5, the message says #6 and the counter reads 5 again.
        const std::size_t counter = f.function().element_counter();
        try {
            add(f);
            ADD_FAILURE() << "added";
        } catch (const InvalidKRELException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(code) + " node #" + std::to_string(counter + 1) +
                                                 ": " + parameter + " has no expression");
        }
        EXPECT_EQ(f.block->dataflow().nodes().size(), 0u);
        EXPECT_EQ(f.function().element_counter(), counter);
    }
}

// Free has an input where the allocations have an output, so the unconnected end is reported by
// input index and connector name, "0:_ptr".
TEST(StdlibNodes, FreeWithoutItsPointerIsRefusedBeforeItsLine) {
    PointerFunction f;
    const auto& node = f.builder.add_library_node<FreeNode>(*f.block, DebugInfo());
    try {
        dispatched(f.function(), node);
        ADD_FAILURE() << "printed";
    } catch (const InvalidKRELException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "On libNode #" + std::to_string(node.element_id()) + ", input 0:_ptr is unconnected!");
    }
}

TEST(StdlibBuilders, MallocAndFreeBlocksHoldTheNodeItsAccessNodeAndOneMemlet) {
    PointerFunction f;
    auto& root = f.function().root();
    const DebugInfo info("f.py", "g", 4, 2, 4, 8);
    // The fixture has already put a block into the root, so the new blocks are looked up relative
    // to this count and not at fixed positions.
    const std::size_t children = root.size();
    const auto [malloc_node, malloc_block] =
        add_malloc_block(f.builder, root, "p", parse("8*n"), kDoublePointer, info);
    const auto [free_node, free_block] = add_free_block(f.builder, root, "p", kDoublePointer, info);
    ASSERT_EQ(root.size(), children + 2);
    EXPECT_EQ(&root.at(children), &malloc_block);
    EXPECT_EQ(&root.at(children + 1), &free_block);

    // Lets one loop check both helpers, whose memlets run in opposite directions.
    struct Expected {
        const char* name;
        const structured_control_flow::Block& block;
        const df::LibraryNode& node;
        // True for malloc, whose memlet leaves the node at _ret; false for free, whose memlet
        // enters it at _ptr. The access node is then at the other end.
        bool node_is_source;
    };
    for (const Expected& e : {Expected{"malloc", malloc_block, malloc_node, true},
                              Expected{"free", free_block, free_node, false}}) {
        SCOPED_TRACE(e.name);
        const df::DataFlowGraph& graph = e.block.dataflow();
        ASSERT_EQ(graph.nodes().size(), 2u);
        // Fatal, because the next line dereferences the first edge.
        ASSERT_EQ(graph.edges().size(), 1u);
        const df::Memlet& memlet = *graph.edges().begin();
        const auto& access =
            dynamic_cast<const df::AccessNode&>(e.node_is_source ? memlet.dst() : memlet.src());
        EXPECT_EQ(access.data(), "p");
        EXPECT_EQ(&(e.node_is_source ? memlet.src() : memlet.dst()), &e.node);
        EXPECT_EQ(e.node_is_source ? memlet.src_conn() : memlet.dst_conn(),
                  e.node_is_source ? "_ret" : "_ptr");
        // An empty subset means that the pointer itself is passed and not an element behind it,
        // which fits the base type being the pointer type.
        EXPECT_TRUE(memlet.subset().empty());
        EXPECT_TRUE(memlet.base_type() == kDoublePointer);
        // Only the library node carries the caller's debug information.
        EXPECT_EQ(e.node.debug_info().filename(), "f.py");
        EXPECT_FALSE(access.debug_info().has());
        EXPECT_FALSE(memlet.debug_info().has());
        EXPECT_FALSE(e.block.debug_info().has());
    }
    EXPECT_TRUE(symbolic::eq(malloc_node.size(), parse("8*n")));
    // Runs over the whole function, so the fixture's empty first block and both new blocks must be
    // valid together.
    EXPECT_NO_THROW(f.function().validate());
}

// The memory written to is fed into the node like the source: the destination is an input pointer,
// so every memlet here ends at the library node and none leaves it.
TEST(StdlibBuilders, CopyAndFillBlocksFeedEveryPointerIntoTheNode) {
    struct Case {
        const char* name;
        // Each helper returns its own node class. The lambdas take the pair apart and build it
        // again with the common base, so that all three fit one table.
        std::function<NodeAndBlock<df::LibraryNode>(PointerFunction&)> add;
        // Container and connector of each memlet, in the order the access nodes were made.
        std::vector<std::pair<std::string, std::string>> memlets;
    };
    const DebugInfo info("f.py", "g", 5, 1, 5, 9);
    const std::vector<Case> cases = {
        {"memcpy",
         [&](PointerFunction& f) -> NodeAndBlock<df::LibraryNode> {
             auto [node, block] = add_memcpy_block(f.builder, f.function().root(), "x", "p", parse("16"),
                                                   kDoublePointer, info);
             return {node, block};
         },
         {{"x", "_src"}, {"p", "_dst"}}},
        {"memmove",
         [&](PointerFunction& f) -> NodeAndBlock<df::LibraryNode> {
             auto [node, block] = add_memmove_block(f.builder, f.function().root(), "x", "p", parse("16"),
                                                    kDoublePointer, info);
             return {node, block};
         },
         {{"x", "_src"}, {"p", "_dst"}}},
        {"memset",
         [&](PointerFunction& f) -> NodeAndBlock<df::LibraryNode> {
             auto [node, block] = add_memset_block(f.builder, f.function().root(), "p", parse("0"),
                                                   parse("16"), kDoublePointer, info);
             return {node, block};
         },
         {{"p", "_ptr"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointerFunction f;
        // The size before the helper runs is the index that the appended block must have.
        const std::size_t last = f.function().root().size();
        const auto [node, block] = c.add(f);
        EXPECT_EQ(&f.function().root().at(last), &block);
        EXPECT_EQ(node.debug_info().start_line(), 5u);
        std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> memlets;
        for (const df::Memlet& memlet : block.dataflow().edges()) {
            const auto& access = dynamic_cast<const df::AccessNode&>(memlet.src());
            EXPECT_EQ(&memlet.dst(), &node);
            EXPECT_TRUE(memlet.subset().empty());
            EXPECT_TRUE(memlet.base_type() == kDoublePointer);
            // Every access node is made before the node.
            EXPECT_LT(access.element_id(), node.element_id());
            memlets.push_back({access.element_id(), {access.data(), memlet.dst_conn()}});
        }
        // Pairs sort by their first member, the element id, which restores the order of creation
        // whatever order the graph lists its edges in. For memcpy this gives x to _src and then p
        // to _dst, although _dst comes first in the call.
        std::sort(memlets.begin(), memlets.end());
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& entry : memlets) {
            seen.push_back(entry.second);
        }
        EXPECT_EQ(seen, c.memlets);
        EXPECT_NO_THROW(f.function().validate());
    }
}

}  // namespace
}  // namespace krel::stdlib::testing::nodes

namespace krel::stdlib::testing::json_form {
namespace {

using nlohmann::json;
using symbolic::parse;
namespace df = data_flow;

// One block per node kind, each node wired as its dispatcher needs it.
void add_every_node(PointerFunction& f) {
    // The tests below rely on this order. The nodes come out as malloc, alloca, calloc, memcpy,
    // memmove, memset, free, assert, trap and unreachable, so calloc is at index 2 and the
    // assertion is third from the end.
    auto& root = f.function().root();
    const DebugInfo info("f.py", "g", 7, 1, 7, 20);
    add_malloc_block(f.builder, root, "p", parse("8*n"), kDoublePointer, info);
    auto& alloca_block = f.builder.add_block(root);
    auto& alloca_node = f.builder.add_library_node<AllocaNode>(alloca_block, info, parse("16"));
    f.builder.add_computational_memlet(alloca_block, alloca_node, "_ret",
                                       f.builder.add_access(alloca_block, "q"), {}, kDoublePointer);
    auto& calloc_block = f.builder.add_block(root);
    auto& calloc_node = f.builder.add_library_node<CallocNode>(calloc_block, info, parse("n"), parse("8"));
    f.builder.add_computational_memlet(calloc_block, calloc_node, "_ret",
                                       f.builder.add_access(calloc_block, "q"), {}, kDoublePointer);
    add_memcpy_block(f.builder, root, "x", "p", parse("8*n"), kDoublePointer, info);
    add_memmove_block(f.builder, root, "y", "q", parse("16"), kDoublePointer, info);
    add_memset_block(f.builder, root, "q", parse("255"), parse("n"), kDoublePointer, info);
    add_free_block(f.builder, root, "p", kDoublePointer, info);
    auto& guards = f.builder.add_block(root);
    // The message mixes a quote, a backslash, a newline, a control byte and a two-byte UTF-8
    // character, the kinds of text that a JSON writer has to escape or pass on unchanged.
    auto& check = f.builder.add_library_node<AssertNode>(guards, info, std::string("q \"\\\n\x01\xc3\xa9"));
    f.builder.add_computational_memlet(guards, f.builder.add_access(guards, "n"), check, "_arg", {}, kInt64);
    // Two nodes share this block, so it takes their ids to tell which comes first.
    auto& ends = f.builder.add_block(root);
    f.builder.add_library_node<TrapNode>(ends, info);
    f.builder.add_library_node<UnreachableNode>(ends, info);
}

// The library node of every block, in the order of the blocks.
std::vector<const df::LibraryNode*> library_nodes(const StructuredKREL& function) {
    std::vector<const df::LibraryNode*> result;
    for (std::size_t i = 0; i < function.root().size(); ++i) {
        // Each child of the root has to be a block, as it is in the functions built here; the
        // result of the cast is used directly.
        const auto* block = dynamic_cast<const structured_control_flow::Block*>(&function.root().at(i));
        std::vector<const df::LibraryNode*> nodes;
        for (const df::LibraryNode* node : block->dataflow().library_nodes()) {
            nodes.push_back(node);
        }
        // Within a block the nodes are put in order of their ids, so that the lists taken from two
        // functions can be compared index by index. The empty block of the fixture contributes
        // nothing.
        std::sort(nodes.begin(), nodes.end(), [](const df::LibraryNode* a, const df::LibraryNode* b) {
            return a->element_id() < b->element_id();
        });
        result.insert(result.end(), nodes.begin(), nodes.end());
    }
    return result;
}

// Every library-node object of a written document.
std::vector<json> library_node_objects(const std::string& text) {
    std::vector<json> found;
    // A std::function, because the lambda has to call itself by name.
    const std::function<void(const json&)> find = [&](const json& j) {
        // The test for an object comes first, since value() throws on anything else. An object
        // without "type" falls back to the default and does not match.
        if (j.is_object() && j.value("type", "") == "library_node") {
            found.push_back(j);
        }
        // True for arrays and objects; iterating over an object yields its values. Numbers,
        // strings and the like end the descent.
        if (j.is_structured()) {
            for (const json& child : j) {
                find(child);
            }
        }
    };
    find(json::parse(text));
    return found;
}

// Writing, reading and writing again must give the same text, and the nodes are also compared one
// by one, because a field lost by writer and reader alike would leave the two texts equal.
TEST(StdlibJson, EveryNodeKindRoundTripsAndWritesTheSameBytesAgain) {
    PointerFunction f;
    add_every_node(f);
    // Implementation types come from the document, whatever the node's constructor chose.
    const_cast<df::LibraryNode*>(library_nodes(f.function()).front())->implementation_type() =
        StringEnum("Elsewhere");
    const std::string first = json_text(f.function());
    const std::unique_ptr<StructuredKREL> read = read_json(first);
    EXPECT_EQ(json_text(*read), first);

    const auto before = library_nodes(f.function());
    const auto after = library_nodes(*read);
    // Fatal, because the loop and the lookups below index both lists by the same position.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i]->code().value());
        const auto& now = *after[i];
        const auto& was = *before[i];
        EXPECT_EQ(typeid(now), typeid(was));
        EXPECT_EQ(after[i]->element_id(), before[i]->element_id());
        EXPECT_EQ(after[i]->toStr(), before[i]->toStr());
        EXPECT_EQ(after[i]->implementation_type().value(), before[i]->implementation_type().value());
        EXPECT_EQ(after[i]->debug_info().start_line(), 7u);
    }
    // The message keeps every byte; trap and unreachable write nothing but their code.
    const auto* check = dynamic_cast<const AssertNode*>(after[after.size() - 3]);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->message(), "q \"\\\n\x01\xc3\xa9");
    // Searches the written text and not the nodes, as a surplus key would not show in a node that
    // ignores it.
    for (const json& object : library_node_objects(first)) {
        if (object["code"] == "Trap" || object["code"] == "Unreachable") {
            std::set<std::string> keys;
            for (const auto& [key, value] : object.items()) {
                keys.insert(key);
            }
            EXPECT_EQ(keys, (std::set<std::string>{"code", "debug_info", "element_id", "implementation_type",
                                                   "type"}));
        }
    }
    // Index 2 follows malloc and alloca. Reading n and 8 back separately shows that count and size
    // have not changed places.
    const auto* calloc_node = dynamic_cast<const CallocNode*>(after[2]);
    ASSERT_NE(calloc_node, nullptr);
    EXPECT_EQ(calloc_node->num()->__str__(), "n");
    EXPECT_EQ(calloc_node->size()->__str__(), "8");
}

// The object the writer made for the Malloc node.
json malloc_object() {
    // Takes the object from the real writer, so the bad cases below start from a form that the
    // reader is meant to accept and differ from it in one point each.
    PointerFunction f;
    add_malloc_node(f.builder, *f.block, "p", parse("8*n"), kDoublePointer, DebugInfo());
    const std::vector<json> found = library_node_objects(json_text(f.function()));
    // Not fatal, because the ASSERT macros of GoogleTest cannot be used in a function that returns
    // a value. The last line therefore has to cope with an empty list.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? json() : found.front();
}

TEST(StdlibJson, BadObjectsAreRefusedAndAddNothing) {
    const json good = malloc_object();
    // Makes sure of the two keys that the cases below change or remove, so that a case cannot fail
    // for some other reason.
    ASSERT_EQ(good["code"], "Malloc");
    ASSERT_EQ(good["size"], "8*n");
    struct Bad {
        const char* what;
        std::function<void(json&)> change;
        // Chosen apart from the object's own code, so that a correct Malloc object can be handed
        // to the Alloca serializer.
        const char* serializer_code;
        std::string message;
    };
    // Built from the id that the writer gave the node. The case that is no object has no id to
    // name, so its message does without the number.
    const std::string element = "JSON library node " + good["element_id"].dump() + ": ";
    const std::vector<Bad> cases = {
        {"another node's code", [](json& j) { j["code"] = "Alloca"; }, "Malloc", "Invalid library node code"},
        {"a Malloc object handed to the Alloca serializer", [](json&) {}, "Alloca",
         "Invalid library node code"},
        {"no code", [](json& j) { j.erase("code"); }, "Malloc", element + "missing key \"code\""},
        {"no debug information", [](json& j) { j.erase("debug_info"); }, "Malloc",
         element + "missing key \"debug_info\""},
        {"no size", [](json& j) { j.erase("size"); }, "Malloc", element + "missing key \"size\""},
        {"a size that is no string", [](json& j) { j["size"] = 8; }, "Malloc",
         element + "\"size\" must be a string, found number"},
        {"not an object",
         [](json& j) {
             j = json::array({1, 2});
         },
         "Malloc", "JSON library node: expected an object, found array"},
    };
    // Has to run before the lookups, whose result is called at once.
    serializer::register_default_serializers();
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one change does not carry over to the next.
        json j = good;
        c.change(j);
        PointerFunction f;
        // Taken before the attempt; a refused object must use up no element id and leave no node
        // in the block.
        const std::size_t counter = f.function().element_counter();
        const auto serializer =
            serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(
                c.serializer_code)();
        try {
            serializer->deserialize(j, f.builder, *f.block);
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(f.block->dataflow().nodes().size(), 0u);
        EXPECT_EQ(f.function().element_counter(), counter);
    }
    PointerFunction f;
    json j = good;
    // A string with an unclosed parenthesis passes the check for a string and fails when it is
    // parsed. The wording is left open and any standard exception will do, but the block must
    // still be empty afterwards.
    j["size"] = "8*(n";
    EXPECT_THROW(serializer::LibraryNodeSerializerRegistry::instance()
                     .get_library_node_serializer("Malloc")()
                     ->deserialize(j, f.builder, *f.block),
                 std::exception);
    EXPECT_EQ(f.block->dataflow().nodes().size(), 0u);
}

}  // namespace
}  // namespace krel::stdlib::testing::json_form
