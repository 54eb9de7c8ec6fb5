// Packing destination tiles into circular buffers, declarations only (compute_kernel_api/common.h).
#pragma once

#include "compute_kernel_api/common.h"
