// The C++ text of every tasklet code over the connector names _in1, _in2, _in3. What the texts compute
// is checked against NumPy by tests/python/test_tasklet_spelling.py over the harness that
// tests/support/krel/testing/tasklet_harness.h writes; the harness must compile here too.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/language_extensions/tasklet_spelling.h"
#include "krel/testing/tasklet_harness.h"

namespace krel::codegen {
namespace {

using data_flow::TaskletCode;

// Checks the right-hand side that the C++ extension prints for a tasklet, driven by a table whose
// position is the numeric value of the tasklet code. The fixture places tasklets in one block of a
// small function, and the tests hand them to the printer and compare the result with the table,
// with texts over other operand names, or with the expected exception. The table therefore has to
// follow the enumeration's order exactly. A last test only puts the harness source through a
// syntax check and compares no values.
const std::string nan_test = "std::isnan(_in1) || std::isnan(_in2)";

// Entry k belongs to the code with value k, so a new code needs its text at the same position; the
// trailing names are comments and nothing checks them. The table must also stay below nan_test,
// which it reads during initialisation. Ordered comparisons mostly rely on C++ operators being
// false for NaN, but != is true for NaN, so fp_one has to exclude it explicitly: NaN against 1
// must give false. Signed and unsigned variants share one text, for example int_sdiv and int_udiv,
// so the signedness has to come from the operands' types.
const std::vector<std::string> texts = {
    "_in1",                                                    // assign
    "-_in1",                                                   // fp_neg
    "_in1 + _in2",                                             // fp_add
    "_in1 - _in2",                                             // fp_sub
    "_in1 * _in2",                                             // fp_mul
    "_in1 / _in2",                                             // fp_div
    "fmod(_in1, _in2)",                                        // fp_rem
    "_in1 * _in2 + _in3",                                      // fp_fma
    "_in1 == _in2",                                            // fp_oeq
    "!std::isnan(_in1) && !std::isnan(_in2) && _in1 != _in2",  // fp_one
    "_in1 >= _in2",                                            // fp_oge
    "_in1 > _in2",                                             // fp_ogt
    "_in1 <= _in2",                                            // fp_ole
    "_in1 < _in2",                                             // fp_olt
    "!std::isnan(_in1) && !std::isnan(_in2)",                  // fp_ord
    nan_test + " || _in1 == _in2",                             // fp_ueq
    nan_test + " || _in1 != _in2",                             // fp_une
    nan_test + " || _in1 > _in2",                              // fp_ugt
    nan_test + " || _in1 >= _in2",                             // fp_uge
    nan_test + " || _in1 < _in2",                              // fp_ult
    nan_test + " || _in1 <= _in2",                             // fp_ule
    nan_test,                                                  // fp_uno
    "_in1 + _in2",                                             // int_add
    "_in1 - _in2",                                             // int_sub
    "_in1 * _in2",                                             // int_mul
    "_in1 / _in2",                                             // int_sdiv
    "_in1 % _in2",                                             // int_srem
    "_in1 / _in2",                                             // int_udiv
    "_in1 % _in2",                                             // int_urem
    "_in1 & _in2",                                             // int_and
    "_in1 | _in2",                                             // int_or
    "_in1 ^ _in2",                                             // int_xor
    "_in1 << _in2",                                            // int_shl
    "_in1 >> _in2",                                            // int_ashr
    "_in1 >> _in2",                                            // int_lshr
    "_in1 < _in2 ? _in1 : _in2",                               // int_smin
    "_in1 > _in2 ? _in1 : _in2",                               // int_smax
    "_in1 < _in2 ? -1 : (_in1 > _in2 ? 1 : 0)",                // int_scmp
    "_in1 < _in2 ? _in1 : _in2",                               // int_umin
    "_in1 > _in2 ? _in1 : _in2",                               // int_umax
    "_in1 < _in2 ? -1 : (_in1 > _in2 ? 1 : 0)",                // int_ucmp
    "_in1 == _in2",                                            // int_eq
    "_in1 != _in2",                                            // int_ne
    "_in1 >= _in2",                                            // int_sge
    "_in1 > _in2",                                             // int_sgt
    "_in1 <= _in2",                                            // int_sle
    "_in1 < _in2",                                             // int_slt
    "_in1 >= _in2",                                            // int_uge
    "_in1 > _in2",                                             // int_ugt
    "_in1 <= _in2",                                            // int_ule
    "_in1 < _in2",                                             // int_ult
    "(_in1 < 0 ? -_in1 : _in1)",                               // int_abs
};

class CppTaskletTest : public ::testing::Test {
protected:
    // One block under the root is enough for the tasklets of a test, since the printer is asked
    // about each tasklet separately. The empty prefix matches the other printer tests.
    CppTaskletTest()
        : builder_("f", FunctionType_CPU), extension_(builder_.subject(), ""),
          block_(builder_.add_block(builder_.subject().root())) {}

