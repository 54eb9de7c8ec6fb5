// The text of the control-flow dispatchers: the framing of a node by its capture and instrumentation, the
// loop pragmas and comments, the failures that must come before any text, and the constant return.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {
namespace {

namespace scf = structured_control_flow;
using symbolic::parse;
using symbolic::symbol;

// Shared by the tests below. In the expected capture calls Int64 appears as type code 5 and Double
// as 15.
const types::Scalar kInt64(types::PrimitiveType::Int64);
const types::Scalar kDouble(types::PrimitiveType::Double);

// Gives each test a fresh function named "kernel" with three Int64 containers: n as loop bound, i
// as loop variable and s as the value loops update. Tests add nodes through builder_ and compare
// the generated text exactly, so a change in spacing, operand order or line order shows up here.
class DispatcherText : public ::testing::Test {
protected:
    DispatcherText() {
        // Dispatchers have to be registered before anything is printed. googletest constructs the
        // fixture anew for each test, so this runs repeatedly within one process and relies on
        // repeated registration being accepted.
        register_default_dispatchers();
        for (const char* name : {"n", "i", "s"}) {
            // The name is wrapped in std::string so that the comparison looks at characters and
            // not at pointer values. Only n gets the flag set.
            builder_.add_container(name, kInt64, std::string(name) == "n");
        }
    }

    // The root printed with the given plans (none when null), at indentation 0.
    std::string print(InstrumentationPlan* instrumentation = nullptr, ArgCapturePlan* capture = nullptr) {
        StructuredKREL& function = builder_.subject();
        analysis::AnalysisManager manager(function);
        // Both empty plans are created even when the caller supplies its own, so the references
        // handed to the dispatcher below have an owner that lives until dispatch returns.
        auto no_instrumentation = InstrumentationPlan::none(function);
        auto no_capture = ArgCapturePlan::none(function);
        CPPLanguageExtension language(function, "");
        PrettyPrinter main(0, false);
        PrettyPrinter globals(0, false);
        CodeSnippetFactory factory(nullptr);
        SequenceDispatcher(language, function, manager, function.root(),
                           instrumentation != nullptr ? *instrumentation : *no_instrumentation,
                           capture != nullptr ? *capture : *no_capture)
            .dispatch(main, globals, factory);
        // Nothing printed through this helper may emit global declarations. EXPECT rather than
        // ASSERT is needed, as ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(globals.str(), "");
        return main.str();
    }

    // Adds for (i = 0; i < n; i = i + 1) with the body s = s + i. The symbolic layer reorders
    // sums, so the expected text reads "i = 1 + i" and "s = i + s". The returned loop belongs to
    // the builder's function and can still be given debug info or a plan entry before printing.
    scf::For& add_loop(scf::Sequence& parent) {
        auto& loop = builder_.add_for(parent, symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                                      parse("i + 1"));
        builder_.add_assignments(loop.root(), {{symbol("s"), parse("s + i")}});
        return loop;
    }

