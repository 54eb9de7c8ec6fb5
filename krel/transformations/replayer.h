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

// The most entries a sequence may hold: far more than a scheduler's history of any program, few enough that
// a sequence from a peer cannot hold the client for long (each entry costs about a pass over the program).
inline constexpr std::size_t kMaxReplayEntries = 1024;

class Replayer {
public:
    // Failures, none of which leaves a change behind, and nothing else is thrown:
    // - not an array: std::runtime_error "Transformation data must be an array.";
    // - an entry that is no object: the JSON library's type error 305; an object without
    //   "transformation_type": InvalidTransformationDescriptionException naming the member; a name that no
    //   row has: InvalidTransformationDescriptionException "Unknown transformation: <name>", or the
    //   library's type error 302 when the name is not a string;
    // - then, every name known, more than kMaxReplayEntries entries:
    // InvalidTransformationDescriptionException
    //   "Transformation data holds <n> entries; a sequence holds at most 1024.";
    // - a from_json refusal: InvalidTransformationDescriptionException naming the class and the member or
    //   parameter (a parameter that is no finite value of the type it is used in among them), the
    //   library's type error 302 for a member of another JSON type, or "Element with ID <id> not found." /
    //   "... is not a StructuredLoop." as std::runtime_error from the classes whose element errors are
    //   runtime errors (LoopShift, LoopSkewing) and as InvalidKRELException from LoopInterchange;
    // - with skip_if_not_applicable false, InvalidTransformationException "Transformation <name> cannot be
    //   applied." for a refused test (a parameter that does not fit the loop it is applied to among them);
    // - a symbolic-core exception from any step of an entry: InvalidTransformationDescriptionException
    //   "Replayer: entry <index> (<name>): <message>".
    // The analyses are invalidated after every entry, applied or skipped; the time is linear in the
    // number of entries for a program of a given size. The last argument is unused. fuzz/ holds the
    // harness that checks these promises (fuzz::replayer_round_trip).
    void replay(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                const nlohmann::json& transformations, bool skip_if_not_applicable, std::size_t) const;
};

}  // namespace krel::transformations
