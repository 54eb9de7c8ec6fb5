// The loader of generated libraries reports what went wrong instead of handing out a null function.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "krel/testing/loaded_library.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::testing::loaded_library_test {
namespace {

std::string failure_of(void (*attempt)()) {
    try {
        attempt();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(LoadedLibrary, FindsTheEntryByNameAndNamesWhatIsMissing) {
    // Any shared library serves: the C maths library is always there.
    const LoadedLibrary library("libm.so.6");
    EXPECT_EQ(library.entry<double(double)>("cos")(0.0), 1.0);

    struct Case {
        const char* what;
        void (*attempt)();
        const char* message;
    };
    for (const Case& c : {
             Case{"a library that does not exist", [] { LoadedLibrary("/nonexistent/libnothing.so"); },
                  "cannot load /nonexistent/libnothing.so: "},
             Case{"an entry the library does not have",
                  [] { LoadedLibrary("libm.so.6").entry<void()>("no_such_entry"); },
                  "no entry function no_such_entry: "},
         }) {
        EXPECT_EQ(failure_of(c.attempt).rfind(c.message, 0), 0u) << c.what << ": " << failure_of(c.attempt);
    }
}

}  // namespace
}  // namespace krel::testing::loaded_library_test