    // The function name ends up inside generated identifiers such as __tavio_kernel_<id>_md. The
    // member is initialized before the constructor body runs, which is why containers can be added
    // there.
    builder::StructuredKRELBuilder builder_{"kernel", FunctionType_CPU, kInt64};
};

// Pins the full framing of one loop. On the way in, the capture comes first and the
// instrumentation second; on the way out the order is reversed, so the instrumented region
// contains neither the entry nor the exit dumps of the loop's own arguments.
TEST_F(DispatcherText, CaptureEnclosesInstrumentationWhichEnclosesTheCode) {
    auto& loop = add_loop(builder_.subject().root());
    // The numbers run start line, start column, end line, end column: 3, 1, 4, 9 must come out as
    // line_begin 3, column_begin 1, line_end 4 and column_end 9.
    loop.set_debug_info(DebugInfo("model.py", "run", 3, 1, 4, 9));
    // Ids are read back from the elements instead of being written as constants, so the expected
    // text does not depend on how many elements the builder created earlier.
    const std::string id = std::to_string(loop.element_id());
    const std::string body_id = std::to_string(loop.root().element_id());
    builder_.subject().add_metadata("krel_file", "k.json");

    // Only the loop is in this plan. Its body is not, so no metadata or handle may appear inside
    // the braces.
    InstrumentationPlan instrumentation(builder_.subject(), {&loop});
    ArgCapturePlan::ArgumentMap arguments;
    // The first two flags choose the entry and exit dumps, and the number after them is the
    // argument index. s is dumped both times at index 1, n only on entry at index 0. With the last
    // flag set the address is passed, giving &s and &n.
    arguments.emplace("s",
                      CaptureVarPlan(true, true, 1, false, types::PrimitiveType::Int64, parse("8"), true));
    arguments.emplace("n",
                      CaptureVarPlan(true, false, 0, false, types::PrimitiveType::Int64, parse("8"), true));
    // The body is captured with an empty map: its flag and end call, empty guarded blocks.
    ArgCapturePlan capture(builder_.subject(), {{&loop, arguments}, {&loop.root(), {}}});

    const std::string text = print(&instrumentation, &capture);
    const std::string md = "__tavio_kernel_" + id + "_md";
    const std::string handle = "__tavio_kernel_" + id + "_id";
    // In name order, each naming its container.
    const std::string entry_dumps = "\t__tavio_capture_arg(__tavio_capture_ctx, \"n\", 0, &n, 8, 5, false, " +
                                    id +
                                    ");\n"
                                    "\t__tavio_capture_arg(__tavio_capture_ctx, \"s\", 1, &s, 8, 5, false, " +
                                    id + ");\n";
    // The enter call's result is stored once and tested in both guards, so entry and exit dumps of
    // a node happen together or not at all. __tavio_capture_end stands outside the guard and runs
    // either way. In the exit guard n is absent because its exit flag is false. The loop counts
    // describe a nest of one for: num_loops 1, num_fors 1, max_depth 1.
    EXPECT_EQ(text,
              "const bool __tavio_cap_en_" + id + " = __tavio_capture_enter(__tavio_capture_ctx, " + id +
                  ");\n"
                  "if (__tavio_cap_en_" +
                  id + "){\n" + entry_dumps +
                  "}\n"
                  "__tavio_metadata_t " +
                  md + ";\n" + md + ".file_name = \"model.py\";\n" + md + ".function_name = \"run\";\n" + md +
                  ".line_begin = 3;\n" + md + ".line_end = 4;\n" + md + ".column_begin = 1;\n" + md +
                  ".column_end = 9;\n" + md + ".krel_name = \"kernel\";\n" + md +
                  ".krel_file = \"k.json\";\n" + md + ".arg_capture_path = \"\";\n" + md +
                  ".features_file = \"\";\n" + md + ".opt_report_file = \"\";\n" + md +
                  ".element_id = " + id + ";\n" + md + ".element_type = \"for\";\n" + md +
                  ".target_type = \"SEQUENTIAL\";\n" + md + ".loopnest_index = 0;\n" + md +
                  ".num_loops = 1;\n" + md + ".num_maps = 0;\n" + md + ".num_fors = 1;\n" + md +
                  ".num_whiles = 0;\n" + md + ".max_depth = 1;\n" + md + ".is_perfectly_nested = 1;\n" + md +
                  ".is_perfectly_parallel = 0;\n" + md + ".is_elementwise = 0;\n" + md +
                  ".has_side_effects = 0;\n" + md + ".region_uuid = \"kernel_" + id + "\";\n" + md +
                  ".transfer_tuning_session_id = \"\";\n"
                  "long long " +
                  handle + " = __tavio_instrumentation_init(&" + md +
                  ", __TAVIO_EVENT_SET_CPU);\n"
                  "__tavio_instrumentation_enter(" +
                  handle +
                  ");\n"
                  "for(i = 0;i < n;i = 1 + i)\n"
                  "{\n"
                  "    const bool __tavio_cap_en_" +
                  body_id + " = __tavio_capture_enter(__tavio_capture_ctx, " + body_id +
                  ");\n"
                  "    if (__tavio_cap_en_" +
                  body_id +
                  "){\n"
                  "    }\n"
                  "    {\n"
                  "        s = i + s;\n"
                  "    }\n"
                  "    if (__tavio_cap_en_" +
                  body_id +
                  "){\n"
                  "    }\n"
                  "    __tavio_capture_end(__tavio_capture_ctx);\n"
                  "}\n"
                  "__tavio_instrumentation_exit(" +
                  handle +
                  ");\n"
                  // Integer additions only: no floating-point operation.
                  "__tavio_instrumentation_metric(" +
                  handle +
                  ", \"flop\", 0);\n"
                  "__tavio_instrumentation_finalize(" +
                  handle +
                  ");\n"
                  "if (__tavio_cap_en_" +
                  id +
                  "){\n"
                  "\t__tavio_capture_arg(__tavio_capture_ctx, \"s\", 1, &s, 8, 5, true, " +
                  id +
                  ");\n"
                  "}\n"
                  "__tavio_capture_end(__tavio_capture_ctx);\n");
}

// Calls the plan directly, without a dispatcher, to isolate how one external variable is written.
TEST_F(DispatcherText, ExternalsAreDumpedByAddressUnderTheirPrefixedName) {
    builder_.add_external("table", types::Pointer(types::StorageType::CPU_Stack(), 0, "", kInt64),
                          LinkageType_Internal);
    StructuredKREL& function = builder_.subject();
    // The prefix is applied to externals only; the containers n, i and s would keep their plain
    // names.
    CPPLanguageExtension language(function, "pre_");
    ArgCapturePlan plan(function, {});
    ArgCapturePlan::ArgumentMap arguments;
    // Here the entry flag is false and the exit flag true. The fourth argument marks the variable
    // as external, so its address is taken even though the last flag is false.
    arguments.emplace(
        "table", CaptureVarPlan(false, true, 2, true, types::PrimitiveType::Int64, parse("8*table"), false));
    // The printer's indentation of 4 comes before the tab that each dump line brings along, hence
    // four spaces and then a tab in the expected text.
    PrettyPrinter out(4, false);
    // The fourth parameter selects the exit dumps. With false, the table entry is skipped and not
    // even a blank line is printed.
    plan.emit_arg_captures(out, language, arguments, false, "9");
    EXPECT_EQ(out.str(), "");
    plan.emit_arg_captures(out, language, arguments, true, "9");
    // The quoted name stays "table" so that a capture is identified without the prefix, while both
    // the address and the byte count use pre_table. As table is a pointer, the count is printed
    // directly, with no 64-bit copy.
    EXPECT_EQ(out.str(), "    \t__tavio_capture_arg(__tavio_capture_ctx, \"table\", 2, &pre_table, "
                         "8*pre_table, 5, true, 9);\n");
}

// A byte count over integer scalars of any width is computed in 64 bits: `8*rows*count` of two 32-bit
// scalars would overflow for an array over 2 GiB. The scalars are copied into 64-bit locals first, an
// external one under its prefixed name; a pointer or a constant count needs none.
TEST_F(DispatcherText, ByteCountsAreComputedIn64Bits) {
    // Two widths and both signednesses are used: the copies must not depend on the scalar being a
    // signed 32-bit one.
    const types::Scalar int32(types::PrimitiveType::Int32);
    const types::Scalar uint16(types::PrimitiveType::UInt16);
    builder_.add_container("rows", int32, true);
    builder_.add_container("short_side", uint16, true);
    builder_.add_container("data", types::Pointer(kDouble), true);
    builder_.add_container("other", types::Pointer(kDouble), true);
    builder_.add_external("count", int32, LinkageType_External);
    StructuredKREL& function = builder_.subject();
    CPPLanguageExtension language(function, "pre_");
    ArgCapturePlan plan(function, {});
    ArgCapturePlan::ArgumentMap arguments;
    // With rows and count both 20000, the product 8*20000*20000 is 3200000000, above the 32-bit
    // limit of 2147483647. Widening only the result would be too late, so the operands themselves
    // are replaced.
    arguments.emplace("data", CaptureVarPlan(true, true, 0, false, types::PrimitiveType::Double,
                                             parse("8*rows*count"), false));
    arguments.emplace("other", CaptureVarPlan(true, false, 1, false, types::PrimitiveType::Double,
                                              parse("8*(short_side + 1)"), false));
    // rows is also captured in its own right. Its size is the constant 4, and the dump takes the
    // address of the original variable, not of the widened copy.
    arguments.emplace("rows",
                      CaptureVarPlan(true, false, 2, false, types::PrimitiveType::Int32, parse("4"), true));
    PrettyPrinter out(0, false);
    plan.emit_arg_captures(out, language, arguments, false, "9");
    // The copies come before the first dump, in name order and once per scalar. The copy of count
    // is named after the container but reads pre_count. Expected products go through
    // language.expression, so the test does not fix the order of the factors.
    EXPECT_EQ(out.str(),
              "\tconst long long __tavio_cap_count = pre_count;\n"
              "\tconst long long __tavio_cap_rows = rows;\n"
              "\tconst long long __tavio_cap_short_side = short_side;\n"
              "\t__tavio_capture_arg(__tavio_capture_ctx, \"data\", 0, data, " +
                  language.expression(parse("8*__tavio_cap_rows*__tavio_cap_count")) +
                  ", 15, false, 9);\n"
                  "\t__tavio_capture_arg(__tavio_capture_ctx, \"other\", 1, other, " +
                  language.expression(parse("8*(__tavio_cap_short_side + 1)")) +
                  ", 15, false, 9);\n"
                  "\t__tavio_capture_arg(__tavio_capture_ctx, \"rows\", 2, &rows, 4, 4, false, 9);\n");
    // Only data has its exit flag set, so short_side, which only the size of other needs, gets no
    // copy this time. Declaring count and rows again is legal in the generated code, because the
    // dispatcher puts entry and exit dumps in separate guarded blocks.
    PrettyPrinter exit_out(0, false);
    plan.emit_arg_captures(exit_out, language, arguments, true, "9");
    EXPECT_EQ(exit_out.str(), "\tconst long long __tavio_cap_count = pre_count;\n"
                              "\tconst long long __tavio_cap_rows = rows;\n"
                              "\t__tavio_capture_arg(__tavio_capture_ctx, \"data\", 0, data, " +
                                  language.expression(parse("8*__tavio_cap_rows*__tavio_cap_count")) +
                                  ", 15, true, 9);\n");
}

// Drives begin_instrumentation and end_instrumentation by hand, with a record built in the test,
// so values can be checked that an ordinary block on the CPU would not produce.
TEST_F(DispatcherText, MetricsAndEventSetsOfTheClosingLines) {
    StructuredKREL& function = builder_.subject();
    auto& block = builder_.add_block(function.root());
    CPPLanguageExtension language(function, "");
    InstrumentationPlan plan(function, {&block});
    // Target and event set are separate inputs: a CPU_PARALLEL target with CUDA events must print
    // both as given. The metric's expression is a string and is copied into the call as it is.
    const InstrumentationInfo info(block.element_id(), "block", TargetType_CPU_PARALLEL,
                                   InstrumentationEventType::CUDA, analysis::LoopInfo(), {{"flop", "2*n"}});
    PrettyPrinter out(0, false);
    // Both calls write to one printer and in this order, since the closing lines use the handle
    // variable that the opening lines declare.
    plan.begin_instrumentation(block, out, language, info);
    plan.end_instrumentation(block, out, language, info);
    const std::string handle = "__tavio_kernel_" + std::to_string(block.element_id()) + "_id";
    // Searching for fragments leaves the other record lines free to change; the full record is
    // checked in the first test of this fixture.
    EXPECT_NE(out.str().find(".target_type = \"CPU_PARALLEL\";\n"), std::string::npos);
    EXPECT_NE(out.str().find("(&__tavio_kernel_" + std::to_string(block.element_id()) +
                             "_md, __TAVIO_EVENT_SET_CUDA);\n"),
              std::string::npos);
    // Matched as one run of text, so the metric has to sit directly between exit and finalize,
    // while the handle is still open.
    EXPECT_NE(out.str().find("__tavio_instrumentation_exit(" + handle +
                             ");\n__tavio_instrumentation_metric(" + handle +
                             ", \"flop\", 2*n);\n__tavio_instrumentation_finalize(" + handle + ");\n"),
              std::string::npos);
}

// These values land inside string literals of the generated code, so a quote, newline or backslash
// in them must not end the literal or change what follows.
TEST_F(DispatcherText, QuotedRecordValuesAreEscapedLiterals) {
    StructuredKREL& function = builder_.subject();
    // The literal is split after \xa9 because a hex escape takes in all hex digits that follow,
    // and the 7 would become part of it. The 7 is there to test the same hazard in the output.
    auto& block = builder_.add_block(function.root(), DebugInfo("a\"b\nc\xc3\xa9"
                                                                "7.py",
                                                                "f\\", 1, 1, 1, 1));
    // Unescaped, the first quote would close the literal and abort() would become a statement of
    // the generated program.
    function.add_metadata("opt_report_file", "x\"; abort(); \"");
    CPPLanguageExtension language(function, "");
    InstrumentationPlan plan(function, {&block});
    PrettyPrinter out(0, false);
    plan.begin_instrumentation(block, out, language,
                               InstrumentationInfo(block.element_id(), "block", TargetType_SEQUENTIAL,
                                                   InstrumentationEventType::NONE, analysis::LoopInfo(), {}));
    const std::string md = "__tavio_kernel_" + std::to_string(block.element_id()) + "_md";
    // Octal escapes stop after three digits, so \2517 reads as byte 251 followed by the character
    // 7. The newline, value 10, becomes \012; the bytes 0xc3 and 0xa9 become \303 and \251.
    EXPECT_NE(out.str().find(md + ".file_name = \"a\\\"b\\012c\\303\\2517.py\";\n"), std::string::npos)
        << out.str();
    // A single backslash at the end has to be doubled, or it would escape the closing quote.
    EXPECT_NE(out.str().find(md + ".function_name = \"f\\\\\";\n"), std::string::npos);
    EXPECT_NE(out.str().find(md + ".opt_report_file = \"x\\\"; abort(); \\\"\";\n"), std::string::npos);
}

// These names appear in generated text, for example as element_type in the instrumentation record,
// so renaming one changes the output. A new element kind needs a row here.
TEST(ElementKinds, NamesOfEveryKindAndTheUnknownOne) {
    const std::pair<ElementType, const char*> table[] = {
        {ElementType_State, "state"},
        {ElementType_InterstateEdge, "interstate_edge"},
        {ElementType_AccessNode, "access_node"},
        {ElementType_ConstantNode, "constant_node"},
        {ElementType_Tasklet, "tasklet"},
        {ElementType_LibraryNode, "library_node"},
        {ElementType_Memlet, "memlet"},
        {ElementType_Return, "return"},
        {ElementType_Block, "block"},
        {ElementType_Sequence, "sequence"},
        {ElementType_AssignmentBlock, "assignment_block"},
        {ElementType_IfElse, "if_else"},
        {ElementType_While, "while"},
        {ElementType_Continue, "continue"},
        {ElementType_Break, "break"},
        {ElementType_For, "for"},
        {ElementType_Map, "map"},
        {ElementType_Reduce, "reduce"},
    };
    for (const auto& [type, name] : table) {
        EXPECT_EQ(element_type_name(type), name);
    }
    try {
        // Relies on 3 not being the value of an enumerator. If one is ever given that value,
        // another unused number is needed.
        element_type_name(static_cast<ElementType>(3));
        // FAIL() records the failure and returns from the test; it does not throw, so the handler
        // below sees only what element_type_name raised.
        FAIL() << "no exception";
    } catch (const InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "Element: Unknown element type");
    }
}

