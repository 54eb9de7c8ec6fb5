// Pooling nodes built with the C++ builder, expanded, compiled with OpenMP into one library and run on
// real buffers, against a reference computed here the way NumPy computes it (the input padded with the
// mode's identity, every window taken, then max, sum or sum / window volume, the integer sums wrapping in
// their element type and the integer average truncated as C divides): 1-D and 2-D; kernels 2 and 3;
// strides 1 and 2; pads 0 and 1, symmetric and not; dilation 2; int8, uint8 (values above 127, so a sum
// or a maximum read as signed would differ), int32, float32 and float64; an average over a kernel extent
// given by the argument K; a maximum over Int128 values beyond 64 bits, all negative; an input that is a
// channel slice of a larger array. The outermost maps of every other case run "CPU_PARALLEL", so those
// cases show that each thread has its own accumulator, divisor and indices. Every operand is a pointer
// into its element type's argument buffer, set by a view block before its node; the whole buffers are
// compared, so nothing outside the outputs may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/tensor/upsample_node.h"
#include "tensor_pooling_fixture.h"

namespace krel::math::tensor::tensor_testing::pooling_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;
using Int128 = __int128;

// Reads whitespace-separated integers until extraction fails, so "1 1 0 1" gives {1, 1, 0, 1}.
// Parsing stops silently at the first token that is not a number, so a typing error in a case
// shows up as a list that is too short.
std::vector<long> window_numbers(const std::string& text) {
    std::istringstream stream(text);
    std::vector<long> values;
    for (long value = 0; stream >> value;) {
        values.push_back(value);
    }
    return values;
}

// The empty list gives 1, the starting value. The buffer sizes, the distance between channels and
// the number of elements in a window all come from here.
long window_product(const std::vector<long>& values) {
    long result = 1;
    for (const long value : values) {
        result *= value;
    }
    return result;
}

