/* Constant data that generated code reads from raw files at run time. Each file is read once, on first
 * use, into a buffer that stays for the whole process; a missing or short file stops the program with a
 * message, since the code cannot run without its constants. Part of libtavio_rtl (and of
 * libarg_capture_io). The reader is C++; C code sees the function behind it. */
#ifndef TAVIO_RTL_ARG_CAPTURE_IO_H
#define TAVIO_RTL_ARG_CAPTURE_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The first num_bytes bytes of the file, kept for the process (one buffer per file name and byte count,
 * shared by every caller; nothing may write to it). Never returns null: the program stops instead. */
__attribute__((visibility("default"))) const void* __tavio_raw_file_data(const char* file_name,
                                                                         unsigned long long num_bytes)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
}

namespace arg_capture {

class ArgCaptureIO {
public:
    /* Points out at the file's bytes, read as described above. */
    template <class T>
    static void read_data_from_raw_file(const char* file_name, T*& out,
                                        unsigned long long num_bytes) noexcept {
        out = static_cast<T*>(const_cast<void*>(__tavio_raw_file_data(file_name, num_bytes)));
    }
};

}  // namespace arg_capture
#endif

#endif /* TAVIO_RTL_ARG_CAPTURE_IO_H */
