"""NumPy arrays that end at an inaccessible page, as a caller's arrays really end: generated code that
reads or writes one element past (or, with the page before, one element ahead of) the caller's array
stops with SIGSEGV at that element instead of touching the next allocation in silence. And several arrays
laid out as views of one buffer, whose gaps are filled with a known pattern, so a write past one view
that lands in its neighbour shows as a changed gap.

    a = guarded(np.arange(5.0))                 # a copy of the data, its last byte flush against a guard page
    b = guarded(np.zeros(3, np.int32), "before")  # its first byte right after a guard page
    shared = SharedBuffer([x, y, z])             # views of one buffer, x's last byte before a gap ...
    x2, y2, z2 = shared.views
    ...call...
    assert not shared.changed_gaps()

Every mapping stays alive as long as the arrays made from it (each array holds its mapping)."""

import ctypes
import mmap
import os

import numpy as np

PAGE = mmap.PAGESIZE
PROT_NONE = 0
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_libc.mprotect.restype = ctypes.c_int
GAP_BYTE = 0xA5


class _Mapping:
    """Anonymous pages with one of them made inaccessible; unmapped when the last array made from it
    goes. The protection is lifted first, so the pages return to the process as they came."""

    def __init__(self, data_bytes, guard_first):
        pages = (data_bytes + PAGE - 1) // PAGE + 1
        self.map = mmap.mmap(-1, pages * PAGE)
        self.bytes = np.frombuffer(self.map, np.uint8)
        self.address = self.bytes.ctypes.data
        self.guard = 0 if guard_first else (pages - 1) * PAGE
        self._protect(PROT_NONE)

    def _protect(self, protection):
        if _libc.mprotect(self.address + self.guard, PAGE, protection) != 0:
            raise OSError(ctypes.get_errno(), "mprotect of a guard page failed")

    def __del__(self):
        try:
            self._protect(mmap.PROT_READ | mmap.PROT_WRITE)
        except Exception:
            pass


def _place(mapping, offset, data):
    data = np.ascontiguousarray(data)
    view = np.frombuffer(mapping.map, data.dtype, data.size, offset).reshape(data.shape)
    view[...] = data
    # The array keeps its mapping alive (np.frombuffer keeps only the mmap object).
    holder = _Held(view, mapping)
    return holder.array


class _Held:
    def __init__(self, array, mapping):
        self.array = array.view(GuardedArray)
        self.array.mapping = mapping


class GuardedArray(np.ndarray):
    """A plain ndarray that holds the mapping its memory lives in."""

    mapping = None

    def __array_finalize__(self, obj):
        self.mapping = getattr(obj, "mapping", None)


def guarded(data, where="after"):
    """A copy of `data` whose last byte lies right before an inaccessible page ("after"), or whose first
    byte lies right after one ("before"). An empty array lies on the page's edge, so that any access
    through its pointer faults."""
    data = np.ascontiguousarray(data)
    if where not in ("after", "before"):
        raise ValueError(f"guard page {where!r}: 'after' or 'before'")
    size = data.nbytes
    mapping = _Mapping(max(size, 1), where == "before")
    offset = PAGE if where == "before" else mapping.guard - size
    return _place(mapping, offset, data)


class SharedBuffer:
    """The arrays given, copied into one buffer in that order, each followed by a gap of `gap` bytes filled
    with GAP_BYTE, the last one ending at a guard page. `views` are the NumPy views to pass;
    `changed_gaps()` names the bytes of the gaps that changed."""

    def __init__(self, arrays, gaps=None):
        arrays = [np.ascontiguousarray(a) for a in arrays]
        gaps = list(gaps) if gaps is not None else [16] * len(arrays)
        # Laid out from the guard page backwards: the last array ends flush against it, each one before
        # ends a gap earlier, its start aligned to its element size.
        starts, end = [], sum(a.nbytes + g for a, g in zip(arrays, gaps)) + 8 * len(arrays)
        self.mapping = _Mapping(end, False)
        at = self.mapping.guard
        ends = []
        for array, gap in reversed(list(zip(arrays, gaps))):
            stop = at - (at % array.itemsize)
            ends.append(stop)
            starts.append(stop - array.nbytes)
            at = stop - array.nbytes - gap
        starts.reverse()
        ends.reverse()
        self.mapping.bytes[:self.mapping.guard] = GAP_BYTE
        self.views = [_place(self.mapping, start, array) for array, start in zip(arrays, starts)]
        # Each view's gap: the bytes from its end to the next view's start (the last has none).
        self.gaps = [(stop, following) for stop, following in zip(ends, starts[1:])]
        self.gaps.append((0, starts[0]) if starts else (0, 0))

    def changed_gaps(self):
        """[(index of the view the gap follows, or None for the bytes before the first view, byte offset in
        the gap)] of every gap byte no longer GAP_BYTE."""
        changed = []
        raw = self.mapping.bytes
        for k, (start, end) in enumerate(self.gaps):
            if end > start:
                bad = np.nonzero(raw[start:end] != GAP_BYTE)[0]
                owner = k if k < len(self.views) else None
                changed += [(owner, int(b)) for b in bad[:8]]
        return changed


def guard_page_array(shape, dtype=np.float64):
    """A zero-filled C-contiguous array of that shape and dtype whose last byte is the last one before an
    inaccessible page."""
    return guarded(np.zeros(shape, dtype=dtype))


def status_in_child(check):
    """Runs check() in a forked child, so that a fault at a guard page ends only the child: its exit
    status, 0 when check() returned true, 1 when it returned false or raised, a signal on a fault."""
    pid = os.fork()
    if pid != 0:
        return os.waitpid(pid, 0)[1]
    status = 1
    try:
        status = 0 if check() else 1
    finally:
        os._exit(status)