// `front` is taken by value, so the caller's list stays as it was: {2, 3} joined with {6, 8}
// returns {2, 3, 6, 8}, batch and channels ahead of the spatial extents.
std::vector<long> window_joined(std::vector<long> front, const std::vector<long>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// ---- The buffers: one argument per element type ----

enum Slot { slot_i8, slot_u8, slot_i32, slot_f32, slot_f64, slot_i128, slot_count };

// Any type not listed falls into the Int128 slot, so a case with a new element type needs its own
// slot here, an entry in both tables below, a member of Buffers, a branch in the dispatching
// functions and a parameter of the entry point.
Slot slot_of(PrimitiveType type) {
    switch (type) {
    case PrimitiveType::Int8:
        return slot_i8;
    case PrimitiveType::UInt8:
        return slot_u8;
    case PrimitiveType::Int32:
        return slot_i32;
    case PrimitiveType::Float:
        return slot_f32;
    case PrimitiveType::Double:
        return slot_f64;
    default:
        return slot_i128;
    }
}

// Indexed by Slot, as is buffer_types, so both lists must keep the order of the enum. The test
// declares the arguments in this order too, and the signature WindowEntry has to match it.
const char* const buffer_names[slot_count] = {"I8", "U8", "I32", "F", "D", "Q"};
const PrimitiveType buffer_types[slot_count] = {PrimitiveType::Int8,   PrimitiveType::UInt8,
                                                PrimitiveType::Int32,  PrimitiveType::Float,
                                                PrimitiveType::Double, PrimitiveType::Int128};

// All cases of one element type share one vector, which grows while the cases are being added.
// Growth may move the storage, so a case remembers element indices (Regions) and the data pointers
// are taken only when the library is called.
struct Buffers {
    std::vector<std::int8_t> i8;
    std::vector<std::uint8_t> u8;
    std::vector<std::int32_t> i32;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<Int128> i128;
};

// Declared without a body: only the element types specialised below have a buffer, and using
// another one does not build.
template <class T> std::vector<T>& buffer_of_type(Buffers& buffers);
template <> std::vector<std::int8_t>& buffer_of_type(Buffers& b) {
    return b.i8;
}
template <> std::vector<std::uint8_t>& buffer_of_type(Buffers& b) {
    return b.u8;
}
template <> std::vector<std::int32_t>& buffer_of_type(Buffers& b) {
    return b.i32;
}
template <> std::vector<float>& buffer_of_type(Buffers& b) {
    return b.f32;
}
template <> std::vector<double>& buffer_of_type(Buffers& b) {
    return b.f64;
}
template <> std::vector<Int128>& buffer_of_type(Buffers& b) {
    return b.i128;
}

// Values in [low, high] (eighths for the floating types, which hold them exactly; for Int128 the value
// times 2^80 below -2^100, all negative and past 64 bits); `count` of them from position `start`.
template <class T> T window_value(long start, long k, long low, long high) {
    // A multiplicative hash of the position: neighbours are unrelated, so some windows hold only values
    // below 0 and the identity of the maximum matters.
    const std::uint64_t mixed = (static_cast<std::uint64_t>(start + k) + 1) * 0x9E3779B97F4A7C15ull;
    // The shift leaves 31 bits, so the cast to long cannot turn negative. The `+ 1` makes `high`
    // reachable: for -30 to 30 the remainder runs over 61 values, 0 giving -30 and 60 giving 30.
    const long value = low + static_cast<long>((mixed >> 33) % static_cast<std::uint64_t>(high - low + 1));
    if constexpr (std::is_floating_point_v<T>) {
        // Dividing by a power of two is exact, so -30 to 30 becomes -3.75 to 3.75 with no rounding
        // in the inputs.
        return static_cast<T>(value) / 8;
    } else if constexpr (std::is_same_v<T, Int128>) {
        // Both terms are multiples of 2^80, so the low 64 bits of each value are zero and a
        // comparison that looked only at them would find all values equal. With `value` at most 60
        // the result stays below zero.
        return -(Int128(1) << 100) + Int128(value) * (Int128(1) << 80);
    } else {
        return static_cast<T>(value);
    }
}

// Appends to the type's shared buffer and returns the index of the first new element. That index
// also enters the hash, so a later case of the same type continues the sequence instead of
// repeating the values of an earlier one.
template <class T> long allocate_values(Buffers& buffers, long count, long low, long high) {
    std::vector<T>& buffer = buffer_of_type<T>(buffers);
    const long start = static_cast<long>(buffer.size());
    for (long k = 0; k < count; ++k) {
        buffer.push_back(window_value<T>(start, k, low, high));
    }
    return start;
}

// An output region, filled with 77 so that an element left unwritten shows.
template <class T> long allocate_output(Buffers& buffers, long count) {
    std::vector<T>& buffer = buffer_of_type<T>(buffers);
    const long start = static_cast<long>(buffer.size());
    // 77 fits each element type used here, int8 included. The expected buffers start from the same
    // fill, so a skipped element differs from the reference unless the right result happens to be
    // 77.
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), static_cast<T>(77));
    return start;
}

// ---- Pooling ----

struct PoolCase {
    std::string name;
    PrimitiveType type;
    PoolingMode mode;
    long batch, channels;
    // `pads` lists the leading pads of all axes and then the trailing ones. For two axes {1, 1, 0,
    // 1} means one before and none after on the first axis, and one on each side of the second.
    // The other lists hold one entry per spatial axis.
    std::vector<long> spatial, kernel, strides, pads, dilations;
    // Inclusive bounds of the integer that window_value draws, before its scaling: for floating
    // types they count eighths.
    long low, high;
    // The first kernel extent is the argument K.
    bool symbolic_kernel = false;
    // X is channels [first_channel, first_channel + channels) of an array of all_channels (0: channels).
    long first_channel = 0, all_channels = 0;
};

// Used both as the value passed for K and as the extent the reference computes with, so the two
// cannot drift apart.
constexpr long kernel_argument = 3;

// Lets a table row be written as short texts: `sizes` is "batch channels", `range` is "low high",
// and `slice` is "first_channel all_channels", where "0 0" stands for an input that is not a
// slice.
PoolCase pool_case(const std::string& name, PrimitiveType type, PoolingMode mode, const std::string& sizes,
                   const std::string& spatial, const std::string& kernel, const std::string& strides,
                   const std::string& pads, const std::string& dilations, const std::string& range,
                   bool symbolic_kernel = false, const std::string& slice = "0 0") {
    const std::vector<long> n = window_numbers(sizes), r = window_numbers(range), s = window_numbers(slice);
    // The values are matched to the members of PoolCase by position, so reordering the members
    // means reordering this list as well.
    return {name,
            type,
            mode,
            n[0],
            n[1],
            window_numbers(spatial),
            window_numbers(kernel),
            window_numbers(strides),
            window_numbers(pads),
            window_numbers(dilations),
            r[0],
            r[1],
            symbolic_kernel,
            s[0],
            s[1]};
}

