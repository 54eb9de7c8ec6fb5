// What the map dispatcher prints for a device map (host block and combined kernel), its refusals before any
// kernel text, the kernel file's name, its instrumentation record, and that the IR is the same after code
// generation as before, also when generation fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_map_dispatcher.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt_map_program.h"

namespace krel::tenstorrent::testing::map_dispatch {
namespace {

using data_flow::TaskletCode;
// Lives at namespace scope because a case table below stores its address.
const types::Scalar kDouble(types::PrimitiveType::Double);
namespace scf = structured_control_flow;

// Gathers what one dispatch produces: the host text, the global declarations and the snippets,
// among them the kernel. The factory is filled directly, while the two strings are copied from the
// printers.
struct Dispatched {
    std::string main;
    std::string globals;
    codegen::CodeSnippetFactory factory{nullptr};

    // The combined kernel's text, empty when there is none.
    std::string kernel() const {
        // Snippets are found by the end of their name, since the start contains an element id that
        // differs between maps. The empty result is what the refusal tests check to show that no
        // kernel text was written.
        for (const auto& [name, snippet] : factory.snippets()) {
            if (name.ends_with(".combined")) {
                return snippet.stream().str();
            }
        }
        return "";
    }
};

// Runs the dispatcher with empty instrumentation and capture plans and with printers that start at
// indent 0, so the expected texts can be compared with their exact leading spaces.
void dispatch(StructuredKREL& function, scf::Map& map, Dispatched& out) {
    // Done on every call, so a test does not depend on another one having run before it.
    codegen::register_default_dispatchers();
    analysis::AnalysisManager manager(function);
    codegen::CPPLanguageExtension language(function, "");
    auto instrumentation = codegen::InstrumentationPlan::none(function);
    auto capture = codegen::ArgCapturePlan::none(function);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    try {
        TenstorrentMapDispatcher(language, function, manager, map, *instrumentation, *capture)
            .dispatch(main, globals, out.factory);
    } catch (...) {
        // Keeps what was printed before the failure, so that a test can check how far generation
        // got. The bare throw then passes on the same exception with its type intact, which
        // thrown_message relies on.
        out.main = main.str();
        out.globals = globals.str();
        throw;
    }
    out.main = main.str();
    out.globals = globals.str();
}

// A plain substring search. A part that spans several lines therefore also fixes the order of
// those lines and the blank space between them.
bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The serializer for offloading nodes is registered first, so that such nodes in the function can
// be written. Comparing two dumps then compares everything the serializer records of the function.
std::string json_of(const StructuredKREL& function) {
    serializer::register_library_node_serializer<TTDataOffloadingNodeSerializer>(
        LibraryNodeType_Tenstorrent_Offloading);
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// tt(n, xa, xb): xb[i] = xa[i] + xb[i] on the device.
struct Pair {
    // xb is added before xa on purpose for the checks: the kernel numbers _tt_xa as 0 and _tt_xb
    // as 1, which shows that names and not the order of declaration decide.
    Pair() : b("tt", FunctionType_CPU), program(b, true) {
        b.add_container("n", kInt64, true);
        program.add_array("xb", kFloatPointer);
        program.add_array("xa", kFloatPointer);
        map = &program.add_case("i", "n", {"xa"}, {"xb"}, [&](auto& body, const std::string& i) {
            program.compute(body, TaskletCode::fp_add, {"xb", i}, {{"xa", i}, {"xb", i}});
        });
    }
    // Must stay above program, which is constructed from it.
    builder::StructuredKRELBuilder b;
    DeviceMapCases program;
    // Points into the function that b owns, so it must not be used after the Pair is gone.
    scf::Map* map;
};

// Each listed fragment must occur somewhere in the text. The order of lines is fixed within a
// fragment, but not from one fragment to the next.
TEST(TTMapDispatch, TheCombinedKernelAndItsLaunch) {
    Pair p;
    // Taken before dispatch, to be compared at the end with the function as code generation left
    // it.
    const std::string before = json_of(p.b.subject());
    Dispatched out;
    dispatch(p.b.subject(), *p.map, out);
    const std::string kernel = out.kernel();
    // The scalar n, then the device buffers in byte order of their names: _tt_xa is tensor 0, _tt_xb 1.
    for (const char* line : {
             "#include <cstdint>\n#include <dataflow_api.h>\n#include <debug/dprint.h>\n"
             "#include <tools/profiler/kernel_profiler.hpp>\n\n",
             "#define __tavio_fma(a, b, c) ((a) * (b) + (c))\n",
             "    uint32_t tt_first_unit = get_arg_val<uint32_t>(0);\n"
             "    uint32_t tt_work_units = get_arg_val<uint32_t>(1);\n"
             "    int64_t n = static_cast<int64_t >(get_arg_val<uint32_t>(2));\n"
             "    uint32_t tt_tensor_addr_0 = get_arg_val<uint32_t>(3); // base addr of _tt_xa\n"
             "    uint32_t tt_tensor_addr_1 = get_arg_val<uint32_t>(4); // base addr of _tt_xb\n\n",
             "    constexpr auto tt_tensor_args_0 = TensorAccessorArgs<0, 0>();\n"
             "    const auto tt_tensor_0 = TensorAccessor(tt_tensor_args_0, tt_tensor_addr_0, 1024*4);\n"
             "    constexpr auto tt_tensor_args_1 = "
             "TensorAccessorArgs<tt_tensor_args_0.next_compile_time_args_offset(), "
             "tt_tensor_args_0.next_common_runtime_args_offset()>();\n",
             "    cb_reserve_back(0, 1);\n    cb_reserve_back(1, 1);\n"
             "    uint32_t tt_last_unit = tt_first_unit + tt_work_units;\n"
             "    i_tile = tt_first_unit*1024;\n\n"
             "    for(uint32_t tt_tile_idx = tt_first_unit; tt_tile_idx < tt_last_unit; ++tt_tile_idx) {\n",
             // The written buffer is fetched too: the page it writes back keeps what the body leaves.
             "            DeviceZoneScopedN(\"fetch\")\n\n"
             "            noc_async_read_page(tt_tile_idx, tt_tensor_0, l1_write_addr_0);\n"
             "            noc_async_read_page(tt_tile_idx, tt_tensor_1, l1_write_addr_1);\n\n"
             "            noc_async_read_barrier();\n",
             "            DeviceZoneScopedN(\"compute\")\n\n"
             "            float* _tt_xa = reinterpret_cast<float*>(l1_write_addr_0);\n"
             "            float* _tt_xb = reinterpret_cast<float*>(l1_write_addr_1);\n",
             "            DeviceZoneScopedN(\"wb\")\n\n"
             "            uint32_t l1_read_addr_1 = get_write_ptr(1);\n"
             "            noc_async_write_page(tt_tile_idx, tt_tensor_1, l1_read_addr_1);\n\n"
             "            noc_async_writes_flushed();\n        }\n        i_tile += 1024;\n    }\n\n"
             "    noc_async_write_barrier();\n}\n",
             "for(tt_idx_within_block = 0, i = i_tile; ",
             "[tt_idx_within_block]",
         }) {
        // On a mismatch, the missing fragment and the whole kernel are printed, because a
        // substring check alone would not show where they differ.
        EXPECT_TRUE(holds(kernel, line)) << line << "\n---\n" << kernel;
    }
    // _tt_xa is only read, so the write-back part must not even declare an address for it.
    EXPECT_FALSE(holds(kernel, "l1_read_addr_0"));
    // The buffers hold one page of 1024 elements at a time, so subscripts count from the start of
    // the page. In tile 3 the loop starts at i = 3072, and element i = 3077 is found at
    // tt_idx_within_block = 5. A subscript left as [i] would run past the page.
    EXPECT_FALSE(holds(kernel, "[i]"));
    // The host's list must match the kernel's get_arg_val indices position by position: 0 first
    // unit, 1 unit count, 2 n, 3 address of _tt_xa, 4 address of _tt_xb. Changing one side alone
    // would give the kernel wrong values without a compile error.
    for (const char* line : {
             "tt::tt_metal::SetRuntimeArgs(tt_program, kernel_movRd_0_0, core, {units_done, units_on_core, "
             "__tavio_u32_checked(n, \"n\"), _tt_xa->address(), _tt_xb->address()});\n",
             "tt::tt_metal::EnqueueProgram(tt_device->command_queue(0), tt_program, 0);\n",
             "double tt_work_units_per_core = 0;\n    if (",
         }) {
        EXPECT_TRUE(holds(out.main, line)) << line << "\n---\n" << out.main;
    }
    // The element id in the file name ties the kernel to its map. The folder and the stem before
    // it are left out of this check.
    EXPECT_TRUE(holds(out.main, "_tenstorrent_kernel_" + std::to_string(p.map->element_id()) +
                                    ".combined.tt.cpp\", all_cores, tt::tt_metal::ReaderDataMovementConfig("
                                    "compile_args_k0, {})"))
        << out.main;
    // The IR keeps its own subsets.
    EXPECT_EQ(json_of(p.b.subject()), before);
}

// xc has an allocation but no data copied in, so fetching its pages would bring nothing the body
// needs. Its result still has to go back to the device buffer.
TEST(TTMapDispatch, ABufferThatHoldsOnlyItsAllocationIsWrittenBackButNotFetched) {
    builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
    b.add_container("n", kInt64, true);
    DeviceMapCases program(b, true);
    program.add_array("xa", kFloatPointer);
    program.add_array("xc", kFloatPointer);
    program.allocate_only("xc");
    scf::Map& map = program.add_case("i", "n", {"xa"}, {"xc"}, [&](auto& body, const std::string& i) {
        program.compute(body, TaskletCode::fp_mul, {"xc", i}, {{"xa", i}, {"xa", i}});
    });
    Dispatched out;
    dispatch(b.subject(), map, out);
    const std::string kernel = out.kernel();
    // The fragment runs from the read of tensor 0 straight to the barrier, so a second page read
    // between them would break the match.
    EXPECT_TRUE(holds(kernel,
                      "            noc_async_read_page(tt_tile_idx, tt_tensor_0, l1_write_addr_0);\n\n"
                      "            noc_async_read_barrier();\n"))
        << kernel;
    EXPECT_FALSE(holds(kernel, "l1_write_addr_1")) << kernel;
    // With no fetch there is no l1_write_addr_1 to reuse, so the pointer is taken straight from
    // circular buffer 1.
    EXPECT_TRUE(holds(kernel, "            float* _tt_xc = reinterpret_cast<float*>(get_write_ptr(1));\n"))
        << kernel;
    EXPECT_TRUE(
        holds(kernel, "            noc_async_write_page(tt_tile_idx, tt_tensor_1, l1_read_addr_1);\n"))
        << kernel;
}

// Checks two things under both settings: the variables that the host code declares and sets, and
// the metrics that the instrumentation record refers to.
TEST(TTMapDispatch, StatisticsAndTheRecordFollowTheFullMetricsSwitch) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full metrics" : "short metrics");
        // A global switch that affects the printed text as well as the record, so it is set before
        // either is produced.
        tt_emit_full_metrics = full;
        Pair p;
        Dispatched out;
        dispatch(p.b.subject(), *p.map, out);
        const std::vector<std::string> variables =
            full ? std::vector<std::string>{"tt_num_cores_used",     "tt_num_cores_used_primary",
                                            "tt_work_units_primary", "tt_num_cores_available",
                                            "tt_cores_used_rel",     "tt_work_units_per_core"}
                 : std::vector<std::string>{"tt_num_cores_used", "tt_num_cores_available",
                                            "tt_cores_used_rel", "tt_work_units_per_core"};
        std::size_t declared = 0;
        // Counts declarations by the text "double " with its trailing space. A
        // static_cast<double>( does not match, since a bracket follows the word. The count catches
        // extra variables that the search by name below would miss.
        for (std::size_t at = out.main.find("double "); at != std::string::npos;
             at = out.main.find("double ", at + 1)) {
            ++declared;
        }
        EXPECT_EQ(declared, variables.size());
        for (const std::string& variable : variables) {
            // Each variable is declared with the value 0 first and assigned in a later statement.
            EXPECT_TRUE(holds(out.main, "double " + variable + " = 0;\n")) << variable;
        }
        EXPECT_TRUE(holds(out.main, "tt_num_cores_used = static_cast<double>(num_cores);\n"));
        // A share of the grid: 16 cores used out of 64 available give 0.25.
        EXPECT_TRUE(holds(out.main, "tt_cores_used_rel = tt_num_cores_used / tt_num_cores_available;\n"));
        // An average over the available cores, including idle ones: 1000 units on 64 cores give
        // 15.625.
        EXPECT_TRUE(
            holds(out.main,
                  "tt_work_units_per_core = static_cast<double>(units_done) / tt_num_cores_available;\n"));
        // The two figures for the primary core group are printed under full metrics; the short
        // list of six minus two leaves them out.
        if (full) {
            EXPECT_TRUE(holds(out.main,
                              "tt_num_cores_used_primary = static_cast<double>(main_cores.num_cores());\n"));
            EXPECT_TRUE(holds(out.main, "tt_work_units_primary = static_cast<double>(units_per_main);\n"));
        }

        analysis::AnalysisManager manager(p.b.subject());
        codegen::CPPLanguageExtension language(p.b.subject(), "");
        auto instrumentation = codegen::InstrumentationPlan::none(p.b.subject());
        auto capture = codegen::ArgCapturePlan::none(p.b.subject());
        // A second dispatcher is asked just for its record, without printing any code.
        const codegen::InstrumentationInfo info =
            TenstorrentMapDispatcher(language, p.b.subject(), manager, *p.map, *instrumentation, *capture)
                .instrumentation_info();
        EXPECT_EQ(info.element_id(), p.map->element_id());
        EXPECT_EQ(info.target_type().value(), "TENSTORRENT");
        EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::NONE);
        std::size_t statistics = 0;
        // The short form declares four variables but reports two. The used and available core
        // counts are there to compute the reported ones.
        for (const std::string& variable :
             full ? variables : std::vector<std::string>{"tt_cores_used_rel", "tt_work_units_per_core"}) {
            ASSERT_EQ(info.metrics().count(variable), 1u) << variable;
            // Key and value are equal because the value names the host variable that holds the
            // figure, not the figure itself.
            EXPECT_EQ(info.metrics().at(variable), variable);
            ++statistics;
        }
        // A "flop" entry may or may not be present and is left out of the count. Whatever remains
        // must be exactly the metrics checked above, so an unexpected one fails here.
        EXPECT_EQ(info.metrics().size() - (info.metrics().count("flop") != 0 ? 1 : 0), statistics);
    }
    // Switched off again, because later tests in the same process read the same global.
    tt_emit_full_metrics = false;
}

