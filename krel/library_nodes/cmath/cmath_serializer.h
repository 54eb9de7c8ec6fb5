// The JSON form of a C-math node: "code", the called name ("name", "sinf"), the function's C name
// ("function_stem", "sin") and the element type's number ("primitive_type", 14). Older documents hold
// only "name", whose suffix gives the precision: none Double, "f" Float, "l" X86_FP80. Documents under
// the older code "Intrinsic" are read as C-math nodes. Functions are read only through the closed table
// of names, so no stored text reaches the generated call.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::cmath {

class CMathNodeSerializer final : public serializer::LibraryNodeSerializer {
public:
    // InvalidKRELException from name() for a node without a floating-point type.
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // Everything is read and checked before the node is added: a wrong code ("Invalid library node
    // code"), an unknown name ("Unknown CMath function: ...") or a missing or mistyped key fails with
    // the block unchanged. The type number is not judged here; validation refuses a type that is not
    // floating-point.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::cmath
