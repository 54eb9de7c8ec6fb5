// The optimisation and scheduling stages of a held program: fixed sequences of passes and pipelines run in
// the stage frame of PyStructuredKREL. Where a step's pass does not exist yet, a comment stands in its
// place, so the order of what does run is the order the finished sequence will have.
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/traced_exception.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/block_hoisting.h"
#include "krel/passes/common_assignment_elimination.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/einsum_detection.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/for_classification.h"
#include "krel/passes/iterator_to_indvar.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/normalization/map_fusion_pass.h"
#include "krel/passes/normalization/normalize.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/redundant_load_elimination.h"
#include "krel/passes/reference_propagation.h"
#include "krel/passes/scheduler/left_nest_report.h"
#include "krel/passes/scheduler/loop_scheduling_pass.h"
#include "krel/passes/scheduler/rpc_optimization_pass.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/type_minimization.h"
#include "krel/passes/visitor_pass.h"
#include "krel/passes/while_to_for_conversion.h"
#include "krel/python/py_structured_krel.h"
#include "krel/remote/http_transport.h"
#include "krel/remote/kestrovane_rpc_context.h"
#include "krel/statistics/statistics_scope.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/targets/gpu/passes/host_loop_residency.h"
#include "krel/targets/gpu/passes/promote_device_residency.h"

