// The wavefront size of the AMD device: the lanes that run in lock step, which the HIP kernel dispatchers
// take as their warp size. It reaches generated code as an array extent and a lane mask, so only the two
// sizes AMD devices have, 32 and 64, are ever returned.
#pragma once

namespace krel::rocm {

// VEXO_ROCM_WAVEFRONT_SIZE when it reads as 32 or 64 (leading blanks skipped, text after the digits
// ignored); another value gives one "[WARNING]" line on standard error. Then the first "Wavefront Size:"
// line of the tool rocminfo (run as a plain argument list found on PATH, its standard error discarded) that
// reads 32 or 64; else 64, also when rocminfo is missing.
int query_rocm_wavefront_size();

// The first query's result, for the rest of the process; concurrent first callers wait for one query.
int rocm_wavefront_size();

}  // namespace krel::rocm
