// Removes copies through scalar temporaries inside a block: a value copied by an assign tasklet into a
// scalar and then read is read from where it came from, and a value computed into a scalar and then
// copied is written straight to the copy's destination. Only assign tasklets and their temporaries go;
// computing tasklets are never merged. A temporary that is used anywhere else stays.
#pragma once

#include <string>

#include "krel/analysis/users.h"
#include "krel/ir/element.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class TaskletFusion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    // The uses are those of the function when the visitor is made; a run does not refresh them.
    TaskletFusion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // The container is read and written only through this element.
    bool container_allowed_accesses(const std::string& container, const Element* element) const;

private:
    bool forward_loads(structured_control_flow::Block& block);
    bool store_results(structured_control_flow::Block& block);

    analysis::Users& users_;
};

}  // namespace krel::passes
