// Applies a JSON array of transformation descriptions (a recorder's history, or what the remote
// optimisation service sends back), rebuilding each transformation from its "transformation_type" with
// the class's own from_json. The sequence either applies whole or changes nothing: the array is checked
// first, then replayed on a clone of the program, and only when every entry applied there is it replayed
// on the program itself. The node objects of the program that callers hold therefore stay valid after a
// refusal.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "krel/transformations/transformation_exceptions.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}

namespace krel::transformations {

// One row of the replayer: rebuilds the entry's transformation, tests it and applies it; a refusal is
// InvalidTransformationException "Transformation <name> cannot be applied." unless skip_if_not_applicable.
using ReplayFunction = void (*)(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager, const nlohmann::json& entry,
                                bool skip_if_not_applicable);

// The row of a class with a static from_json(builder, entry) returning it by value.
template <class T>
void replay_as(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               const nlohmann::json& entry, bool skip_if_not_applicable) {
    T transformation = T::from_json(builder, entry);
    if (transformation.can_be_applied(builder, analysis_manager)) {
        transformation.apply(builder, analysis_manager);
    } else if (!skip_if_not_applicable) {
        throw InvalidTransformationException("Transformation " + transformation.name() +
                                             " cannot be applied.");
    }
}

// A row for a class that this layer cannot name (the device transformations of krel/targets/), looked
// up after the built-in rows. The first registration of a name wins: a name that has a row already keeps
// it and false is returned. Safe to call from several threads, and while other threads replay.
bool register_replay_row(const std::string& name, ReplayFunction replay);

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
