// Functions to draw: a structured function whose containers and names a test sets directly (so that
// names the builder would refuse still reach the drawing), and the drawing helpers every visualizer
// test uses.
#pragma once

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/visualizer/dot_visualizer.h"

namespace krel::testing {

namespace sym = krel::symbolic;
namespace scf = krel::structured_control_flow;
using krel::types::PrimitiveType;

class SketchKREL : public StructuredKREL {
public:
    explicit SketchKREL(const std::string& name = "f") : StructuredKREL(name, FunctionType_CPU) {}

    void declare(const std::string& name, const types::IType& type) { containers_[name] = type.clone(); }
    void declare(const std::string& name, PrimitiveType primitive) {
        declare(name, types::Scalar(primitive));
    }
    void declare_argument(const std::string& name, const types::IType& type) {
        declare(name, type);
        arguments_.push_back(name);
    }
    void declare_external(const std::string& name, const types::IType& type) {
        declare(name, type);
        externals_.push_back(name);
        linkage_types_[name] = LinkageType_External;
    }
    void define_structure(const types::StructureDefinition& definition) {
        structures_[definition.name()] = definition.clone();
    }
};

// A DOT visualizer whose printer and options a test reaches directly.
class ProbeVisualizer : public visualizer::DotVisualizer {
public:
    using DotVisualizer::chain_scopes_;
    using DotVisualizer::DotVisualizer;
    using DotVisualizer::replacements_;
    using DotVisualizer::show_element_ids_;
    using DotVisualizer::stream_;

    // The text written since the last call.
    std::string take() {
        std::string text = stream_.str();
        stream_.clear();
        return text;
    }
};

inline std::string draw(const Function& function) {
    visualizer::DotVisualizer visualizer(function);
    visualizer.visualize();
    return visualizer.stream().str();
}

}  // namespace krel::testing