namespace krel::python {

namespace {

// A pass repeated until a run changes nothing. Two rewrites that undo each other would never settle, so
// the count has the cap of a pipeline's repetitions, and reaching it fails with the pass's name.
void run_until_settled(passes::Pass& pass, builder::StructuredKRELBuilder& builder,
                       analysis::AnalysisManager& manager) {
    std::uint32_t runs = 0;
    while (pass.run(builder, manager, false)) {
        if (++runs == passes::Pipeline::max_repetitions) {
            throw Traced<std::runtime_error>(
                "simplify: pass '" + pass.name() + "' still reports changes after " +
                std::to_string(passes::Pipeline::max_repetitions) + " runs in a row");
        }
    }
}

// Puts the saved copy's body, containers and element counter back into the program in place, so that
// the Python object and what refers to it stay the same object: an interrupted exchange leaves the
// program as it was before the stage (views of its nodes refuse, as after any stage).
void restore_program(builder::StructuredKRELBuilder& builder, StructuredKREL& saved) {
    StructuredKREL& program = builder.subject();
    builder.remove_children(program.root());
    builder.move_children(saved.root(), program.root());
    std::vector<std::string> gone;
    for (const auto& [name, type] : program.containers()) {
        if (!saved.exists(name)) {
            gone.push_back(name);
        }
    }
    for (const std::string& name : gone) {
        builder.remove_container(name);
    }
    for (const auto& [name, type] : saved.containers()) {
        if (!program.exists(name)) {
            builder.add_container(name, type, false, false);
        }
    }
    builder.set_element_counter(saved.element_counter());
}

}  // namespace

void PyStructuredKREL::simplify() {
    run_stage("simplify",
              [this](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
                  passes::Pipeline dataflow = passes::Pipeline::dataflow_simplification(false);
                  passes::Pipeline symbolic = passes::Pipeline::symbolic_simplification();
                  passes::Pipeline dead_code = passes::Pipeline::dead_code_elimination();
                  passes::Pipeline memlets = passes::Pipeline::memlet_combine();
                  passes::Pipeline constants = passes::Pipeline::constant_elimination();
                  passes::DeadDataElimination dead_data;
                  passes::SymbolPropagation symbol_propagation;
                  passes::SymbolPromotion symbol_promotion;
                  passes::normalization::LoopNormalFormPass loop_normal_form;
                  passes::VisitorPass<passes::BlockHoisting> block_hoisting;

                  const auto run = [&builder, &manager](passes::Pass& pass) {
                      pass.run(builder, manager, false);
                  };
                  const auto run_pipeline = [&builder, &manager](passes::Pipeline& pipeline) {
                      pipeline.run(builder, manager);
                  };
                  // The clean-up between phases.
                  const auto clean_up = [&] {
                      run(dead_data);
                      run_pipeline(dead_code);
                      run_pipeline(constants);
                  };

                  run(symbol_promotion);
                  run_pipeline(dataflow);
                  clean_up();
                  run_pipeline(symbolic);
                  clean_up();
                  {
                      passes::CommonAssignmentElimination common_assignments;
                      run_until_settled(common_assignments, builder, manager);
                  }
                  clean_up();
                  run_pipeline(symbolic);
                  {
                      passes::WhileToForConversion while_to_for;
                      run(while_to_for);
                  }
                  run(symbol_propagation);
                  {
                      passes::VisitorPass<passes::ConditionElimination> condition_elimination;
                      run_until_settled(condition_elimination, builder, manager);
                  }
                  run(loop_normal_form);
                  run(symbol_propagation);
                  clean_up();
                  run_pipeline(memlets);
                  run(block_hoisting);
                  {
                      passes::VisitorPass<passes::IteratorToIndvar> iterator_to_indvar;
                      run(iterator_to_indvar);
                  }
                  run(loop_normal_form);
                  {
                      passes::VisitorPass<passes::TypeMinimization> type_minimization;
                      run(type_minimization);
                      run(type_minimization);
                  }
                  run(symbol_propagation);
                  // Here dead code goes before dead data.
                  run_pipeline(dead_code);
                  run(dead_data);
                  run_pipeline(constants);
                  {
                      passes::ForClassificationPass for_classification;
                      run(for_classification);
                  }
                  run(block_hoisting);
                  clean_up();
                  run_pipeline(dataflow);

                  if (fuse_loops_) {
                      dump_stage("py3.1.pre-fusion");
                      {
                          passes::loop_fusion::LoopFusionPass loop_fusion(
                              passes::loop_fusion::LoopFusionConfig{false, true, true});
                          run(loop_fusion);
                      }
                      dump_stage("py3.2.post-fusion");
                      clean_up();
                      passes::Pipeline block_fusion("BlockFusion");
                      block_fusion.add_pass<passes::VisitorPass<passes::BlockFusion>>();
                      run_pipeline(block_fusion);
                      {
                          passes::RedundantLoadEliminationPass redundant_loads;
                          run(redundant_loads);
                      }
                      run(dead_data);
                      run_pipeline(constants);
                      passes::VisitorPass<passes::TaskletFusion> tasklet_fusion;
                      run(tasklet_fusion);
                  }

                  passes::Pipeline map_fusion("MapFusion");
                  // Neither hoisting nor producer into consumer: only consumers move into their producers.
                  map_fusion.add_pass<passes::normalization::MapFusionPass>(false, false);
                  map_fusion.add_pass<passes::VisitorPass<passes::BlockFusion>>();
                  map_fusion.add_pass<passes::DeadDataElimination>(true);
                  map_fusion.add_pass<passes::DeadCFGElimination>(true);
                  run_pipeline(map_fusion);
              });
}

void PyStructuredKREL::schedule(const std::string& target, const std::string& category, bool remote_tuning,
                                bool verbose) {
    schedule(vexo::target::TargetOptions{target, category, remote_tuning, false}, true, verbose);
}

void PyStructuredKREL::schedule(const vexo::target::TargetOptions& options, bool schedule_loops,
                                bool verbose) {
    const passes::StatisticsScope scope("schedule", "Stage");
    if (options.target == "none") {
        return;
    }
    // The service credential is looked up before the first step, which may already rewrite the IR: without
    // one the program stays as it was.
    std::shared_ptr<passes::rpc::RpcContext> remote_service;
    if (options.remote_tuning) {
        remote_service = passes::rpc::KestrovaneRpcContext::from_vexo_config();
    }
    const vexo::target::VexoTarget* record = target_record(options.target);
    // The scheduler objects are kept alive until the scheduling pass has run with them.
    std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>> schedulers;
    if (schedule_loops && record != nullptr && record->version >= 2 && record->schedulers != nullptr) {
        schedulers = record->schedulers(options);
    }

    // An interrupted exchange (ExchangeInterruptScope, which the binding installs) ends the stage.
    std::unique_ptr<StructuredKREL> saved = remote_service != nullptr ? krel_->clone() : nullptr;
    try {
        schedule_stage(options, schedule_loops, verbose, record, remote_service, schedulers);
    } catch (const passes::rpc::ExchangeInterrupted&) {
        run_in_frame([&](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
            restore_program(builder, *saved);
        });
        throw;
    }
}

void PyStructuredKREL::schedule_stage(
    const vexo::target::TargetOptions& options, bool schedule_loops, bool verbose,
    const vexo::target::VexoTarget* record, const std::shared_ptr<passes::rpc::RpcContext>& remote_service,
    const std::vector<std::shared_ptr<passes::scheduler::LoopScheduler>>& schedulers) {
    run_in_frame([&](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        if (record == nullptr) {
            std::cerr << "[WARNING] Target '" << options.target << "' is unknown, ignoring!" << std::endl;
        } else if (record->version >= 1 && record->library_node_pass != nullptr) {
            record->library_node_pass(builder, manager, options);
        }

        if (options.target == "sequential" || options.target == "openmp") {
            passes::SymbolPropagation().run(builder, manager, false);
            passes::DeadDataElimination().run(builder, manager, false);
            passes::Pipeline::dead_code_elimination().run(builder, manager);
        }
        if (remote_service != nullptr) {
            // The exchange may last an hour; the binding runs schedule without the interpreter lock.
            passes::scheduler::RpcOptimizationPass(remote_service, options, enable_fusion_, schedule_loops)
                .run(builder, manager, false);
        }

        if (!schedule_loops) {
            return;
        }
        std::vector<passes::scheduler::LoopScheduler*> loop_schedulers;
        for (const auto& scheduler : schedulers) {
            loop_schedulers.push_back(scheduler.get());
        }
        passes::scheduler::LoopSchedulingPass scheduling(std::move(loop_schedulers), false);
        passes::scheduler::LeftNestPrinter printer(std::cerr, options.target);
        if (verbose) {
            scheduling.set_report(&printer);
        }
        scheduling.run(builder, manager, false);

        if (options.target == "cuda" || options.target == "rocm") {
            passes::HostLoopResidencyPass().run(builder, manager, false);
            passes::DataTransferMinimizationPass().run(builder, manager, false);
            passes::DeviceBufferReusePass(false).run(builder, manager, false);
            passes::DeadDataElimination(false).run(builder, manager, false);
            passes::DeadCFGElimination dead_cfg;
            passes::ReferencePropagation references;
            passes::DeadReferenceElimination dead_references;
            dead_cfg.run(builder, manager, false);
            references.run(builder, manager, false);
            dead_references.run(builder, manager, false);
            references.run(builder, manager, false);
            dead_references.run(builder, manager, false);
            dead_cfg.run(builder, manager, false);
        }
    });
}

void PyStructuredKREL::einsum() {
    run_stage("einsum", [](builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager) {
        passes::SymbolPromotion symbol_promotion;
        symbol_promotion.run(builder, manager, false);
        passes::Pipeline dataflow = passes::Pipeline::dataflow_simplification(true);
        dataflow.run(builder, manager);
        passes::EinsumDetectionPass detection;
        detection.run(builder, manager, false);
        passes::VisitorPass<passes::EinsumConversion> conversion;
        conversion.run(builder, manager, false);
        // A node that no conversion took has no dispatcher: it goes back into loops here, so that the
        // program compiles whatever pass runs after this one, or none.
        passes::Pipeline einsum_expansion = passes::einsum_expansion_pipeline();
        einsum_expansion.run(builder, manager);
    });
}

void PyStructuredKREL::normalize() {
    // The driver works on the program with a builder and an analysis manager of its own, outside any
    // frame: the revision moves first, so the Python analysis manager drops its answers however the call
    // ends.
    watch_->note_change();
    passes::normalization::normalize(*krel_, enable_fusion_);
}

bool PyStructuredKREL::promote_device_residency(bool is_rocm, bool verbose) {
    const passes::StatisticsScope scope("promote_device_residency", "Stage");
    // As for normalize: the call has its own builder and manager, and the revision moves first.
    watch_->note_change();
    return passes::promote_device_residency(*krel_, is_rocm, verbose);
}

}  // namespace krel::python
