// The GPU nest analyses on small nests built through the builder: each row is a program text, the
// schedules of its loops, an optional list of copies that fill its blocks, and one question with its
// answer. Answers that list loops or maps give them in the order returned, so the rows also pin the
// pre-order of the walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "program_fixture.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
namespace gpu = krel::gpu;
namespace types = krel::types;
using CUDA = krel::cuda::ScheduleType_CUDA;
using ROCM = krel::rocm::ScheduleType_ROCM;

// One loop's schedule: its value and properties ("dimension=0 block_size=128"). Three keys are no
// properties: "bound=100" makes the loop's condition `indvar < 100` instead of `indvar < N`, "update=2*i"
// its update (a loop without iteration count), "category=1" the schedule's category Parallelizer.
struct LoopSchedule {
    // The loop's name in the program text, which is also the name of its induction variable:
    // "update=2*a" for loop a doubles its own index.
    std::string loop;
    // The schedule's value, such as "CUDA", "ROCM_Offload" or "SEQUENTIAL". It also decides the
    // category unless the properties override it.
    std::string value;
    std::string properties;
};

// dst[indvar-free index 0] = src[0] in the named block: enough for the users of the safety test.
struct BlockCopy {
    std::string block;
    // The destination comes before the source: {"x", "A", "B"} makes block x read B and write A.
    std::string dst;
    std::string src;
};

// One row of a table. Rows share no state: each one gets a program of its own, built from these
// fields, and a failure is reported under its name.
struct Case {
    std::string name;
    std::string program;
    std::vector<LoopSchedule> schedules;
    std::vector<BlockCopy> copies;
    // "<question> <loop> [argument]"; see ask().
    std::string question;
    std::string answer;  // or "<exception type>: <message>"
};

// Splits at spaces and then at the first '=' of each item, so a value may hold neither a space nor
// be left out. For "dimension=0 block_size=128" the first item ends at 11 and the second starts at
// 12 and runs to the end of the text. A key given twice keeps its last value. The result is sorted
// by key, and apply() relies on that order.
std::map<std::string, std::string> parse_properties(const std::string& text) {
    std::map<std::string, std::string> properties;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        // The last item has no space after it, so the end of the text closes it; the start then
        // moves past the end and the loop stops.
        end = end == std::string::npos ? text.size() : end;
        const std::string item = text.substr(start, end - start);
        const std::size_t equals = item.find('=');
        // Two spaces in a row, or one at the end, give an empty item, which is passed over instead
        // of being stored under an empty key.
        if (!item.empty()) {
            properties[item.substr(0, equals)] = item.substr(equals + 1);
        }
        start = end + 1;
    }
    return properties;
}

// One program built from a row, together with the code that puts the row's question to the
// analyses. The constructor makes all changes to the function; ask() then turns the result into
// text, so that booleans, loop names, expressions and sets can be compared as strings.
class GPUNest {
public:
    explicit GPUNest(const Case& c) : program_(c.program) {
        auto& builder = program_.builder();
        const types::Scalar integer(types::PrimitiveType::Int64);
        const types::Pointer array{types::Scalar(types::PrimitiveType::Double)};
        // Declares the integers the program text may refer to: the bound N, the condition c and
        // the loops' induction variables. The letter t is left out because it names an array
        // further down.
        for (const char* name : {"N", "c", "s", "a", "b", "d", "e", "f", "g", "h", "i", "j", "k",
                                 "l", "m", "o", "p", "q", "r", "u", "v", "w", "x", "y", "z"}) {
            builder.add_container(name, integer);
        }
        // A and B are arguments, so other code can see what the kernel writes to them, while t is
        // local to the function. The safety rows turn on this difference: the same pair of
        // accesses conflicts on A and does not on t.
        builder.add_container("A", array, /*is_argument=*/true);
        builder.add_container("B", array, /*is_argument=*/true);
        builder.add_container("t", array);
        for (const LoopSchedule& schedule : c.schedules) {
            apply(schedule);
        }
        for (const BlockCopy& copy : c.copies) {
            fill(copy);
        }
    }

