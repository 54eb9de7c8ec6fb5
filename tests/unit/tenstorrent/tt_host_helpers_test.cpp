// The four host routines: each emitter writes its routine once per program (the transfer emitters record
// the run-time dependency on every call), and the routines, compiled from the emitters' output into one
// library against the stand-in, convert layouts exactly as a model of the tiled layout written here says
// and move data on the fake device in whole pages, leaving the caller's memory free when they return.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krel/targets/tenstorrent/tt_host_helpers.h"
#include "krel/targets/tenstorrent/tt_runtime_dependency.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"
#include "tt-metalium/host_api.hpp"
#include "tt-standin/fake_device.hpp"

namespace krel::tenstorrent::testing::host_helpers {
namespace {

namespace tm = tt::tt_metal;
using tt::standin::TransferRecord;

using Emitter = void (*)(const codegen::LanguageExtension&, codegen::PrettyPrinter&,
                         codegen::CodeSnippetFactory&);

// Each emitter runs three times into one `globals` stream: first with its own factory, then with a
// second factory that already holds the marker, then with the first factory again. The text after
// the first call is the reference for the other two.
TEST(TTHostHelpers, EachRoutineOncePerProgram) {
    TTFunction f;
    codegen::CPPLanguageExtension language(f.function(), "");
    const struct {
        Emitter emit;
        const char* marker;
        const char* signature;
        bool needs_runtime;
    } emitters[] = {
        {emit_tilized_padded_copy_helper, "tilized_padded_copy",
         "static void tilized_padded_copy(const void* src, int in_h", false},
        {emit_untilized_unpadded_copy_helper, "untilized_unpadded_copy",
         "static void untilized_unpadded_copy(void* dst, int out_h", false},
        {emit_h2d_transfer_helper_once, "tt_h2d_transfer_once",
         "static void __tavio_tt_h2d_transfer(tt::tt_metal::IDevice* device, int cq_no, "
         "std::shared_ptr<tt::tt_metal::Buffer> buffer,",
         true},
        {emit_d2h_transfer_helper_once, "tt_d2h_transfer_once",
         "static void __tavio_tt_d2h_transfer(tt::tt_metal::IDevice* device, int cq_no, "
         "std::shared_ptr<tt::tt_metal::Buffer> buffer,",
         true},
    };
    for (const auto& e : emitters) {
        SCOPED_TRACE(e.marker);
        // Factory and stream are fresh for each emitter, so neither a marker nor a dependency
        // recorded by the previous one can influence the result.
        codegen::CodeSnippetFactory factory(nullptr);
        codegen::PrettyPrinter globals(0, false);
        e.emit(language, globals, factory);
        const std::string first = globals.str();
        // `rfind` with position 0 looks for the text at the very start, so this is a prefix test:
        // the routine must begin on a line of its own.
        EXPECT_EQ(first.rfind("\n", 0), 0u);
        EXPECT_NE(first.find(e.signature), std::string::npos) << first;
        // The marker is the snippet's key in the factory. This has to be an ASSERT, because the
        // lines below dereference the iterator that `find` returns.
        ASSERT_NE(factory.find(e.marker), factory.snippets().end());
        EXPECT_EQ(factory.find(e.marker)->second.extension(), "");
        EXPECT_FALSE(factory.find(e.marker)->second.is_as_file());
        // A later program's factory may have the dependency claimed by another path: the second request
        // writes nothing and still records it.
        codegen::CodeSnippetFactory other(nullptr);
        // Claiming the marker by hand puts this factory in the state the emitter sees when the
        // routine has been written already.
        other.require(e.marker, "", false);
        e.emit(language, globals, other);
        e.emit(language, globals, factory);
        // One comparison covers both repeated calls, since they print into the same stream as the
        // first one.
        EXPECT_EQ(globals.str(), first);
        // The layout emitters must leave the dependency unrecorded, so the comparison is with the
        // table's flag and not simply with true. `other` shows that the record is made even on a
        // call that writes no text.
        EXPECT_EQ(other.is_available(&TenstorrentRuntimeDependency::instance()), e.needs_runtime);
        EXPECT_EQ(factory.is_available(&TenstorrentRuntimeDependency::instance()), e.needs_runtime);
    }
}

// Where element (r, c) of an h x w matrix lies in the tiled layout.
std::size_t tiled_index(std::size_t r, std::size_t c, std::size_t w, std::size_t tile_h, std::size_t tile_w,
                        std::size_t face_h, std::size_t face_w) {
    // Tiles lie row by row, and one full row of tiles holds tile_h * w elements. With w = 16,
    // tiles of 4 x 8 and faces of 2 x 4, element (7, 13) is in tile row 1 and tile column 1: 1 * 4
    // * 16 + 1 * 4 * 8 = 96.
    const std::size_t tile = (r / tile_h) * tile_h * w + (c / tile_w) * tile_h * tile_w;
    // Inside a tile the faces are again laid out row by row. For the same element the place in the
    // tile is (3, 5), so face row 1 and face column 1 give 1 * 2 * 8 + 1 * 2 * 4 = 24.
    const std::size_t face =
        ((r % tile_h) / face_h) * face_h * tile_w + ((c % tile_w) / face_w) * face_h * face_w;
    // Inside a face the elements are plain row-major. Element (7, 13) is at (1, 1) of its face,
    // which adds 1 * 4 + 1 = 5 and makes the index 96 + 24 + 5 = 125 of 128. The sum needs w to be
    // a multiple of tile_w, and tiles to be multiples of faces.
    return tile + face + (r % face_h) * face_w + c % face_w;
}

// `in_h` x `in_w` is the real matrix and `in_stride` the distance between its row starts, in
// elements. `h` x `w` is the padded size in whole tiles. The table rows fill the fields by
// position, so their order matters.
struct Layout {
    const char* name;
    int in_h, in_w, in_stride, h, w, tile_h, tile_w, face_h, face_w;
};

// The library of the four routines as the emitters wrote them, with C entries for the test.
struct HelperLibrary {
    using Tilize = void(const float*, int, int, int, float*, int, int, int, int, int, int);
    using Untilize = void(float*, int, int, int, const float*, int, int, int, int, int, int);
    using H2D = void(tm::IDevice*, int, const std::shared_ptr<tm::Buffer>*, const void*, std::size_t, bool);
    using D2H = void(tm::IDevice*, int, const std::shared_ptr<tm::Buffer>*, void*, std::size_t, bool);

