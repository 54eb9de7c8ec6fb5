// The BLAS half of the GPU stand-in: cuBLAS and hipBLAS routines as plain column-major reference loops on
// the host, written once and mapped onto both libraries' names and enumerations. Every device operand is
// checked against the runtime half's live allocations over exactly the span the routine reads or writes,
// and every host operand against all of them, so an undersized device buffer or a pointer of the wrong
// side fails the call with the invalid-value status and a line on stderr. KREL_GPU_EMULATION_FAIL_ROUTINE
// names a routine that fails with the execution-failed status without doing anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cublas_v2.h"
#include "device_memory.h"
#include "hipblas/hipblas.h"

namespace krel_gpu_emulation {

namespace {

// The enumerators' order is the index into the status tables of cublas_status and hipblas_status,
// so all three must change together.
enum class BLASOutcome { success, not_initialized, invalid_value, execution_failed };
// invalid carries an unrecognised library value as far as gemm, which can then report it after the
// handle check.
enum class Operation { none, transpose, invalid };

// The common beginning of every routine: counted, a live handle, the failure hook.
BLASOutcome enter(const char* routine, const void* handle) {
    // Counting comes first, so calls that fail on the handle or through the failure hook are
    // counted as well.
    HostDevice::instance().count(routine);
    // A bad handle takes precedence over the hook: a routine named to fail still reports
    // not_initialized when its handle is not live.
    if (!HostDevice::instance().valid_handle(handle)) {
        return BLASOutcome::not_initialized;
    }
    return routine_fails(routine) ? BLASOutcome::execution_failed : BLASOutcome::success;
}

// Checks the sizeof(T) bytes of a single host value, such as a dot result or a gemm scale factor.
// Null is refused before the memory check is asked.
template <class T> bool host_scalar(const char* routine, const char* operand, const T* pointer) {
    return pointer != nullptr && host_operand(routine, operand, pointer, sizeof(T));
}

// The bytes of `extent` elements, each of the `count` matrices `stride` elements after the one before.
template <class T>
bool device_span(const char* routine, const char* operand, const T* first, long long extent, long long stride,
                 long long count) {
    // An empty span passes before the pointer is looked at, so an operand that will not be touched
    // may be null.
    if (extent <= 0 || count <= 0) {
        return true;
    }
    // Offset in elements from the first matrix to the last. A negative stride places the later
    // matrices below the first, so both ends are worked out. Extent 6, stride 10, count 3 gives
    // last 20 and the range 0 to 26; stride -10 gives last -20 and the range -20 to 6, again 26
    // elements.
    const long long last = (count - 1) * stride;
    const long long low = std::min(0LL, last);
    const long long high = std::max(0LL, last) + extent;
    // Must precede the pointer arithmetic on first below.
    if (first == nullptr) {
        return false;
    }
    // The range is checked as one block, so the gaps between matrices count as part of it. Only
    // here are elements converted to bytes.
    return device_operand(routine, operand, first + low, static_cast<std::size_t>(high - low) * sizeof(T));
}

// Shared by both precisions and both libraries; routine is the public entry point's name, used for
// counting, the failure hook and diagnostics. The handle is checked first, then the result
// pointer, the length and the vectors, and this order decides which status wins when several
// arguments are bad.
template <class T>
BLASOutcome dot(const char* routine, const void* handle, int n, const T* x, int incx, const T* y, int incy,
                T* result) {
    const BLASOutcome entered = enter(routine, handle);
    if (entered != BLASOutcome::success) {
        return entered;
    }
    // Comes before the length test because an empty product still writes its zero through result.
    if (!host_scalar(routine, "result", result)) {
        return BLASOutcome::invalid_value;
    }
    // x and y are not examined here, so they may be null for an empty product.
    if (n <= 0) {
        *result = T(0);
        return BLASOutcome::success;
    }
    // Elements from the first one used to the last, both included: n = 4 with a stride of 2 or -2
    // gives 3 * 2 + 1 = 7. Widening before abs and before the multiplication avoids int overflow.
    // A stride of 0 gives 1, since the same element is read every time.
    const long long x_extent = static_cast<long long>(n - 1) * std::abs(static_cast<long long>(incx)) + 1;
    const long long y_extent = static_cast<long long>(n - 1) * std::abs(static_cast<long long>(incy)) + 1;
    // A vector is a single block, hence stride 0 and count 1.
    if (!device_span(routine, "x", x, x_extent, 0, 1) || !device_span(routine, "y", y, y_extent, 0, 1)) {
        return BLASOutcome::invalid_value;
    }
    // A negative stride walks from the end of the vector's span.
    long long ix = incx < 0 ? x_extent - 1 : 0;
    // With n = 4 and a stride of -2 the span is 7 and the indices run 6, 4, 2, 0, so nothing below
    // the given pointer is read.
    long long iy = incy < 0 ? y_extent - 1 : 0;
    // Accumulates in double even for float vectors, so rounding to T happens once, at the end.
    double sum = 0;
    for (int i = 0; i < n; ++i, ix += incx, iy += incy) {
        sum += static_cast<double>(x[ix]) * static_cast<double>(y[iy]);
    }
    *result = static_cast<T>(sum);
    return BLASOutcome::success;
}

// The stored extent of a column-major matrix of rows × cols with leading dimension ld.
long long column_major_extent(long long rows, long long cols, long long ld) {
    // The last column needs only its rows, not a full ld: 3 × 4 with ld 5 gives 3 * 5 + 3 = 18,
    // not 20. An empty matrix gives 0, which device_span accepts without a pointer.
    return rows <= 0 || cols <= 0 ? 0 : (cols - 1) * ld + rows;
}

// Carries one multiplication, plain or batched, from the library entry points to gemm. Those fill
// it by position, so reordering or inserting a field means changing every initializer below;
// neighbouring fields of one type would swap without a compile error.
template <class T> struct GemmArguments {
    Operation trans_a, trans_b;
    // C is m × n, and k is the inner dimension shared by A and B after their operations are
    // applied.
    int m, n, k;
    // alpha and beta stay pointers to host memory until gemm has checked them, while a, b and c
    // refer to device memory.
    const T* alpha;
    const T* a;
    int lda;
    // Distance between the starts of consecutive matrices in elements, not bytes; stride_b and
    // stride_c use the same unit.
    long long stride_a;
    const T* b;
    int ldb;
    long long stride_b;
    const T* beta;
    T* c;
    int ldc;
    long long stride_c;
    int batch;
};

// Computes C = alpha * op(A) * op(B) + beta * C for one matrix of the batch, element by element.
// It checks nothing itself and relies on gemm having validated the sizes, scalars and spans.
template <class T> void gemm_one(const GemmArguments<T>& g, const T* a, const T* b, T* c) {
    const T alpha = *g.alpha;
    const T beta = *g.beta;
    for (int j = 0; j < g.n; ++j) {
        for (int i = 0; i < g.m; ++i) {
            double sum = 0;
            // With alpha zero, A and B are not read at all, so a NaN or infinity in them cannot
            // reach C.
            if (alpha != T(0)) {
                for (int l = 0; l < g.k; ++l) {
                    // A transposed operand swaps row and column in the index: for i = 1, l = 2 and
                    // lda = 5 the plain form reads a[11] and the transposed one a[7]. The casts
                    // keep the index product from overflowing int.
                    const T a_il = g.trans_a == Operation::none ? a[i + static_cast<long long>(l) * g.lda]
                                                                : a[l + static_cast<long long>(i) * g.lda];
                    const T b_lj = g.trans_b == Operation::none ? b[l + static_cast<long long>(j) * g.ldb]
                                                                : b[j + static_cast<long long>(l) * g.ldb];
                    sum += static_cast<double>(a_il) * static_cast<double>(b_lj);
                }
            }
            T& element = c[i + static_cast<long long>(j) * g.ldc];
            // The sum is narrowed to T before alpha is applied, so for float the scaling starts
            // from a rounded float sum, not from the double.
            const T product = alpha == T(0) ? T(0) : static_cast<T>(alpha * static_cast<T>(sum));
            // With beta zero the old element is not read, so C may start out uninitialised.
            // Multiplying instead would let an old NaN survive, since 0 * NaN is NaN.
            element = beta == T(0) ? product : static_cast<T>(product + beta * element);
        }
    }
}

// Runs every check before the first write, so a call that returns an error leaves C as it was. The
// order of the checks fixes which status or diagnostic a call with several bad arguments produces.
template <class T> BLASOutcome gemm(const char* routine, const void* handle, const GemmArguments<T>& g) {
    const BLASOutcome entered = enter(routine, handle);
    if (entered != BLASOutcome::success) {
        return entered;
    }
    // Only negative sizes are errors; zero passes here and is dealt with further down.
    if (g.trans_a == Operation::invalid || g.trans_b == Operation::invalid || g.m < 0 || g.n < 0 || g.k < 0 ||
        g.batch < 0) {
        return BLASOutcome::invalid_value;
    }
    // Shapes as stored, before the operation is applied. With m = 2, n = 3, k = 4 and A
    // transposed, A is stored as 4 × 2, so lda must be at least 4.
    const long long a_rows = g.trans_a == Operation::none ? g.m : g.k;
    const long long a_cols = g.trans_a == Operation::none ? g.k : g.m;
    const long long b_rows = g.trans_b == Operation::none ? g.k : g.n;
    const long long b_cols = g.trans_b == Operation::none ? g.n : g.k;
    // A leading dimension must cover a stored column and be at least 1, even when the matrix has
    // no rows.
    if (g.lda < std::max(1LL, a_rows) || g.ldb < std::max(1LL, b_rows) || g.ldc < std::max(1, g.m)) {
        return BLASOutcome::invalid_value;
    }
    // Checked ahead of the empty case, so alpha and beta must be valid even when there is nothing
    // to compute.
    if (!host_scalar(routine, "alpha", g.alpha) || !host_scalar(routine, "beta", g.beta)) {
        return BLASOutcome::invalid_value;
    }
    // k is left out on purpose of this test: with k = 0 the product is zero, but C must still be
    // scaled by beta.
    if (g.m == 0 || g.n == 0 || g.batch == 0) {
        return BLASOutcome::success;
    }
    // With k = 0 the extents of A and B are 0, so their pointers may be null, while C is still
    // checked in full.
    if (!device_span(routine, "A", g.a, column_major_extent(a_rows, a_cols, g.lda), g.stride_a, g.batch) ||
        !device_span(routine, "B", g.b, column_major_extent(b_rows, b_cols, g.ldb), g.stride_b, g.batch) ||
        !device_span(routine, "C", g.c, column_major_extent(g.m, g.n, g.ldc), g.stride_c, g.batch)) {
        return BLASOutcome::invalid_value;
    }
    // Matrix i starts i strides from the first. The strides are long long, so the offsets are
    // computed in that width, and for a batch of 1 the stride has no effect.
    for (int i = 0; i < g.batch; ++i) {
        gemm_one(g, g.a + i * g.stride_a, g.b + i * g.stride_b, g.c + i * g.stride_c);
    }
    return BLASOutcome::success;
}

// Table lookup by enumerator value; the entries must follow the order of BLASOutcome.
cublasStatus_t cublas_status(BLASOutcome outcome) {
    static constexpr cublasStatus_t statuses[] = {CUBLAS_STATUS_SUCCESS, CUBLAS_STATUS_NOT_INITIALIZED,
                                                  CUBLAS_STATUS_INVALID_VALUE,
                                                  CUBLAS_STATUS_EXECUTION_FAILED};
    return statuses[static_cast<int>(outcome)];
}

// The hipBLAS counterpart, indexed by the same enumerators and bound to the same order.
hipblasStatus_t hipblas_status(BLASOutcome outcome) {
    static constexpr hipblasStatus_t statuses[] = {HIPBLAS_STATUS_SUCCESS, HIPBLAS_STATUS_NOT_INITIALIZED,
                                                   HIPBLAS_STATUS_INVALID_VALUE,
                                                   HIPBLAS_STATUS_EXECUTION_FAILED};
    return statuses[static_cast<int>(outcome)];
}

// The conjugate transpose counts as a plain transpose because the routines here take only real
// numbers. A value outside the enumeration falls past the switch and becomes invalid.
Operation cublas_operation(cublasOperation_t operation) {
    switch (operation) {
    case CUBLAS_OP_N:
        return Operation::none;
    case CUBLAS_OP_T:
    case CUBLAS_OP_C:
        return Operation::transpose;
    }
    return Operation::invalid;
}

// hipBLAS has an enumeration type of its own, so it needs a separate mapping onto the same three
// results.
Operation hipblas_operation(hipblasOperation_t operation) {
    switch (operation) {
    case HIPBLAS_OP_N:
        return Operation::none;
    case HIPBLAS_OP_T:
    case HIPBLAS_OP_C:
        return Operation::transpose;
    }
    return Operation::invalid;
}

// Does not go through enter, because there is no handle to validate yet. A null destination gives
// invalid_value, and a null handle from the device gives execution_failed.
BLASOutcome create(const char* routine, void** handle) {
    HostDevice::instance().count(routine);
    if (handle == nullptr) {
        return BLASOutcome::invalid_value;
    }
    *handle = HostDevice::instance().create_handle();
    return *handle == nullptr ? BLASOutcome::execution_failed : BLASOutcome::success;
}

// Also bypasses enter: destroy_handle itself tells whether the handle was accepted, and a refusal
// is reported as not_initialized.
BLASOutcome destroy(const char* routine, void* handle) {
    HostDevice::instance().count(routine);
    return HostDevice::instance().destroy_handle(handle) ? BLASOutcome::success
                                                         : BLASOutcome::not_initialized;
}

}  // namespace

}  // namespace krel_gpu_emulation

