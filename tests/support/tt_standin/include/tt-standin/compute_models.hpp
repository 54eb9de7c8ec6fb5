// Models of the fixed compute kernels of the DOT and GEMM launches, which the stand-in runs in place of
// their texts (compute texts are only compiled against declaration-only headers): each model waits, pops,
// reserves and pushes exactly where its text does, and computes in float what the text's tile operations
// compute.
//
// Dot: input_tiles pairs from circular buffers 0 and 1 multiplied element by element into one accumulator
// tile, reduced to four partial sums at floats 0, 16, 32 and 48 of the page packed into buffer 2.
// Gemm: runtime arguments batch, Mt, Kt, Nt, alpha bits, beta bits; per output tile Kt tile products of
// buffers 0 and 1 in the tiled layout (32 x 32 tiles of 16 x 16 faces), scaled by alpha unless its bits
// are those of 1.0, plus beta times the tile of buffer 2 unless beta's bits are 0, packed into buffer 3.
#pragma once

#include <memory>
#include <string>

namespace tt::standin {

enum class ComputeModel { Dot, Gemm };

// Runs `model` for the kernel file `file` while it lives.
class ComputeModelRegistration {
public:
    ComputeModelRegistration(const std::string& file, ComputeModel model);
    ~ComputeModelRegistration();
    ComputeModelRegistration(const ComputeModelRegistration&) = delete;
    ComputeModelRegistration& operator=(const ComputeModelRegistration&) = delete;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

}  // namespace tt::standin
