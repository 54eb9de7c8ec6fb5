// The text of data-flow graphs, library nodes, OpenMP and vectorised loops, the failures on malformed
// input, and the loop report.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dataflow_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/loop_report.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/passes/scheduler/region_barriers.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::codegen::testing::dataflow::text {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using df::TaskletCode;
using krel::testing::add_computation;
using symbolic::parse;
using symbolic::symbol;

const types::Scalar kInt32(types::PrimitiveType::Int32);

// GoogleTest builds a new fixture for each test, so the containers and elements a test adds never
// reach another one. Within a test, the cases share builder_: they empty the root between prints,
// while the containers they added stay declared.
class DataFlowText : public ::testing::Test {
protected:
    // Runs once per test, so in one process the registrations are repeated and have to tolerate
    // that. builder_ is ready here because its in-class initialiser runs before the constructor
    // body.
    DataFlowText() {
        register_default_dispatchers();
        omp::register_omp_plugin();
        vectorize::register_vectorize_plugin();
        builder_.add_container("n", kInt64, true);
        builder_.add_container("i", kInt64);
        builder_.add_container("x", kDoublePointer, true);
    }

    // The root printed at indentation 0, with an instrumentation plan of the elements given, with only the
    // parallel side of the choices between a region and its plain copy, which
    // OpenMPRegionsTooSmallForTheirThreadsRunAsPlainLoops is about.
    std::string print(const std::unordered_set<const Element*>& instrumented = {}) {
        // Filters the complete text line by line. A choice is printed as the if line, an opening
        // brace, the region, a closing brace, else, an opening brace, the plain copy and a closing
        // brace. The lines of the frame and the plain copy are dropped, and the region is moved
        // back to the column it would have without the choice.
        std::istringstream lines(print_with_plain_copies(instrumented));
        std::string text;
        std::string line;
        // The indentation of each choice being read, and whether its plain copy is being skipped.
        std::vector<std::pair<std::string, bool>> choices;
        while (std::getline(lines, line)) {
            // For an empty line find_first_not_of returns npos, so indent takes the whole empty
            // line and code is empty too. Such a line matches neither test below and is kept like
            // any other.
            const std::string indent = line.substr(0, line.find_first_not_of(' '));
            const std::string code = line.substr(indent.size());
            // This test comes before the one that skips lines, so a choice nested in a skipped
            // plain copy is still pushed and its closing braces are not taken for those of the
            // outer choice.
            if (code.rfind("if (__tavio_omp_worth_threads(", 0) == 0) {
                choices.emplace_back(indent, false);
                std::getline(lines, line);  // {
                continue;
            }
            // A brace closes the innermost choice only at exactly the indentation of its if line,
            // as the braces of the loops inside stand deeper. The first such brace ends the region
            // and starts the skipping, and the second ends the plain copy and pops the choice.
            if (!choices.empty() && indent == choices.back().first && code == "}") {
                if (!choices.back().second) {
                    choices.back().second = true;
                    std::getline(lines, line);  // else
                    std::getline(lines, line);  // {
                } else {
                    choices.pop_back();
                }
                continue;
            }
            // One skipped choice anywhere on the stack is enough to drop the line, even if the
            // innermost choice is still in its region.
            if (std::any_of(choices.begin(), choices.end(),
                            [](const auto& choice) { return choice.second; })) {
                continue;
            }
            // Each open choice adds four columns, so inside one choice "    for(" becomes "for(".
            // The min keeps blank lines working: substr throws when its start lies beyond the end,
            // and a blank line has no columns to remove.
            text += line.substr(std::min(line.size(), 4 * choices.size())) + "\n";
        }
        return text;
    }
    std::string print_with_plain_copies(const std::unordered_set<const Element*>& instrumented = {}) {
        // Each call makes its own analysis manager, plans and printers, so a test can change the
        // tree and print it again without meeting analyses of the earlier shape. What goes to
        // globals and to the snippet factory is discarded, and the tests see the main text alone.
        StructuredKREL& function = builder_.subject();
        analysis::AnalysisManager manager(function);
        InstrumentationPlan instrumentation(function, instrumented);
        auto capture = ArgCapturePlan::none(function);
        CPPLanguageExtension language(function, "");
        PrettyPrinter main(0, false);
        PrettyPrinter globals(0, false);
        CodeSnippetFactory factory(nullptr);
        // As the OpenMP scheduler leaves its loops: the barriers their regions can drop recorded on them.
        omp::record_region_barriers(builder_, manager);
        SequenceDispatcher(language, function, manager, function.root(), instrumentation, *capture)
            .dispatch(main, globals, factory);
        return main.str();
    }
    // The message of the failure print must end with.
    template <class Exception> std::string failure() {
        // Catches just the exception type asked for. Any other type leaves the test body and is
        // reported by GoogleTest as a failure. When nothing is thrown, ADD_FAILURE lets the test
        // go on, and the empty message then fails the caller's comparison as well.
        try {
            print();
        } catch (const Exception& error) {
            return error.what();
        }
        ADD_FAILURE() << "no exception";
        return "";
    }

    // One library node through a dispatcher printing `statements`, outside the graph's order.
    std::string dispatch_directly(const scf::Block& block, const df::LibraryNode& node,
                                  const std::string& statements) {
        // Builds the dispatcher by hand, so neither the registry nor the sequence dispatcher takes
        // part and an exception comes from dispatching this one node.
        StructuredKREL& function = builder_.subject();
        CPPLanguageExtension language(function, "");
        PrettyPrinter main(0, false);
        PrettyPrinter globals(0, false);
        CodeSnippetFactory factory(nullptr);
        StatementsDispatcher(language, function, block.dataflow(), node, statements, "")
            .dispatch(main, globals, factory);
        return main.str();
    }

    // Counts i from 0 up to but not including n. The printer puts constants first, so the step i +
    // 1 appears in the expected texts as i = 1 + i.
    scf::Map& add_map(scf::Sequence& parent, const scf::ScheduleType& schedule) {
        return builder_.add_map(parent, symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                                parse("i + 1"), schedule);
    }
    scf::Sequence& root() { return builder_.subject().root(); }

    builder::StructuredKRELBuilder builder_{"kernel", FunctionType_CPU, kInt64};
};