// The table is built once, on the first call, and the same row index links a case to its regions
// and its container names. The order of the rows also decides which cases run threaded, since
// every second one does.
const std::vector<PoolCase>& pool_cases() {
    using P = PrimitiveType;
    constexpr PoolingMode max = PoolingMode::max, sum = PoolingMode::sum, avg = PoolingMode::avg;
    static const std::vector<PoolCase> table{
        pool_case("1-D max, kernel 3, stride 2, pads 1, int8", P::Int8, max, "2 3", "11", "3", "2", "1 1",
                  "1", "-128 127"),
        pool_case("1-D sum, kernel 2, dilation 2, int32", P::Int32, sum, "1 2", "9", "2", "1", "0 0", "2",
                  "-1000 1000"),
        pool_case("2-D max, kernel 2, stride 2, float32", P::Float, max, "2 3", "6 8", "2 2", "2 2",
                  "0 0 0 0", "1 1", "-30 30"),
        pool_case("2-D avg, kernel 3, pads 1, float64: the padding counts", P::Double, avg, "1 2", "5 6",
                  "3 3", "1 1", "1 1 1 1", "1 1", "-30 30"),
        pool_case("2-D avg of uint8 sums above 127, kernel 1 x 2, stride 2", P::UInt8, avg, "2 2", "4 6",
                  "1 2", "1 2", "0 0 0 0", "1 1", "64 127"),
        pool_case("2-D max of uint8 above 127, trailing pads", P::UInt8, max, "1 2", "5 5", "2 2", "1 1",
                  "0 1 0 1", "1 1", "0 255"),
        pool_case("2-D sum of int8, pads 1, dilation 2, strides 1 and 2", P::Int8, sum, "1 1", "7 7", "2 3",
                  "1 2", "1 1 0 1", "2 1", "-10 10"),
        pool_case("2-D avg over the kernel extent K, float32", P::Float, avg, "1 2", "7 5", "0 2", "2 1",
                  "1 1 0 0", "1 1", "-30 30", true),
        pool_case("2-D max over Int128, padded", P::Int128, max, "1 2", "4 5", "2 2", "1 2", "0 0 1 1", "1 1",
                  "0 60"),
        pool_case("2-D max of float64, X a channel slice, kernel 3, dilation 2, pads 2", P::Double, max,
                  "2 2", "6 6", "3 3", "1 1", "2 2 2 2", "2 2", "-30 30", false, "1 4"),
        pool_case("1-D avg of int32 with negative sums, kernel 3, pads 1", P::Int32, avg, "1 2", "8", "3",
                  "1", "1 1", "1", "-100 40"),
        pool_case("1-D avg of int8, kernel 2, stride 2", P::Int8, avg, "2 1", "9", "2", "2", "0 1", "1",
                  "-60 60"),
    };
    return table;
}

// The numeric kernel for the reference and the output sizes. A symbolic case stores 0 as a
// placeholder in its first extent, so {0, 2} becomes {3, 2}; using c.kernel directly would give a
// window volume of 0.
std::vector<long> kernel_of(const PoolCase& c) {
    std::vector<long> kernel = c.kernel;
    if (c.symbolic_kernel) {
        kernel[0] = kernel_argument;
    }
    return kernel;
}

std::vector<long> pool_out_extents(const PoolCase& c) {
    const std::vector<long> kernel = kernel_of(c);
    const std::size_t r = kernel.size();
    std::vector<long> out;
    for (std::size_t i = 0; i < r; ++i) {
        // A dilated kernel spans dilation * (kernel - 1) + 1 elements, and the division drops a
        // last step that does not fit. For extent 7, one leading pad, kernel 3 and stride 2 this
        // is (7 + 1 - 2 - 1) / 2 + 1 = 5 / 2 + 1 = 3. C++ rounds toward zero, so the formula needs
        // a padded input that holds at least one window.
        out.push_back((c.spatial[i] + c.pads[i] + c.pads[i + r] - c.dilations[i] * (kernel[i] - 1) - 1) /
                          c.strides[i] +
                      1);
    }
    return out;
}

// Start of the input and of the output, counted in elements, not bytes, within the buffer of the
// case's element type.
struct Regions {
    long x, y;
};

