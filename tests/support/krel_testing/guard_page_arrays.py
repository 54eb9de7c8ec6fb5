"""NumPy arrays whose data ends flush against an inaccessible (PROT_NONE) page, so that a read or a write
one byte past the array (a copy sized beyond what the caller allocated, say) stops the process with SIGSEGV
instead of passing unseen through the heap. Run code that may overrun in a child process and judge its
exit status."""
import ctypes
import mmap

import numpy as np

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.mprotect.restype = ctypes.c_int
_PROT_NONE = 0


def guard_page_array(shape, dtype=np.float64):
    """A zero-filled C-contiguous array of that shape and dtype whose last byte is the last one before an
    inaccessible page; its memory lives as long as the array (and every view of it) does."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape, dtype=np.int64))
    size = count * dtype.itemsize
    page = mmap.PAGESIZE
    pages = -(-size // page) + 1
    region = mmap.mmap(-1, pages * page, prot=mmap.PROT_READ | mmap.PROT_WRITE)
    start = ctypes.addressof(ctypes.c_char.from_buffer(region))
    if _libc.mprotect(start + (pages - 1) * page, page, _PROT_NONE) != 0:
        raise OSError(ctypes.get_errno(), "mprotect of the guard page failed")
    return np.frombuffer(region, dtype=dtype, count=count, offset=(pages - 1) * page - size).reshape(shape)