    // Splits the question into words, finds the loop and passes it to one analysis. An exception
    // from the analysis is not handled here but in answer_of(), where it becomes the answer.
    std::string ask(const std::string& question) {
        std::vector<std::string> words;
        std::size_t start = 0;
        // The comparison is <= so that the last word is taken too. For "warp f" the space at 4
        // ends "warp", the search from 5 finds none, the end of the text at 6 closes "f", and a
        // start of 7 ends the loop.
        while (start <= question.size()) {
            const std::size_t end = std::min(question.find(' ', start), question.size());
            words.push_back(question.substr(start, end - start));
            start = end + 1;
        }
        // at() makes a question without its words throw, which shows up as a wrong answer for that
        // row instead of a read past the vector's end.
        const std::string& what = words.at(0);
        // "stranger" is a map of another function, which the loop analysis does not know.
        auto& loop = words.at(1) == "stranger" ? stranger_.as<scf::StructuredLoop>("z")
                                               : program_.as<scf::StructuredLoop>(words.at(1));
        // Holds a dimension letter, a target level or a prefilled entry, depending on the
        // question; questions such as "warp" and "owner" do without it.
        const std::string argument = words.size() > 2 ? words[2] : "";
        // Made after the constructor's last change to the function, so the loop analysis sees the
        // final schedules, bounds and updates.
        krel::analysis::AnalysisManager manager(program_.function());
        if (what == "outermost<CUDA>" || what == "outermost<ROCM>") {
            // The loop was fetched as a StructuredLoop, because other questions are also asked of
            // for loops. Where the analysis needs a map, the cast throws std::bad_cast for another
            // kind of loop, which answer_of() lets through, so such a row fails loudly.
            auto& map = dynamic_cast<scf::Map&>(loop);
            return flag(what == "outermost<CUDA>" ? gpu::is_outermost_gpu_map<CUDA>(map, manager)
                                                  : gpu::is_outermost_gpu_map<ROCM>(map, manager));
        }
        if (what == "maps<CUDA>" || what == "maps<ROCM>") {
            auto& map = dynamic_cast<scf::Map&>(loop);
            const auto maps = what == "maps<CUDA>"
                                  ? gpu::get_gpu_maps<CUDA>(map, manager, dimension(argument))
                                  : gpu::get_gpu_maps<ROCM>(map, manager, dimension(argument));
            // Copied without sorting, because the order is part of the answer: "d b" and "b d" are
            // different results here.
            return names(std::vector<krel::analysis::LoopAnalysis::Node*>(maps.begin(), maps.end()));
        }
        if (what == "indvars<CUDA>") {
            return symbols(
                gpu::get_gpu_indvars<CUDA>(dynamic_cast<scf::Map&>(loop), manager, dimension(argument)));
        }
        if (what == "iterations<CUDA>" || what == "iterations<ROCM>") {
            auto& map = dynamic_cast<scf::Map&>(loop);
            const sym::Expression count =
                what == "iterations<CUDA>"
                    ? gpu::find_nested_gpu_iterations<CUDA>(map, manager, dimension(argument))
                    : gpu::find_nested_gpu_iterations<ROCM>(map, manager, dimension(argument));
            // Compared as printed text, so a row's answer has to match the expression's printed
            // form to the letter, such as "max(100, N)".
            return count->__str__();
        }
        if (what == "blocksize<CUDA>" || what == "blocksize<ROCM>") {
            auto& map = dynamic_cast<scf::Map&>(loop);
            const sym::Expression size =
                what == "blocksize<CUDA>"
                    ? gpu::find_nested_gpu_blocksize<CUDA>(map, manager, dimension(argument))
                    : gpu::find_nested_gpu_blocksize<ROCM>(map, manager, dimension(argument));
            return size->__str__();
        }
        if (what == "owner") {
            return program_.name_of(gpu::find_x_block_owning_warp_level(loop, manager));
        }
        if (what == "levels") {
            return levels(loop, manager, argument);
        }
        if (what == "warp") {
            return flag(gpu::nested_warp_dim(loop, manager));
        }
        // Converting the level's name may throw as well; that happens before the analysis is
        // called and would be reported like an exception of its own.
        if (what == "level_indvars") {
            return symbols(gpu::target_level_indvars(loop, manager, gpu::target_level_from_string(argument)));
        }
        if (what == "unsafe") {
            return flag(gpu::nested_parallelization_is_unsafe(loop, manager));
        }
        // A misspelt question ends up as the answer "invalid_argument: no question ...", which
        // matches no row, so it cannot pass unnoticed.
        throw std::invalid_argument("no question " + what);
    }

private:
    // Applies a row's properties in two ways: "bound" and "update" change the loop at once, the
    // others are gathered in a local schedule that is set on the loop at the end.
    void apply(const LoopSchedule& schedule) {
        auto& loop = program_.as<scf::StructuredLoop>(schedule.loop);
        // Anything but SEQUENTIAL starts as an offloader, even CPU_PARALLEL; rows that need the
        // other category say so with "category=1".
        scf::ScheduleType type(schedule.value, schedule.value == "SEQUENTIAL"
                                                   ? scf::ScheduleTypeCategory_None
                                                   : scf::ScheduleTypeCategory_Offloader);
        // The keys arrive in alphabetical order, and two steps depend on it. "category" builds the
        // schedule anew, so it goes with keys that sort after it, such as target_level. "bound"
        // comes before "update", whose step passes on the loop's current condition, so the two can
        // be combined.
        for (const auto& [key, text] : parse_properties(schedule.properties)) {
            if (key == "bound") {
                // Only the condition changes; index, init and update are passed back as they are.
                // "bound=100" on loop d gives d < 100, which is 100 iterations instead of N.
                program_.builder().update_loop(loop, loop.indvar(), sym::Lt(loop.indvar(), sym::parse(text)),
                                               loop.init(), loop.update());
            } else if (key == "update") {
                // An update such as 2*a has no constant stride, which is how the rows get a loop
                // whose iterations cannot be determined.
                program_.builder().update_loop(loop, loop.indvar(), loop.condition(), loop.init(),
                                               sym::parse(text));
            } else if (key == "category") {
                type = scf::ScheduleType(schedule.value, scf::ScheduleTypeCategory_Parallelizer);
            } else {
                type.set_property(key, text);
            }
        }
        // Comes last, since type is a local object and properties have to be in it when it is
        // handed to the builder.
        program_.builder().update_schedule_type(loop, type);
    }

