// Where the builder-driven visitors start: at the root of the function the builder is building. The
// visitors only hold the builder they are given; reading its function needs the builder's own header,
// so these definitions live beside the builder and ir/visitor includes nothing above the IR.
#include "krel/ir/visitor/structured_krel_visitor.h"

#include "krel/builder/structured_krel_builder.h"

namespace krel::visitor {

bool StructuredKRELVisitor::visit() {
    return visit_internal(builder_.subject().root());
}

bool NonStoppingStructuredKRELVisitor::visit() {
    visit_internal(builder_.subject().root());
    return applied_;
}

}  // namespace krel::visitor