// Prints seven sibling loops in one go: map, reduce and for, each plain and with full unrolling,
// then a for with a different unroll value. The expected text lists them in the order they were
// added.
TEST_F(DispatcherText, LoopCommentsAndPragmas) {
    StructuredKREL& function = builder_.subject();
    scf::ScheduleType full = scf::ScheduleType_Sequential::create();
    full.set_property("unroll", "full");
    scf::ScheduleType other = scf::ScheduleType_Sequential::create();
    other.set_property("unroll", "4");
    const auto header = [](const char* indvar) {
        return std::string("for(") + indvar + " = 0;" + indvar + " < n;" + indvar + " = 1 + " + indvar +
               ")\n{\n}\n";
    };
    builder_.add_map(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                     parse("i + 1"), scf::ScheduleType_Sequential::create());
    builder_.add_map(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                     parse("i + 1"), full);
    builder_.add_reduce(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                        parse("i + 1"), {}, scf::ScheduleType_Sequential::create());
    builder_.add_reduce(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                        parse("i + 1"), {}, full);
    builder_.add_for(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                     parse("i + 1"));
    auto& unrolled_for = builder_.add_for(function.root(), symbol("i"),
                                          symbolic::Lt(symbol("i"), symbol("n")), parse("0"), parse("i + 1"));
    builder_.update_schedule_type(unrolled_for, full);
    auto& other_for = builder_.add_for(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")),
                                       parse("0"), parse("i + 1"));
    builder_.update_schedule_type(other_for, other);
    EXPECT_EQ(print(),
              "// Map\n#pragma clang loop vectorize(disable) interleave(disable)\n" + header("i") +
                  "// Map\n#pragma clang loop vectorize(disable) interleave(disable) unroll(full)\n" +
                  header("i") + "// Reduce\n" + header("i") + "// Reduce\n#pragma clang loop unroll(full)\n" +
                  header("i") + header("i") + "#pragma clang loop unroll(full)\n" + header("i") +
                  header("i"));
}