// Covers three ways a scalar fits into a 32-bit word: a float by its bits, an unsigned 32-bit
// integer as it is, and a 64-bit integer narrowed by the host and widened again by the kernel.
TEST(TTMapDispatch, ScalarsTravelAsThirtyTwoBitWords) {
    builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
    b.add_container("n", kInt64, true);
    b.add_container("alpha", kFloat, true);
    b.add_container("m", kUInt32, true);
    DeviceMapCases program(b, true);
    program.add_array("A", kFloatPointer);
    program.add_array("D", kFloatPointer);
    program.add_array("U", kUInt32Pointer);
    // This case is blocking, so its EnqueueProgram call must end in 1, where the default of the
    // other cases gives 0.
    scf::Map& map = program.add_case(
        "i", "n", {"A", "U"}, {"D"},
        [&](auto& body, const std::string& i) {
            program.compute(body, TaskletCode::fp_fma, {"D", i}, {{"alpha", ""}, {"A", i}, {"A", i}});
            program.compute(body, TaskletCode::int_mul, {"U", i}, {{"U", i}, {"m", ""}});
        },
        /*blocking=*/true);
    Dispatched out;
    dispatch(b.subject(), map, out);
    // Words 0 and 1 hold the unit range, so the scalars take 2 to 4 and the addresses of _tt_A,
    // _tt_D and _tt_U take 5 to 7.
    const std::string kernel = out.kernel();
    // Buffers first in byte order, then alpha, m and n; the tensor addresses follow the three scalars.
    EXPECT_TRUE(holds(kernel,
                      "    float alpha = get_arg_val<float >(2);\n"
                      "    uint32_t m = get_arg_val<uint32_t >(3);\n"
                      "    int64_t n = static_cast<int64_t >(get_arg_val<uint32_t>(4));\n"
                      "    uint32_t tt_tensor_addr_0 = get_arg_val<uint32_t>(5); // base addr of _tt_A\n"))
        << kernel;
    // alpha is sent as its bit pattern because the kernel reads the word back as a float: 1.0f
    // travels as 0x3F800000. Converting the value to an integer instead would turn 0.5 into 0.
    EXPECT_TRUE(holds(out.main, "{units_done, units_on_core, __tavio_float_bits(alpha), m, "
                                "__tavio_u32_checked(n, \"n\"), _tt_A->address(), _tt_D->address(), "
                                "_tt_U->address()}"))
        << out.main;
    EXPECT_TRUE(
        holds(out.main, "tt::tt_metal::EnqueueProgram(tt_device->command_queue(0), tt_program, 1);\n"));
    // The launch text calls the helper, so its definition must be among the globals of the host
    // source. Its position there is not fixed, hence the search through all of them.
    bool helper = false;
    for (const std::string& global : out.factory.globals_snippets()) {
        helper = helper || holds(global, "static inline uint32_t __tavio_float_bits(float value)");
    }
    EXPECT_TRUE(helper);

    analysis::AnalysisManager manager(b.subject());
    codegen::CPPLanguageExtension language(b.subject(), "");
    auto instrumentation = codegen::InstrumentationPlan::none(b.subject());
    auto capture = codegen::ArgCapturePlan::none(b.subject());
    TenstorrentMapDispatcher dispatcher(language, b.subject(), manager, map, *instrumentation, *capture);
    ScalarArgs scalars;
    // alpha is added twice and must appear once in the result, so a scalar used in several places
    // takes up one argument word. Here n gets a plain cast, unlike the checked call in the launch
    // text.
    for (const char* name : {"alpha", "n", "m", "alpha"}) {
        dispatcher.add_with_cast_if_needed(scalars, name);
    }
    EXPECT_EQ(
        scalars,
        (ScalarArgs{{"__tavio_float_bits(alpha)", "alpha"}, {"static_cast<uint32_t>(n)", "n"}, {"m", "m"}}));
}