using krel_gpu_emulation::GemmArguments;

extern "C" {

// The handle is made in a local void*, since a cublasHandle_t* does not convert to void**. A null
// argument is passed on as null, so the call is still counted before it is refused.
cublasStatus_t cublasCreate(cublasHandle_t* handle) {
    void* made = nullptr;
    const auto outcome = krel_gpu_emulation::create("cublasCreate", handle == nullptr ? nullptr : &made);
    // When creation fails, made is null, so the caller's handle is set to null and not left
    // unchanged.
    if (handle != nullptr) {
        *handle = static_cast<cublasHandle_t>(made);
    }
    return krel_gpu_emulation::cublas_status(outcome);
}
cublasStatus_t cublasDestroy(cublasHandle_t handle) {
    return krel_gpu_emulation::cublas_status(krel_gpu_emulation::destroy("cublasDestroy", handle));
}
// T is deduced as float from the pointers. The string is the name the call is counted under and
// the one the failure hook compares, so it must match the function name exactly.
cublasStatus_t cublasSdot(cublasHandle_t handle, int n, const float* x, int incx, const float* y, int incy,
                          float* result) {
    return krel_gpu_emulation::cublas_status(
        krel_gpu_emulation::dot("cublasSdot", handle, n, x, incx, y, incy, result));
}
// Same path with T = double, where the final conversion of the sum loses nothing.
cublasStatus_t cublasDdot(cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy,
                          double* result) {
    return krel_gpu_emulation::cublas_status(
        krel_gpu_emulation::dot("cublasDdot", handle, n, x, incx, y, incy, result));
}
// A plain multiplication is a batch of one with zero strides, so it shares all checks and loops
// with the batched form.
cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                           int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                           const float* beta, float* C, int ldc) {
    // The operations are translated before the handle is checked, but an invalid one is only
    // recorded here; gemm reports it later, so a dead handle still takes precedence.
    const GemmArguments<float> g{krel_gpu_emulation::cublas_operation(transa),
                                 krel_gpu_emulation::cublas_operation(transb),
                                 m,
                                 n,
                                 k,
                                 alpha,
                                 A,
                                 lda,
                                 0,
                                 B,
                                 ldb,
                                 0,
                                 beta,
                                 C,
                                 ldc,
                                 0,
                                 1};
    return krel_gpu_emulation::cublas_status(krel_gpu_emulation::gemm("cublasSgemm", handle, g));
}
// Double precision form of the single multiplication, again with zero strides and a batch of 1.
cublasStatus_t cublasDgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                           int n, int k, const double* alpha, const double* A, int lda, const double* B,
                           int ldb, const double* beta, double* C, int ldc) {
    const GemmArguments<double> g{krel_gpu_emulation::cublas_operation(transa),
                                  krel_gpu_emulation::cublas_operation(transb),
                                  m,
                                  n,
                                  k,
                                  alpha,
                                  A,
                                  lda,
                                  0,
                                  B,
                                  ldb,
                                  0,
                                  beta,
                                  C,
                                  ldc,
                                  0,
                                  1};
    return krel_gpu_emulation::cublas_status(krel_gpu_emulation::gemm("cublasDgemm", handle, g));
}
// Passes the caller's strides and batch count through. A batch count of 0 succeeds without
// touching the matrices, provided the other arguments pass their checks, and a negative one is an
// invalid value.
cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k, const float* alpha,
                                         const float* A, int lda, long long strideA, const float* B, int ldb,
                                         long long strideB, const float* beta, float* C, int ldc,
                                         long long strideC, int batchCount) {
    const GemmArguments<float> g{krel_gpu_emulation::cublas_operation(transa),
                                 krel_gpu_emulation::cublas_operation(transb),
                                 m,
                                 n,
                                 k,
                                 alpha,
                                 A,
                                 lda,
                                 strideA,
                                 B,
                                 ldb,
                                 strideB,
                                 beta,
                                 C,
                                 ldc,
                                 strideC,
                                 batchCount};
    return krel_gpu_emulation::cublas_status(
        krel_gpu_emulation::gemm("cublasSgemmStridedBatched", handle, g));
}
// Differs from the float version only in T and in the routine name that is counted.
cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k, const double* alpha,
                                         const double* A, int lda, long long strideA, const double* B,
                                         int ldb, long long strideB, const double* beta, double* C, int ldc,
                                         long long strideC, int batchCount) {
    const GemmArguments<double> g{krel_gpu_emulation::cublas_operation(transa),
                                  krel_gpu_emulation::cublas_operation(transb),
                                  m,
                                  n,
                                  k,
                                  alpha,
                                  A,
                                  lda,
                                  strideA,
                                  B,
                                  ldb,
                                  strideB,
                                  beta,
                                  C,
                                  ldc,
                                  strideC,
                                  batchCount};
    return krel_gpu_emulation::cublas_status(
        krel_gpu_emulation::gemm("cublasDgemmStridedBatched", handle, g));
}

