/*
 * Turns a tasklet's code and input names into the text of one C-family expression. Small lambdas
 * build the recurring shapes (NaN tests, unordered comparisons, selections) and a single switch
 * picks one per code. The NaN test's name is the one part that varies between languages.
 * Comparisons and selections come back without outer parentheses, so a caller that embeds the text
 * in a larger expression must add them.
 */
#include "krel/codegen/language_extensions/tasklet_spelling.h"

#include <stdexcept>

#include "krel/ir/traced_exception.h"

namespace krel::codegen {

namespace {

using data_flow::TaskletCode;

// The operator text brings its own spaces: "x", " + ", "y" gives "x + y".
std::string binary(const std::string& a, const char* op, const std::string& b) {
    return a + op + b;
}

}  // namespace

std::string tasklet_expression(const data_flow::Tasklet& tasklet, std::string_view isnan_name) {
    const TaskletCode code = tasklet.code();
    // Inputs are fetched through lambdas so that an operand is looked up when a case needs it.
    // Reading input 1 up front would make one-input codes such as assign and fp_neg throw.
    const auto a = [&]() -> const std::string& {
        return tasklet.input(0);
    };
    const auto b = [&]() -> const std::string& {
        return tasklet.input(1);
    };
    // Copied into a string because the pieces below are joined with operator+.
    const std::string isnan(isnan_name);
    const auto either_nan = [&] {
        return isnan + "(" + a() + ") || " + isnan + "(" + b() + ")";
    };
    // For inputs x and y in C++ this is "!std::isnan(x) && !std::isnan(y)".
    const auto neither_nan = [&] {
        return "!" + isnan + "(" + a() + ") && !" + isnan + "(" + b() + ")";
    };
    // The unordered comparisons: true on a NaN operand, else the plain relation.
    const auto unordered = [&](const char* op) {
        return either_nan() + " || " + binary(a(), op, b());
    };
    // Operand names appear twice in the text, so they must be plain names without side effects. On
    // a tie the second input is chosen, which has the same value.
    const auto select = [&](const char* op) {
        return a() + op + b() + " ? " + a() + " : " + b();
    };

    // There is no default case, so a compiler can warn when a new enumerator is left out; a value
    // that matches no case falls through to the throw at the end.
    switch (code) {
    case TaskletCode::assign:
        return a();
    case TaskletCode::fp_neg:
        return "-" + a();
    case TaskletCode::fp_add:
    case TaskletCode::int_add:
        return binary(a(), " + ", b());
    case TaskletCode::fp_sub:
    case TaskletCode::int_sub:
        return binary(a(), " - ", b());
    case TaskletCode::fp_mul:
    case TaskletCode::int_mul:
        return binary(a(), " * ", b());
    case TaskletCode::fp_div:
    case TaskletCode::int_sdiv:
    case TaskletCode::int_udiv:
        return binary(a(), " / ", b());
    // The % operator takes integers only, so the floating-point remainder needs a library call.
    case TaskletCode::fp_rem:
        return "fmod(" + a() + ", " + b() + ")";
    case TaskletCode::fp_fma:
        return a() + " * " + b() + " + " + tasklet.input(2);
    // Ordered comparisons must be false on a NaN operand, and ==, <, <=, > and >= already are, so
    // these share the integer text without a NaN test.
    case TaskletCode::fp_oeq:
    case TaskletCode::int_eq:
        return binary(a(), " == ", b());
    // The exception among the ordered comparisons: != is true when an operand is NaN, so both
    // operands have to be tested first.
    case TaskletCode::fp_one:
        return neither_nan() + " && " + binary(a(), " != ", b());
    case TaskletCode::fp_oge:
    case TaskletCode::int_sge:
    case TaskletCode::int_uge:
        return binary(a(), " >= ", b());
    case TaskletCode::fp_ogt:
    case TaskletCode::int_sgt:
    case TaskletCode::int_ugt:
        return binary(a(), " > ", b());
    case TaskletCode::fp_ole:
    case TaskletCode::int_sle:
    case TaskletCode::int_ule:
        return binary(a(), " <= ", b());
    case TaskletCode::fp_olt:
    case TaskletCode::int_slt:
    case TaskletCode::int_ult:
        return binary(a(), " < ", b());
    case TaskletCode::fp_ord:
        return neither_nan();
    case TaskletCode::fp_ueq:
        return unordered(" == ");
    case TaskletCode::fp_une:
        return unordered(" != ");
    case TaskletCode::fp_ugt:
        return unordered(" > ");
    case TaskletCode::fp_uge:
        return unordered(" >= ");
    case TaskletCode::fp_ult:
        return unordered(" < ");
    case TaskletCode::fp_ule:
        return unordered(" <= ");
    case TaskletCode::fp_uno:
        return either_nan();
    case TaskletCode::int_srem:
    case TaskletCode::int_urem:
        return binary(a(), " % ", b());
    case TaskletCode::int_and:
        return binary(a(), " & ", b());
    case TaskletCode::int_or:
        return binary(a(), " | ", b());
    case TaskletCode::int_xor:
        return binary(a(), " ^ ", b());
    case TaskletCode::int_shl:
        return binary(a(), " << ", b());
    // Whether the shift copies the sign bit or brings in zeros follows from the operand variable's
    // type, not from this text.
    case TaskletCode::int_ashr:
    case TaskletCode::int_lshr:
        return binary(a(), " >> ", b());
    case TaskletCode::int_smin:
    case TaskletCode::int_umin:
        return select(" < ");
    case TaskletCode::int_smax:
    case TaskletCode::int_umax:
        return select(" > ");
    // A three-way comparison: 2 and 5 give -1, 5 and 2 give 1, equal values give 0. The inner
    // parentheses only make the nesting plain.
    case TaskletCode::int_scmp:
    case TaskletCode::int_ucmp:
        return a() + " < " + b() + " ? -1 : (" + a() + " > " + b() + " ? 1 : 0)";
    case TaskletCode::int_ne:
        return binary(a(), " != ", b());
    case TaskletCode::int_abs:
        return "(" + a() + " < 0 ? -" + a() + " : " + a() + ")";
    }
    throw Traced<std::invalid_argument>("Invalid tasklet code");
}

}  // namespace krel::codegen