// The property is compared as exact text: "True" and "1" both give a launch that does not wait.
TEST(TTMapDispatch, OnlyTheBlockingPropertyTrueBlocks) {
    for (const auto& [value, blocking] : {std::pair{"true", 1}, std::pair{"True", 0}, std::pair{"1", 0}}) {
        Pair p;
        // The schedule is changed on a local object, so it takes effect only once
        // update_schedule_type puts it on the map.
        scf::ScheduleType schedule = ScheduleType_Tenstorrent_Device::create();
        schedule.set_property("blocking", value);
        p.b.update_schedule_type(*p.map, schedule);
        Dispatched out;
        dispatch(p.b.subject(), *p.map, out);
        EXPECT_TRUE(holds(out.main, "tt_program, " + std::to_string(blocking) + ");\n")) << value;
    }
}

// The name becomes part of a path and of a string literal in the host source, so quotes,
// semicolons and line breaks must not get into it.
TEST(TTMapDispatch, TheKernelFileIsNamedAfterAPlainStem) {
    const struct {
        const char* metadata;  // null: none
        std::string stem;
    } cases[] = {{nullptr, "tt"},
                 {"", "tt"},
                 {"/work/out/prog.json", "prog"},
                 {"/work/out/", "tt"},
                 {"/x/a\"b;\n.json", "a_b__"},
                 {"../../up.x", "up"}};
    // With no metadata, an empty value or a path ending in a slash there is no file name to use,
    // and the stem is "tt", the same as the function's name. Otherwise folders and extension are
    // dropped and unsuitable characters become underscores: a"b; followed by a line break has
    // three of them and gives a_b__.
    for (const auto& c : cases) {
        Pair p;
        // Null means that the entry is missing altogether, a different case from an entry that is
        // present but empty.
        if (c.metadata != nullptr) {
            p.b.subject().add_metadata("krel_file", c.metadata);
        }
        analysis::AnalysisManager manager(p.b.subject());
        codegen::CPPLanguageExtension language(p.b.subject(), "");
        auto instrumentation = codegen::InstrumentationPlan::none(p.b.subject());
        auto capture = codegen::ArgCapturePlan::none(p.b.subject());
        EXPECT_EQ(
            TenstorrentMapDispatcher(language, p.b.subject(), manager, *p.map, *instrumentation, *capture)
                .build_kernel_file_name("12", "combined"),
            c.stem + "_tenstorrent_kernel_12.combined")
            << (c.metadata != nullptr ? c.metadata : "(none)");
    }
}