// The input region covers every channel of the larger array, while the output holds only the
// pooled ones. The slice case thus takes 2 * 4 * 36 = 288 input elements and 2 * 2 * 36 = 144
// output elements.
template <class T> Regions allocate_pool_case(Buffers& buffers, const PoolCase& c) {
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    Regions r{};
    r.x = allocate_values<T>(buffers, c.batch * all * window_product(c.spatial), c.low, c.high);
    r.y = allocate_output<T>(buffers, c.batch * c.channels * window_product(pool_out_extents(c)));
    return r;
}

// Picks the C++ element type from the runtime one. The default branch pairs with the default of
// slot_of, so both treat the same types as Int128.
Regions allocate_pool(Buffers& buffers, const PoolCase& c) {
    switch (slot_of(c.type)) {
    case slot_i8:
        return allocate_pool_case<std::int8_t>(buffers, c);
    case slot_u8:
        return allocate_pool_case<std::uint8_t>(buffers, c);
    case slot_i32:
        return allocate_pool_case<std::int32_t>(buffers, c);
    case slot_f32:
        return allocate_pool_case<float>(buffers, c);
    case slot_f64:
        return allocate_pool_case<double>(buffers, c);
    default:
        return allocate_pool_case<Int128>(buffers, c);
    }
}

std::vector<std::string> window_texts(const std::vector<long>& values) {
    std::vector<std::string> result;
    for (const long value : values) {
        result.push_back(std::to_string(value));
    }
    return result;
}

// The view block that points x<k> and y<k> into the buffer, then the node's block.
void add_pool_case(builder::StructuredKRELBuilder& builder, const PoolCase& c, const Regions& r,
                   std::size_t k) {
    const std::string buffer = buffer_names[slot_of(c.type)];
    const types::Pointer pointer{types::Scalar(c.type)};
    auto& views = builder.add_block(builder.subject().root());
    auto& source = builder.add_access(views, buffer);
    // The index keeps the containers of different cases apart, and the prefix "p" keeps them apart
    // from the upsampling cases, whose index starts from 0 again.
    const std::string x = "px" + std::to_string(k), y = "py" + std::to_string(k);
    for (const auto& [name, start] : std::vector<std::pair<std::string, long>>{{x, r.x}, {y, r.y}}) {
        builder.add_container(name, pointer);
        builder.add_reference_memlet(views, source, builder.add_access(views, name),
                                     {symbolic::integer(start)}, pointer);
    }
    // The placeholder 0 of a symbolic case has to be replaced before the geometry is built. The
    // name "K" must be that of the Int64 argument the test declares.
    std::vector<std::string> kernel = window_texts(c.kernel);
    if (c.symbolic_kernel) {
        kernel[0] = "K";
    }
    const pooling::PoolGeometry g{window_texts(window_joined({c.batch, c.channels}, c.spatial)), kernel,
                                  window_texts(c.strides), window_texts(c.pads), window_texts(c.dilations)};
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    // The strides come from the channel count of the whole array, not of the slice. For the slice
    // case the next batch lies 4 * 36 = 144 elements on; strides packed for its two channels would
    // step only 72 and read the wrong channels in the second batch.
    const std::vector<long> x_strides = row_major(window_joined({c.batch, all}, c.spatial));
    // Y's extents are the node's own expressions, symbolic with K.
    const types::Tensor output(types::Scalar(c.type), pooling::pooling_operand_shapes(g).at("Y"));
    // The view of X begins first_channel whole channels into its region: 1 * 36 = 36 elements for
    // the slice case, and 0 for the others. The reference applies the same shift in its `base`.
    const std::vector<LibraryNodeFeed> feeds{
        {"Y", y, krel::testing::shared_type(output)},
        {"X", x,
         tensor_view(c.type, window_joined({c.batch, c.channels}, c.spatial), x_strides,
                     c.first_channel * window_product(c.spatial))}};
    krel::testing::add_library_node_block<PoolingNode>(
        builder, builder.subject().root(), feeds, DebugInfo(), c.mode, pooling::parsed(g.shape),
        pooling::parsed(g.kernel), pooling::parsed(g.strides), pooling::parsed(g.pads),
        pooling::parsed(g.dilations), PrimitiveType::Void, data_flow::ImplementationType_NONE);
}

