#include "krel/codegen/omp/omp_map_dispatcher.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/partial_sums.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/omp/omp_parallel_region.h"
#include "krel/codegen/omp/omp_region_work.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type.h"
#include "krel/passes/scheduler/omp_data_sharing.h"
#include "krel/text/pretty_printer.h"

namespace krel::omp {

namespace {

// The result points into the schedule's own property map, so it is good only while that map is
// unchanged. Null means the key is absent, which differs from a key with an empty value.
const std::string* property(const structured_control_flow::ScheduleType& schedule, const std::string& key) {
    const auto it = schedule.properties().find(key);
    return it == schedule.properties().end() ? nullptr : &it->second;
}

// Both parts must match: a container whose allocation is not managed fails even when its storage
// value is the same, so print_loop emits no storage for it.
bool allocated(const types::StorageType& storage, const char* value) {
    return storage.allocation() == types::AllocationType::Managed && storage.value() == value;
}

// The names i and j under "private" give " private(i, j)". The leading space lets clauses be
// appended to one another, and an empty list gives no text because OpenMP accepts no clause
// without a name.
std::string clause_text(const char* clause, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? std::string(" ") + clause + "(" : ", ") + name;
    }
    return text.empty() ? text : text + ")";
}

// OpenMP's reduction identifier for an operation on an array's elements. Floating-point maxima and minima
// take a reduction declared here: the built-in one starts each thread's copy from the largest finite
// value, which a column of infinities never passes, and combines a NaN otherwise than fmax and fmin do.
std::string reduction_identifier(structured_control_flow::ReductionOperation op, const types::IType& array,
                                 codegen::CodeSnippetFactory& factory) {
    // Addition returns before the element type is looked at: the built-in "+" starts each copy
    // from zero for integers and floating-point numbers alike.
    if (op == structured_control_flow::ReductionOperation_Add) {
        return "+";
    }
    const bool max = op == structured_control_flow::ReductionOperation_Max;
    if (!max && op != structured_control_flow::ReductionOperation_Min) {
        throw Traced<std::runtime_error>(
            "a partial sum combines by neither an addition, a maximum nor a minimum");
    }
    // The casts are unchecked: a maximum or minimum must come with a pointer to a scalar.
    const auto& element =
        static_cast<const types::Scalar&>(static_cast<const types::Pointer&>(array).pointee_type());
    const types::PrimitiveType kind = element.primitive_type();
    if (kind != types::PrimitiveType::Float && kind != types::PrimitiveType::Double) {
        return max ? "max" : "min";
    }
    // A Float maximum becomes "__tavio_fmaxf", which combines with __builtin_fmaxf and starts from
    // -__builtin_inff(). A Double minimum becomes "__tavio_fmin", which starts from
    // __builtin_inf(). The suffix keeps the float and double declarations apart by name.
    const std::string suffix = kind == types::PrimitiveType::Float ? "f" : "";
    const std::string name = std::string(max ? "__tavio_fmax" : "__tavio_fmin") + suffix;
    factory.add_global("#pragma omp declare reduction(" + name + " : " +
                       (kind == types::PrimitiveType::Float ? "float" : "double") +
                       " : omp_out = __builtin_" + (max ? "fmax" : "fmin") + suffix +
                       "(omp_out, omp_in)) initializer(omp_priv = " + (max ? "-" : "") + "__builtin_inf" +
                       suffix + "())");
    return name;
}

}  // namespace

symbolic::Expression ScheduleType_OMP::num_threads(const structured_control_flow::ScheduleType& schedule) {
    const std::string* text = property(schedule, "num_threads");
    return text == nullptr ? symbolic::Expression() : symbolic::parse(*text);
}

int ScheduleType_OMP::omp_schedule(const structured_control_flow::ScheduleType& schedule) {
    const std::string* text = property(schedule, "omp_schedule");
    return text == nullptr ? 0 : std::stoi(*text);
}

OMPMapDispatcher::OMPMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                   analysis::AnalysisManager& analysis_manager,
                                   structured_control_flow::StructuredLoop& map,
                                   codegen::InstrumentationPlan& instrumentation_plan,
                                   codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, map, instrumentation_plan, capture_plan),
      map_(map) {}