// Nests an if/else chain in a while in a while. Each level must add four spaces and give them
// back, which the second inner loop checks by starting at the same column as the first.
TEST_F(DispatcherText, WhileBodiesIndentAndJumpsAndBranches) {
    StructuredKREL& function = builder_.subject();
    auto& outer = builder_.add_while(function.root());
    auto& inner = builder_.add_while(outer.root());
    auto& branch = builder_.add_if_else(inner.root());
    builder_.add_break(builder_.add_case(branch, symbolic::Lt(symbol("n"), parse("0"))));
    // The first case prints as if and this one as else if, with its condition repeated rather than
    // reduced to a bare else. Ge(n, 0) is stored as a less-or-equal with swapped sides and prints
    // as 0 <= n.
    builder_.add_continue(builder_.add_case(branch, symbolic::Ge(symbol("n"), parse("0"))));
    // An empty body still gets its braces; without them while (1) would take the next statement as
    // its body.
    builder_.add_while(outer.root());
    EXPECT_EQ(print(), "while (1)\n{\n"
                       "    while (1)\n    {\n"
                       "        if(n < 0)\n        {\n            break;\n        }\n"
                       "        else if(0 <= n)\n        {\n            continue;\n        }\n"
                       "    }\n"
                       "    while (1)\n    {\n    }\n"
                       "}\n");
}