// The value that leaves an accumulator unchanged: 0 for sum and avg, and for max a value no input
// can be below. Starting a maximum at 0 would give 0 for a window that holds only negative values.
template <class T> T pool_identity(PoolingMode mode) {
    if (mode != PoolingMode::max) {
        return T(0);
    }
    if constexpr (std::is_floating_point_v<T>) {
        return -std::numeric_limits<T>::infinity();
    } else if constexpr (std::is_same_v<T, Int128>) {
        // The lowest value is -2^127, but 2^127 itself does not fit the type, so 2^126 is negated
        // first and then doubled. Where the standard library has no numeric_limits for __int128,
        // lowest() would return 0, which is above every value of the Int128 case.
        return -(Int128(1) << 126) * 2;
    } else {
        return std::numeric_limits<T>::lowest();
    }
}

// Every window of the input padded with the identity: max, or the sum in the element type (integer sums
// wrap), divided by the full window volume for avg.
template <class T>
void pool_reference(const PoolCase& c, const Regions& r, const std::vector<T>& in, std::vector<T>& out) {
    const std::vector<long> kernel = kernel_of(c), o_extents = pool_out_extents(c);
    const std::size_t rank = kernel.size();
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    const long outputs = window_product(o_extents), taps = window_product(kernel),
               pixels = window_product(c.spatial);
    for (long n = 0; n < c.batch; ++n) {
        for (long ch = 0; ch < c.channels; ++ch) {
            // Batches in the input are `all` channels apart, even if only some of these are
            // pooled, so the slice offset is added after the batch step.
            const long base = r.x + (n * all + c.first_channel + ch) * pixels;
            for (long o = 0; o < outputs; ++o) {
                T acc = pool_identity<T>(c.mode);
                for (long t = 0; t < taps; ++t) {
                    // `o` and `t` are flat numbers of an output element and of a tap in its
                    // window. The loop below splits them into one index per axis, last axis first,
                    // and builds the input position from the same axes in the same order.
                    long rest_o = o, rest_t = t, position = 0, stride = 1;
                    bool inside = true;
                    for (std::size_t i = rank; i-- > 0;) {
                        const long oi = rest_o % o_extents[i], ki = rest_t % kernel[i];
                        rest_o /= o_extents[i];
                        rest_t /= kernel[i];
                        // With output extents {6, 4}, kernel {2, 3}, strides {1, 2}, leading pads
                        // {1, 1} and dilations {2, 1}, o = 9 is output (2, 1) and t = 4 is tap (1,
                        // 1). The input row is 2 - 1 + 2 = 3 and the column 2 - 1 + 1 = 2, so
                        // `position` in a 7 x 7 input is 3 * 7 + 2 = 23.
                        const long at = oi * c.strides[i] - c.pads[i] + ki * c.dilations[i];
                        inside = inside && at >= 0 && at < c.spatial[i];
                        position += at * stride;
                        stride *= c.spatial[i];
                    }
                    // A tap in the padding would contribute the identity, so skipping it gives the
                    // same result. It must not be read: a column of -1 yields a position that
                    // belongs to the previous row or lies before the channel.
                    if (!inside) {
                        continue;
                    }
                    const T x = in[static_cast<std::size_t>(base + position)];
                    if (c.mode == PoolingMode::max) {
                        acc = x > acc ? x : acc;
                    } else {
                        // Small integers are added as int, and the cast brings the sum back to the
                        // element type at each step. Two uint8 values of 127 give 254, which uint8
                        // holds but int8 would read as -2.
                        acc = static_cast<T>(acc + x);
                    }
                }
                if (c.mode == PoolingMode::avg) {
                    // `taps` counts the padded positions as well, so a window at the border is
                    // divided by the full kernel volume. Integer division rounds toward zero: a
                    // sum of -100 over 3 taps gives -33, not -34.
                    acc = static_cast<T>(acc / static_cast<T>(taps));
                }
                // The output is packed, so its batches are c.channels apart, unlike those of the
                // input.
                out[static_cast<std::size_t>(r.y + (n * c.channels + ch) * outputs + o)] = acc;
            }
        }
    }
}

// The cast is needed because buffer_of_type takes a mutable reference; pool_reference receives the
// input as const and only reads it.
template <class T> void reference_of(const PoolCase& c, const Regions& r, const Buffers& in, Buffers& out) {
    pool_reference<T>(c, r, buffer_of_type<T>(const_cast<Buffers&>(in)), buffer_of_type<T>(out));
}

