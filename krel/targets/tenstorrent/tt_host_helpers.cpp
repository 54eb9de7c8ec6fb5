/*
 * Holds the source text of four host routines and writes each into the generated program on first
 * request. Two convert between row-major and tiled matrices, and two move bytes between host
 * memory and a device buffer. The transfer texts share a common head that splits the size into
 * whole pages and a tail. A marker in the snippet factory records what has been written, so the
 * globals printer and the factory passed in must belong to the same program.
 */
#include "krel/targets/tenstorrent/tt_host_helpers.h"

#include <string>

#include "krel/targets/tenstorrent/tt_runtime_dependency.h"

namespace krel::tenstorrent {

namespace {

// The output pointer only moves forward, by one face row at a time, so dst must hold h * w
// elements and the loop order is the layout itself. The face size must divide the tile size, since
// the face counts are integer quotients. Each face clips itself against the real matrix: with in_w
// 40, w 64 and faces 16 wide, the face at column 32 copies min(48, 40) - 32 = 8 elements and
// clears 8, and the face at column 48 gets 0 and is all zeros. Rows past in_h are cleared without
// reading the source.
constexpr const char* kTilizedPaddedCopy = R"(
template <typename T>
static void tilized_padded_copy(const void* src, int in_h, int in_w, int in_line_stride, void* dst, int h, int w,
                                int tile_h, int tile_w, int face_h, int face_w) {
    TT_ASSERT(h > 0 && w > 0, "None of the input size, H, nor W can be 0");
    TT_ASSERT(h % tile_h == 0 && w % tile_w == 0, "H and W must be divisible by {} and {}", tile_h, tile_w);
    const T* in = static_cast<const T*>(src);
    T* out = static_cast<T*>(dst);
    const size_t stride = static_cast<size_t>(in_line_stride);
    for (int tr = 0; tr < h / tile_h; ++tr) {
        for (int tc = 0; tc < w / tile_w; ++tc) {
            const size_t tile_begin = static_cast<size_t>(tr) * tile_h * stride + static_cast<size_t>(tc) * tile_w;
            for (int fr = 0; fr < tile_h / face_h; ++fr) {
                for (int fc = 0; fc < tile_w / face_w; ++fc) {
                    const int y = fr * face_h;
                    const int x = fc * face_w;
                    const size_t face_begin = tile_begin + static_cast<size_t>(y) * stride + x;
                    const int column = tc * tile_w + x;
                    const int row = tr * tile_h + y;
                    const int real_columns = std::max(0, std::min(column + face_w, in_w) - column);
                    const int real_rows = std::max(0, std::min(row + face_h, in_h) - row);
                    for (int r = 0; r < face_h; ++r) {
                        if (r >= real_rows) {
                            std::memset(out, 0, static_cast<size_t>(real_columns) * sizeof(T));
                        } else if (real_columns > 0) {
                            std::memcpy(out, in + face_begin + static_cast<size_t>(r) * stride,
                                        static_cast<size_t>(real_columns) * sizeof(T));
                        }
                        if (real_columns < face_w) {
                            std::memset(out + real_columns, 0, static_cast<size_t>(face_w - real_columns) * sizeof(T));
                        }
                        out += face_w;
                    }
                }
            }
        }
    }
})";

// Offsets on the tiled side are computed, not accumulated, because padded faces are skipped. A row
// of tiles holds tile_h * w elements: with w 64 and 32 x 32 tiles, the tile at row 1, column 1
// starts at 32 * 64 + 1024 = 3072, which is three tiles in. With 16 x 16 faces, its last face
// starts 16 * 32 + 256 = 768 further on. Only real columns and rows are copied, so host elements
// between out_w and the line stride keep their values.
constexpr const char* kUntilizedUnpaddedCopy = R"(
template <typename T>
static void untilized_unpadded_copy(void* dst, int out_h, int out_w, int out_line_stride, const void* src, int h,
                                    int w, int tile_h, int tile_w, int face_h, int face_w) {
    TT_ASSERT(h > 0 && w > 0, "None of the input size, H, nor W can be 0");
    TT_ASSERT(h % tile_h == 0 && w % tile_w == 0, "H and W must be divisible by {} and {}", tile_h, tile_w);
    T* out = static_cast<T*>(dst);
    const T* in = static_cast<const T*>(src);
    const size_t stride = static_cast<size_t>(out_line_stride);
    for (int tr = 0; tr < h / tile_h; ++tr) {
        for (int tc = 0; tc < w / tile_w; ++tc) {
            const size_t in_tile = static_cast<size_t>(tr) * tile_h * w + static_cast<size_t>(tc) * tile_h * tile_w;
            const size_t out_tile = static_cast<size_t>(tr) * tile_h * stride + static_cast<size_t>(tc) * tile_w;
            for (int fr = 0; fr < tile_h / face_h; ++fr) {
                for (int fc = 0; fc < tile_w / face_w; ++fc) {
                    const size_t in_face =
                        in_tile + static_cast<size_t>(fr) * face_h * tile_w + static_cast<size_t>(fc) * face_h * face_w;
                    const size_t out_face =
                        out_tile + static_cast<size_t>(fr) * face_h * stride + static_cast<size_t>(fc) * face_w;
                    const int row = tr * tile_h + fr * face_h;
                    const int column = tc * tile_w + fc * face_w;
                    const int real_columns = std::max(0, std::min(column + face_w, out_w) - column);
                    const int real_rows = std::max(0, std::min(row + face_h, out_h) - row);
                    if (real_columns == 0) {
                        continue;
                    }
                    for (int r = 0; r < real_rows; ++r) {
                        std::memcpy(out + out_face + static_cast<size_t>(r) * stride,
                                    in + in_face + static_cast<size_t>(r) * face_w,
                                    static_cast<size_t>(real_columns) * sizeof(T));
                    }
                }
            }
        }
    }
})";