    // `library` is built and loaded in the initializer, before the body looks up the entries. The
    // four pointers are kept beside it so that they share its lifetime. C names carry no types, so
    // the aliases above must be kept in step with the wrappers in `build` by hand.
    explicit HelperLibrary(const fs::path& dir) : library(build(dir)) {
        tilize = library.entry<Tilize>("tilize");
        untilize = library.entry<Untilize>("untilize");
        h2d = library.entry<H2D>("h2d");
        d2h = library.entry<D2H>("d2h");
    }

    // This is static because it runs while `library` is being initialized, when the object's
    // pointers are not set yet.
    static fs::path build(const fs::path& dir) {
        TTFunction f;
        codegen::CPPLanguageExtension language(f.function(), "");
        codegen::CodeSnippetFactory factory(nullptr);
        codegen::PrettyPrinter globals(0, false);
        // One factory and one stream serve the four emitters, so the routines end up together in a
        // single translation unit, as they would in one generated program.
        for (const Emitter emit : {emit_tilized_padded_copy_helper, emit_untilized_unpadded_copy_helper,
                                   emit_h2d_transfer_helper_once, emit_d2h_transfer_helper_once}) {
            emit(language, globals, factory);
        }
        std::string source = "#include <cmath>\n#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n"
                             "#include <cstdint>\n";
        std::vector<std::string> includes;
        // The emitters put the routines into `globals` but no include lines; the headers that
        // declare the tt_metal types come from the dependency's list.
        TenstorrentRuntimeDependency::instance().enumerate_includes(includes);
        for (const std::string& include : includes) {
            source += "#include <" + include + ">\n";
        }
        // The routines must follow the includes, because their signatures already name
        // `tt::tt_metal::IDevice` and `std::shared_ptr`.
        source += globals.str();
        // The routines are static, and the layout ones are templates, so a loaded library offers
        // no symbol for them. These wrappers give them fixed C names and instantiate the templates
        // for float. The shared pointer is passed by address and dereferenced here.
        source += R"(
extern "C" void tilize(const float* src, int in_h, int in_w, int stride, float* dst, int h, int w, int th, int tw,
                       int fh, int fw) {
    tilized_padded_copy<float>(src, in_h, in_w, stride, dst, h, w, th, tw, fh, fw);
}
extern "C" void untilize(float* dst, int out_h, int out_w, int stride, const float* src, int h, int w, int th,
                         int tw, int fh, int fw) {
    untilized_unpadded_copy<float>(dst, out_h, out_w, stride, src, h, w, th, tw, fh, fw);
}
extern "C" void h2d(tt::tt_metal::IDevice* device, int cq, const std::shared_ptr<tt::tt_metal::Buffer>* buffer,
                    const void* src, size_t size, bool blocking) {
    __tavio_tt_h2d_transfer(device, cq, *buffer, src, size, blocking);
}
extern "C" void d2h(tt::tt_metal::IDevice* device, int cq, const std::shared_ptr<tt::tt_metal::Buffer>* buffer,
                    void* dst, size_t size, bool blocking) {
    __tavio_tt_d2h_transfer(device, cq, *buffer, dst, size, blocking);
}
)";
        return build_against_standin(dir, "host_helpers", source);
    }