// Reads from `in` and writes to `out`, which the test keeps as separate copies, so no result of
// one case can become the input of another.
void pool_expected(const PoolCase& c, const Regions& r, const Buffers& in, Buffers& out) {
    switch (slot_of(c.type)) {
    case slot_i8:
        return reference_of<std::int8_t>(c, r, in, out);
    case slot_u8:
        return reference_of<std::uint8_t>(c, r, in, out);
    case slot_i32:
        return reference_of<std::int32_t>(c, r, in, out);
    case slot_f32:
        return reference_of<float>(c, r, in, out);
    case slot_f64:
        return reference_of<double>(c, r, in, out);
    default:
        return reference_of<Int128>(c, r, in, out);
    }
}

// For the integer types, where any difference is an error. The sizes are compared first because
// the loop indexes both vectors with one counter, and it stops after ten differences so that a
// broken case does not flood the log.
template <class T>
void expect_exact(const std::vector<T>& actual, const std::vector<T>& expected, const char* name) {
    ASSERT_EQ(actual.size(), expected.size()) << name;
    int reported = 0;
    for (std::size_t k = 0; k < actual.size() && reported < 10; ++k) {
        if (actual[k] != expected[k]) {
            ADD_FAILURE() << name << "[" << k << "] = " << static_cast<long long>(actual[k]) << ", expected "
                          << static_cast<long long>(expected[k]) << " (low 64 bits)";
            ++reported;
        }
    }
}

// For float and double. The expected values are widened to double, which loses nothing, before the
// comparison with a tolerance.
template <class T>
void expect_close(const std::vector<T>& actual, const std::vector<T>& expected, double tolerance,
                  const char* name) {
    expect_buffer(actual, std::vector<double>(expected.begin(), expected.end()), tolerance, name);
}

// ---- Bilinear upsampling ----

struct UpsampleCase {
    std::string name;
    PrimitiveType type;
    long batch, channels, height, width, out_height, out_width;
    bool align_corners;
    // Either empty, so that the ratio follows from the extents, or one factor for the height and
    // then one for the width, since upsample_tap indexes it by axis.
    std::vector<double> scale_factors;
};

const std::vector<UpsampleCase>& upsample_cases() {
    using P = PrimitiveType;
    static const std::vector<UpsampleCase> table{
        {"2x height, a ratio of 5 / 3 on the width, float64", P::Double, 2, 2, 2, 3, 4, 5, false, {}},
        {"aligned corners, 3 to 5 and an output width of 1, float32", P::Float, 1, 3, 3, 4, 5, 1, true, {}},
        {"an output height of 1 and 3x the width, float64", P::Double, 1, 2, 4, 2, 1, 6, false, {}},
        {"scale factors 2.0 and 1.5, float32", P::Float, 2, 1, 3, 4, 6, 6, false, {2.0, 1.5}},
        {"aligned corners ignore the scale factors, 2x, float64",
         P::Double,
         1,
         2,
         3,
         2,
         6,
         4,
         true,
         {0.5, 4.0}},
        {"the same extents copy X, float32", P::Float, 1, 2, 3, 5, 3, 5, false, {}},
        {"3x with aligned corners, float64", P::Double, 1, 1, 2, 3, 6, 9, true, {}},
        // The factors claim half the extents: the coordinates run past X and read its border.
        {"scale factors that disagree with the shapes, float64",
         P::Double,
         1,
         2,
         4,
         3,
         8,
         6,
         false,
         {0.5, 0.25}},
    };
    return table;
}

template <class T> Regions allocate_upsample_case(Buffers& buffers, const UpsampleCase& c) {
    Regions r{};
    r.x = allocate_values<T>(buffers, c.batch * c.channels * c.height * c.width, -30, 30);
    r.y = allocate_output<T>(buffers, c.batch * c.channels * c.out_height * c.out_width);
    return r;
}

// Everything but Float is taken as double, so a row of the table may only use these two types.
// upsample_expected makes the same choice.
Regions allocate_upsample(Buffers& buffers, const UpsampleCase& c) {
    return c.type == PrimitiveType::Float ? allocate_upsample_case<float>(buffers, c)
                                          : allocate_upsample_case<double>(buffers, c);
}

