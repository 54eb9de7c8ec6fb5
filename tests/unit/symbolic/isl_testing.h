// Shared pieces of the isl tests: reading a text back into isl (every text the builders write must be
// readable unless it is meant not to be), and looking into a parametric set at fixed parameter values,
// against which the polyhedral answers are checked by enumeration.
#pragma once

#include <isl/ctx.h>
#include <isl/map.h>
#include <isl/point.h>
#include <isl/set.h>
#include <isl/space.h>
#include <isl/val.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "krel/symbolic/polyhedral.h"
#include "tests/unit/bounds/facts.h"

namespace isl_test {

using bounds_test::Facts;
using bounds_test::I;
using bounds_test::P;
using bounds_test::S;
using krel::testing::describe;
namespace sym = krel::symbolic;
using sym::Expression;
using sym::Symbol;

inline bool reads_as_map(const std::string& text) {
    sym::polyhedral::IslCtx context;
    isl_map* map = isl_map_read_from_str(context.ctx, text.c_str());
    const bool readable = map != nullptr;
    isl_map_free(map);
    return readable;
}

inline std::vector<Expression> V(std::initializer_list<const char*> texts) {
    std::vector<Expression> result;
    for (const char* t : texts) {
        result.push_back(P(t));
    }
    return result;
}

using Point = std::vector<long>;

// The points of a set text with its parameters fixed to `parameters` (by name; a parameter the map
// does not name is an error). Empty with `ok` false when the text cannot be read or the set is unbounded.
inline std::set<Point> points_of(const std::string& text, const std::map<std::string, long>& parameters,
                                 bool& ok) {
    ok = false;
    std::set<Point> result;
    sym::polyhedral::IslCtx context;
    isl_set* set = isl_set_read_from_str(context.ctx, text.c_str());
    if (set == nullptr) {
        return result;
    }
    const isl_size count = isl_set_dim(set, isl_dim_param);
    for (isl_size k = 0; k < count && set != nullptr; ++k) {
        const char* name = isl_set_get_dim_name(set, isl_dim_param, static_cast<unsigned>(k));
        const auto found = name != nullptr ? parameters.find(name) : parameters.end();
        if (found == parameters.end()) {
            isl_set_free(set);
            return result;
        }
        set = isl_set_fix_si(set, isl_dim_param, static_cast<unsigned>(k), static_cast<int>(found->second));
    }
    if (set != nullptr) {
        set = isl_set_project_out(set, isl_dim_param, 0, static_cast<unsigned>(count));
    }
    if (set == nullptr || isl_set_is_bounded(set) != isl_bool_true) {
        isl_set_free(set);
        return result;
    }
    const isl_size dims = isl_set_dim(set, isl_dim_set);
    struct Visit {
        std::set<Point>* out;
        isl_size dims;
    } visit{&result, dims};
    const isl_stat status = isl_set_foreach_point(
        set,
        [](isl_point* point, void* user) -> isl_stat {
            auto* v = static_cast<Visit*>(user);
            Point p;
            for (isl_size k = 0; k < v->dims; ++k) {
                isl_val* value = isl_point_get_coordinate_val(point, isl_dim_set, static_cast<int>(k));
                p.push_back(isl_val_get_num_si(value));
                isl_val_free(value);
            }
            isl_point_free(point);
            v->out->insert(std::move(p));
            return isl_stat_ok;
        },
        &visit);
    isl_set_free(set);
    ok = status == isl_stat_ok;
    return result;
}

}  // namespace isl_test