// A device map over n with `fill` making its body; the map is returned.
scf::Map& device_map(builder::StructuredKRELBuilder& b, const std::string& init,
                     const std::function<void(scf::Sequence&)>& fill) {
    // Declares n and t itself, so the builder passed in must not have them yet. The loop steps by
    // 1024, the number of elements in a page, as a device map does, and init lets a case give it a
    // wrong start.
    b.add_container("n", kInt64, true);
    b.add_container("t", kInt64);
    const symbolic::Symbol t = symbolic::symbol("t");
    auto& map =
        b.add_map(b.subject().root(), t, symbolic::Lt(t, symbolic::parse("n")), symbolic::parse(init),
                  symbolic::add(t, symbolic::integer(1024)), ScheduleType_Tenstorrent_Device::create());
    // Runs after the map has been added, since the body it fills belongs to that map. The returned
    // reference is valid as long as the builder's function.
    fill(map.root());
    return map;
}

// Each case has one defect, so its message shows which check stopped it.
TEST(TTMapDispatch, MalformedDeviceMapsAreRefusedBeforeAnyKernelText) {
    // Builds the element loop from t up to n in steps of one. The schedule is a parameter because
    // it decides whether the dispatcher accepts the loop as the inner map.
    const auto inner = [](builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                          const scf::ScheduleType& schedule) {
        b.add_container("i", kInt64);
        const symbolic::Symbol i = symbolic::symbol("i");
        b.add_map(parent, i, symbolic::Lt(i, symbolic::parse("n")), symbolic::parse("t"),
                  symbolic::add(i, symbolic::one()), schedule);
    };
    // The first row has a proper inner map, so the start value alone is wrong. A for loop, a
    // sequential map and an empty body all count as having no inner map. The last row has the
    // right inner map and fails because of the block next to it.
    const struct {
        const char* init;
        std::function<void(builder::StructuredKRELBuilder&, scf::Sequence&)> fill;
        std::string message;  // after "TT Map <id>"
    } cases[] = {
        {"1", [&](auto& b, auto& body) { inner(b, body, ScheduleType_Tenstorrent::create()); },
         "Init is not zero"},
        {"0",
         [&](auto& b, auto& body) {
             b.add_container("i", kInt64);
             const symbolic::Symbol i = symbolic::symbol("i");
             b.add_for(body, i, symbolic::Lt(i, symbolic::parse("n")), symbolic::parse("t"),
                       symbolic::add(i, symbolic::one()));
         },
         " has no inner map!"},
        {"0", [&](auto& b, auto& body) { inner(b, body, scf::ScheduleType_Sequential::create()); },
         " has no inner map!"},
        {"0", [&](auto&, auto&) {}, " has no inner map!"},
        {"0",
         [&](auto& b, auto& body) {
             inner(b, body, ScheduleType_Tenstorrent::create());
             b.add_block(body);
         },
         " has more than one child!"},
    };
    for (const auto& c : cases) {
        // A new builder for each case, because device_map and the fills declare the same container
        // names every time.
        builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
        scf::Map& map = device_map(b, c.init, [&](scf::Sequence& body) { c.fill(b, body); });
        Dispatched out;
        const std::string message =
            krel::testing::thrown_message<std::runtime_error>([&] { dispatch(b.subject(), map, out); });
        const std::string id = std::to_string(map.element_id());
        // The message about the start value comes without the map's id, while the others begin
        // with it, so the expected text is put together in two ways.
        EXPECT_EQ(message, c.message == "Init is not zero" ? c.message : "TT Map " + id + c.message);
        EXPECT_EQ(out.kernel(), "");
        // The host text was saved when the exception passed through dispatch, so this also shows
        // that no launch code had been printed by then.
        EXPECT_FALSE(holds(out.main, "tt_program"));
    }
}