codegen::InstrumentationInfo OMPMapDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(codegen::TargetType_CPU_PARALLEL, true);
}

void OMPMapDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                     codegen::CodeSnippetFactory& factory) {
    // The IR does not change while code is generated, so the generator's analyses serve every map.
    MapDataSharing sharing = map_data_sharing(function_, analysis_manager_, map_);
    // A Reduce sums into a copy of each array per thread, which OpenMP adds into the array at the end.
    const bool reduce = map_.element_type() != ElementType_Map;
    // Has to run before the clause text is built below, because it also takes the summed arrays
    // out of sharing.firstprivates.
    const std::string sums = reduce ? reduction_clauses(sharing, factory) : "";

    const structured_control_flow::ScheduleType& schedule = map_.schedule_type();
    // No chunk size is given, so under "static" each thread gets at most one contiguous run of
    // iterations. A property "omp_schedule" of "1" yields " schedule(dynamic)".
    std::string clauses = " schedule(";
    switch (ScheduleType_OMP::omp_schedule(schedule)) {
    case 0:
        clauses += "static)";
        break;
    case 1:
        clauses += "dynamic)";
        break;
    case 2:
        clauses += "guided)";
        break;
    default:
        throw Traced<std::runtime_error>("Unsupported OpenMP schedule type");
    }
    const symbolic::Expression threads = ScheduleType_OMP::num_threads(schedule);
    structured_control_flow::StructuredLoop* rows = parallel_rows_inside(map_);
    structured_control_flow::Map* tiles = parallel_tiles_around(map_);
    if (tiles != nullptr && omp_level() == OMPLevel::region) {
        // Rows shared in a region each thread walks the tiles of with a variable of its own: the tile's
        // start is the thread's, which a work-sharing loop takes as it is.
        std::erase(sharing.firstprivates, tiles->indvar()->get_name());
    }
    // The lists become text once, here, so any name to be dropped from a clause must be gone from
    // sharing by now.
    const std::string sharing_clauses = clause_text("private", sharing.privates) +
                                        clause_text("lastprivate", sharing.lastprivates) +
                                        clause_text("firstprivate", sharing.firstprivates) + sums;

    main << (reduce ? "// Reduce" : "// Map") << std::endl;
    // Plainly printed, tiles around rows run their rows plainly too.
    const OMPLevel plain_body = rows == nullptr ? OMPLevel::top : OMPLevel::serial;
    const OMPLevel level = omp_level();
    // The clauses are not used here, but building them has already run the checks: a racing scalar
    // or a bad schedule value throws for a serial loop too.
    if (level == OMPLevel::serial) {
        print_loop(main, globals, factory, sharing, plain_body);
        return;
    }
    // Inside an open region "omp for" divides the iterations among the threads already there,
    // where "parallel for" would start a nested region in each of them.
    const std::string opening = level == OMPLevel::region ? "#pragma omp for" : "#pragma omp parallel for";
    std::string thread_count;
    // OpenMP takes num_threads only on a construct that starts a region, so at region level the
    // property has no effect. At the top level a property of "8" gives " num_threads(8)".
    if (level == OMPLevel::top && !threads.is_null()) {
        thread_count = " num_threads(" + language_extension_.expression(threads) + ")";
    }
    // A loop that opens its region and is too small for its threads runs as a plain loop instead, unless
    // the program asks for a thread count.
    const std::string worth =
        level == OMPLevel::top && threads.is_null()
            ? worth_threads_condition(language_extension_, analysis_manager_, {&map_}, 1)
            : "";
    print_worth_threads_choice(
        main, worth,
        [&] {
            print_parallel(main, globals, factory, sharing, opening,
                           clauses + thread_count + sharing_clauses);
        },
        [&] { print_loop(main, globals, factory, sharing, plain_body); });
}