    // Builds source access, assign tasklet and destination access, then joins them with two
    // memlets, which need their end points to exist. If dst and src name the same container, it
    // still gets two access nodes, one read and one written; {"y", "A", "A"} uses this to make a
    // block that does both.
    void fill(const BlockCopy& copy) {
        auto& builder = program_.builder();
        auto& block = program_.as<scf::Block>(copy.block);
        const types::Scalar element(types::PrimitiveType::Double);
        auto& src = builder.add_access(block, copy.src);
        auto& tasklet = builder.add_tasklet(block, krel::data_flow::TaskletCode::assign, "_out", {"_in"});
        auto& dst = builder.add_access(block, copy.dst);
        builder.add_computational_memlet(block, src, tasklet, "_in", {sym::zero()}, types::Pointer(element));
        builder.add_computational_memlet(block, tasklet, "_out", dst, {sym::zero()}, types::Pointer(element));
    }

    // "X_BLOCK:128 WARP:32" in level order; `prefill` ("X_BLOCK:256") is in the map before the call.
    std::string levels(scf::StructuredLoop& loop, krel::analysis::AnalysisManager& manager,
                       const std::string& prefill) {
        // Both input and output of the analysis: entries already present take part in the
        // comparison of sizes, which is what the prefilled rows test.
        std::unordered_map<gpu::TargetLevel, scf::ScheduleType> found;
        if (!prefill.empty()) {
            // "X_BLOCK:256" splits at 7 into the level and the size. The level is used twice, as
            // the map's key and as the schedule's own property, so that the entry looks like one
            // the analysis could have stored.
            const std::size_t colon = prefill.find(':');
            scf::ScheduleType before("CUDA_Offload", scf::ScheduleTypeCategory_Offloader);
            before.set_property("target_level", prefill.substr(0, colon));
            before.set_property("parallel_size", prefill.substr(colon + 1));
            found.emplace(gpu::target_level_from_string(prefill.substr(0, colon)), before);
        }
        gpu::get_nested_schedule_types(loop, manager, found);
        std::string text;
        // The map is unordered, so the levels are asked for by number instead of iterating over
        // the entries; this gives the text a fixed order. A level with a value outside 0 to 6
        // would not be printed.
        for (int level = 0; level <= 6; ++level) {
            const auto entry = found.find(static_cast<gpu::TargetLevel>(level));
            if (entry != found.end()) {
                const auto& properties = entry->second.properties();
                const auto size = properties.find("parallel_size");
                // An entry may lack a size, which prints as "-": "X_GRID:- X_BLOCK:128" says that
                // both levels were found but just the second has a size.
                text += (text.empty() ? "" : " ") + gpu::target_level_to_string(entry->first) + ":" +
                        (size == properties.end() ? "-" : size->second);
            }
        }
        return text.empty() ? "-" : text;
    }