// Follows cublasCreate, including the null handle left behind on failure, but under its own
// routine name, so the two libraries are counted and made to fail separately.
hipblasStatus_t hipblasCreate(hipblasHandle_t* handle) {
    void* made = nullptr;
    const auto outcome = krel_gpu_emulation::create("hipblasCreate", handle == nullptr ? nullptr : &made);
    if (handle != nullptr) {
        *handle = static_cast<hipblasHandle_t>(made);
    }
    return krel_gpu_emulation::hipblas_status(outcome);
}
// Handles of both libraries go to the same HostDevice instance for release.
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle) {
    return krel_gpu_emulation::hipblas_status(krel_gpu_emulation::destroy("hipblasDestroy", handle));
}
// Only the routine name and the status mapping differ from the cuBLAS entry; the arithmetic is the
// same template instantiation.
hipblasStatus_t hipblasSdot(hipblasHandle_t handle, int n, const float* x, int incx, const float* y, int incy,
                            float* result) {
    return krel_gpu_emulation::hipblas_status(
        krel_gpu_emulation::dot("hipblasSdot", handle, n, x, incx, y, incy, result));
}
hipblasStatus_t hipblasDdot(hipblasHandle_t handle, int n, const double* x, int incx, const double* y,
                            int incy, double* result) {
    return krel_gpu_emulation::hipblas_status(
        krel_gpu_emulation::dot("hipblasDdot", handle, n, x, incx, y, incy, result));
}
// hipblas_operation has to do the translation here, after which gemm no longer knows which library
// made the call.
hipblasStatus_t hipblasSgemm(hipblasHandle_t handle, hipblasOperation_t transA, hipblasOperation_t transB,
                             int m, int n, int k, const float* alpha, const float* A, int lda, const float* B,
                             int ldb, const float* beta, float* C, int ldc) {
    const GemmArguments<float> g{krel_gpu_emulation::hipblas_operation(transA),
                                 krel_gpu_emulation::hipblas_operation(transB),
                                 m,
                                 n,
                                 k,
                                 alpha,
                                 A,
                                 lda,
                                 0,
                                 B,
                                 ldb,
                                 0,
                                 beta,
                                 C,
                                 ldc,
                                 0,
                                 1};
    return krel_gpu_emulation::hipblas_status(krel_gpu_emulation::gemm("hipblasSgemm", handle, g));
}
// Zero strides and a batch of 1 make this a single matrix multiplication in double precision.
hipblasStatus_t hipblasDgemm(hipblasHandle_t handle, hipblasOperation_t transA, hipblasOperation_t transB,
                             int m, int n, int k, const double* alpha, const double* A, int lda,
                             const double* B, int ldb, const double* beta, double* C, int ldc) {
    const GemmArguments<double> g{krel_gpu_emulation::hipblas_operation(transA),
                                  krel_gpu_emulation::hipblas_operation(transB),
                                  m,
                                  n,
                                  k,
                                  alpha,
                                  A,
                                  lda,
                                  0,
                                  B,
                                  ldb,
                                  0,
                                  beta,
                                  C,
                                  ldc,
                                  0,
                                  1};
    return krel_gpu_emulation::hipblas_status(krel_gpu_emulation::gemm("hipblasDgemm", handle, g));
}
// The strides are of type hipblasStride and are stored as long long; brace initialisation makes
// the compiler refuse a narrowing conversion.
hipblasStatus_t hipblasSgemmStridedBatched(hipblasHandle_t handle, hipblasOperation_t transA,
                                           hipblasOperation_t transB, int m, int n, int k, const float* alpha,
                                           const float* A, int lda, hipblasStride strideA, const float* B,
                                           int ldb, hipblasStride strideB, const float* beta, float* C,
                                           int ldc, hipblasStride strideC, int batchCount) {
    const GemmArguments<float> g{krel_gpu_emulation::hipblas_operation(transA),
                                 krel_gpu_emulation::hipblas_operation(transB),
                                 m,
                                 n,
                                 k,
                                 alpha,
                                 A,
                                 lda,
                                 strideA,
                                 B,
                                 ldb,
                                 strideB,
                                 beta,
                                 C,
                                 ldc,
                                 strideC,
                                 batchCount};
    return krel_gpu_emulation::hipblas_status(
        krel_gpu_emulation::gemm("hipblasSgemmStridedBatched", handle, g));
}
// Each stride must stay beside its own matrix and leading dimension in the initializer below,
// because the fields are matched by position alone.
hipblasStatus_t hipblasDgemmStridedBatched(hipblasHandle_t handle, hipblasOperation_t transA,
                                           hipblasOperation_t transB, int m, int n, int k,
                                           const double* alpha, const double* A, int lda,
                                           hipblasStride strideA, const double* B, int ldb,
                                           hipblasStride strideB, const double* beta, double* C, int ldc,
                                           hipblasStride strideC, int batchCount) {
    const GemmArguments<double> g{krel_gpu_emulation::hipblas_operation(transA),
                                  krel_gpu_emulation::hipblas_operation(transB),
                                  m,
                                  n,
                                  k,
                                  alpha,
                                  A,
                                  lda,
                                  strideA,
                                  B,
                                  ldb,
                                  strideB,
                                  beta,
                                  C,
                                  ldc,
                                  strideC,
                                  batchCount};
    return krel_gpu_emulation::hipblas_status(
        krel_gpu_emulation::gemm("hipblasDgemmStridedBatched", handle, g));
}

}  // extern "C"