std::string OMPMapDispatcher::reduction_clauses(MapDataSharing& sharing,
                                                codegen::CodeSnippetFactory& factory) {
    const analysis::PartialSums found = analysis::partial_sums(function_, analysis_manager_, map_);
    if (!found.refusal.empty()) {
        throw Traced<std::runtime_error>("Reduce #" + std::to_string(map_.element_id()) +
                                         " cannot run in parallel: " + found.refusal);
    }
    // The sections of each operation, in one clause per operation.
    std::map<std::string, std::string> sections;
    // Grouping by identifier puts two additions in one clause, as in " reduction(+ : A[0:4],
    // B[0:4])", while a float and a double maximum get one each because their identifiers differ.
    for (const analysis::PartialSum& sum : found.sums) {
        if (function_.is_external(sum.container)) {
            throw Traced<std::runtime_error>("Reduce #" + std::to_string(map_.element_id()) +
                                             " cannot run in parallel: it sums into the external " +
                                             sum.container);
        }
        // An OpenMP array section is written as start and length, not start and end. With begin 2
        // and end 10 the section is [2:8]. With begin 5 and end 3 the difference is -2 and the
        // maximum makes it 0, since a negative length is not allowed.
        const symbolic::Expression length =
            symbolic::max(symbolic::zero(), symbolic::sub(sum.end, sum.begin));
        std::string& listed = sections[reduction_identifier(sum.op, function_.type(sum.container), factory)];
        listed += (listed.empty() ? "" : ", ") + sum.container + "[" +
                  language_extension_.expression(sum.begin) + ":" + language_extension_.expression(length) +
                  "]";
        // OpenMP rejects a variable that is in both a reduction and a firstprivate clause of one
        // directive.
        std::erase(sharing.firstprivates, sum.container);
    }
    std::string clauses;
    for (const auto& [identifier, listed] : sections) {
        clauses += " reduction(" + identifier + " : " + listed + ")";
    }
    return clauses;
}

void OMPMapDispatcher::print_parallel(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                      codegen::CodeSnippetFactory& factory, const MapDataSharing& sharing,
                                      const std::string& opening, const std::string& clauses) {
    const OMPLevel level = omp_level();
    structured_control_flow::StructuredLoop* rows = parallel_rows_inside(map_);
    if (rows == nullptr) {
        // ends_without_barrier is true at region level only, which matters because "parallel for"
        // accepts no nowait. The tiled form below keeps its barrier.
        const char* const nowait =
            ends_without_barrier(map_, instrumentation_plan_, capture_plan_) ? " nowait" : "";
        main << opening << clauses << nowait << std::endl;
        // The body is printed at top level, so a "CPU_PARALLEL" loop nested in it prints a
        // "parallel for" of its own.
        print_loop(main, globals, factory, sharing, OMPLevel::top);
        return;
    }
    // Tiles around parallel rows: the tiles run in parallel where they are at least as many as the
    // threads, else each tile's rows. Every thread of a region takes the same branch.
    factory.add_global(kOpenMPHeader);
    // Without OpenMP the omp_ functions are not declared, so the test must be left to the
    // preprocessor. "if (true)" then keeps the else below well formed and runs the tiles as an
    // ordinary loop.
    main << "#ifdef _OPENMP" << std::endl;
    // With 16 tiles and 8 threads the tiles are shared out; with 3 tiles and 8 threads the rows of
    // each are. Outside a region omp_get_num_threads would return 1, hence the maximum there.
    main << "if ((" << language_extension_.expression(map_.num_iterations())
         << ") >= " << (level == OMPLevel::region ? "omp_get_num_threads()" : "omp_get_max_threads()") << ")"
         << std::endl;
    main << "#else" << std::endl;
    main << "if (true)" << std::endl;
    main << "#endif" << std::endl;
    main << "{" << std::endl;
    main.changeIndent(4);
    main << opening << clauses << std::endl;
    print_loop(main, globals, factory, sharing, OMPLevel::serial);
    main.changeIndent(-4);
    main << "}" << std::endl;
    main << "else" << std::endl;
    main << "{" << std::endl;
    main.changeIndent(4);
    // Goes together with the erase in dispatch_node: the rows' clause may omit the tile variable
    // because this declaration makes it the thread's own. At the top level one thread walks the
    // tiles and the function's variable serves.
    if (level == OMPLevel::region) {
        // Each thread walks every tile with a variable of its own, and shares the rows of each.
        const std::string& indvar = map_.indvar()->get_name();
        main << language_extension_.declaration(indvar, function_.type(indvar), false, false) << ";"
             << std::endl;
    }
    print_loop(main, globals, factory, sharing, level);
    main.changeIndent(-4);
    main << "}" << std::endl;
}

