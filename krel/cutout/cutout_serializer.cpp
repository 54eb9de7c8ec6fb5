/*
 * Builds the JSON document of a stand-alone function around one region. The region's users decide
 * which containers are declared, and the arguments analysis decides which of those are passed in
 * and in what form. The encodings of types, structures and the region itself come from the base
 * serializer. The set of used names, filled while containers are declared, later selects the
 * externals.
 */
#include "krel/cutout/cutout_serializer.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"

namespace krel::serializer {

using nlohmann::json;

json CutoutSerializer::serialize(const StructuredKREL& function, analysis::AnalysisManager* manager,
                                 structured_control_flow::Sequence* region) {
    if (manager == nullptr || region == nullptr) {
        throw Traced<std::invalid_argument>(
            "CutoutSerializer: a cut-out needs an analysis manager and a region");
    }
    json j;
    // Function "f" with a region of element id 12 becomes "f12", so two regions of one function
    // get different names.
    j["name"] = function.name() + std::to_string(region->element_id());
    j["element_counter"] = function.element_counter();
    j["type"] = function.type().value();
    // Whatever the function returns, the region hands its results back through its arguments.
    const types::Scalar nothing(types::StorageType::CPU_Stack(), 0, "", types::PrimitiveType::Void);
    json return_type;
    type_to_json(return_type, nothing);
    j["return_type"] = std::move(return_type);
    j["structures"] = structures_to_json(function);

    const analysis::UsersView view(manager->get<analysis::Users>(), *region);
    const auto& arguments = manager->get<analysis::ArgumentsAnalysis>().arguments(*manager, *region);

    // The null pointer is a symbol of every function, not a container: it is not declared.
    const std::string null_pointer = symbolic::__nullptr__()->get_name();
    json containers = json::object();
    std::unordered_set<std::string> used;
    for (const analysis::User* user : view.uses()) {
        const std::string& name = user->container();
        // The null pointer is tested first so that it never enters `used`, which also filters the
        // externals below. The insert fails on a repeated name, so a container with many uses is
        // declared once.
        if (name == null_pointer || !used.insert(name).second) {
            continue;
        }
        json entry;
        const auto argument = arguments.find(name);
        // Passed by value, such a scalar would take the region's result into a copy that the
        // caller never sees. A scalar that is only read keeps its own type.
        if (argument != arguments.end() && argument->second.is_scalar && argument->second.is_output) {
            type_to_json(entry, codegen::Reference(function.type(name)));
        } else {
            type_to_json(entry, function.type(name));
        }
        containers[name] = std::move(entry);
    }

    // The caller owns the memory of every argument.
    json argument_names = json::array();
    for (const auto& [name, argument] : arguments) {
        if (function.is_external(name)) {
            continue;
        }
        argument_names.push_back(name);
        // This edits the entry made by the loop above, so each argument must be among the used
        // containers: operator[] would otherwise create an entry with a storage type and nothing
        // else. For the same reason `containers` is moved into the document only after this loop.
        json& storage = containers[name]["storage_type"];
        storage["allocation"] = static_cast<std::uint64_t>(types::AllocationType::Unmanaged);
        storage["deallocation"] = static_cast<std::uint64_t>(types::AllocationType::Unmanaged);
    }
    j["containers"] = std::move(containers);
    j["arguments"] = std::move(argument_names);

    json externals = json::array();
    for (const std::string& name : function.externals()) {
        if (used.count(name) != 0) {
            externals.push_back(
                {{"name", name}, {"linkage_type", static_cast<std::int64_t>(function.linkage_type(name))}});
        }
    }
    j["externals"] = std::move(externals);
    j["metadata"] = json::object();
    json root;
    sequence_to_json(root, *region);
    j["root"] = std::move(root);
    return j;
}

}  // namespace krel::serializer