TEST_F(DispatcherText, UnregisteredSchedulesFailBeforeAnyTextOfTheLoop) {
    StructuredKREL& function = builder_.subject();
    // Gives the stream some text ahead of the failing loop, so the final check can tell "nothing
    // of the loop" from "nothing at all".
    builder_.add_assignments(function.root(), {{symbol("s"), parse("0")}});
    builder_.add_map(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")), parse("0"),
                     parse("i + 1"),
                     scf::ScheduleType("NO_SUCH_MAP_SCHEDULE", scf::ScheduleTypeCategory_None));
    for (int round = 0; round < 2; ++round) {
        const bool as_reduce = round == 1;
        if (as_reduce) {
            // The assignments stay at index 0 and the map at index 1 is removed, so the second
            // round differs from the first only in the kind of loop.
            builder_.remove_child(function.root(), 1);
            builder_.add_reduce(function.root(), symbol("i"), symbolic::Lt(symbol("i"), symbol("n")),
                                parse("0"), parse("i + 1"), {},
                                scf::ScheduleType("NO_SUCH_REDUCE_SCHEDULE", scf::ScheduleTypeCategory_None));
        }
        StructuredKREL& f = builder_.subject();
        // The analysis manager and both plans are made again in each round, because the tree has
        // changed since the previous one.
        analysis::AnalysisManager manager(f);
        auto instrumentation = InstrumentationPlan::none(f);
        auto capture = ArgCapturePlan::none(f);
        CPPLanguageExtension language(f, "");
        // The print() helper is not used here: it keeps its printer local, and the text written
        // before the throw would be lost with it.
        PrettyPrinter main(0, false);
        PrettyPrinter globals(0, false);
        CodeSnippetFactory factory(nullptr);
        try {
            SequenceDispatcher(language, f, manager, f.root(), *instrumentation, *capture)
                .dispatch(main, globals, factory);
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), as_reduce ? "Unsupported reduce schedule type: NO_SUCH_REDUCE_SCHEDULE"
                                                 : "Unsupported map schedule type: NO_SUCH_MAP_SCHEDULE");
        }
        // Only the assignments are there. A "// Map" or "// Reduce" line would mean that output
        // began before the schedule was resolved.
        EXPECT_EQ(main.str(), "{\n    s = 0;\n}\n");
    }
}

