// Applies one named recipe of loop transformations to a program's JSON and writes the JSON back, so that
// the benchmark script can time each recipe's code against the untransformed program and NumPy without
// Python bindings for the transformations. Recipes come from a closed table; a loop is named by its
// position in the nest (the k-th loop directly below the root, then the k-th loop directly below it).
//
//     transformation_recipe RECIPE IN.json OUT.json      (transformation_recipe --list prints the table)
#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/normalization/perfect_loop_distribution.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"
#include "krel/serializer/json_serializer.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_unit_stride.h"
#include "krel/transformations/map_collapse.h"

namespace {

namespace scf = krel::structured_control_flow;

// The loops directly below the node: reached without passing through another loop.
void child_loops(scf::ControlFlowNode& node, std::vector<scf::StructuredLoop*>& loops) {
    krel::analysis::for_each_child(node, [&](scf::ControlFlowNode& child) {
        switch (child.element_type()) {
        case krel::ElementType_For:
        case krel::ElementType_Map:
        case krel::ElementType_Reduce:
            loops.push_back(&static_cast<scf::StructuredLoop&>(child));
            return;
        default:
            child_loops(child, loops);
        }
    });
}

// The loop at the position ({0, 1}: the second loop inside the first outermost one).
scf::StructuredLoop& loop_at(scf::Sequence& root, const std::vector<std::size_t>& position) {
    scf::ControlFlowNode* node = &root;
    scf::StructuredLoop* loop = nullptr;
    for (const std::size_t k : position) {
        std::vector<scf::StructuredLoop*> loops;
        child_loops(*node, loops);
        if (k >= loops.size()) {
            throw std::runtime_error("the program has no loop at a position the recipe names");
        }
        loop = loops[k];
        node = loop;
    }
    if (loop == nullptr) {
        throw std::runtime_error("a recipe step names no loop");
    }
    return *loop;
}

// The transformations a step may name; the passes take the whole program. An interchange names the outer
// loop; the inner one is the only child of its body.
enum class Step {
    loop_shift,
    loop_unit_stride,
    loop_interchange,
    loop_normal_form,
    stride_minimization,
    loop_normalization,
    map_collapse
};

struct RecipeStep {
    Step transformation;
    // Empty for a step over the whole program.
    std::vector<std::size_t> position;
};

struct Recipe {
    const char* name;
    const char* description;
    std::vector<RecipeStep> steps;
};

const std::vector<Recipe>& recipes() {
    static const std::vector<Recipe> table = {
        {"untransformed", "the program as it came", {}},
        {"unit_stride_rows",
         "the first loop inside the first outermost one shifted to 0, then stepped by one",
         {{Step::loop_shift, {0, 0}}, {Step::loop_unit_stride, {0, 0}}}},
        {"normal_form", "the loop normal form pass over the whole program", {{Step::loop_normal_form, {}}}},
        {"interchange_outer",
         "the first outermost loop exchanged with the loop directly inside it",
         {{Step::loop_interchange, {0}}}},
        {"stride_minimization",
         "stride minimisation over the whole program",
         {{Step::stride_minimization, {}}}},
        {"loop_normalization",
         "the pipeline \"Loop Normalization\": perfect loop distribution, then stride minimisation",
         {{Step::loop_normalization, {}}}},
        {"collapse_outer",
         "the first outermost map and the map directly inside it collapsed into one map",
         {{Step::map_collapse, {0}}}},
    };
    return table;
}

// Whether the step's transformation applied.
bool apply_step(krel::builder::StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager,
                const RecipeStep& step) {
    namespace normalization = krel::passes::normalization;
    switch (step.transformation) {
    case Step::loop_normal_form:
        return normalization::LoopNormalFormPass().run(builder, manager, false);
    case Step::stride_minimization:
        return normalization::StrideMinimization().run(builder, manager, false);
    case Step::loop_normalization: {
        krel::passes::Pipeline pipeline("Loop Normalization");
        pipeline.add_pass<normalization::PerfectLoopDistributionPass>();
        pipeline.add_pass<normalization::StrideMinimization>();
        return pipeline.run(builder, manager);
    }
    default:
        break;
    }
    scf::StructuredLoop& loop = loop_at(builder.subject().root(), step.position);
    switch (step.transformation) {
    case Step::loop_shift:
        return krel::transformations::LoopShift(loop).try_apply(builder, manager);
    case Step::loop_unit_stride:
        return krel::transformations::LoopUnitStride(loop).try_apply(builder, manager);
    case Step::loop_interchange: {
        if (loop.root().size() != 1 || dynamic_cast<scf::StructuredLoop*>(&loop.root().at(0)) == nullptr) {
            return false;
        }
        return krel::transformations::LoopInterchange(loop,
                                                      static_cast<scf::StructuredLoop&>(loop.root().at(0)))
            .try_apply(builder, manager);
    }
    case Step::map_collapse:
        return loop.element_type() == krel::ElementType_Map &&
               krel::transformations::MapCollapse(static_cast<scf::Map&>(loop), 2)
                   .try_apply(builder, manager);
    default:
        break;
    }
    return false;
}

int run(const std::string& name, const std::string& in_path, const std::string& out_path) {
    const Recipe* recipe = nullptr;
    for (const Recipe& candidate : recipes()) {
        if (name == candidate.name) {
            recipe = &candidate;
        }
    }
    if (recipe == nullptr) {
        std::cerr << "[ERROR] unknown recipe " << nlohmann::json(name).dump() << " (--list names them)\n";
        return 2;
    }
    std::ifstream in(in_path);
    if (!in) {
        std::cerr << "[ERROR] cannot read " << in_path << "\n";
        return 1;
    }
    const nlohmann::json document = nlohmann::json::parse(in);
    krel::serializer::JSONSerializer serializer;
    std::unique_ptr<krel::StructuredKREL> program = serializer.deserialize(document);
    {
        krel::builder::StructuredKRELBuilder builder(*program);
        krel::analysis::AnalysisManager manager(*program);
        int applied = 0;
        for (const RecipeStep& step : recipe->steps) {
            applied += apply_step(builder, manager, step) ? 1 : 0;
        }
        std::cerr << "[INFO] " << recipe->name << ": " << applied << " transformations applied\n";
    }
    program->validate();
    std::ofstream out(out_path);
    out << serializer.serialize(*program, nullptr, nullptr).dump();
    if (!out) {
        std::cerr << "[ERROR] cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Recipe& recipe : recipes()) {
            std::cout << recipe.name << "\t" << recipe.description << "\n";
        }
        return 0;
    }
    if (argc != 4) {
        std::cerr << "usage: transformation_recipe RECIPE IN.json OUT.json | --list\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& error) {
        std::cerr << "[ERROR] " << error.what() << "\n";
        return 1;
    }
}