    krel::testing::LoadedLibrary library;
    Tilize* tilize;
    Untilize* untilize;
    H2D* h2d;
    D2H* d2h;
};

// Each layout makes a round trip: tilize is compared with the model in `tiled_index`, then its
// output is untilized and compared with the source. Two refused calls follow.
void check_layouts(const HelperLibrary& helpers) {
    // The cases differ in where padding falls. A 10 x 10 matrix in a 32 x 32 tile with 16 x 16
    // faces fills part of the first face only, so the other three must come out as zeros. The last
    // case uses non-square tiles and faces, which exposes a swapped height and width.
    const Layout layouts[] = {
        {"exact multiples", 64, 64, 64, 64, 64, 32, 32, 16, 16},
        {"ragged rows and columns", 40, 50, 50, 64, 64, 32, 32, 16, 16},
        {"faces wholly in the padding", 10, 10, 10, 32, 32, 32, 32, 16, 16},
        {"a line stride above the width", 33, 20, 70, 64, 32, 32, 32, 16, 16},
        {"other tiles and faces", 5, 6, 9, 8, 16, 4, 8, 2, 4},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // Source elements beyond the width of a row are never read: they hold a value no output may show.
        std::vector<float> src(static_cast<std::size_t>(l.in_h) * l.in_stride, -5.0f);
        for (int r = 0; r < l.in_h; ++r) {
            for (int c = 0; c < l.in_w; ++c) {
                // Every real element gets its own nonzero value, for instance 2004 at (2, 3), so a
                // misplaced element can't pass for another one or for padding. The largest, 63064,
                // is still exact in a float.
                src[static_cast<std::size_t>(r) * l.in_stride + c] = static_cast<float>(r * 1000 + c + 1);
            }
        }
        std::vector<float> expected(static_cast<std::size_t>(l.h) * l.w);
        for (int r = 0; r < l.h; ++r) {
            for (int c = 0; c < l.w; ++c) {
                // The model visits each position of the padded matrix once and stores either the
                // source element or zero at its tiled index.
                expected[tiled_index(r, c, l.w, l.tile_h, l.tile_w, l.face_h, l.face_w)] =
                    r < l.in_h && c < l.in_w ? src[static_cast<std::size_t>(r) * l.in_stride + c] : 0.0f;
            }
        }
        // The start value differs from the padding's zero, so a padding position that tilize
        // forgets to write fails the comparison.
        std::vector<float> tiled(expected.size(), -9.0f);
        helpers.tilize(src.data(), l.in_h, l.in_w, l.in_stride, tiled.data(), l.h, l.w, l.tile_h, l.tile_w,
                       l.face_h, l.face_w);
        EXPECT_EQ(tiled, expected);
        // Back into a wider matrix: the real elements return, nothing else is written.
        const int out_stride = l.in_w + 3;
        // The five extra elements catch a write past the last row. For the 5 x 6 case the stride
        // is 9 and the size 5 * 9 + 5 = 50, and indexes 45 to 49 count as row 5, which isn't real.
        std::vector<float> back(static_cast<std::size_t>(l.in_h) * out_stride + 5, -7.0f);
        helpers.untilize(back.data(), l.in_h, l.in_w, out_stride, tiled.data(), l.h, l.w, l.tile_h, l.tile_w,
                         l.face_h, l.face_w);
        for (std::size_t i = 0; i < back.size(); ++i) {
            const std::size_t r = i / out_stride, c = i % out_stride;
            const bool real = r < static_cast<std::size_t>(l.in_h) && c < static_cast<std::size_t>(l.in_w);
            // The source is indexed for real elements only; the conditional keeps `r` and `c` from
            // reaching past `src` in the gaps and the tail.
            EXPECT_EQ(back[i], real ? src[r * l.in_stride + c] : -7.0f) << "row " << r << ", column " << c;
        }
    }
    // Both calls below are expected to throw, so it doesn't matter that source and destination are
    // the same memory. The exception is raised in the loaded library and caught here by its type.
    std::vector<float> buffer(64 * 64);
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>([&] {
                  helpers.tilize(buffer.data(), 1, 1, 1, buffer.data(), 0, 32, 32, 32, 16, 16);
              }).rfind("None of the input size, H, nor W can be 0", 0),
              0u);
    // H = 40 leaves a remainder of 8 with a tile height of 32, while W = 32 fits, so the height
    // alone causes the refusal.
    EXPECT_EQ(krel::testing::thrown_message<std::runtime_error>([&] {
                  helpers.untilize(buffer.data(), 1, 1, 1, buffer.data(), 40, 32, 32, 32, 16, 16);
              }).rfind("H and W must be divisible by 32 and 32", 0),
              0u);
}