TEST_F(DispatcherText, AssignmentsInNameOrderWithTemporariesOnlyWhenTheyReadEachOther) {
    StructuredKREL& function = builder_.subject();
    builder_.add_container("j", kInt64);
    // No assignment here reads what the other writes, so both print directly, i before s by name
    // although s is listed first. s reading its own old value needs no temporary.
    builder_.add_assignments(function.root(), {{symbol("s"), parse("s + 1")}, {symbol("i"), parse("n")}});
    // A swap, where each side must read the values from before the block. Starting from i = 1 and
    // j = 2, direct assignments would leave both at 2; reading into temporaries first gives i = 2
    // and j = 1.
    builder_.add_assignments(function.root(), {{symbol("j"), parse("i")}, {symbol("i"), parse("j")}});
    EXPECT_EQ(print(), "{\n    i = n;\n    s = 1 + s;\n}\n"
                       "{\n    int64_t __tavio_assign_i = j;\n    int64_t __tavio_assign_j = i;\n"
                       "    i = __tavio_assign_i;\n    j = __tavio_assign_j;\n}\n");
}

// Each return prints its own cleanup, since control leaves the function there and no shared exit
// code follows.
TEST_F(DispatcherText, ReturnsFreeWhatTheFunctionOwnsExceptWhatTheyHandBack) {
    StructuredKREL& function = builder_.subject();
    // Builds a pointer to Int64 whose storage is marked Managed, so that the four containers below
    // differ only in storage kind and name.
    const auto owned = [](const char* storage) {
        return types::Pointer(types::StorageType(storage, parse("64"), types::AllocationType::Managed,
                                                 types::AllocationType::Managed, symbolic::Expression()),
                              0, "", kInt64);
    };
    builder_.add_container("heap", owned("CPU_Heap"));
    builder_.add_container("kept", owned("CPU_Heap"));
    // Managed like the others, yet absent from the expected text: stack storage ends with the
    // function and must not be passed to free.
    builder_.add_container("stack", owned("CPU_Stack"));
    builder_.add_container("dev", owned("NV_Generic"));
    // An external is not owned by the function. It is returned by address, as &ext, and does not
    // show up among the frees.
    builder_.add_external("ext", types::Pointer(types::StorageType::CPU_Stack(), 0, "", kInt64),
                          LinkageType_Internal);
    auto& branch = builder_.add_if_else(function.root());
    builder_.add_return(builder_.add_case(branch, symbolic::Lt(symbol("n"), parse("0"))), "ext");
    // Returning kept takes it off the list of frees; otherwise the caller would receive a pointer
    // to released memory. The other return hands back ext, so there kept is freed along with heap.
    builder_.add_return(builder_.add_case(branch, symbolic::Ge(symbol("n"), parse("0"))), "kept");
    // Device memory is released with cudaFree after the device is selected, and heap memory with
    // free. The returned value comes last.
    EXPECT_EQ(print(),
              "if(n < 0)\n{\n    cudaSetDevice(0);\n    cudaFree(dev);\n    free(heap);\n    free(kept);\n"
              "    return &ext;\n}\n"
              "else if(0 <= n)\n{\n    cudaSetDevice(0);\n    cudaFree(dev);\n    free(heap);\n"
              "    return kept;\n}\n");
}

