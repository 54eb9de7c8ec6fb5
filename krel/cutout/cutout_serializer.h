// The document of one region of a function as a function of its own: the region is its body, and its
// containers, arguments and externals are exactly what the region uses, as the arguments analysis
// classifies them. Read back with the ordinary JSON reader, it is a standalone function that neither
// allocates nor frees what it is passed; a scalar it writes is passed by reference.
#pragma once

#include <nlohmann/json.hpp>

#include "krel/serializer/json_serializer.h"

namespace krel::serializer {

class CutoutSerializer : public JSONSerializer {
public:
    // The document named after the function and the region's element id, with every structure
    // definition of the function, no metadata and a void return type. The manager (of `function`) caches
    // the users and arguments it computes; std::invalid_argument when it or the region is null.
    nlohmann::json serialize(const StructuredKREL& function, analysis::AnalysisManager* manager,
                             structured_control_flow::Sequence* region) override;
};

}  // namespace krel::serializer
