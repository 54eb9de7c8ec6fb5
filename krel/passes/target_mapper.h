// A target's rule for choosing the implementation of library nodes: a mapper looks at one node and either
// claims it (sets its implementation type, typically) or declines. The target mapping pass offers every
// library node of a function to a target's mappers in turn (target_mapping_pass.h).
#pragma once

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::data_flow {
class LibraryNode;
}

namespace krel::plugins {

class TargetMapper {
public:
    virtual ~TargetMapper() = default;

    // True when this mapper has handled the node; later mappers are then not asked about it. A declined
    // node is left as it was.
    virtual bool try_map(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                         data_flow::LibraryNode& node) const = 0;
};

}  // namespace krel::plugins