// The two divisions print the same expression, in0 / in1, so the signedness lies entirely in the
// declared types: uint32_t for int_udiv and int32_t for int_sdiv, although the containers are the
// same signed ones.
TEST_F(DataFlowText, UnsignedCodesDeclareTheUnsignedCounterpartOfEveryOperand) {
    for (const char* name : {"a", "b", "s"}) {
        builder_.add_container(name, kInt32);
    }
    builder_.add_container("flag", types::Scalar(types::PrimitiveType::Bool));
    add_computation(builder_, root(), TaskletCode::int_udiv, "s", "", {{"a", ""}, {"b", ""}});
    add_computation(builder_, root(), TaskletCode::int_sdiv, "s", "", {{"a", ""}, {"b", ""}});
    // Mixes operand types under an unsigned code. The integer a is read as uint32_t, the double
    // x[i] keeps its type because it has no unsigned counterpart, and the result takes the bool of
    // flag.
    add_computation(builder_, root(), TaskletCode::int_ult, "flag", "", {{"a", ""}, {"x", "i"}});
    EXPECT_EQ(print(),
              "{\n"
              "    uint32_t in0 = a;\n    uint32_t in1 = b;\n    uint32_t out;\n\n    out = in0 / in1;\n\n   "
              " s = out;\n"
              "}\n"
              "{\n"
              "    int32_t in0 = a;\n    int32_t in1 = b;\n    int32_t out;\n\n    out = in0 / in1;\n\n    s "
              "= out;\n"
              "}\n"
              "{\n"
              "    uint32_t in0 = a;\n    double in1 = (reinterpret_cast<double *>(x))[i];\n    bool out;\n\n"
              "    out = in0 < in1;\n\n    flag = out;\n"
              "}\n");
}

// Each expected text includes the braces around its statement, so a match also shows that the
// statement stands alone in its scope. The array type matters here: C++ cannot assign arrays, so a
// dereference to or from t becomes a memcpy, while the scalar s uses a plain assignment.
TEST_F(DataFlowText, ReferencesAndDereferencesPrintOneScopeEachInOutEdgeOrder) {
    const types::Array pair(kDouble, parse("2"));
    builder_.add_container("q", kDoublePointer);
    builder_.add_container("s", kDouble);
    builder_.add_container("t", pair);
    auto& block = builder_.add_block(root());
    auto& x = builder_.add_access(block, "x");
    // A reference takes an address without reading memory: offset 3 on x gives the address of
    // element 3. The last reference below has no offset and a scalar source, which gives the plain
    // address of s.
    builder_.add_reference_memlet(block, x, builder_.add_access(block, "q"), {parse("3")}, kDoublePointer);
    // One access node with two out-edges, one to the scalar and one to the array. They print as
    // two scopes and not as one scope with two statements.
    auto& q = builder_.add_access(block, "q");
    builder_.add_dereference_memlet(block, q, builder_.add_access(block, "s"), true, kDoublePointer);
    builder_.add_dereference_memlet(block, q, builder_.add_access(block, "t"), true, types::Pointer(pair));
    auto& stores = builder_.add_block(root());
    // The flag false turns the direction round: the value of t is stored to where q points, so q
    // appears as the destination of the memcpy and is itself not changed.
    builder_.add_dereference_memlet(stores, builder_.add_access(stores, "t"),
                                    builder_.add_access(stores, "q"), false, types::Pointer(pair));
    builder_.add_reference_memlet(stores, builder_.add_access(stores, "s"), builder_.add_access(stores, "q"),
                                  {}, kDouble);
    const std::string text = print();
    EXPECT_NE(text.find("{\n    q = &(reinterpret_cast<double *>(x))[3];\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n    s = *(reinterpret_cast<double *>(q));\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n    memcpy(&t, (q), sizeof t);\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n    memcpy((q), &t, sizeof t);\n}\n"), std::string::npos) << text;
    EXPECT_NE(text.find("{\n    q = &s;\n}\n"), std::string::npos) << text;
}

// A node Copy: input _in from an array, output _out to s (and x[1] with a second store), output _spare to
// nothing.
df::LibraryNode& add_copy_node(builder::StructuredKRELBuilder& builder, scf::Block& block,
                               const std::string& code, bool second_store = false) {
    // The caller must have added s and t beforehand, while x comes with the fixture. The code is a
    // parameter so that a test can also build a node for which no dispatcher is registered.
    auto& node = builder.add_library_node<CodedNode>(block, DebugInfo(), code,
                                                     std::vector<std::string>{"_out", "_spare"},
                                                     std::vector<std::string>{"_in"});
    const types::Array triple(kDouble, parse("3"));
    builder.add_computational_memlet(block, builder.add_access(block, "t"), node, "_in", {}, triple);
    builder.add_computational_memlet(block, node, "_out", builder.add_access(block, "s"), {}, kDouble);
    // Gives the one connector _out a second out-edge. The value is then computed once and stored
    // twice, first to s and then to x[1].
    if (second_store) {
        builder.add_computational_memlet(block, node, "_out", builder.add_access(block, "x"), {parse("1")},
                                         kDoublePointer);
    }
    return node;
}

// The body constant holds what both shapes of the node have in common: the array input is copied
// whole, 3 doubles by sizeof _in, and _out is declared without a value, since the statements set
// it. _spare has no out-edge and gets no declaration.
TEST_F(DataFlowText, LibraryNodesCopyInputsDeclareOutputsAndStoreEveryOutEdge) {
    builder_.add_container("s", kDouble);
    builder_.add_container("t", types::Array(kDouble, parse("3")));
    const std::string body = "{\n"
                             "    double _in[3];\n"
                             "    memcpy(&_in, &t, sizeof _in);\n"
                             "    double _out;\n"
                             "\n"
                             "    _out = _in[2];\n"
                             "\n";
    register_statements(library_node_key("Copy", ""), "_out = _in[2];\n");
    {
        // One output feeding two access nodes, in the graph's order: stores in out-edge order, none for
        // _spare.
        auto& block = builder_.add_block(root());
        add_copy_node(builder_, block, "Copy", true);
        EXPECT_EQ(print(), body + "    s = _out;\n    x[1] = _out;\n}\n");
        // Empties the root, so that the next print shows the second block alone and can be
        // compared as a whole.
        builder_.remove_child(root(), 0);
    }
    auto& block = builder_.add_block(root());
    const df::LibraryNode& node = add_copy_node(builder_, block, "Copy");
    EXPECT_EQ(print(), body + "    s = _out;\n}\n");

    // Puts the same node into the instrumentation plan. Its text must stay unchanged inside, with
    // the description before it and the exit call after it.
    const std::string instrumented = print({&node});
    const std::size_t described = instrumented.find("library_node:::Copy");
    EXPECT_NE(described, std::string::npos) << instrumented;
    EXPECT_LT(described, instrumented.find(body)) << instrumented;
    // The search for the exit call starts at the body, so an exit printed earlier does not count.
    // It also covers a missing body: that find returns npos, which would satisfy the comparison
    // above, but a search starting at npos finds nothing and fails here.
    EXPECT_NE(instrumented.find("__tavio_instrumentation_exit", instrumented.find(body)), std::string::npos)
        << instrumented;
}

