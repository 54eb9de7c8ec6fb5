// The fixed vocabularies of operations as Python enumerations. Tasklet codes compare with plain
// integers, since their numbering is the stored one; C-math functions do not.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/python/bindings.h"
#include "krel/python/enum_binding.h"

namespace py = pybind11;

namespace krel::python {

// This list is written by hand, so a new tasklet code stays unknown to Python until it gets a row.
// Each name is paired with its enumerator separately: a mismatched row would still compile and
// give Python the wrong operation under that name.
void register_tasklet_code_enum(py::module_& m) {
    using data_flow::TaskletCode;
    // With IntegerEquality::Accepted, a stored number can be compared directly with a member.
    // Renumbering TaskletCode therefore changes the result of such comparisons in Python code.
    bind_enumeration<TaskletCode>(
        m, "TaskletCode",
        {
            {"assign", TaskletCode::assign},     {"fp_neg", TaskletCode::fp_neg},
            {"fp_add", TaskletCode::fp_add},     {"fp_sub", TaskletCode::fp_sub},
            {"fp_mul", TaskletCode::fp_mul},     {"fp_div", TaskletCode::fp_div},
            {"fp_rem", TaskletCode::fp_rem},     {"fp_fma", TaskletCode::fp_fma},
            {"fp_oeq", TaskletCode::fp_oeq},     {"fp_one", TaskletCode::fp_one},
            {"fp_oge", TaskletCode::fp_oge},     {"fp_ogt", TaskletCode::fp_ogt},
            {"fp_ole", TaskletCode::fp_ole},     {"fp_olt", TaskletCode::fp_olt},
            {"fp_ord", TaskletCode::fp_ord},     {"fp_ueq", TaskletCode::fp_ueq},
            {"fp_une", TaskletCode::fp_une},     {"fp_ugt", TaskletCode::fp_ugt},
            {"fp_uge", TaskletCode::fp_uge},     {"fp_ult", TaskletCode::fp_ult},
            {"fp_ule", TaskletCode::fp_ule},     {"fp_uno", TaskletCode::fp_uno},
            {"int_add", TaskletCode::int_add},   {"int_sub", TaskletCode::int_sub},
            {"int_mul", TaskletCode::int_mul},   {"int_sdiv", TaskletCode::int_sdiv},
            {"int_srem", TaskletCode::int_srem}, {"int_udiv", TaskletCode::int_udiv},
            {"int_urem", TaskletCode::int_urem}, {"int_and", TaskletCode::int_and},
            {"int_or", TaskletCode::int_or},     {"int_xor", TaskletCode::int_xor},
            {"int_shl", TaskletCode::int_shl},   {"int_ashr", TaskletCode::int_ashr},
            {"int_lshr", TaskletCode::int_lshr}, {"int_smin", TaskletCode::int_smin},
            {"int_smax", TaskletCode::int_smax}, {"int_scmp", TaskletCode::int_scmp},
            {"int_umin", TaskletCode::int_umin}, {"int_umax", TaskletCode::int_umax},
            {"int_ucmp", TaskletCode::int_ucmp}, {"int_eq", TaskletCode::int_eq},
            {"int_ne", TaskletCode::int_ne},     {"int_sge", TaskletCode::int_sge},
            {"int_sgt", TaskletCode::int_sgt},   {"int_sle", TaskletCode::int_sle},
            {"int_slt", TaskletCode::int_slt},   {"int_uge", TaskletCode::int_uge},
            {"int_ugt", TaskletCode::int_ugt},   {"int_ule", TaskletCode::int_ule},
            {"int_ult", TaskletCode::int_ult},   {"int_abs", TaskletCode::int_abs},
        },
        IntegerEquality::Accepted);
}

// Unlike the tasklet codes, these members are collected at run time, so a function added to the
// table appears in Python without a change here.
void register_cmath_function_enum(py::module_& m) {
    using math::cmath::CMathFunction;
    // The members are the names of the function table, in its order.
    std::vector<std::pair<const char*, CMathFunction>> members;
    // The entry is taken by reference, so the names come from the table itself and not from a loop
    // copy.
    for (const math::cmath::CMathFunctionEntry& entry : math::cmath::cmath_functions) {
        // Only the pointer to the name is stored, so the table's text must stay in place at least
        // until bind_enumeration has read it.
        members.emplace_back(entry.name, entry.function);
    }
    // Refused keeps a member from comparing equal to a plain integer, so Python code has to
    // compare with members and not rely on their numbers.
    bind_enumeration<CMathFunction>(m, "CMathFunction", members, IntegerEquality::Refused);
}

}  // namespace krel::python
