// The device print of the stand-in's kernels: DPRINT << values << ENDL(), with HEX() and DEC() switching
// the base of the integers that follow. What a kernel prints is kept with its launch, line by line.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "tt-standin/kernel_emulation.hpp"

namespace tt::standin::kernel {

struct EndLine {};
struct Hexadecimal {};
struct Decimal {};

class DevicePrint {
public:
    template <class T> DevicePrint& operator<<(const T& value) {
        std::ostringstream text;
        if (hex_) {
            text << std::hex;
        }
        text << value;
        print_text(text.str());
        return *this;
    }
    DevicePrint& operator<<(EndLine) {
        print_end_line();
        return *this;
    }
    DevicePrint& operator<<(Hexadecimal) {
        hex_ = true;
        return *this;
    }
    DevicePrint& operator<<(Decimal) {
        hex_ = false;
        return *this;
    }

private:
    bool hex_ = false;
};

}  // namespace tt::standin::kernel

inline tt::standin::kernel::EndLine ENDL() {
    return {};
}
inline tt::standin::kernel::Hexadecimal HEX() {
    return {};
}
inline tt::standin::kernel::Decimal DEC() {
    return {};
}

// A fresh printer per statement, so that a base switch lasts until the statement ends.
#define DPRINT (tt::standin::kernel::DevicePrint())
// Compute kernels print from one of their three processors; the stand-in runs them as one.
#define DPRINT_MATH(statement) statement