void add_upsample_case(builder::StructuredKRELBuilder& builder, const UpsampleCase& c, const Regions& r,
                       std::size_t k) {
    const std::string buffer = buffer_names[slot_of(c.type)];
    const types::Pointer pointer{types::Scalar(c.type)};
    auto& views = builder.add_block(builder.subject().root());
    auto& source = builder.add_access(views, buffer);
    // The prefix "u" avoids the names of the pooling cases, which count from 0 as well.
    const std::string x = "ux" + std::to_string(k), y = "uy" + std::to_string(k);
    for (const auto& [name, start] : std::vector<std::pair<std::string, long>>{{x, r.x}, {y, r.y}}) {
        builder.add_container(name, pointer);
        builder.add_reference_memlet(views, source, builder.add_access(views, name),
                                     {symbolic::integer(start)}, pointer);
    }
    // The same extents describe the operand views and go to the node as its input and output
    // shapes, so the two descriptions agree even when the scale factors do not.
    const std::vector<long> in{c.batch, c.channels, c.height, c.width};
    const std::vector<long> out{c.batch, c.channels, c.out_height, c.out_width};
    krel::testing::add_library_node_block<UpsampleBilinear2DNode>(
        builder, builder.subject().root(),
        {{"Y", y, tensor_view(c.type, out)}, {"X", x, tensor_view(c.type, in)}}, DebugInfo(), extents(in),
        extents(out), c.align_corners, c.scale_factors, data_flow::ImplementationType_NONE);
}

// The source coordinate of one axis, its two neighbours and the weight of the second, as the node
// computes them in double.
struct UpsampleTap {
    // Both indices lie in [0, in - 1] and are equal at the far border, where the weight no longer
    // matters because the two values read are the same.
    long i0, i1;
    double lambda;
};

// Going from 3 to 5 without aligned corners, the ratio is 0.6. Output 0 lands on -0.2 and is
// raised to 0; output 1 lands on 0.4, between elements 0 and 1 with weight 0.4; output 4 lands on
// 2.2, where both neighbours are element 2.
UpsampleTap upsample_tap(const UpsampleCase& c, long o, long in, long out, std::size_t axis) {
    double s = 0.0;
    if (!c.align_corners) {
        // A given factor replaces the ratio of the extents by its inverse, so 2.0 becomes a step
        // of 0.5 even when the shapes say otherwise.
        const double ratio = c.scale_factors.empty() ? static_cast<double>(in) / static_cast<double>(out)
                                                     : 1.0 / c.scale_factors[axis];
        const double raw = ratio * (static_cast<double>(o) + 0.5) - 0.5;
        s = raw > 0.0 ? raw : 0.0;
    } else if (out != 1) {
        // Maps the first and last outputs onto the first and last inputs: from 3 to 5 the
        // coordinates are 0, 0.5, 1, 1.5 and 2. An output extent of 1 would divide by zero here,
        // so it keeps the coordinate 0 and reads the first element.
        s = (static_cast<double>(in) - 1.0) / (static_cast<double>(out) - 1.0) * static_cast<double>(o);
    }
    // `s` is never negative at this point, so dropping the fraction is the same as rounding down.
    const long truncated = static_cast<long>(s);
    const long i0 = std::min(std::max(truncated, 0L), in - 1);
    // The weight is measured from the coordinate before clamping. With 4 inputs and a factor of
    // 0.5, output 7 lands on 14.5: both indices clamp to 3 and the weight is 0.5, whereas
    // measuring from the clamped index would give 11.5.
    return {i0, std::min(i0 + 1, in - 1), s - static_cast<double>(truncated)};
}

template <class T>
void upsample_reference(const UpsampleCase& c, const Regions& r, const std::vector<T>& in,
                        std::vector<T>& out) {
    for (long n = 0; n < c.batch; ++n) {
        for (long ch = 0; ch < c.channels; ++ch) {
            const long base = r.x + (n * c.channels + ch) * c.height * c.width;
            // Elements are widened to double on reading, so for float cases the whole
            // interpolation runs in double and rounds to float once, when the result is stored.
            const auto at = [&](long row, long column) {
                return static_cast<double>(in[static_cast<std::size_t>(base + row * c.width + column)]);
            };
            for (long oh = 0; oh < c.out_height; ++oh) {
                const UpsampleTap h = upsample_tap(c, oh, c.height, c.out_height, 0);
                for (long ow = 0; ow < c.out_width; ++ow) {
                    const UpsampleTap w = upsample_tap(c, ow, c.width, c.out_width, 1);
                    // Interpolates along the width in the two neighbouring rows first; the stored
                    // result then blends these rows by the height weight.
                    const double top = at(h.i0, w.i0) * (1.0 - w.lambda) + at(h.i0, w.i1) * w.lambda;
                    const double bottom = at(h.i1, w.i0) * (1.0 - w.lambda) + at(h.i1, w.i1) * w.lambda;
                    out[static_cast<std::size_t>(
                        r.y + ((n * c.channels + ch) * c.out_height + oh) * c.out_width + ow)] =
                        static_cast<T>(top * (1.0 - h.lambda) + bottom * h.lambda);
                }
            }
        }
    }
}