// A constant is stored as text and goes straight into the generated return statement, so it has to
// be a whole literal of the return type before it may be printed.
TEST_F(DispatcherText, ConstantReturnsPrintOnlyCompleteLiterals) {
    StructuredKREL& function = builder_.subject();
    auto& branch = builder_.add_if_else(function.root());
    builder_.add_constant_return(builder_.add_case(branch, symbolic::Lt(symbol("n"), parse("0"))), "-42",
                                 kInt64);
    // The null pointer constant is taken from the symbolic layer's own name for it, so the test
    // keeps working if that spelling changes; the generated C++ must read nullptr.
    builder_.add_constant_return(builder_.add_case(branch, symbolic::Ge(symbol("n"), parse("0"))),
                                 symbolic::__nullptr__()->get_name(), types::Pointer(kInt64));
    EXPECT_EQ(print(), "if(n < 0)\n{\n    return -42;\n}\nelse if(0 <= n)\n{\n    return nullptr;\n}\n");

    // Each of these begins with something a prefix parser such as strtoll would accept: 1, then 0,
    // then 1. Only checking that the entire text is consumed rejects them.
    for (const char* bad : {"1; abort()", "0x", "1.5"}) {
        // Leaves the failing return as the only child, so an earlier bad constant cannot cause the
        // error. The first pass also removes the if/else above.
        builder_.remove_children(function.root());
        auto& ret = builder_.add_constant_return(function.root(), bad, kInt64);
        try {
            print();
            FAIL() << bad;
        } catch (const InvalidKRELException& error) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // The message must name the element and the constant; the wording after that is left
            // open.
            EXPECT_EQ(std::string(error.what())
                          .rfind("Return " + std::to_string(ret.element_id()) + ": constant " + bad, 0),
                      0u)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace krel::codegen
