// The four host routines that generated Tenstorrent programs share, whatever their IR: the converters
// between row-major matrices and the device's tiled layout, and the host/device copies that cope with
// sizes that are no whole number of device pages. Each emitter writes its routine into the globals part of
// the generated source at most once per program, behind a marker snippet of the routine's name.
//
// Tiled layout: tiles of tile_h x tile_w elements row by row over the tile grid, inside a tile faces of
// face_h x face_w row by row, inside a face the elements row by row; nothing is transposed. Tilizing pads
// the matrix to whole tiles with zeros; untilizing writes only the real matrix. Every element offset is a
// size_t, so matrices beyond 2^32 elements are in range.
//
// Copies: the whole pages of a transfer move straight between the caller's memory and the device; the last
// part page goes through a one-page temporary (zero beyond the size on the way in, never written beyond the
// size on the way out). The last transfer of each routine blocks, so the caller's memory is its own again
// when the routine returns, whatever `blocking` says; a size of 0 moves nothing.
#pragma once

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

// template <typename T> static void tilized_padded_copy(const void* src, int in_h, int in_w,
//     int in_line_stride, void* dst, int h, int w, int tile_h, int tile_w, int face_h, int face_w);
// Marker "tilized_padded_copy".
void emit_tilized_padded_copy_helper(const codegen::LanguageExtension& language,
                                     codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory);
// template <typename T> static void untilized_unpadded_copy(void* dst, int out_h, int out_w,
//     int out_line_stride, const void* src, int h, int w, int tile_h, int tile_w, int face_h, int face_w);
// Marker "untilized_unpadded_copy".
void emit_untilized_unpadded_copy_helper(const codegen::LanguageExtension& language,
                                         codegen::PrettyPrinter& globals,
                                         codegen::CodeSnippetFactory& factory);
// static void __tavio_tt_h2d_transfer(tt::tt_metal::IDevice* device, int cq_no,
//     std::shared_ptr<tt::tt_metal::Buffer> buffer, const void* src_ptr, size_t size, bool blocking);
// Requires the Tenstorrent run-time dependency on every call; marker "tt_h2d_transfer_once".
void emit_h2d_transfer_helper_once(const codegen::LanguageExtension& language,
                                   codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory);
// The same with `void* dst_ptr`; marker "tt_d2h_transfer_once".
void emit_d2h_transfer_helper_once(const codegen::LanguageExtension& language,
                                   codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& factory);

}  // namespace krel::tenstorrent
