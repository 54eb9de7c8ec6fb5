// Applies a JSON array of transformation descriptions (a recorder's history, or what the remote
// optimisation service sends back), rebuilding each transformation from its "transformation_type" with
// the class's own from_json. The sequence either applies whole or changes nothing: the array is checked
// first, then replayed on a clone of the program, and only when every entry applied there is it replayed
// on the program itself. The node objects of the program that callers hold therefore stay valid after a
// refusal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}

namespace krel::transformations {

class Replayer {
public:
    // Failures, none of which leaves a change behind:
    // - not an array: std::runtime_error "Transformation data must be an array.";
    // - an entry that is no object: the JSON library's type error 305; an object without
    //   "transformation_type": InvalidTransformationDescriptionException naming the member; a name that no
    //   row has: InvalidTransformationDescriptionException "Unknown transformation: <name>", or the
    //   library's type error 302 when the name is not a string;
    // - a from_json refusal (its own exception and message), and with skip_if_not_applicable false an
    //   InvalidTransformationException "Transformation <name> cannot be applied." for a refused test.
    // The analyses are invalidated after every entry, applied or skipped. The last argument is unused.
    void replay(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                const nlohmann::json& transformations, bool skip_if_not_applicable, std::size_t) const;
};

}  // namespace krel::transformations