    // The letter's position in "xyz" is the dimension's number: x is 0, y is 1 and z is 2, the
    // same numbers that the "dimension" property uses. Rows have to pass one of these three
    // letters.
    static gpu::GPUDimension dimension(const std::string& text) {
        return static_cast<gpu::GPUDimension>(std::string("xyz").find(text));
    }
    static std::string flag(bool value) { return value ? "true" : "false"; }
    // Joins the names in the order given and prints "-" for an empty list, so a row can tell an
    // empty answer from a forgotten one.
    std::string names(const std::vector<krel::analysis::LoopAnalysis::Node*>& loops) const {
        std::string text;
        for (const auto* loop : loops) {
            text += (text.empty() ? "" : " ") + program_.name_of(loop);
        }
        return text.empty() ? "-" : text;
    }
    static std::string symbols(const sym::SymbolSet& set) {
        std::vector<std::string> texts;
        for (const sym::Symbol& symbol : set) {
            texts.push_back(symbol->get_name());
        }
        // Sorting makes the text independent of how the set orders its symbols, so these rows
        // check which variables are found and not their sequence.
        std::sort(texts.begin(), texts.end());
        std::string text;
        for (const std::string& name : texts) {
            text += (text.empty() ? "" : " ") + name;
        }
        return text.empty() ? "-" : text;
    }

    krel::testing::Program program_;
    // A second function with a map of its own. Its loop z is valid but does not belong to the
    // function the manager was made for, which lets rows ask about a loop the analysis never
    // visited.
    krel::testing::Program stranger_{"map z { block q }"};
};

// Turns any outcome of a row into one string, so the tables hold results and failures in the same
// column. The nest is built inside the try block, so an exception from parsing the program or
// applying a schedule is reported the same way.
std::string answer_of(const Case& c) {
    try {
        GPUNest nest(c);
        return nest.ask(c.question);
    } catch (const krel::InvalidKRELException& e) {
        // The prefix makes the exception's type part of the comparison: the same message from
        // another type would not match.
        return std::string("InvalidKRELException: ") + e.what();
    } catch (const std::out_of_range& e) {
        // The text after the prefix is what() of the standard container, for instance
        // "unordered_map::at". The C++ standard does not fix this wording, so these rows depend on
        // the standard library in use.
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    }
}

// Shared by the rows where a kernel contains a loop with a foreign schedule: CPU_PARALLEL or ROCM
// in a CUDA kernel, or CUDA in a ROCM one. The loop is refused even when the question is about
// another dimension, as with the CPU_PARALLEL loop b when iterations are asked on x.
const std::string kNotGPU = "InvalidKRELException: Nested map in GPU kernel not GPU or Sequential";