// Covers a buffer with conflicting element types, a scalar too wide for an argument word and a
// name that the generated code needs for itself.
TEST(TTMapDispatch, ArgumentsThatCannotBeCarriedAreRefused) {
    // One buffer read as floats and as integers has no element type.
    {
        builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
        DeviceMapCases program(b, true);
        b.add_container("n", kInt64, true);
        program.add_array("A", kFloatPointer);
        program.add_array("J", kInt32Pointer);
        scf::Map& map = program.add_case("i", "n", {"A"}, {"J"}, [&](auto& body, const std::string& i) {
            program.compute(body, TaskletCode::int_add, {"J", i}, {{"J", i}, {"J", i}});
        });
        // A second view of _tt_A as integers.
        auto& inner = dynamic_cast<scf::Map&>(map.root().at(0));
        // Both inputs of this tasklet read _tt_A, one through an integer pointer and one through a
        // float pointer, while the case above already passes it as a float array. No single
        // element type fits them.
        auto& block = b.add_block(inner.root());
        auto& tasklet = b.add_tasklet(block, TaskletCode::int_add, "out", {"in0", "in1"});
        b.add_computational_memlet(block, b.add_access(block, "_tt_A"), tasklet, "in0",
                                   {symbolic::parse("i")}, kInt32Pointer);
        b.add_computational_memlet(block, b.add_access(block, "_tt_A"), tasklet, "in1",
                                   {symbolic::parse("i")}, kFloatPointer);
        b.add_computational_memlet(block, tasklet, "out", b.add_access(block, "_tt_J"),
                                   {symbolic::parse("i")}, kInt32Pointer);
        Dispatched out;
        EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>([&] { dispatch(b.subject(), map, out); }),
                  "TT Map " + std::to_string(map.element_id()) + ": no element type for _tt_A");
        EXPECT_EQ(out.kernel(), "");
    }
    // A double scalar and a container named like the kernel's loop variable; the IR stays as it was.
    for (const auto& [name, type, message] :
         {std::tuple{"d", &static_cast<const types::IType&>(kDouble),
                     std::string(": scalar d of type Double does not fit in a 32-bit kernel argument")},
          std::tuple{"tt_tile_idx", &static_cast<const types::IType&>(kInt64),
                     std::string(" clashes with a name the Tenstorrent code declares")}}) {
        // In the second row an int64 scalar could be carried, as n is, so its name is the one
        // reason for refusal: the kernel declares its own tt_tile_idx for the page loop.
        builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
        DeviceMapCases program(b, true);
        b.add_container("n", kInt64, true);
        b.add_container(name, *type, true);
        program.add_array("A", kFloatPointer);
        scf::Map& map = program.add_case("i", "n", {}, {"A"}, [&](auto& body, const std::string& i) {
            program.compute(body, TaskletCode::fp_add, {"A", i}, {{"A", i}, {name, ""}});
        });
        // Taken before the failing dispatch, since a refusal must also leave the function
        // unchanged when the exception cuts generation short.
        const std::string before = json_of(b.subject());
        Dispatched out;
        const std::string thrown =
            krel::testing::thrown_message<std::runtime_error>([&] { dispatch(b.subject(), map, out); });
        // Searches for a part of the message, because the two refusals start differently.
        EXPECT_TRUE(holds(thrown, message)) << thrown;
        EXPECT_EQ(out.kernel(), "");
        EXPECT_EQ(json_of(b.subject()), before);
    }
}

