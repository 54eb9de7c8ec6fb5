// The circular-buffer calls of the stand-in's compute kernels, declarations only
// (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"