// Rules for kernel maps. A map stops being outermost if a Map with the same tag lies anywhere
// above it, even across a for loop; offload maps, maps of the other tag and a Reduce do not count.
// A dimension may not repeat along one path from the outer map downwards, whichever dimension is
// asked for, but siblings may share one.
TEST(GPUNestAnalysis, KernelMapNests) {
    // Iterations act like a maximum that starts at 1: no map on z gives 1, a lone map up to N
    // gives max(1, N), and siblings with 100 and N give max(100, N). Block sizes instead come from
    // the first map met: d with 16 wins over b with 2, and a default of 32 on d wins over the 256
    // given on b. Defaults are 32 for CUDA and 64 for ROCM on x, then 8 on y and 4 on z for CUDA.
    const std::vector<Case> cases{
        // Outermost kernel maps.
        {"map in a For in a map",
         "map a { for f { map b { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "outermost<CUDA> b",
         "false"},
        {"the outer map itself",
         "map a { for f { map b { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "outermost<CUDA> a",
         "true"},
        {"only an offload map above",
         "map o { map b { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"b", "CUDA", "dimension=0"}},
         {},
         "outermost<CUDA> b",
         "true"},
        {"ROCM ignores CUDA maps above",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "ROCM", "dimension=0"}},
         {},
         "outermost<ROCM> b",
         "true"},
        {"a Reduce above does not count",
         "map a { reduce r { map b { block x } } }",
         {{"a", "SEQUENTIAL", ""}, {"r", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "outermost<CUDA> b",
         "true"},
        {"unknown map",
         "map a { block x }",
         {{"a", "CUDA", "dimension=0"}},
         {},
         "outermost<CUDA> stranger",
         "out_of_range: unordered_map::at"},
        // Maps per dimension, in pre-order.
        {"maps on y",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "maps<CUDA> a y",
         "b"},
        {"maps on x",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "maps<CUDA> a x",
         "a"},
        {"maps on z",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "maps<CUDA> a z",
         "-"},
        {"indvars on z",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "indvars<CUDA> a z",
         "-"},
        {"sibling maps in sequence order",
         "map a { map d { map e { block x } } map b { block y } }",
         {{"a", "CUDA", "dimension=0"},
          {"d", "CUDA", "dimension=1"},
          {"e", "CUDA", "dimension=2"},
          {"b", "CUDA", "dimension=1"}},
         {},
         "maps<CUDA> a y",
         "d b"},
        {"indvars of siblings",
         "map a { map d { block x } map b { block y } }",
         {{"a", "CUDA", "dimension=0"}, {"d", "CUDA", "dimension=1"}, {"b", "CUDA", "dimension=1"}},
         {},
         "indvars<CUDA> a y",
         "b d"},
        {"a ROCM map is no CUDA map",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "ROCM", "dimension=1"}},
         {},
         "maps<CUDA> a y",
         "-"},
        {"a Reduce is no kernel map",
         "map a { reduce r { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"r", "CUDA", "dimension=1"}},
         {},
         "maps<CUDA> a y",
         "-"},
        {"a kernel map without dimension",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", ""}},
         {},
         "maps<CUDA> a y",
         "out_of_range: unordered_map::at"},
        // Iterations: the maximum over the maps of a dimension.
        {"maximum of 100 and N",
         "map a { map d { block x } map b { block y } }",
         {{"a", "CUDA", "dimension=0"}, {"d", "CUDA", "dimension=1 bound=100"}, {"b", "CUDA", "dimension=1"}},
         {},
         "iterations<CUDA> a y",
         "max(100, N)"},
        {"no map on z",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "iterations<CUDA> a z",
         "1"},
        {"sequential loops are skipped",
         "map a { for f { map b { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1 bound=100"}},
         {},
         "iterations<CUDA> a y",
         "100"},
        {"a CPU_PARALLEL loop in a CUDA kernel",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CPU_PARALLEL", "category=1"}},
         {},
         "iterations<CUDA> a x",
         kNotGPU},
        {"a ROCM loop in a CUDA kernel",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "ROCM", "dimension=1"}},
         {},
         "iterations<CUDA> a y",
         kNotGPU},
        {"a CUDA loop in a ROCM kernel",
         "map a { map b { block x } }",
         {{"a", "ROCM", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "blocksize<ROCM> a y",
         kNotGPU},
        {"no iteration count",
         "map a { block x }",
         {{"a", "CUDA", "dimension=0 update=2*a"}},
         {},
         "iterations<CUDA> a x",
         "InvalidKRELException: Cannot determine number of iterations for nested map in GPU kernel"},
        {"no count needed off the dimension",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1 update=2*b"}},
         {},
         "iterations<CUDA> a x",
         "max(1, N)"},
        // Block sizes: defaults by dimension and tag, the first map of a dimension in pre-order.
        {"ROCM default on x",
         "map a { block x }",
         {{"a", "ROCM", "dimension=0"}},
         {},
         "blocksize<ROCM> a x",
         "64"},
        {"CUDA default on x",
         "map a { block x }",
         {{"a", "CUDA", "dimension=0"}},
         {},
         "blocksize<CUDA> a x",
         "32"},
        {"no map on z gives 1",
         "map a { block x }",
         {{"a", "ROCM", "dimension=0"}},
         {},
         "blocksize<ROCM> a z",
         "1"},
        {"y default",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {},
         "blocksize<CUDA> a y",
         "8"},
        {"z default",
         "map a { map b { block x } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=2"}},
         {},
         "blocksize<CUDA> a z",
         "4"},
        {"given block size",
         "map a { block x }",
         {{"a", "CUDA", "dimension=0 block_size=128"}},
         {},
         "blocksize<CUDA> a x",
         "128"},
        {"the first sibling decides",
         "map a { map d { block x } map b { block y } }",
         {{"a", "CUDA", "dimension=0"},
          {"d", "CUDA", "dimension=1 block_size=16"},
          {"b", "CUDA", "dimension=1 block_size=2"}},
         {},
         "blocksize<CUDA> a y",
         "16"},
        {"a block size of 0",
         "map a { block x }",
         {{"a", "CUDA", "dimension=0 block_size=0"}},
         {},
         "blocksize<CUDA> a x",
         "InvalidKRELException: GPU schedule property block_size must be at least 1, got 0"},
        {"repeated x on one path",
         "map a { for f { map b { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=0"}},
         {},
         "blocksize<CUDA> a y",
         "InvalidKRELException: Nested map in GPU kernel has repeated X dimension"},
        {"repeated y on one path",
         "map a { map b { map d { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}, {"d", "CUDA", "dimension=1"}},
         {},
         "blocksize<CUDA> a x",
         "InvalidKRELException: Nested map in GPU kernel has repeated Y dimension"},
        {"repeated z on one path",
         "map a { map b { map d { block x } } }",
         {{"a", "CUDA", "dimension=2"}, {"b", "CUDA", "dimension=0"}, {"d", "CUDA", "dimension=2"}},
         {},
         "blocksize<CUDA> a x",
         "InvalidKRELException: Nested map in GPU kernel has repeated Z dimension"},
        {"x in sibling branches",
         "map a { map d { block x } map b { block y } }",
         {{"a", "CUDA", "dimension=1"},
          {"d", "CUDA", "dimension=0"},
          {"b", "CUDA", "dimension=0 block_size=256"}},
         {},
         "blocksize<CUDA> a x",
         "32"},
        {"dimension 3 without block size",
         "map a { block x }",
         {{"a", "CUDA", "dimension=3"}},
         {},
         "blocksize<CUDA> a x",
         "1"},
    };
    for (const Case& c : cases) {
        // Not fatal, so a table is worked through to its end and one run shows each row that
        // differs.
        EXPECT_EQ(answer_of(c), c.answer) << c.name;
    }
}

