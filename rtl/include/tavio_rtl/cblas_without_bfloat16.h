// The CBLAS header for a program whose other headers define `bfloat16` at global scope, as TT-Metalium's
// host headers do: OpenBLAS's configuration header names its 16-bit float type the same, so here that
// type is declared under a name of its own. Generated code calls no CBLAS function that takes it, and
// the functions that do keep their C names. Whatever `bfloat16` means before this header, it means after.
#pragma once

#pragma push_macro("bfloat16")
#undef bfloat16
#define bfloat16 __tavio_cblas_bfloat16
#include <cblas.h>
#undef bfloat16
#pragma pop_macro("bfloat16")
