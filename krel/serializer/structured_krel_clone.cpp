// StructuredKREL::clone() copies a function by writing its document and reading it back. The definition
// lives beside the file format rather than with the function, so that the IR includes nothing above it.
#include "krel/ir/structured/structured_krel.h"

#include "krel/serializer/json_serializer.h"

namespace krel {

std::unique_ptr<StructuredKREL> StructuredKREL::clone() const {
    serializer::JSONSerializer serializer;
    const nlohmann::json document = serializer.serialize(*this, nullptr, nullptr);
    return serializer.deserialize(document);
}

}  // namespace krel
