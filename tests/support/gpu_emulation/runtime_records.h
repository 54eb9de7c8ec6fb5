// What the kernel half of the stand-in asks of the host half (host_runtime.cpp), which keeps the counters
// and the last errors of both runtimes. Private to the library.
#pragma once

namespace krel::gpu_emulation {

// Counts a launch as "cudaLaunchKernel" (api "CUDA") or "hipLaunchKernel" (api "HIP").
void count_launch(const char* api);
// Every launch's configuration in order, forgotten at the reset; the launch's number.
long record_launch_shape(const unsigned long (&shape)[7]);
// The warp traffic of launch `number` (kWarpLoads, kLoadSegments, kWarpStores, kStoreSegments), added to
// the totals too.
void record_launch_traffic(long number, const long (&traffic)[4]);
void forget_launch_shapes();
// The n-th into shape; 0 when there is none.
int launch_shape(long n, unsigned long* shape);
// A launch the runtime refuses: the calling thread's last error of that runtime becomes the invalid
// configuration error, which the launch check after it reads.
void fail_launch(const char* api);

}  // namespace krel::gpu_emulation
