// Several threads taking several programs through the stages at once, as the Python module does when
// its long calls run without the interpreter lock: expansion, simplification, normalisation, scheduling
// for "openmp" or "sequential" and the C++ generator, repeated. Each thread's source must be the source
// one thread alone gets for the same program; under the sanitizers a race on state the passes share
// shows up here as a report even where the text comes out right.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compile_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/codegen/vectorize/vectorize_dispatcher.h"
#include "krel/compile/compile_entry.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/math_node.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "krel/passes/local_buffer_reuse.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/normalization/normalize.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/tensor_to_pointer_conversion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace vexo::compile::concurrent_pipeline_test {
namespace {

namespace fs = std::filesystem;
namespace scf = krel::structured_control_flow;
using krel::builder::StructuredKRELBuilder;
using krel::data_flow::TaskletCode;
using krel::symbolic::parse;
using krel::symbolic::symbol;

const krel::types::Scalar kInt64(krel::types::PrimitiveType::Int64);
const krel::types::Scalar kDouble(krel::types::PrimitiveType::Double);

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// The registries and target records as the module's start-up leaves them, filled before any thread
// starts: registration is not one of the calls that run concurrently.
krel::plugins::Context& started_context() {
    krel::codegen::register_default_dispatchers();
    krel::omp::register_omp_plugin();
    krel::vectorize::register_vectorize_plugin();
    krel::plugins::Context& context = krel::plugins::global_plugin_context();
    target::register_builtin_targets(context);
    return context;
}

struct Statement {
    TaskletCode code;
    std::vector<std::pair<std::string, std::string>> sources;
};

// Program `index`: y(i) = its element-wise statement in a map; z(i) = x(i) * x(i) in a second map over m;
// B(j*m + i) = A(i*k + j + index) by a column walk; out(0) = the sum of x in a For loop.
std::unique_ptr<krel::StructuredKREL> program(int index) {
    static const std::vector<Statement> statements = {
        {TaskletCode::fp_add, {{"x", "i"}, {"x", "i"}}},
        {TaskletCode::fp_mul, {{"x", "i"}, {"x", "i"}}},
        {TaskletCode::fp_sub, {{"x", "i"}, {"y", "i"}}},
        {TaskletCode::fp_fma, {{"x", "i"}, {"x", "i"}, {"y", "i"}}},
        {TaskletCode::fp_neg, {{"x", "i"}}},
        {TaskletCode::fp_div, {{"y", "i"}, {"x", "i"}}},
        {TaskletCode::assign, {{"x", "i"}}},
        {TaskletCode::fp_add, {{"y", "i"}, {"x", "i"}}},
    };
    StructuredKRELBuilder builder("threaded_" + std::to_string(index), krel::FunctionType_CPU, kInt64);
    krel::StructuredKREL& function = builder.subject();
    for (const char* name : {"n", "m", "k"}) {
        builder.add_container(name, kInt64, true);
    }
    for (const char* name : {"x", "y", "z", "A", "B", "out"}) {
        builder.add_container(name, krel::types::Pointer(kDouble), true);
    }
    builder.add_container("i", kInt64);
    builder.add_container("j", kInt64);
    builder.add_container("s", kDouble);

    auto& map = builder.add_map(function.root(), symbol("i"), krel::symbolic::Lt(symbol("i"), symbol("n")),
                                parse("0"), parse("i + 1"), scf::ScheduleType_Sequential::create());
    const Statement& statement = statements[index % statements.size()];
    krel::testing::add_computation(builder, map.root(), statement.code, "y", "i", statement.sources);
    // A second map over another range, which no fusion joins to the first: an OpenMP target prints the
    // two in one parallel region.
    auto& second = builder.add_map(function.root(), symbol("i"), krel::symbolic::Lt(symbol("i"), symbol("m")),
                                   parse("0"), parse("i + 1"), scf::ScheduleType_Sequential::create());
    krel::testing::add_computation(builder, second.root(), TaskletCode::fp_mul, "z", "i",
                                   {{"x", "i"}, {"x", "i"}});

    auto& columns = builder.add_for(function.root(), symbol("j"),
                                    krel::symbolic::Lt(symbol("j"), symbol("k")), parse("0"), parse("j + 1"));
    auto& rows = builder.add_for(columns.root(), symbol("i"), krel::symbolic::Lt(symbol("i"), symbol("m")),
                                 parse("0"), parse("i + 1"));
    krel::testing::add_computation(builder, rows.root(), TaskletCode::assign, "B", "j*m + i",
                                   {{"A", "i*k + j + " + std::to_string(index)}});

    krel::testing::add_computation(builder, function.root(), TaskletCode::assign, "s", "", {{"x", "0"}});
    auto& sum = builder.add_for(function.root(), symbol("i"), krel::symbolic::Lt(symbol("i"), symbol("n")),
                                parse("0"), parse("i + 1"));
    krel::testing::add_computation(builder, sum.root(), TaskletCode::fp_add, "s", "",
                                   {{"s", ""}, {"x", "i"}});
    krel::testing::add_computation(builder, function.root(), TaskletCode::assign, "out", "0", {{"s", ""}});
    builder.add_return(function.root(), "n");
    return builder.move();
}

const std::string& target_of(int index) {
    static const std::string openmp = "openmp";
    static const std::string sequential = "sequential";
    return index % 2 == 0 ? openmp : sequential;
}

// The stages in the front end's order, each with a builder and an analysis manager of its own as the
// module's stage frame has them.
void run_stages(krel::StructuredKREL& program, const target::VexoTarget& record) {
    namespace passes = krel::passes;
    const target::TargetOptions options{record.name, "", false, false};
    {
        StructuredKRELBuilder builder(program);
        krel::analysis::AnalysisManager manager(program);
        passes::local_buffer_reuse_pipeline().run(builder, manager);
        passes::einsum_expansion_pipeline().run(builder, manager);
        passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
            .run(builder, manager, false);
        passes::VisitorPass<passes::TensorToPointerConversion>().run(builder, manager, false);
        passes::DotExpansionPass(true).run(builder, manager, false);
    }
    {
        StructuredKRELBuilder builder(program);
        krel::analysis::AnalysisManager manager(program);
        passes::SymbolPromotion().run(builder, manager, false);
        passes::Pipeline::dataflow_simplification(false).run(builder, manager);
        passes::Pipeline::symbolic_simplification().run(builder, manager);
        passes::Pipeline::dead_code_elimination().run(builder, manager);
        passes::Pipeline::constant_elimination().run(builder, manager);
        passes::SymbolPropagation().run(builder, manager, false);
        passes::normalization::LoopNormalFormPass().run(builder, manager, false);
        passes::Pipeline::memlet_combine().run(builder, manager);
        passes::DeadDataElimination().run(builder, manager, false);
    }
    passes::normalization::normalize(program, true);
    {
        StructuredKRELBuilder builder(program);
        krel::analysis::AnalysisManager manager(program);
        if (record.library_node_pass != nullptr) {
            record.library_node_pass(builder, manager, options);
        }
        passes::SymbolPropagation().run(builder, manager, false);
        passes::DeadDataElimination().run(builder, manager, false);
        passes::Pipeline::dead_code_elimination().run(builder, manager);
        const auto schedulers = record.schedulers(options);
        std::vector<passes::scheduler::LoopScheduler*> loop_schedulers;
        for (const auto& scheduler : schedulers) {
            loop_schedulers.push_back(scheduler.get());
        }
        passes::scheduler::LoopSchedulingPass(std::move(loop_schedulers), false).run(builder, manager, false);
    }
}

// The header and the main source as the compile driver writes them.
std::string generated_source(krel::StructuredKREL& program) {
    program.validate();
    krel::analysis::AnalysisManager manager(program);
    auto instrumentation = krel::codegen::InstrumentationPlan::none(program);
    auto capture = krel::codegen::ArgCapturePlan::none(program);
    krel::codegen::CPPCodeGenerator generator(program, manager, *instrumentation, *capture,
                                              std::make_shared<krel::codegen::CodeSnippetFactory>(nullptr),
                                              "", 0);
    generator.generate();
    std::ostringstream text;
    text << generator.includes_stream().str() << '\n' << generator.classes_stream().str() << '\n';
    generator.write_main_source_body(text);
    return text.str();
}

const target::VexoTarget& record_of(int index) {
    return target_of(index) == "openmp" ? target::openmp_target : target::sequential_target;
}

std::string one_run(int index) {
    auto built = program(index);
    run_stages(*built, record_of(index));
    return generated_source(*built);
}

TEST(ConcurrentPipeline, EightThreadsGetTheSourceOneThreadGets) {
    krel::plugins::Context& context = started_context();
    std::vector<std::string> expected;
    for (int index = 0; index < kThreads; ++index) {
        expected.push_back(one_run(index));
        ASSERT_NE(expected.back().find("threaded_" + std::to_string(index)), std::string::npos);
    }
    const std::string compiler = testing::real_compiler();
    testing::TempDir dir;
    fs::path library;

    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> got(kThreads);
        std::vector<std::string> errors(kThreads);
        std::vector<std::thread> threads;
        // The threads start their stages together and enter the generator together, so that the
        // generator's and the passes' windows on shared state overlap as much as they can.
        std::barrier start(kThreads);
        std::barrier generate(kThreads);
        for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&, index] {
                std::unique_ptr<krel::StructuredKREL> built;
                start.arrive_and_wait();
                try {
                    built = program(index);
                    run_stages(*built, record_of(index));
                } catch (const std::exception& error) {
                    errors[index] = error.what();
                }
                generate.arrive_and_wait();
                try {
                    if (built != nullptr && errors[index].empty()) {
                        got[index] = generated_source(*built);
                    }
                    // One compile in the first round, while the others still generate.
                    if (round == 0 && index == 0 && !compiler.empty()) {
                        CompileRequest request;
                        request.output_folder = dir.path();
                        request.target = target_of(index);
                        library = compile_program(*built, context, request);
                    }
                } catch (const std::exception& error) {
                    errors[index] += error.what();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int index = 0; index < kThreads; ++index) {
            EXPECT_EQ(errors[index], "") << "round " << round << ", program " << index;
            EXPECT_EQ(got[index], expected[index]) << "round " << round << ", program " << index;
        }
    }
    if (!compiler.empty()) {
        EXPECT_TRUE(fs::exists(library)) << library;
    }
}

}  // namespace
}  // namespace vexo::compile::concurrent_pipeline_test
