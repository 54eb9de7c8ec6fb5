// What the loop-carried dependency tests share: programs over arrays A, B (doubles), C (64-bit integers)
// and double scalars, the one-line description of a loop's pairs and infos ("raw A d", "waw s ?": kind,
// container, known distances or not), and the isl membership test of a distance vector.
#pragma once

#include <isl/ctx.h>
#include <isl/options.h>
#include <isl/set.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "tests/unit/analysis/dependency_fixture.h"

namespace analysis_test {

using krel::analysis::LoopCarriedDependency;
using krel::analysis::LoopCarriedDependencyAnalysis;
using krel::analysis::LoopCarriedDependencyPair;

inline const types::Scalar& int64() {
    static const types::Scalar type(types::PrimitiveType::Int64);
    return type;
}

// A, B: double arrays; C: an integer array; x, y, s, t: doubles; u: an integer scalar.
struct CarriedProgram : Program {
    CarriedProgram() : Program({"N", "M"}, {"i", "j", "k", "a", "b", "w0", "w1", "w2", "w3"}) {
        builder.add_container("A", types::Pointer(float64()), true);
        builder.add_container("B", types::Pointer(float64()), true);
        builder.add_container("C", types::Pointer(int64()), true);
        for (const char* name : {"x", "y", "s", "t"}) {
            builder.add_container(name, float64(), true);
        }
        builder.add_container("u", int64(), true);
    }
};

inline const char* kind_name(LoopCarriedDependency type) {
    switch (type) {
    case LoopCarriedDependency::read_after_write:
        return "raw";
    case LoopCarriedDependency::write_after_write:
        return "waw";
    default:
        return "war";
    }
}

inline std::string known(const krel::symbolic::maps::DependenceDeltas& deltas) {
    return deltas.deltas.empty() ? "?" : "d";
}

// The loop's pairs, each "kind container d|?", sorted (several pairs may read alike).
inline std::vector<std::string> describe_pairs(const LoopCarriedDependencyAnalysis& analysis,
                                               scf::StructuredLoop& loop) {
    std::vector<std::string> lines;
    for (const LoopCarriedDependencyPair& pair : analysis.pairs(loop)) {
        lines.push_back(std::string(kind_name(pair.type)) + " " + pair.source->container() + " " +
                        known(pair.deltas));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline std::vector<std::string> describe_infos(const LoopCarriedDependencyAnalysis& analysis,
                                               scf::StructuredLoop& loop) {
    std::vector<std::string> lines;
    for (const auto& [container, info] : analysis.dependencies(loop)) {
        lines.push_back(container + " " + kind_name(info.type) + " " + known(info.deltas));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The distance vector (one value per dimension, in order) lies in the set for the given parameter values
// (parameters without a value stay free). False when isl cannot read the text.
inline bool distance_in(const std::string& text, const std::vector<long>& distance,
                        const std::map<std::string, long>& parameters) {
    isl_ctx* ctx = isl_ctx_alloc();
    isl_options_set_on_error(ctx, ISL_ON_ERROR_CONTINUE);
    isl_set* set = isl_set_read_from_str(ctx, text.c_str());
    bool in = false;
    if (set != nullptr && isl_set_dim(set, isl_dim_set) == static_cast<isl_size>(distance.size())) {
        const isl_size count = isl_set_dim(set, isl_dim_param);
        for (isl_size p = 0; p < count && set != nullptr; ++p) {
            const char* name = isl_set_get_dim_name(set, isl_dim_param, static_cast<unsigned>(p));
            const auto value = name != nullptr ? parameters.find(name) : parameters.end();
            if (value != parameters.end()) {
                set = isl_set_fix_si(set, isl_dim_param, static_cast<unsigned>(p),
                                     static_cast<int>(value->second));
            }
        }
        for (std::size_t d = 0; d < distance.size() && set != nullptr; ++d) {
            set = isl_set_fix_si(set, isl_dim_set, static_cast<unsigned>(d), static_cast<int>(distance[d]));
        }
        in = set != nullptr && isl_set_is_empty(set) == isl_bool_false;
    }
    isl_set_free(set);
    isl_ctx_free(ctx);
    return in;
}

}  // namespace analysis_test