// Overrides dispatch_code_with_edges and announces no output.
class SilentDispatcher : public LibraryNodeDispatcher {
public:
    using LibraryNodeDispatcher::LibraryNodeDispatcher;
    // Leaves the outputs untouched, so the calling dispatcher meets a connector that has out-edges
    // but for which nothing was announced.
    void dispatch_code_with_edges(CodegenOutput&, std::vector<DispatchInput>&,
                                  std::vector<DispatchOutput>&) override {}
};

// Each case builds one malformed block, checks the message and removes the block, so that the next
// failure cannot come from an earlier case. Messages with an element id are put together at run
// time, as the ids are given out by the builder.
TEST_F(DataFlowText, MalformedLibraryNodesAndGraphsFailNamingTheElement) {
    builder_.add_container("s", kDouble);
    builder_.add_container("t", types::Array(kDouble, parse("3")));
    builder_.add_container("r", kInt64);
    // Registered under the implementation type quiet, which the node below passes as its last
    // argument. The key consists of both parts, so the code Silent alone would not find this
    // dispatcher.
    LibraryNodeDispatcherRegistry::instance().register_library_node_dispatcher(
        library_node_key("Silent", "quiet"), [](LanguageExtension& language, const Function& function,
                                                const df::DataFlowGraph& graph, const df::LibraryNode& node) {
            return std::make_unique<SilentDispatcher>(language, function, graph, node);
        });
    register_statements(library_node_key("Copy", ""), "_out = _in[2];\n");

    {
        // The node is well formed, but its code has no registered dispatcher. The expected id ends
        // in two colons because the implementation type after them is empty.
        auto& block = builder_.add_block(root());
        add_copy_node(builder_, block, "Missing");
        EXPECT_EQ(failure<std::runtime_error>(),
                  "No library node dispatcher found for library node id: Missing::");
        builder_.remove_child(root(), 0);
    }
    {
        auto& block = builder_.add_block(root());
        auto& node = builder_.add_library_node<CodedNode>(block, DebugInfo(), "Silent",
                                                          std::vector<std::string>{"_out"},
                                                          std::vector<std::string>{}, "quiet");
        builder_.add_computational_memlet(block, node, "_out", builder_.add_access(block, "s"), {}, kDouble);
        EXPECT_EQ(failure<InvalidKRELException>(), "Output connector _out on #" +
                                                       std::to_string(node.element_id()) +
                                                       " has no output, but out-edges");
        builder_.remove_child(root(), 0);
    }
    {
        // One node serves two failures in turn. First _in has no edge, which the error reports by
        // position and name as 0:_in. Then _in is connected, and _out gets a second edge of
        // another type.
        auto& block = builder_.add_block(root());
        auto& node = builder_.add_library_node<CodedNode>(
            block, DebugInfo(), "Copy", std::vector<std::string>{"_out"}, std::vector<std::string>{"_in"});
        builder_.add_computational_memlet(block, node, "_out", builder_.add_access(block, "s"), {}, kDouble);
        EXPECT_EQ(failure<InvalidKRELException>(),
                  "On libNode #" + std::to_string(node.element_id()) + ", input 0:_in is unconnected!");
        builder_.add_computational_memlet(block, builder_.add_access(block, "t"), node, "_in", {},
                                          types::Array(kDouble, parse("3")));
        // _out now feeds a double and an Int64 container. The output is declared once as a single
        // variable, so its out-edges have to agree on one type, and the node is refused.
        builder_.add_computational_memlet(block, node, "_out", builder_.add_access(block, "r"), {}, kInt64);
        try {
            dispatch_directly(block, node, "");
            ADD_FAILURE() << "no exception";
        } catch (const InvalidKRELException& error) {
            EXPECT_EQ(std::string(error.what()), "Output connector _out on #" +
                                                     std::to_string(node.element_id()) +
                                                     " has different types");
        }
        builder_.remove_child(root(), 0);
    }
    {
        // A tasklet that stores into a library node rather than a container.
        auto& block = builder_.add_block(root());
        auto& node = builder_.add_library_node<CodedNode>(
            block, DebugInfo(), "Copy", std::vector<std::string>{}, std::vector<std::string>{"_in"});
        // The tasklet's result goes straight into the library node without an access node between
        // them. The message has to name both the memlet and the node it leads to, so that the edge
        // can be found in the graph.
        auto& tasklet = builder_.add_tasklet(block, TaskletCode::assign, "o", {"a"});
        builder_.add_computational_memlet(block, builder_.add_access(block, "s"), tasklet, "a", {});
        auto& feed = builder_.add_memlet(block, tasklet, "o", node, "_in", {}, kDouble);
        const std::string message = failure<InvalidKRELException>();
        EXPECT_NE(message.find("memlet #" + std::to_string(feed.element_id())), std::string::npos) << message;
        EXPECT_NE(message.find("#" + std::to_string(node.element_id())), std::string::npos) << message;
    }
}

TEST_F(DataFlowText, OpenMPPragmaClausesInTheirOrder) {
    struct Row {
        std::map<std::string, std::string> properties;
        std::string pragma;
    };
    // A missing omp_schedule gives the same text as 0. The value with a leading space still
    // selects guided, so it is read as a number and not compared as text. num_threads, on the
    // other hand, goes into the clause as an expression, as 2*n shows.
    const Row rows[] = {
        {{}, "#pragma omp parallel for schedule(static)"},
        {{{"omp_schedule", "0"}}, "#pragma omp parallel for schedule(static)"},
        {{{"omp_schedule", "1"}}, "#pragma omp parallel for schedule(dynamic)"},
        {{{"omp_schedule", " 2"}, {"num_threads", "8"}},
         "#pragma omp parallel for schedule(guided) num_threads(8)"},
        {{{"num_threads", "2*n"}}, "#pragma omp parallel for schedule(static) num_threads(2*n)"},
    };
    for (const Row& row : rows) {
        scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
        for (const auto& [key, value] : row.properties) {
            schedule.set_property(key, value);
        }
        add_map(root(), schedule);
        EXPECT_EQ(print(), "// Map\n" + row.pragma + "\nfor(i = 0;i < n;i = 1 + i)\n{\n}\n");
        builder_.remove_child(root(), 0);
    }
    // One value above and one below the accepted ones: both must end in an exception instead of
    // falling back to the default schedule.
    for (const char* bad : {"5", "-1"}) {
        scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
        schedule.set_property("omp_schedule", bad);
        add_map(root(), schedule);
        EXPECT_EQ(failure<std::runtime_error>(), "Unsupported OpenMP schedule type");
        builder_.remove_child(root(), 0);
    }
}