void upsample_expected(const UpsampleCase& c, const Regions& r, Buffers& in, Buffers& out) {
    if (c.type == PrimitiveType::Float) {
        upsample_reference<float>(c, r, in.f32, out.f32);
    } else {
        upsample_reference<double>(c, r, in.f64, out.f64);
    }
}

using WindowEntry = void(std::int8_t*, std::uint8_t*, std::int32_t*, float*, double*, Int128*, std::int64_t);

TEST(PoolingUpsampleEndToEnd, EveryCaseComputesTheNumPyReferenceSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("window_cases", FunctionType_CPU);
    // The order of declaration is the order of the entry point's parameters, with K added last, so
    // this loop, the line after it, WindowEntry and the call below must change together.
    for (std::size_t s = 0; s < slot_count; ++s) {
        builder.add_container(buffer_names[s], types::Pointer(types::Scalar(buffer_types[s])), true);
    }
    builder.add_container("K", types::Scalar(PrimitiveType::Int64), true);
    Buffers buffers;
    std::vector<Regions> regions;
    for (std::size_t k = 0; k < pool_cases().size(); ++k) {
        // Allocation has to come before the node is added, because the start indices it returns
        // are built into the view block as constants.
        regions.push_back(allocate_pool(buffers, pool_cases()[k]));
        add_pool_case(builder, pool_cases()[k], regions.back(), k);
    }
    std::vector<Regions> upsample_regions;
    for (std::size_t k = 0; k < upsample_cases().size(); ++k) {
        upsample_regions.push_back(allocate_upsample(buffers, upsample_cases()[k]));
        add_upsample_case(builder, upsample_cases()[k], upsample_regions.back(), k);
    }
    // Every other case's outermost map "CPU_PARALLEL", the first among them.
    const std::unique_ptr<BuiltTensorLibrary> built = expand_and_build(builder, /*every=*/2);
    // The first case is threaded, so the count rounds up: 12 pooling and 8 upsampling cases give
    // (20 + 1) / 2 = 10. This guards against a run in which the threaded variant was silently not
    // applied.
    EXPECT_EQ(built->threaded, (pool_cases().size() + upsample_cases().size() + 1) / 2);
    auto* entry = built->library->entry<WindowEntry>("window_cases");
    // Stops the test before a null entry point could be called.
    ASSERT_NE(entry, nullptr);
    // Copied only after all regions exist. The library works on this copy, so `buffers` keeps the
    // original inputs and fill for the reference.
    Buffers actual = buffers;
    entry(actual.i8.data(), actual.u8.data(), actual.i32.data(), actual.f32.data(), actual.f64.data(),
          actual.i128.data(), kernel_argument);

    // Starts from the same contents as `actual` and then receives only the reference outputs.
    // Inputs and gaps therefore have to match their original values, which exposes a write outside
    // an output region.
    Buffers expected = buffers;
    for (std::size_t k = 0; k < pool_cases().size(); ++k) {
        SCOPED_TRACE(pool_cases()[k].name);
        // The inputs come from `buffers`, not from `actual`, so an input overwritten by the
        // library cannot influence the values it is compared with.
        pool_expected(pool_cases()[k], regions[k], buffers, expected);
    }
    for (std::size_t k = 0; k < upsample_cases().size(); ++k) {
        upsample_expected(upsample_cases()[k], upsample_regions[k], buffers, expected);
    }
    // Integer results, wrapping and truncation included, have one right answer and are compared
    // exactly. The floating buffers get a tolerance, tighter for double, since averages and
    // interpolation weights round.
    expect_exact(actual.i8, expected.i8, "I8");
    expect_exact(actual.u8, expected.u8, "U8");
    expect_exact(actual.i32, expected.i32, "I32");
    expect_exact(actual.i128, expected.i128, "Q");
    expect_close(actual.f32, expected.f32, 1e-5, "F");
    expect_close(actual.f64, expected.f64, 1e-12, "D");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::pooling_end_to_end