void OMPMapDispatcher::print_loop(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                  codegen::CodeSnippetFactory& factory, const MapDataSharing& sharing,
                                  OMPLevel body_level) {
    const std::string& indvar = map_.indvar()->get_name();
    const symbolic::Expression bound = map_.canonical_bound_upper();
    if (bound.is_null() && map_.canonical_bound_lower().is_null()) {
        throw InvalidKRELException("CPU_PARALLEL map #" + std::to_string(map_.element_id()) +
                                   ": its condition " + map_.condition()->__str__() + " bounds " + indvar +
                                   " by no single comparison, which an OpenMP loop needs");
    }
    // With an upper bound the printed test is a single comparison of the variable with it,
    // whatever form the loop's condition has. A loop with only a lower bound keeps its condition
    // as written.
    const symbolic::Condition condition =
        bound.is_null() ? map_.condition() : symbolic::Lt(map_.indvar(), bound);
    main << "for(" << indvar << " = " << language_extension_.expression(map_.init()) << ";"
         << language_extension_.expression(condition) << ";" << indvar << " = "
         << language_extension_.expression(map_.update()) << ")" << std::endl;
    main << "{" << std::endl;

    const std::string& prefix = language_extension_.externals_prefix();
    // Printed after the opening brace, so each iteration gets its own storage. Containers in
    // neither of the two places get none.
    for (const std::string& name : sharing.local_privates) {
        const types::IType& type = function_.type(name);
        const types::StorageType& storage = type.storage_type();
        if (allocated(storage, "CPU_Stack")) {
            // Block-scoped: given back when the iteration ends, however many iterations a thread runs.
            const std::string buffer = "__tavio_private_" + name;
            // A plain unsigned char array may start at any address, so alignas(16) is what makes
            // it usable for wider elements. A container tmp of 64 bytes gets
            // "__tavio_private_tmp[64]", and tmp is pointed at it.
            main << "alignas(16) unsigned char " << buffer << "["
                 << language_extension_.expression(storage.allocation_size()) << "]; " << name << " = "
                 << language_extension_.type_cast(buffer, type) << ";" << std::endl;
        } else if (allocated(storage, "CPU_Heap")) {
            // C++ takes no void pointer without a cast: spelled as the function's own allocations are.
            main << name << " = "
                 << language_extension_.type_cast(
                        prefix + "malloc(" + language_extension_.expression(storage.allocation_size()) + ")",
                        type)
                 << ";" << std::endl;
        }
    }
    main.changeIndent(4);
    {
        // The scope sets the level for the body alone and restores it when the block ends, even if
        // dispatching throws.
        const OMPLevelScope body(body_level);
        codegen::SequenceDispatcher(language_extension_, function_, analysis_manager_, map_.root(),
                                    instrumentation_plan_, capture_plan_)
            .dispatch(main, globals, factory);
    }
    main.changeIndent(-4);
    // What the iteration allocated it frees, whatever the container's own deallocation says.
    for (const std::string& name : sharing.local_privates) {
        // This test must stay the same as the one that printed the malloc, so that each heap
        // buffer is freed once per iteration; stack buffers end with the block.
        if (allocated(function_.type(name).storage_type(), "CPU_Heap")) {
            main << prefix << "free(" << name << ");" << std::endl;
        }
    }
    main << "}" << std::endl;
}

void register_omp_plugin() {
    // Maps and reductions have separate registries with differently typed callbacks, but one
    // dispatcher serves both, since it needs only a StructuredLoop. It keeps a reference to the
    // loop, which has to outlive it.
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        "CPU_PARALLEL",
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<OMPMapDispatcher>(language, function, manager, map, instrumentation,
                                                      capture);
        });
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        "CPU_PARALLEL",
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& loop, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<OMPMapDispatcher>(language, function, manager, loop, instrumentation,
                                                      capture);
        });
    // Lets neighbouring loops share one region; without it they would not be gathered and each
    // would open its own.
    register_parallel_regions();
}

}  // namespace krel::omp