    // Adds to the shared block on each call, so tasklets accumulate during a test. The output
    // connector is fixed to _out and does not appear in the expected texts, which cover only the
    // computed expression.
    data_flow::Tasklet& tasklet(TaskletCode code, const std::vector<std::string>& inputs) {
        return builder_.add_tasklet(block_, code, "_out", inputs);
    }

    // Has to be declared first: extension_ and block_ are both initialised from it, and block_
    // refers to an object created through this builder.
    builder::StructuredKRELBuilder builder_;
    CPPLanguageExtension extension_;
    structured_control_flow::Block& block_;
};

TEST_F(CppTaskletTest, EveryCode) {
    // Relies on int_abs being the last code, with value 51 for the 52 texts. It is an ASSERT
    // because with a different count the index below would pair codes with the wrong texts. A code
    // inserted before int_abs without a text raises the right-hand side and stops the test here.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(TaskletCode::int_abs) + 1);
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const auto code = static_cast<TaskletCode>(k);
        std::vector<std::string> inputs = {"_in1", "_in2", "_in3"};
        // Cuts the three names down to what the code takes: fp_neg keeps only _in1, fp_add keeps
        // two and fp_fma all three.
        inputs.resize(data_flow::arity(code));
        SCOPED_TRACE(texts[k]);
        EXPECT_EQ(extension_.tasklet(tasklet(code, inputs)), texts[k]);
    }
}

TEST_F(CppTaskletTest, OperandsAreInsertedVerbatimAndRefusalsAreClear) {
    // Names other than _in1 to _in3 show that the text is built from the tasklet's own inputs, in
    // their given order, and not from fixed connector names.
    EXPECT_EQ(extension_.tasklet(tasklet(TaskletCode::fp_fma, {"x", "y", "z"})), "x * y + z");
    EXPECT_EQ(extension_.tasklet(tasklet(TaskletCode::fp_neg, {"v"})), "-v");
    // C spells the NaN test without the namespace; nothing else changes.
    EXPECT_EQ(tasklet_expression(tasklet(TaskletCode::fp_uno, {"x", "y"}), "isnan"), "isnan(x) || isnan(y)");

    try {
        // 52 is the first value after int_abs, so it lies just outside the table. The explicit try
        // block allows the message to be compared, and the ADD_FAILURE after the call is needed
        // because without it a printer that accepted the code would pass unnoticed.
        extension_.tasklet(tasklet(static_cast<TaskletCode>(52), {"_in1", "_in2"}));
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Invalid tasklet code");
    }
    // A tasklet that skipped validation with too few inputs.
    EXPECT_THROW(extension_.tasklet(tasklet(TaskletCode::fp_add, {"_in1"})), std::out_of_range);
    // Two inputs are enough for most codes, but fp_fma also reads a third, so this covers a lookup
    // that fails only at the last operand.
    EXPECT_THROW(extension_.tasklet(tasklet(TaskletCode::fp_fma, {"_in1", "_in2"})), std::out_of_range);
}

TEST(TaskletHarness, Compiles) {
    KREL_REQUIRE_GENERATED_CODE();
    // Takes the source straight from the function that the harness header provides, so a change
    // there that no longer compiles shows up in this test as well.
    testing::GeneratedCode().syntax_check(krel::testing::tasklet_harness_source());
}

}  // namespace
}  // namespace krel::codegen
