/* Stand-in for the CUDA driver header, test support only (tests/support/gpu_emulation/README.md).
   Generated host code includes it and calls the runtime, which CUDA compilers declare implicitly; a test
   compiling such code as plain C++ force-includes cuda_runtime.h instead. The driver interface itself is
   not emulated. */
#pragma once