// The buffers are added in the order zbuf, abuf, m, but clauses, allocations and frees follow
// their names. Each iteration needs storage of its own, since a private pointer starts without a
// value and a shared buffer would be overwritten by other threads.
TEST_F(DataFlowText, OpenMPPrivatesInNameOrderWithStorageForEveryIteration) {
    using types::AllocationType;
    // Buffers of 8*n bytes that differ in where they live and in who frees them. zbuf has
    // Unmanaged and m has Managed deallocation, yet both heap buffers are freed at the end of each
    // iteration, because both were allocated at its start.
    auto storage = [](const char* value, AllocationType deallocation) {
        return types::StorageType(value, parse("8*n"), AllocationType::Managed, deallocation,
                                  symbolic::Expression());
    };
    builder_.add_container("zbuf",
                           types::Pointer(storage("CPU_Heap", AllocationType::Unmanaged), 0, "", kDouble));
    builder_.add_container("abuf",
                           types::Pointer(storage("CPU_Stack", AllocationType::Unmanaged), 0, "", kDouble));
    builder_.add_container("m", types::Pointer(storage("CPU_Heap", AllocationType::Managed), 0, "", kDouble));
    builder_.add_container("read_only", kDouble);
    auto& map = add_map(root(), scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
    // In each iteration the buffers are written before they are read: x[i] to zbuf to abuf,
    // read_only to m, and the sum back to x[i]. No value passes from one iteration to the next, so
    // private copies are enough. x is read for its address alone and goes in as firstprivate.
    add_computation(builder_, map.root(), TaskletCode::assign, "zbuf", "0", {{"x", "i"}});
    add_computation(builder_, map.root(), TaskletCode::assign, "abuf", "0", {{"zbuf", "0"}});
    add_computation(builder_, map.root(), TaskletCode::assign, "m", "0", {{"read_only", ""}});
    add_computation(builder_, map.root(), TaskletCode::fp_add, "x", "i", {{"abuf", "0"}, {"m", "0"}});
    const std::string text = print();
    // The stack buffer becomes an aligned byte array with the pointer set to it, which ends with
    // the scope and so does not appear among the frees in tail.
    const std::string head =
        "// Map\n"
        "#pragma omp parallel for schedule(static) private(abuf, m, zbuf) firstprivate(x)\n"
        "for(i = 0;i < n;i = 1 + i)\n"
        "{\n"
        "alignas(16) unsigned char __tavio_private_abuf[8*n]; abuf = "
        "reinterpret_cast<double *>(__tavio_private_abuf);\n"
        "m = reinterpret_cast<double *>(malloc(8*n));\n"
        "zbuf = reinterpret_cast<double *>(malloc(8*n));\n"
        "    {\n";
    const std::string tail = "    }\nfree(m);\nfree(zbuf);\n}\n";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // Must stop the test when the text is too short, because the unsigned subtraction below would
    // otherwise wrap round and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

// How parallel loops meet OpenMP: side by side in one region of work-sharing loops (unless a thread count
// of their own sets them apart), a Reduce over rows with a reduction clause over the elements its map sums
// into, and tiles around rows running whichever of the two fills the threads, at the top level and in a
// region, where each thread walks the tiles with a variable of its own.
TEST_F(DataFlowText, OpenMPLoopsShareARegionAndRowsSumIntoCopiesPerThread) {
    builder_.add_container("j", kInt64);
    builder_.add_container("t", kInt64);
    builder_.add_container("y", kDoublePointer, true);
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    // Counts the places where part occurs. A part that ends in a newline right after a clause does
    // not match a line that goes on with nowait, which is how the checks below tell loops with a
    // barrier from loops without one.
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    // Despite its name it copies x[i] to y[i]. What matters to the tests is that each such loop
    // writes y.
    const auto zero_y = [&](const scf::ScheduleType& schedule) {
        auto& map = add_map(root(), schedule);
        add_computation(builder_, map.root(), TaskletCode::assign, "y", "i", {{"x", "i"}});
    };
    // rows i (parallel): map j from `start` while `condition`: y[j] += x[i].
    const auto rows = [&](scf::Sequence& parent, const std::string& start, const std::string& bound) {
        // The rows run in parallel and add into the same elements y[j], so threads would overwrite
        // each other's sums without a reduction. The range of j, from start while j < n and j <
        // bound, determines which elements the clause has to cover.
        auto& reduce =
            builder_.add_reduce(parent, symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                                parse("i + 1"), {{scf::ReductionOperation_Add, "y"}}, parallel);
        auto& columns = builder_.add_map(
            reduce.root(), symbol("j"),
            symbolic::And(symbolic::Lt(symbol("j"), symbol("n")), symbolic::Lt(symbol("j"), parse(bound))),
            parse(start), parse("j + 1"), scf::ScheduleType_Sequential::create());
        add_computation(builder_, columns.root(), TaskletCode::fp_add, "y", "j", {{"y", "j"}, {"x", "i"}});
        return &reduce;
    };
    const auto tiles = [&]() {
        // Steps t by 512 and lets the rows sum into y[t] up to y[t + 511], cut off at n. Different
        // tiles touch different elements of y, so the tiles themselves can run in parallel without
        // a reduction.
        auto& map = builder_.add_map(root(), symbol("t"), symbolic::Lt(symbol("t"), symbol("n")), parse("0"),
                                     parse("t + 512"), parallel);
        rows(map.root(), "t", "t + 512");
    };

    // The second loop writes what the first wrote: a barrier between them; the region's end is the last
    // loop's barrier.
    zero_y(parallel);
    zero_y(parallel);
    std::string text = print();
    // Both loops list x and y as firstprivate. This copies the pointers per thread and not the
    // elements, so the writes still reach the common array.
    EXPECT_EQ(count(text, "#pragma omp parallel\n{\n"), 1u) << text;
    EXPECT_EQ(count(text, "    #pragma omp for schedule(static) firstprivate(x, y)\n"), 1u) << text;
    EXPECT_EQ(count(text, "    #pragma omp for schedule(static) firstprivate(x, y) nowait\n"), 1u) << text;
    EXPECT_EQ(count(text, "omp parallel for"), 0u) << text;

    // A branch of such loops between them joins the region, and its loop keeps the barrier the last loop
    // needs.
    auto& branch = builder_.add_if_else_before(root(), root().at(1));
    scf::Sequence& taken = builder_.add_case(branch, symbolic::Lt(symbol("n"), parse("3")));
    add_computation(builder_, add_map(taken, parallel).root(), TaskletCode::assign, "y", "i", {{"x", "i"}});
    text = print();
    EXPECT_EQ(count(text, "#pragma omp parallel\n{\n"), 1u) << text;
    EXPECT_EQ(count(text, "#pragma omp for schedule(static) firstprivate(x, y)\n"), 2u) << text;
    EXPECT_EQ(count(text, "#pragma omp for schedule(static) firstprivate(x, y) nowait\n"), 1u) << text;
    EXPECT_EQ(count(text, "omp parallel for"), 0u) << text;
    builder_.remove_children(root());

    // Loops that touch nothing another wrote drop the barrier between them: z and w are set from x while
    // y is; the walk reading y waits for the loop writing it, across the loop between them, and so does a
    // branch whose case writes z. Each loop's variable i is its own.
    builder_.add_container("z", kDoublePointer, true);
    builder_.add_container("w", kDoublePointer, true);
    // One parallel loop that sets out[i] from in[i], so the two names show directly what the loop
    // writes and what it reads.
    const auto set = [&](scf::Sequence& parent, const char* out, const char* in) {
        add_computation(builder_, add_map(parent, parallel).root(), TaskletCode::assign, out, "i",
                        {{in, "i"}});
    };
    set(root(), "y", "x");
    set(root(), "z", "x");
    set(root(), "w", "y");
    // The loop writing z touches nothing the y loop wrote, so the y loop drops its barrier. The w
    // loop reads y, and the barrier at the end of the z loop makes it wait for both earlier loops.
    // The w loop is last and leaves the waiting to the end of the region.
    text = print();
    EXPECT_EQ(count(text, "firstprivate(x, y) nowait\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(x, z)\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(w, y) nowait\n"), 1u) << text;
    // The branch goes between the z loop and the w loop. One case writes z again and so needs the
    // barrier after the z loop. The cases read or write w, which the last loop writes, so the loop
    // in either case keeps its barrier too.
    auto& choice = builder_.add_if_else_before(root(), root().at(2));
    set(builder_.add_case(choice, symbolic::Lt(symbol("n"), parse("3"))), "z", "w");
    set(builder_.add_case(choice, symbolic::Ge(symbol("n"), parse("3"))), "w", "x");
    text = print();
    EXPECT_EQ(count(text, "firstprivate(x, y) nowait\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(x, z)\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(w, z)\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(w, x)\n"), 1u) << text;
    EXPECT_EQ(count(text, "firstprivate(w, y) nowait\n"), 1u) << text;

    // A thread count belongs to a whole region, so this loop cannot join the team the others
    // share. It gets a parallel for of its own next to the one common region.
    scf::ScheduleType own_threads = parallel;
    own_threads.set_property("num_threads", "2");
    zero_y(own_threads);
    text = print();
    EXPECT_EQ(count(text, "#pragma omp parallel\n"), 1u) << text;
    EXPECT_EQ(count(text, "#pragma omp parallel for schedule(static) num_threads(2) firstprivate(x, y)\n"),
              1u)
        << text;
    builder_.remove_children(root());

    // The length in the clause is the number of elements the inner loop reaches: for n = 10 it is
    // min(4, 10) = 4, for n = 2 it is 2, and a negative n gives 0 instead of a negative length. i
    // is not listed as private because OpenMP makes the variable of the work-sharing loop private
    // itself, while j has to be named.
    rows(root(), "0", "4");
    EXPECT_EQ(print(),
              "// Reduce\n"
              "#pragma omp parallel for schedule(static) private(j) firstprivate(n, x) reduction(+ : "
              "y[0:__tavio_max(0, __tavio_min(4, n))])\n"
              "for(i = 0;i < n;i = 1 + i)\n"
              "{\n"
              "    // Map\n"
              "    #pragma clang loop vectorize(disable) interleave(disable)\n"
              "    for(j = 0;(j < 4 && j < n);j = 1 + j)\n"
              "    {\n"
              "        {\n"
              "            double in0 = (reinterpret_cast<double *>(y))[j];\n"
              "            double in1 = (reinterpret_cast<double *>(x))[i];\n"
              "            double out;\n\n"
              "            out = in0 + in1;\n\n"
              "            (reinterpret_cast<double *>(y))[j] = out;\n"
              "        }\n"
              "    }\n"
              "}\n");
    builder_.remove_children(root());

    // Alone, the tiles choose against the threads of a new region; in a region, against its team.
    tiles();
    text = print();
    // The tile count rounds up: n = 1000 gives (511 + 1000) / 512 = 2. With at least as many tiles
    // as threads, the tiles are shared out and the rows run as a plain loop. Otherwise the tiles
    // run in turn and the rows are shared out with a reduction. At n = 1000 and t = 512 its length
    // is min(1000, 1024) - 512 = 488.
    for (const char* line :
         {"#ifdef _OPENMP\nif ((__tavio_max(0, ((511 + n) / (512)))) >= omp_get_max_threads())\n#else\nif "
          "(true)\n"
          "#endif\n{\n    #pragma omp parallel for schedule(static) private(i, j) firstprivate(n, x, y)\n",
          "        // Reduce\n        for(i = 0;i < n;i = 1 + i)\n",
          "else\n{\n    for(t = 0;t < n;t = 512 + t)\n",
          "#pragma omp parallel for schedule(static) private(j) firstprivate(n, t, x) reduction(+ : "
          "y[t:__tavio_max(0, -t + __tavio_min(n, 512 + t))])\n"}) {
        EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
    }
    builder_.remove_children(root());
    // The loop in front makes a region for the tiles to join. Inside it the test asks
    // omp_get_num_threads for the running team, which outside a region would return 1, hence
    // omp_get_max_threads in the case above.
    zero_y(parallel);
    tiles();
    text = print();
    // In the else branch all threads of the team walk the tiles and meet at each omp for. t is
    // therefore declared inside the region, one per thread, and does not appear among the
    // firstprivate names as it does when the tiles stand alone.
    for (const char* line :
         {"#pragma omp parallel\n{\n",
          "    if ((__tavio_max(0, ((511 + n) / (512)))) >= omp_get_num_threads())\n",
          "        #pragma omp for schedule(static) private(i, j) firstprivate(n, x, y)\n",
          "    else\n    {\n        int64_t t;\n        for(t = 0;t < n;t = 512 + t)\n",
          "            #pragma omp for schedule(static) private(j) firstprivate(n, x) reduction(+ : "
          "y[t:__tavio_max(0, -t + __tavio_min(n, 512 + t))])\n"}) {
        EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
    }
    EXPECT_EQ(count(text, "omp parallel for"), 0u) << text;
    builder_.remove_children(root());

    // A parallel Reduce whose body is no map over the elements it sums into is refused, naming it.
    auto& lone = builder_.add_reduce(root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                                     parse("i + 1"), {{scf::ReductionOperation_Add, "y"}}, parallel);
    // The body is a single statement summing into y[0]. Without a map over the elements there is
    // no range for a reduction clause to take, so the loop is refused.
    add_computation(builder_, lone.root(), TaskletCode::fp_add, "y", "0", {{"y", "0"}, {"x", "i"}});
    EXPECT_EQ(failure<std::runtime_error>(), "Reduce #" + std::to_string(lone.element_id()) +
                                                 " cannot run in parallel: its body is not one map");
}

// The loop writing y keeps its barrier before a loop that reads y under another name: a pointer set
// before the region to an element of y, through a chain, or loaded from memory (which may hold any
// address), and a loop that views y itself. A pointer into z reaches nothing the first loop wrote.
TEST_F(DataFlowText, OpenMPLoopsKeepTheirBarrierBeforeLoopsReachingWhatTheyWroteUnderOtherNames) {
    builder_.add_container("y", kDoublePointer, true);
    builder_.add_container("z", kDoublePointer, true);
    builder_.add_container("w", kDoublePointer, true);
    // The cast selects the constructor that wraps a pointee type. Given a types::Pointer directly,
    // overload resolution would prefer the copy constructor, and the result would be the same
    // pointer type instead of a pointer to it.
    const types::Pointer pointer_to_pointer(static_cast<const types::IType&>(kDoublePointer));
    builder_.add_container("pp", pointer_to_pointer, true);
    builder_.add_container("P", kDoublePointer);
    builder_.add_container("Q", kDoublePointer);
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    // Adds a block that sets target to the address of source[at], so target becomes another name
    // for part of source.
    const auto view = [&](scf::Sequence& parent, const char* target, const char* source, const char* at) {
        auto& block = builder_.add_block(parent);
        builder_.add_reference_memlet(block, builder_.add_access(block, source),
                                      builder_.add_access(block, target), {parse(at)}, kDoublePointer);
    };
    // Sets P to the pointer stored where pp points. Nothing in the program tells what that address
    // is, so the loop reading P has to be treated as if it might read y.
    const auto load = [&](scf::Sequence& parent) {
        auto& block = builder_.add_block(parent);
        builder_.add_dereference_memlet(block, builder_.add_access(block, "pp"),
                                        builder_.add_access(block, "P"), true, pointer_to_pointer);
    };
    // One way of giving P its value. before adds blocks ahead of the two loops, views_inside sets
    // P within the second loop instead, and nowait tells whether the first loop may drop its
    // barrier.
    struct Case {
        const char* what;
        std::function<void()> before;
        bool views_inside;
        bool nowait;
    };
    // With P = &y[1], iteration 3 of the second loop reads y[4], which iteration 4 of the first
    // loop writes, possibly on another thread. Without the barrier it could read the old value.
    // The rows through Q show that the address is followed over more than one assignment.
    const std::vector<Case> cases{
        {"P into y", [&] { view(root(), "P", "y", "1"); }, false, false},
        {"P through Q into y",
         [&] {
             view(root(), "Q", "y", "0");
             view(root(), "P", "Q", "1");
         },
         false, false},
        {"P loaded from memory", [&] { load(root()); }, false, false},
        {"P into y in the loop", [] {}, true, false},
        {"P into z", [&] { view(root(), "P", "z", "0"); }, false, true},
        {"P through Q into z",
         [&] {
             view(root(), "Q", "z", "0");
             view(root(), "P", "Q", "0");
         },
         false, true},
    };
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    for (const Case& c : cases) {
        c.before();
        // The loops stay the same in all rows: the first writes y from x, and the second writes w
        // from P. By name they have nothing in common, so the barrier depends on what P refers to.
        add_computation(builder_, add_map(root(), parallel).root(), TaskletCode::assign, "y", "i",
                        {{"x", "i"}});
        auto& reading = add_map(root(), parallel);
        if (c.views_inside) {
            view(reading.root(), "P", "y", "1");
        }
        add_computation(builder_, reading.root(), TaskletCode::assign, "w", "i", {{"P", "i"}});
        const std::string text = print();
        // In each row the loops still share one region. The two counts after this exclude each
        // other, so the y loop must be printed once, either with nowait or without it.
        EXPECT_EQ(count(text, "#pragma omp parallel\n{\n"), 1u) << c.what << "\n" << text;
        EXPECT_EQ(count(text, "firstprivate(x, y) nowait\n"), c.nowait ? 1u : 0u) << c.what << "\n" << text;
        EXPECT_EQ(count(text, "firstprivate(x, y)\n"), c.nowait ? 0u : 1u) << c.what << "\n" << text;
        // Also removes the blocks that set P and Q, so a row does not inherit the addresses of the
        // one before.
        builder_.remove_children(root());
    }
}

// A region that runs few statements per barrier runs as plain loops: a choice between the region and its
// plain copy hands the run-time library the statements of its loops, counted from the extents before the
// region starts, and its barriers. There is no choice where that count is not known then, or where the
// program sets the thread count.
TEST_F(DataFlowText, OpenMPRegionsTooSmallForTheirThreadsRunAsPlainLoops) {
    builder_.add_container("j", kInt64);
    builder_.add_container("s", kInt64);
    builder_.add_container("y", kDoublePointer, true);
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    // The return type is spelled out because a lambda would otherwise deduce a value type and copy
    // the map, and statements added to the copy would not reach the tree.
    const auto map_to = [&](scf::Sequence& parent, const std::string& index, const std::string& start,
                            const std::string& bound, const scf::ScheduleType& schedule) -> scf::Map& {
        return builder_.add_map(parent, symbol(index), symbolic::Lt(symbol(index), parse(bound)),
                                parse(start), parse(index + " + 1"), schedule);
    };
    // Adds y[index] to x[index] and stores it back, which the dispatcher counts as one statement.
    // This is the unit of the numbers in the conditions below.
    const auto statement = [&](scf::Sequence& parent, const char* index) {
        add_computation(builder_, parent, TaskletCode::fp_add, "y", index, {{"y", index}, {"x", index}});
    };
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };

    statement(map_to(root(), "i", "0", "n", parallel).root(), "i");
    const std::string body = "    {\n"
                             "        double in0 = (reinterpret_cast<double *>(y))[i];\n"
                             "        double in1 = (reinterpret_cast<double *>(x))[i];\n"
                             "        double out;\n\n"
                             "        out = in0 + in1;\n\n"
                             "        (reinterpret_cast<double *>(y))[i] = out;\n"
                             "    }\n";
    // Moves text four columns to the right and leaves blank lines blank, as the printer does. The
    // text must end in a newline: without one, end would be npos and at would wrap round to 0, so
    // the loop would never finish.
    const auto indented = [](const std::string& text) {
        std::string out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            out += (end == at ? "" : "    ") + text.substr(at, end - at + 1);
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(print_with_plain_copies(), "// Map\n"
                                         "if (__tavio_omp_worth_threads((double)(__tavio_max(0, n)), 1))\n"
                                         "{\n"
                                         "    #pragma omp parallel for schedule(static) firstprivate(x, y)\n"
                                         "    for(i = 0;i < n;i = 1 + i)\n"
                                         "    {\n" +
                                             indented(body) +
                                             "    }\n"
                                             "}\n"
                                             "else\n"
                                             "{\n"
                                             "    for(i = 0;i < n;i = 1 + i)\n"
                                             "    {\n" +
                                             indented(body) +
                                             "    }\n"
                                             "}\n");
    builder_.remove_children(root());

    // shape labels the row in failure messages, build fills the empty root, and condition is the
    // expected call as printed, without the surrounding if.
    struct Row {
        const char* shape;
        std::function<void()> build;
        // Empty where there is no choice.
        std::string condition;
    };
    const Row rows[] = {
        {"a nest, the inner extent at the largest over the outer index (a triangle)",
         [&] {
             // The inner loop runs n - i times, at most n for i = 0, and the statement beside it
             // adds 1 per row. For n = 10 the condition gives 10 * (10 + 1) = 110, although the
             // loops run 55 + 10 = 65 statements: the count is an upper bound that needs no value
             // of i.
             scf::Map& rows = map_to(root(), "i", "0", "n", parallel);
             statement(map_to(rows.root(), "j", "i", "n", scf::ScheduleType_Sequential::create()).root(),
                       "j");
             statement(rows.root(), "i");
         },
         "__tavio_omp_worth_threads((double)(__tavio_max(0, n)) * ((double)(__tavio_max(1, n)) + 1.0), 1)"},
        {"constant extents, folded",
         [&] {
             // 100 rows of 3 statements are known when the code is printed, so the condition holds
             // the product 300.0 itself.
             scf::Map& rows = map_to(root(), "i", "0", "100", parallel);
             statement(map_to(rows.root(), "j", "0", "3", scf::ScheduleType_Sequential::create()).root(),
                       "j");
         },
         "__tavio_omp_worth_threads(300.0, 1)"},
        {"two loops of one region, a barrier between them",
         [&] {
             // The statements of the two loops are added up. The second argument is 2, for the
             // barrier after the first loop, which wrote the y the second one reads, and the one
             // at the end of the region.
             statement(map_to(root(), "i", "0", "n", parallel).root(), "i");
             statement(map_to(root(), "i", "0", "n", parallel).root(), "i");
         },
         "__tavio_omp_worth_threads(((double)(__tavio_max(0, n)) + (double)(__tavio_max(0, n))), 2)"},
        {"symbols assigned in the body (a collapsed nest's indices)",
         [&] {
             // The assignment to s counts like a statement, so each iteration has 2.0 of them.
             scf::Map& rows = map_to(root(), "i", "0", "n", parallel);
             builder_.add_assignments(rows.root(), {{symbol("s"), parse("i + 1")}});
             statement(rows.root(), "i");
         },
         "__tavio_omp_worth_threads((double)(__tavio_max(0, n)) * 2.0, 1)"},
        {"an extent the loop itself sets",
         [&] {
             // The inner bound s gets its value inside the loop, so before the region its value is
             // not the one the inner loop will use. The count cannot be computed there, and the
             // region is printed without a choice.
             scf::Map& rows = map_to(root(), "i", "0", "n", parallel);
             add_computation(builder_, rows.root(), TaskletCode::assign, "s", "", {{"n", ""}});
             statement(map_to(rows.root(), "j", "0", "s", scf::ScheduleType_Sequential::create()).root(),
                       "j");
         },
         ""},
        {"a while loop inside",
         [&] {
             // The number of rounds of a while loop cannot be computed from an extent, so this
             // region has no count either.
             scf::Map& rows = map_to(root(), "i", "0", "n", parallel);
             builder_.add_while(rows.root());
         },
         ""},
        {"a thread count of the program's",
         [&] {
             // The thread count set here is kept as it is, and no test of the region's size may
             // override it.
             scf::ScheduleType own = parallel;
             own.set_property("num_threads", "2");
             statement(map_to(root(), "i", "0", "n", own).root(), "i");
         },
         ""},
    };
    // Uses print_with_plain_copies and not print, which would remove the choices this test is
    // about.
    for (const Row& row : rows) {
        row.build();
        const std::string text = print_with_plain_copies();
        if (row.condition.empty()) {
            EXPECT_EQ(count(text, "__tavio_omp_worth_threads"), 0u) << row.shape << "\n" << text;
            EXPECT_EQ(count(text, "#pragma omp parallel"), 1u) << row.shape << "\n" << text;
        } else {
            // The region, then the same loops without a construct of OpenMP.
            const std::string head = "if (" + row.condition + ")\n{\n    #pragma omp parallel";
            EXPECT_EQ(count(text, head), 1u) << row.shape << "\n" << text;
            // The else at column 0 separates the region from its plain copy. If it is missing, the
            // test must stop here, as substr with npos would throw.
            const std::size_t plain = text.find("\n}\nelse\n{\n");
            ASSERT_NE(plain, std::string::npos) << row.shape << "\n" << text;
            EXPECT_EQ(count(text.substr(plain), "#pragma omp"), 0u) << row.shape << "\n" << text;
            // Both halves must have the same number of outer loops, two each for the row with two
            // loops, so no loop is lost from the plain copy.
            EXPECT_EQ(count(text.substr(plain), "for(i = 0;"), count(text.substr(0, plain), "for(i = 0;"))
                << row.shape << "\n"
                << text;
        }
        builder_.remove_children(root());
    }
}

// Scalars written in a parallel map: a copy per iteration where no iteration can see another one's value,
// the last iteration's value after the map where the program reads it there and that iteration surely
// wrote it, a refusal naming the container and the map otherwise. What the body only reads goes in as a
// copy per thread.
TEST_F(DataFlowText, OpenMPScalarsAreSharedOnlyWhereNoIterationCanRace) {
    builder_.add_container("t", kDouble);
    builder_.add_container("alpha", kDouble, true);
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    struct Row {
        const char* name;
        std::function<void(scf::Sequence& body)> build;
        // What follows the map: true when it reads t.
        bool read_after;
        std::string pragma;  // empty: refused with `refusal`
        std::string refusal;
    };
    // Writes t from x[i] and then reads it back in the same iteration. No iteration sees the t of
    // another one, so a copy for each thread gives the sequential result.
    const auto write_then_read = [this](scf::Sequence& body) {
        add_computation(builder_, body, TaskletCode::assign, "t", "", {{"x", "i"}});
        add_computation(builder_, body, TaskletCode::fp_add, "x", "i", {{"t", ""}, {"t", ""}});
    };
    const Row rows[] = {
        {"a temporary that the program writes again after the map", write_then_read, false,
         "#pragma omp parallel for schedule(static) private(t) firstprivate(x)", ""},
        {"a temporary that the program reads after the map", write_then_read, true,
         "#pragma omp parallel for schedule(static) lastprivate(t) firstprivate(x)", ""},
        {"read-only scalars and pointers",
         [this](scf::Sequence& body) {
             add_computation(builder_, body, TaskletCode::fp_mul, "x", "i", {{"x", "i"}, {"alpha", ""}});
         },
         false, "#pragma omp parallel for schedule(static) firstprivate(alpha, x)", ""},
        {"an accumulation",
         [this](scf::Sequence& body) {
             // Computes t = t + x[i], so each iteration needs the sum left by the one before. A
             // private copy would lose that sum and a shared one would race, so the map is
             // refused.
             add_computation(builder_, body, TaskletCode::fp_add, "t", "", {{"t", ""}, {"x", "i"}});
         },
         false, "", "an iteration may read the value another one wrote"},
        {"a value read after the map that only some iterations write",
         [this](scf::Sequence& body) {
             // Writes t just for i < 3. With n = 10 the last iteration, i = 9, leaves its copy
             // unset, and lastprivate would carry that unset value out of the map instead of the
             // one from i = 2.
             auto& branches = builder_.add_if_else(body);
             add_computation(builder_, builder_.add_case(branches, symbolic::Lt(symbol("i"), parse("3"))),
                             TaskletCode::assign, "t", "", {{"x", "i"}});
         },
         true, "", "it is read after the map, and the last iteration does not surely write it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& map = add_map(root(), parallel);
        row.build(map.root());
        // Added after the map and before printing, because the choice of clause looks at what the
        // program does with t later. Overwriting t from alpha makes the value left by the map
        // irrelevant.
        if (row.read_after) {
            add_computation(builder_, root(), TaskletCode::assign, "x", "0", {{"t", ""}});
        } else {
            add_computation(builder_, root(), TaskletCode::assign, "t", "", {{"alpha", ""}});
        }
        if (row.refusal.empty()) {
            const std::string text = print();
            EXPECT_EQ(text.substr(0, text.find("\nfor(")), "// Map\n" + row.pragma) << text;
        } else {
            EXPECT_EQ(failure<std::runtime_error>(),
                      "Scalar container t is written by several iterations of the parallel map #" +
                          std::to_string(map.element_id()) + ": " + row.refusal);
        }
        while (root().size() > 0) {
            builder_.remove_child(root(), 0);
        }
    }
}

// The hint asks clang to vectorise but does not change the loop, so both bounds of the first map
// must still be tested in its condition.
TEST_F(DataFlowText, VectorisedLoopsCarryTheHintAndKeepTheirCondition) {
    const scf::ScheduleType vectorize("VECTORIZE", scf::ScheduleTypeCategory_Vectorizer);
    builder_.add_map(
        root(), symbol("i"),
        symbolic::And(symbolic::Lt(symbol("i"), symbol("n")), symbolic::Lt(symbol("i"), parse("100"))),
        parse("0"), parse("i + 1"), vectorize);
    builder_.add_reduce(root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                        parse("i + 1"), {}, vectorize);
    const std::string text = print();
    EXPECT_NE(text.find("// Map\n#pragma clang loop vectorize(enable) interleave(enable)\nfor(i = 0;"),
              std::string::npos)
        << text;
    // Checks merely that the second bound is still there, so the order in which the two
    // comparisons are printed does not matter here.
    EXPECT_NE(text.find("100"), std::string::npos) << text;
    EXPECT_NE(text.find("// Reduce\n#pragma clang loop vectorize(enable) interleave(enable)\n"
                        "for(i = 0;i < n;i = 1 + i)\n{\n}\n"),
              std::string::npos)
        << text;
}

// Builds a for loop around a parallel map, then a parallel reduce and a while loop beside it. A
// loop with a schedule adds to two counters, its kind and its schedule, so the for loop counts
// under FOR and SEQUENTIAL, and the map and the reduce together make CPU_PARALLEL 2.
TEST(LoopReport, CountsLoopsByKindAndScheduleAndLibraryNodesByCode) {
    builder::StructuredKRELBuilder builder("kernel", FunctionType_CPU, kInt64);
    builder.add_container("n", kInt64, true);
    builder.add_container("i", kInt64);
    builder.add_container("j", kInt64);
    builder.add_container("s", kDouble);
    StructuredKREL& function = builder.subject();
    auto below = [](const char* v) {
        return symbolic::Lt(symbol(v), symbol("n"));
    };
    auto& outer = builder.add_for(function.root(), symbol("i"), below("i"), parse("0"), parse("i + 1"));
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    auto& map = builder.add_map(outer.root(), symbol("j"), below("j"), parse("0"), parse("j + 1"), parallel);
    builder.add_reduce(function.root(), symbol("j"), below("j"), parse("0"), parse("j + 1"), {}, parallel);
    auto& loop = builder.add_while(function.root());
    // A library node whose code is a kind word adds to that word's count.
    for (auto* body : {&map.root(), &loop.root(), &function.root()}) {
        auto& block = builder.add_block(*body);
        builder.add_library_node<CodedNode>(block, DebugInfo(), body == &function.root() ? "MAP" : "Malloc",
                                            std::vector<std::string>{}, std::vector<std::string>{});
    }
    analysis::AnalysisManager manager(function);
    LoopReport report(builder, manager);
    EXPECT_FALSE(report.visit());
    // MAP is 2 from one map and one library node of that code, and Malloc is 2 from the nodes in
    // the two loop bodies. WHILE has no matching schedule entry. The maps are compared whole, so
    // an additional key would fail the test too.
    const std::unordered_map<std::string, unsigned long> expected{
        {"FOR", 1},    {"SEQUENTIAL", 1}, {"MAP", 2},   {"CPU_PARALLEL", 2},
        {"REDUCE", 1}, {"WHILE", 1},      {"Malloc", 2}};
    EXPECT_EQ(report.report, expected);

    // A function without loops or library nodes leaves the report empty, with no entries of value
    // 0, so a reader of the report has to treat a missing key as none.
    builder::StructuredKRELBuilder empty("empty", FunctionType_CPU, kInt64);
    analysis::AnalysisManager empty_manager(empty.subject());
    LoopReport nothing(empty, empty_manager);
    nothing.visit();
    EXPECT_TRUE(nothing.report.empty());
}

}  // namespace
}  // namespace krel::codegen::testing::dataflow::text