// Rules for offload loops, which are placed by "target_level" instead of a dimension number. The
// property is read from each offload loop met on the way, so a kernel map that carries just a
// dimension makes the lookup throw, while sequential loops are passed over without being asked for
// one.
TEST(GPUNestAnalysis, OffloadedNests) {
    // The owner search looks above the loop and takes the outermost X_BLOCK: with o and p both on
    // that level and q on WARP, the answer is o. For sizes the larger wins regardless of order, so
    // 32 then 128 and 128 then 32 both give 128. A missing size is accepted when a level is met
    // first but throws at the second meeting, where two sizes have to be compared: o with 8 and p
    // without one.
    const std::vector<Case> cases{
        // The X_BLOCK loop that owns a warp-level loop.
        {"warp in Y_BLOCK in X_BLOCK",
         "map o { map p { map q { block x } } }",
         {{"o", "CUDA_Offload", "target_level=X_BLOCK"},
          {"p", "CUDA_Offload", "target_level=Y_BLOCK"},
          {"q", "CUDA_Offload", "target_level=WARP"}},
         {},
         "owner q",
         "o"},
        {"warp under grid levels only",
         "map o { map q { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"q", "CUDA_Offload", "target_level=WARP"}},
         {},
         "owner q",
         "-"},
        {"an X_BLOCK loop itself",
         "map o { block x }",
         {{"o", "CUDA_Offload", "target_level=X_BLOCK"}},
         {},
         "owner o",
         "-"},
        {"the outermost of two X_BLOCK loops",
         "map o { map p { map q { block x } } }",
         {{"o", "CUDA_Offload", "target_level=X_BLOCK"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK"},
          {"q", "CUDA_Offload", "target_level=WARP"}},
         {},
         "owner q",
         "o"},
        {"a parallelised X_BLOCK loop is no offload loop",
         "map o { map q { block x } }",
         {{"o", "CPU_PARALLEL", "category=1 target_level=X_BLOCK"},
          {"q", "CUDA_Offload", "target_level=WARP"}},
         {},
         "owner q",
         "-"},
        {"an owner without level",
         "map o { map q { block x } }",
         {{"o", "CUDA_Offload", ""}, {"q", "CUDA_Offload", "target_level=WARP"}},
         {},
         "owner q",
         "out_of_range: unordered_map::at"},
        {"a loop without level",
         "map o { block x }",
         {{"o", "SEQUENTIAL", ""}},
         {},
         "owner o",
         "out_of_range: unordered_map::at"},
        {"an unknown loop off the warp level",
         "map o { block x }",
         {},
         {},
         "owner stranger",
         "out_of_range: unordered_map::at"},
        // The largest parallel size per level.
        {"32 and 128 at X_BLOCK",
         "map o { map p { block x } map q { block y } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK parallel_size=32"},
          {"q", "CUDA_Offload", "target_level=X_BLOCK parallel_size=128"}},
         {},
         "levels o",
         "X_GRID:- X_BLOCK:128"},
        {"128 before 32",
         "map o { map p { block x } map q { block y } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID parallel_size=4"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK parallel_size=128"},
          {"q", "CUDA_Offload", "target_level=X_BLOCK parallel_size=32"}},
         {},
         "levels o",
         "X_GRID:4 X_BLOCK:128"},
        {"equal sizes keep the first",
         "map o { map p { block x } map q { block y } }",
         {{"o", "ROCM_Offload", "target_level=X_BLOCK parallel_size=64 partial_container=first"},
          {"q", "ROCM_Offload", "target_level=X_BLOCK parallel_size=64"}},
         {},
         "levels o",
         "X_BLOCK:64"},
        {"a size of 256 put in before stays",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID parallel_size=8"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK parallel_size=128"}},
         {},
         "levels o X_BLOCK:256",
         "X_GRID:8 X_BLOCK:256"},
        {"a larger one replaces what was put in",
         "map o { block x }",
         {{"o", "CUDA_Offload", "target_level=Y_BLOCK parallel_size=512"}},
         {},
         "levels o Y_BLOCK:256",
         "Y_BLOCK:512"},
        {"sequential loops take no part",
         "for f { map p { block x } }",
         {{"p", "CUDA_Offload", "target_level=WARP parallel_size=32"}},
         {},
         "levels f",
         "WARP:32"},
        {"a size missing on the second meeting",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_BLOCK parallel_size=8"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK"}},
         {},
         "levels o",
         "InvalidKRELException: Parallel size not set for schedule type: CUDA_Offload"},
        {"a kernel map without level",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"p", "CUDA", "dimension=0"}},
         {},
         "levels o",
         "out_of_range: unordered_map::at"},
        {"an unknown level",
         "map o { block x }",
         {{"o", "CUDA_Offload", "target_level=x_grid"}},
         {},
         "levels o",
         "InvalidKRELException: Invalid TargetLevel: x_grid"},
        // Warp levels and the induction variables per level.
        {"only a warp loop",
         "for f { map q { block x } }",
         {{"q", "ROCM_Offload", "target_level=WARP"}},
         {},
         "warp f",
         "true"},
        {"no offload loops reads nothing", "map a { map b { block x } }", {}, {}, "warp a", "false"},
        {"a kernel map without level in the nest",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"p", "CUDA", "dimension=0"}},
         {},
         "warp o",
         "out_of_range: unordered_map::at"},
        {"indvars at X_BLOCK",
         "map o { map p { block x } map q { block y } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"},
          {"p", "CUDA_Offload", "target_level=X_BLOCK"},
          {"q", "CUDA_Offload", "target_level=X_BLOCK"}},
         {},
         "level_indvars o X_BLOCK",
         "p q"},
        {"indvars at a level nobody uses",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"p", "CUDA_Offload", "target_level=X_BLOCK"}},
         {},
         "level_indvars o WARP",
         "-"},
        {"an unknown loop",
         "map o { block x }",
         {},
         {},
         "level_indvars stranger X_GRID",
         "out_of_range: unordered_map::at"},
        {"the loop itself counts",
         "map o { map p { block x } }",
         {{"o", "CUDA_Offload", "target_level=X_GRID"}, {"p", "CUDA_Offload", "target_level=X_BLOCK"}},
         {},
         "level_indvars o X_GRID",
         "o"},
    };
    for (const Case& c : cases) {
        // The answer is computed on a nest built for this row alone, so a prefilled level or an
        // exception in one row has no effect on the next.
        EXPECT_EQ(answer_of(c), c.answer) << c.name;
    }
}

