// Makes sure the generated entry function holds a device before any Tenstorrent launch: once per
// compilation, the device lookup of the run-time library goes into the function's start-up code
// ("init_once"), so every launch of the function uses the same variable. The work split and the per-core
// loop that every launch needs are members of the kernel manager (tt_kernel_management.h) and live beside
// this in tt_device_readiness.cpp.
#pragma once

#include <string>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

// Requires the Tenstorrent run-time dependency; then, unless the function declares a container named
// `device_var` or the lookup was written already, writes into "init_once"
// "tt::tt_metal::IDevice* <device_var> = tavio::tenstorrent::tavio_get_tt_device(<device_id>);" and an
// empty line to `globals`. `main` receives nothing.
void emit_tt_device_ready(const StructuredKREL& function, codegen::PrettyPrinter& main,
                          codegen::PrettyPrinter& globals, codegen::CodeSnippetFactory& snippets,
                          const std::string& device_var, int device_id);

}  // namespace krel::tenstorrent
