// Owning handles of isl objects: each is freed exactly once. Declare the context (polyhedral::IslCtx)
// before the handles read into it, so that they go before it.
#pragma once

#include <isl/aff.h>
#include <isl/constraint.h>
#include <isl/map.h>
#include <isl/set.h>
#include <isl/space.h>
#include <isl/val.h>

#include <cstdlib>
#include <memory>

namespace krel::symbolic::isl_handles {

template <auto Free> struct IslFree {
    template <class T> void operator()(T* object) const { Free(object); }
};
using Map = std::unique_ptr<isl_map, IslFree<isl_map_free>>;
using Set = std::unique_ptr<isl_set, IslFree<isl_set_free>>;
using Space = std::unique_ptr<isl_space, IslFree<isl_space_free>>;
using Constraint = std::unique_ptr<isl_constraint, IslFree<isl_constraint_free>>;
using BasicSet = std::unique_ptr<isl_basic_set, IslFree<isl_basic_set_free>>;
using Aff = std::unique_ptr<isl_aff, IslFree<isl_aff_free>>;
using PwAff = std::unique_ptr<isl_pw_aff, IslFree<isl_pw_aff_free>>;
using MultiAff = std::unique_ptr<isl_multi_aff, IslFree<isl_multi_aff_free>>;
using PwMultiAff = std::unique_ptr<isl_pw_multi_aff, IslFree<isl_pw_multi_aff_free>>;
using Val = std::unique_ptr<isl_val, IslFree<isl_val_free>>;

struct PlainFree {
    void operator()(char* text) const { std::free(text); }
};
// Texts isl hands out.
using Text = std::unique_ptr<char, PlainFree>;

}  // namespace krel::symbolic::isl_handles