// A fixed order makes the kernel text the same from run to run. The three names are added in an
// order that is not sorted, so printing them as they were added would fail.
TEST(TTMapDispatch, LocalsAreDeclaredInNameOrder) {
    builder::StructuredKRELBuilder b("tt", FunctionType_CPU);
    DeviceMapCases program(b, true);
    b.add_container("n", kInt64, true);
    for (const char* name : {"zeta", "alpha_local", "mid"}) {
        b.add_container(name, kInt64);
    }
    program.add_array("K", kInt32Pointer);
    scf::Map& map = program.add_case("i", "n", {}, {"K"}, [&](auto& body, const std::string& i) {
        // The assignments use one another, mid using zeta and alpha_local using mid, and the
        // tasklet reads alpha_local, so all three locals have a use in the kernel.
        b.add_assignments(body, {{symbolic::symbol("zeta"), symbolic::parse(i + " + 1")},
                                 {symbolic::symbol("mid"), symbolic::parse("zeta*2")},
                                 {symbolic::symbol("alpha_local"), symbolic::parse("max(mid, 3)")}});
        program.compute(body, TaskletCode::int_add, {"K", i}, {{"K", i}, {"alpha_local", ""}});
    });
    Dispatched out;
    dispatch(b.subject(), map, out);
    // i comes before i_tile because a name sorts ahead of a longer one that begins with it. The
    // loop variables are sorted in with the function's own locals.
    EXPECT_TRUE(holds(out.kernel(), "    int64_t alpha_local;\n    int64_t i;\n    int64_t i_tile;\n"
                                    "    int64_t mid;\n    int64_t zeta;\n"))
        << out.kernel();
    // The expression was written as max(mid, 3) but is printed with the constant first. The value
    // is the same either way, and the check holds the printed order fixed.
    EXPECT_TRUE(holds(out.kernel(), "__tavio_max(3, mid)")) << out.kernel();
}

}  // namespace
}  // namespace krel::tenstorrent::testing::map_dispatch