// What both copies begin with: the queue, and the transfer split into whole pages and a part page.
std::string transfer_routine_head(const char* name, const char* host_parameter, const char* zone) {
    // The returned text leaves the function body open, and the text appended to it must close the
    // brace. It also lacks "static", which the emitters put in front. A size of 5000 with pages of
    // 2048 gives aligned 4096 and tail 904. The tail is then moved as the region at offset 4096
    // with a length of 2048, so the device buffer must reach the end of that page, 6144 bytes, and
    // not just the size.
    return std::string("void ") + name +
           "(tt::tt_metal::IDevice* device, int cq_no, std::shared_ptr<tt::tt_metal::Buffer> buffer,\n"
           "        " +
           host_parameter +
           ", size_t size, bool blocking) {\n"
           "    ZoneScopedN(\"" +
           zone +
           "\");\n"
           "    static_cast<void>(blocking);\n"
           "    tt::tt_metal::CommandQueue& queue = device->command_queue(cq_no);\n"
           "    const size_t page = buffer->page_size();\n"
           "    const size_t aligned = tt::round_down(size, page);\n"
           "    const size_t tail = size - aligned;\n";
}

// The whole pages go straight from the caller's memory; only the last transfer blocks, which also waits
// for the one before it, so the caller may reuse its memory on return.
const std::string kH2DTransfer =
    transfer_routine_head("__tavio_tt_h2d_transfer", "const void* src_ptr", "tavio_tt_h2d_transfer") +
    R"(    if (aligned > 0) {
        tt::tt_metal::EnqueueWriteSubBuffer(queue, buffer, src_ptr, {0, aligned}, tail == 0);
    }
    if (tail > 0) {
        std::vector<unsigned char> last_page(page, 0);
        memcpy(last_page.data(), static_cast<const unsigned char*>(src_ptr) + aligned, tail);
        tt::tt_metal::EnqueueWriteSubBuffer(queue, buffer, last_page.data(), {aligned, page}, true);
    }
})";

// The part page lands in a temporary, so no host byte beyond the size is written.
const std::string kD2HTransfer =
    transfer_routine_head("__tavio_tt_d2h_transfer", "void* dst_ptr", "tavio_tt_d2h_transfer") +
    R"(    if (aligned > 0) {
        tt::tt_metal::EnqueueReadSubBuffer(queue, buffer, dst_ptr, {0, aligned}, tail == 0);
    }
    if (tail > 0) {
        std::vector<unsigned char> last_page(page);
        tt::tt_metal::EnqueueReadSubBuffer(queue, buffer, last_page.data(), {aligned, page}, true);
        memcpy(static_cast<unsigned char*>(dst_ptr) + aligned, last_page.data(), tail);
    }
})";

// True when this call made the marker, that is when the routine is not in the program yet.
bool first_request(codegen::CodeSnippetFactory& factory, const char* marker) {
    // Looks the marker up without creating it, since its mere presence means that the routine was
    // written.
    if (factory.find(marker) != factory.snippets().end()) {
        return false;
    }
    // The marker carries no text of its own. After a true result the caller has to write the
    // routine, because no later request will get true again.
    factory.require(marker, "", false);
    return true;
}

}  // namespace

// The language parameter is unused: the text is a C++ template whatever language the rest is
// printed in.
void emit_tilized_padded_copy_helper(const codegen::LanguageExtension&, codegen::PrettyPrinter& globals,
                                     codegen::CodeSnippetFactory& factory) {
    if (first_request(factory, "tilized_padded_copy")) {
        // The raw string begins with a line break, so the template starts on a line of its own.
        globals << kTilizedPaddedCopy << std::endl;
    }
}

void emit_untilized_unpadded_copy_helper(const codegen::LanguageExtension&, codegen::PrettyPrinter& globals,
                                         codegen::CodeSnippetFactory& factory) {
    // This marker is separate from the tilizing one, so a program that needs one direction gets
    // only that routine.
    if (first_request(factory, "untilized_unpadded_copy")) {
        globals << kUntilizedUnpaddedCopy << std::endl;
    }
}

void emit_h2d_transfer_helper_once(const codegen::LanguageExtension&, codegen::PrettyPrinter& globals,
                                   codegen::CodeSnippetFactory& factory) {
    // Stands before the marker test so that the dependency does not hinge on who asked first.
    require_tenstorrent_runtime(factory);
    if (first_request(factory, "tt_h2d_transfer_once")) {
        // Internal linkage lets several generated sources carry the routine and still link
        // together. The text is a std::string built during static initialization, so this function
        // must not run from another file's static initializer.
        globals << std::endl << "static " << kH2DTransfer << std::endl;
    }
}

void emit_d2h_transfer_helper_once(const codegen::LanguageExtension&, codegen::PrettyPrinter& globals,
                                   codegen::CodeSnippetFactory& factory) {
    // The read routine names Metalium types in its signature, so it needs the dependency even
    // where nothing is written to the device.
    require_tenstorrent_runtime(factory);
    if (first_request(factory, "tt_d2h_transfer_once")) {
        // In this routine the tail read has to block before the memcpy, or the copy would take
        // bytes from the temporary that have not arrived yet.
        globals << std::endl << "static " << kD2HTransfer << std::endl;
    }
}

}  // namespace krel::tenstorrent