// The record of transfers accumulates, so a caller notes its size first and later gets what was
// added since. `earlier` must not exceed the present size, or the range would be invalid.
std::vector<TransferRecord> transfers_since(std::size_t earlier) {
    const std::vector<TransferRecord> all = tt::standin::transfers();
    return {all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end()};
}

// Each case writes from the host on queue 0 and checks the device's bytes, then refills the device
// and reads back on queue 1. The recorded regions are compared both ways, as the two directions
// split a size alike.
void check_transfers(const HelperLibrary& helpers) {
    constexpr std::size_t page = 1024;
    tm::IDevice* device = tm::CreateDevice(0);
    // Three pages are enough for the largest case, whose part page occupies the third, and leave
    // untouched pages to inspect in the smaller ones.
    auto buffer = tm::CreateBuffer(
        {.device = device, .size = 3 * page, .page_size = page, .buffer_type = tm::BufferType::DRAM});
    // Whole pages go in one transfer and a remainder in a page of its own. 2524 bytes become 2048
    // at offset 0 and a full page of 1024 at offset 2048. The last transfer is the blocking one,
    // and a size of zero makes none.
    const struct {
        std::size_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> regions;  // in the order they run
        std::vector<bool> blocking;
    } cases[] = {
        {0, {}, {}},
        {100, {{0, page}}, {true}},
        {2 * page, {{0, 2 * page}}, {true}},
        {2 * page + 476, {{0, 2 * page}, {2 * page, page}}, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        // The device holds a pattern; what the write does not reach keeps it, its part page is zero beyond.
        std::vector<std::uint8_t> pattern(3 * page, 0xEE);
        tm::EnqueueWriteBuffer(device->command_queue(0), buffer, pattern.data(), true);
        // The mark is taken after the pattern is written, so that this preparing write isn't
        // counted among the routine's transfers.
        std::size_t earlier = tt::standin::transfers().size();
        std::vector<std::uint8_t> host(3 * page);
        for (std::size_t i = 0; i < host.size(); ++i) {
            host[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        // `host` is overwritten below, so the comparisons need their own copy of what was sent.
        const std::vector<std::uint8_t> sent = host;
        // The call asks for no blocking, yet the table expects the last transfer to block: the
        // routine has to wait on its own account before it gives the memory back.
        helpers.h2d(device, 0, &buffer, host.data(), c.size, false);
        // The caller's memory is free on return: changing it now reaches the device no more.
        std::fill(host.begin(), host.end(), 0);
        // Pending writes must have landed before the device's bytes are examined. Had one still
        // been reading `host`, it would now have delivered the zeros.
        tm::Finish(device->command_queue(0));
        EXPECT_TRUE(tt::standin::take_faults().empty());
        const std::vector<std::uint8_t> device_bytes = tt::standin::buffer_bytes(*buffer);
        // The size is rounded up to whole pages: 100 gives (100 + 1023) / 1024 = 1 page, and 2524
        // gives 3 pages, or 3072 bytes.
        const std::size_t reached = c.size == 0 ? 0 : (c.size + page - 1) / page * page;
        for (std::size_t i = 0; i < device_bytes.size(); ++i) {
            // For 100 bytes, 0 to 99 are the data, 100 to 1023 the zero fill of the part page, and
            // 1024 onwards the old pattern.
            const std::uint8_t expected = i < c.size ? sent[i] : i < reached ? 0 : 0xEE;
            ASSERT_EQ(device_bytes[i], expected) << "device byte " << i;
        }
        std::vector<TransferRecord> writes = transfers_since(earlier);
        // The count must match before the loop, which indexes the expected regions by the recorded
        // transfers.
        ASSERT_EQ(writes.size(), c.regions.size());
        for (std::size_t k = 0; k < writes.size(); ++k) {
            EXPECT_EQ(writes[k].direction, TransferRecord::Write);
            EXPECT_EQ(std::make_pair(writes[k].offset, writes[k].size), c.regions[k]);
            EXPECT_EQ(writes[k].blocking, c.blocking[k]);
        }

        // Back to the host: the size's bytes and not one beyond.
        tm::EnqueueWriteBuffer(device->command_queue(1), buffer, sent.data(), true);
        earlier = tt::standin::transfers().size();
        std::vector<std::uint8_t> out(3 * page, 0x5A);
        // No `Finish` follows: the bytes are compared at once, so the routine must have waited for
        // its reads although it was called without blocking.
        helpers.d2h(device, 1, &buffer, out.data(), c.size, false);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], i < c.size ? sent[i] : 0x5A) << "host byte " << i;
        }
        const std::vector<TransferRecord> reads = transfers_since(earlier);
        ASSERT_EQ(reads.size(), c.regions.size());
        for (std::size_t k = 0; k < reads.size(); ++k) {
            EXPECT_EQ(reads[k].direction, TransferRecord::Read);
            // The write used queue 0 and the read uses queue 1, which shows that the queue number
            // is passed on and not fixed.
            EXPECT_EQ(reads[k].queue, 1u);
            EXPECT_EQ(std::make_pair(reads[k].offset, reads[k].size), c.regions[k]);
            EXPECT_EQ(reads[k].blocking, c.blocking[k]);
        }
    }
    // The buffer belongs to the device, so the last reference held here is dropped before the
    // device is closed.
    buffer.reset();
    tm::CloseDevice(device);
}

class TTHostRoutines : public StandinTest {};

// Both checks share one test so that the library is compiled and loaded once.
TEST_F(TTHostRoutines, LayoutsAndTransfersOnTheStandin) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // The directory is declared before the library built in it, and so is removed after `helpers`
    // is destroyed.
    vexo::compile::testing::TempDir dir;
    const HelperLibrary helpers(dir.path());
    check_layouts(helpers);
    check_transfers(helpers);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::host_helpers
