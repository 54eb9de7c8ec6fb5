// How a kernel finds a device buffer it receives by address: the host appends the buffer's accessor
// description to the kernel's compile-time arguments. In the stand-in that is one word, 1 for a buffer
// whose pages lie interleaved in DRAM and 2 for one in L1; nothing goes to the common runtime arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tt-metalium/host_api.hpp"

namespace tt::tt_metal {

class TensorAccessorArgs {
public:
    // std::invalid_argument for a null buffer.
    explicit TensorAccessorArgs(const std::shared_ptr<Buffer>& buffer);
    explicit TensorAccessorArgs(const Buffer& buffer);

    void append_to(std::vector<std::uint32_t>& compile_time_args) const;
    void append_to(std::vector<std::uint32_t>& compile_time_args,
                   std::vector<std::uint32_t>& common_runtime_args) const;

private:
    std::uint32_t layout_;
};

}  // namespace tt::tt_metal
