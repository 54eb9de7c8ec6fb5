/*
 * Asks the dependency analysis where the loop header's two writes of the induction variable, the
 * init and the update, can be read, and answers yes at the first read outside the loop.
 */
#include "krel/analysis/induction_exit_value.h"

#include <stdexcept>
#include <string>

#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/users.h"

namespace krel::analysis {

bool exit_value_may_be_read(AnalysisManager& manager, structured_control_flow::StructuredLoop& loop) {
    Users& users = manager.get<Users>();
    DataDependencyAnalysis& dependencies = manager.get<DataDependencyAnalysis>();
    const std::string& name = loop.indvar()->get_name();
    for (const bool init : {true, false}) {
        if (!users.has_user(name, &loop, Use::WRITE, init, false, !init)) {
            continue;
        }
        User* write = users.get_user(name, &loop, Use::WRITE, init, false, !init);
        try {
            for (const User* read : dependencies.defines(*write)) {
                // A read with no element cannot be placed inside the loop, so it counts as outside
                // before lies_inside is asked.
                if (read->element() == nullptr || !Users::lies_inside(*read, loop)) {
                    return true;
                }
            }
        } catch (const std::out_of_range&) {
            return true;
        }
    }
    return false;
}

}  // namespace krel::analysis
