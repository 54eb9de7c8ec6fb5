#include <cerrno>
#include <cstdlib>
#include <string>

#include "diagnostics.h"
#include "tavio_rtl/tavio_rtl.h"

namespace {

constexpr const char* statements_variable = "TAVIO_RTL_OMP_STATEMENTS";
constexpr long long statements_default = 12288;

// The statements per barrier below which a region runs on one thread: a decimal count of at least 0, read
// once. Anything else keeps the default, with one warning.
long long statements_per_barrier() noexcept {
    const std::string text = tavio_rtl::environment(statements_variable, "");
    if (text.empty()) {
        return statements_default;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != 0) {
        tavio_rtl::warn(std::string(statements_variable) + " is no count of statements; " +
                        std::to_string(statements_default) + " is used");
        return statements_default;
    }
    return value;
}

}  // namespace

__TAVIO_API bool __tavio_omp_worth_threads(double statements, long long synchronisations) noexcept {
    static const long long per_barrier = statements_per_barrier();
    const double barriers = synchronisations < 1 ? 1.0 : static_cast<double>(synchronisations);
    return statements >= static_cast<double>(per_barrier) * barriers;
}