// Asks whether giving loop f a dimension of its own inside a kernel would clash with what runs
// beside it. The kernel is the outermost parallel map above f; without one the answer is false.
// Siblings are looked at in each sequence from f up to that map, so a block next to an enclosing
// if counts and a block before the kernel does not.
TEST(GPUNestAnalysis, NestedParallelizationSafety) {
    // With x as A = B and y as t = A, f writes the argument A that its sibling reads, so the
    // answer is true. With x as t = B and y as t = t the shared container is local, so it is
    // false. A sibling can matter without sharing anything with f: a plain block that writes the
    // argument B is enough, while a sibling map doing the same write is accepted, whether it is
    // sequential or already parallel.
    const std::vector<Case> cases{
        {"no enclosing parallel map",
         "map a { for f { block x } block y }",
         {{"a", "SEQUENTIAL", ""}},
         {{"x", "A", "B"}, {"y", "B", "A"}},
         "unsafe f",
         "false"},
        {"writes a kernel argument a sibling reads",
         "map a { for f { block x } block y }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "A", "B"}, {"y", "t", "A"}},
         "unsafe f",
         "true"},
        {"writes a kernel argument a sibling writes",
         "map a { block y for f { block x } }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "A", "B"}, {"y", "A", "t"}},
         "unsafe f",
         "true"},
        {"the conflicting container is local to the kernel",
         "map a { for f { block x } block y }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "t", "B"}, {"y", "t", "t"}},
         "unsafe f",
         "false"},
        {"a sibling sequential loop reads and writes an argument",
         "map a { for f { block x } for g { block y } }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "t", "B"}, {"y", "A", "A"}},
         "unsafe f",
         "true"},
        // Every thread along the loop's new dimension would run the statement and write B.
        {"a sibling statement writes an argument the loop does not touch",
         "map a { block y for f { block x } }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "A", "A"}, {"y", "B", "t"}},
         "unsafe f",
         "true"},
        // It may take the new dimension itself.
        {"a sibling sequential map writes an argument the loop does not touch",
         "map a { for f { block x } map g { block y } }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "A", "A"}, {"y", "B", "t"}},
         "unsafe f",
         "false"},
        {"the same sibling as a parallel map",
         "map a { for f { block x } map g { block y } }",
         {{"a", "CUDA", "dimension=0"}, {"g", "CUDA", "dimension=1"}},
         {{"x", "t", "B"}, {"y", "A", "A"}},
         "unsafe f",
         "false"},
        {"a conflict one sequence up",
         "map a { if c { for f { block x } } block y }",
         {{"a", "ROCM_Offload", "target_level=X_GRID"}},
         {{"x", "A", "B"}, {"y", "t", "A"}},
         "unsafe f",
         "true"},
        {"siblings outside the kernel do not count",
         "block y map a { for f { block x } }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "A", "B"}, {"y", "B", "A"}},
         "unsafe f",
         "false"},
        {"the outermost parallel map is the kernel",
         "map a { block y map b { for f { block x } } }",
         {{"a", "CUDA", "dimension=0"}, {"b", "CUDA", "dimension=1"}},
         {{"x", "A", "B"}, {"y", "t", "A"}},
         "unsafe f",
         "true"},
        {"only reads of arguments",
         "map a { for f { block x } block y }",
         {{"a", "CUDA", "dimension=0"}},
         {{"x", "t", "B"}, {"y", "t", "B"}},
         "unsafe f",
         "false"},
    };
    for (const Case& c : cases) {
        // The row's name is the only hint to the place in the table, as the line reported on a
        // failure is this one for each row.
        EXPECT_EQ(answer_of(c), c.answer) << c.name;
    }
}

}  // namespace
