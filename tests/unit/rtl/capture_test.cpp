// Argument capture as generated code calls it: a context per function, then per region execution the
// enter call, guarded dumps of inputs, the region, guarded dumps of outputs, and the end call.
#include "rtl_testing.h"

#include <tavio_rtl/tavio_rtl.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using rtl_testing::file_bytes;
using rtl_testing::file_lines;
using rtl_testing::lines_with;
using rtl_testing::scratch;

// The header values stay as the text between their delimiters, so a one-dimensional array of five
// elements has the shape "5,", as Python prints a one-element tuple. Of a file too short for a
// header the three stay empty, and the comparisons in the calling test then fail.
struct Npy {
    std::string descr;
    std::string shape;
    std::string data;
};

// The parts of a version 1.0 .npy file that the tests compare.
Npy read_npy(const fs::path& path) {
    const std::string bytes = file_bytes(path);
    Npy npy;
    // Six bytes of magic, then major version 1 and minor version 0. The length is given because
    // the literal ends in a zero byte, which the constructor without a length would drop.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8)) << path;
    if (bytes.size() < 10)
        return npy;
    // The header length is a two-byte little-endian number at offset 8. The casts keep a byte of
    // 0x80 or more from being sign-extended: 0x76 0x00 gives 118, and the data then begins at 10 +
    // 118 = 128.
    const std::size_t header_size =
        static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    // The format pads the header with spaces and a final newline so that the data begins at a
    // multiple of 64.
    EXPECT_EQ((10 + header_size) % 64, 0u);
    const std::string header = bytes.substr(10, header_size);
    EXPECT_EQ(header.back(), '\n');
    // Returns the text between the two markers, or an empty string if the opening one is absent.
    // The search for the closing marker starts behind the opening one, since the opening marker
    // may itself contain the closing text, as the quotes around descr do.
    auto between = [&](const std::string& open, const std::string& close) {
        const auto b = header.find(open);
        if (b == std::string::npos)
            return std::string();
        const auto e = header.find(close, b + open.size());
        return header.substr(b + open.size(), e - b - open.size());
    };
    npy.descr = between("'descr': '", "'");
    npy.shape = between("'shape': (", ")");
    npy.data = bytes.substr(10 + header_size);
    return npy;
}

// Dumps are named for the process that wrote them.
std::string pid() {
    return std::to_string(static_cast<long>(::getpid()));
}

// n counts elements, not bytes. Comparing the resulting strings compares bit patterns, so
// floating-point values must match exactly, without a tolerance.
template <class T> std::string bytes_of(const T* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n * sizeof(T));
}

// Region 7 of a generated function: B = A * s over n elements, A and s read, B written, C read and
// written. Captured exactly as the code generator frames a region.
void region_7(__tavio_capture_t* __capture_ctx, const float* A, double* B, int32_t* C, double s,
              long long n) {
    // The answer is kept for the whole execution because it guards both the dumps before the loop
    // and those after it.
    const bool __tavio_cap_en_7 = __tavio_capture_enter(__capture_ctx, 7);
    if (__tavio_cap_en_7) {
        // Sizes are in bytes: for n = 5 this passes 20 bytes of type code 14, which the first test
        // reads back as "<f4" with shape "5,". The flag before the region number is false for a
        // dump at entry and true for one at exit.
        __tavio_capture_arg(__capture_ctx, "A", 0, A, 4 * n, 14, false, 7);
        __tavio_capture_arg(__capture_ctx, "C", 2, C, 4 * n, 4, false, 7);
        // A scalar goes by its address with its own size, so it is stored as an array of one
        // element.
        __tavio_capture_arg(__capture_ctx, "s", 3, &s, 8, 15, false, 7);
    }
    for (long long i = 0; i < n; ++i) {
        B[i] = A[i] * s;
        // C is changed in place, so its input dump has to come before this loop; taken later it
        // would hold the output values.
        C[i] += 1;
    }
    if (__tavio_cap_en_7) {
        // B is dumped at exit only, since the region does not read it. C keeps argument index 2 in
        // both of its dumps, which then differ in the "_in" or "_out" of the file name.
        __tavio_capture_arg(__capture_ctx, "B", 1, B, 8 * n, 15, true, 7);
        __tavio_capture_arg(__capture_ctx, "C", 2, C, 4 * n, 4, true, 7);
    }
    // Outside the guard on purpose: an execution that is not dumped was entered too, and has to be
    // ended just the same.
    __tavio_capture_end(__capture_ctx);
}

// The names checked here are built as function, process id, region, execution, argument index,
// then "in" or "out". So "kernel_<pid>_7_0_2_in.npy" is C before the first execution of region 7.
TEST(Capture, FirstExecutionDumpsInputsAtEntryAndOutputsAtExit) {
    const fs::path folder = scratch() / "dump" / "arg_captures";
    __tavio_capture_t* ctx = __tavio_capture_init("kernel", folder.c_str());
    ASSERT_NE(ctx, nullptr);
    // The folder has to exist after init alone, before any region is entered.
    ASSERT_TRUE(fs::is_directory(folder));

    float A[5] = {1, 2, 3, 4, 5};
    double B[5] = {};
    int32_t C[5] = {-2, -1, 0, 1, 2};
    // A separate copy, because region_7 increments C itself and the input dump must be compared
    // with the values from before the call.
    const int32_t C_in[5] = {-2, -1, 0, 1, 2};
    region_7(ctx, A, B, C, 0.5, 5);
    float A2[5] = {9, 9, 9, 9, 9};
    region_7(ctx, A2, B, C, 2.0, 5);  // a second execution: not dumped by default

    const Npy a = read_npy(folder / ("kernel_" + pid() + "_7_0_0_in.npy"));
    EXPECT_EQ(a.descr, "<f4");
    EXPECT_EQ(a.shape, "5,");
    EXPECT_EQ(a.data, bytes_of(A, 5));
    const Npy c_in = read_npy(folder / ("kernel_" + pid() + "_7_0_2_in.npy"));
    EXPECT_EQ(c_in.descr, "<i4");
    EXPECT_EQ(c_in.data, bytes_of(C_in, 5));
    const Npy s = read_npy(folder / ("kernel_" + pid() + "_7_0_3_in.npy"));
    EXPECT_EQ(s.shape, "1,");
    const double half = 0.5;
    EXPECT_EQ(s.data, bytes_of(&half, 1));
    // The expected outputs are written out because the second execution has changed the live
    // buffers: every element of B is now 9 * 2.0 = 18, and C has been incremented twice.
    const double B_out[5] = {0.5, 1, 1.5, 2, 2.5};
    const Npy b = read_npy(folder / ("kernel_" + pid() + "_7_0_1_out.npy"));
    EXPECT_EQ(b.descr, "<f8");
    EXPECT_EQ(b.data, bytes_of(B_out, 5));
    const int32_t C_out[5] = {-1, 0, 1, 2, 3};
    EXPECT_EQ(read_npy(folder / ("kernel_" + pid() + "_7_0_2_out.npy")).data, bytes_of(C_out, 5));
    // The 1 after the region number is the execution: the second call must not have left an input
    // dump of A.
    EXPECT_FALSE(fs::exists(folder / ("kernel_" + pid() + "_7_1_0_in.npy")));

    std::set<std::string> files;
    for (const auto& line : file_lines(folder / "index.jsonl")) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["function"], "kernel");
        EXPECT_EQ(j["element_id"], 7);
        EXPECT_EQ(j["execution"], 0);
        const std::string file = j["file"];
        // The name is rebuilt from the other fields of the same line, which ties the index to the
        // files: a line with the wrong argument or the wrong "when" would not match its file.
        EXPECT_EQ(file, "kernel_" + pid() + "_7_0_" + std::to_string(j["arg_idx"].get<int>()) +
                            (j["when"] == "entry" ? "_in.npy" : "_out.npy"));
        EXPECT_TRUE(fs::exists(folder / file));
        // What the file holds: the container, its elements and type, and the process that wrote it.
        const std::map<int, std::pair<std::string, std::string>> held = {
            {0, {"A", "Float"}}, {1, {"B", "Double"}}, {2, {"C", "Int32"}}, {3, {"s", "Double"}}};
        EXPECT_EQ(j["container"], held.at(j["arg_idx"].get<int>()).first);
        EXPECT_EQ(j["type"], held.at(j["arg_idx"].get<int>()).second);
        // The scalar s has the shape [1], the three arrays have [5].
        EXPECT_EQ(j["shape"], nlohmann::json::array({j["arg_idx"] == 3 ? 1 : 5}));
        EXPECT_EQ(j["pid"], static_cast<long>(::getpid()));
        files.insert(file);
    }
    // Three files from entry (A, C, s) and two from exit (B, C). The set counts distinct names.
    EXPECT_EQ(files.size(), 5u);
}

TEST(Capture, EveryPrimitiveTypeCodeIsStoredWithItsNumpyTypeOrAsRawBytes) {
    const fs::path folder = scratch() / "types";
    __tavio_capture_t* ctx = __tavio_capture_init("types", folder.c_str());
    // 32 is a multiple of each element size used here (1, 2, 4 and 8), so no type code runs into
    // the case of a partial element.
    unsigned char data[32];
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<unsigned char>(i);
    // Indexed by type code. A code stored as raw bytes appears as "|u1", the same as a true
    // unsigned byte type.
    const char* const expected[19] = {"|u1", "|b1", "|i1", "<i2", "<i4", "<i8", "|u1", "|u1", "<u2", "<u4",
                                      "<u8", "|u1", "<f2", "|u1", "<f4", "<f8", "|u1", "|u1", "|u1"};
    // The element counts that belong to the types above: 32 bytes of "<i4" make 8 elements, of
    // "<f2" 16, and raw bytes count as 32 elements of one byte.
    const char* const shapes[19] = {"32,", "32,", "32,", "16,", "8,", "4,", "32,", "32,", "16,", "8,",
                                    "4,",  "32,", "16,", "32,", "8,", "4,", "32,", "32,", "32,"};
    ASSERT_TRUE(__tavio_capture_enter(ctx, 1));
    // The code serves as argument index too, so one execution writes 19 files with different
    // names, and the loop below can find each by its code.
    for (int code = 0; code <= 18; ++code)
        __tavio_capture_raw(ctx, code, data, 32, code, false, 1);
    __tavio_capture_end(ctx);
    // The call without a container name, kept for libraries generated before it had one.
    for (const auto& line : file_lines(folder / "index.jsonl"))
        EXPECT_TRUE(nlohmann::json::parse(line)["container"].is_null()) << line;
    for (int code = 0; code <= 18; ++code) {
        const Npy npy = read_npy(folder / ("types_" + pid() + "_1_0_" + std::to_string(code) + "_in.npy"));
        EXPECT_EQ(npy.descr, expected[code]) << "code " << code;
        EXPECT_EQ(npy.shape, shapes[code]) << "code " << code;
        EXPECT_EQ(npy.data, bytes_of(data, 32)) << "code " << code;
    }
}

TEST(Capture, ExecutionsOfConcurrentThreadsAreCountedOnceAndDumpedOnce) {
    const fs::path folder = scratch() / "threads";
    __tavio_capture_t* ctx = __tavio_capture_init("threads", folder.c_str());
    // Incremented by several threads, hence atomic. It counts how often enter said yes for the
    // shared region 5 in 8 * 50 = 400 executions.
    std::atomic<int> dumped{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread also has a region of its own, entered around the shared one.
                const unsigned long long own = 100 + static_cast<unsigned long long>(t);
                // The two regions nest on one thread: own is entered first and is still open while
                // region 5 runs.
                const bool own_dump = __tavio_capture_enter(ctx, own);
                const bool dump = __tavio_capture_enter(ctx, 5);
                int value = t;
                if (dump) {
                    ++dumped;
                    __tavio_capture_raw(ctx, 0, &value, 4, 4, false, 5);
                }
                // The end call names no region, so it has to close the one this thread entered
                // last, region 5. The dump for own below depends on that, because own must still
                // be open there.
                __tavio_capture_end(ctx);
                if (own_dump)
                    __tavio_capture_raw(ctx, 0, &value, 4, 4, true, own);
                __tavio_capture_end(ctx);
            }
        });
    // The counter, the index and the files are read only after all threads are done.
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(dumped.load(), 1);
    // One line for region 5 and one for each of the eight regions 100 to 107. A line lost or
    // doubled by threads writing at the same time would change the count.
    EXPECT_EQ(file_lines(folder / "index.jsonl").size(), 9u);
    for (int t = 0; t < 8; ++t) {
        // Each thread dumped its own number t at exit, so a value that got into another thread's
        // file shows up here.
        const Npy own =
            read_npy(folder / ("threads_" + pid() + "_" + std::to_string(100 + t) + "_0_0_out.npy"));
        EXPECT_EQ(own.data, bytes_of(&t, 1));
    }
}

TEST(Capture, TheSameFunctionAndFolderShareOneContext) {
    const fs::path folder = scratch() / "shared";
    __tavio_capture_t* first = __tavio_capture_init("again", folder.c_str());
    // The first execution of region 3 uses up its one dump.
    EXPECT_TRUE(__tavio_capture_enter(first, 3));
    __tavio_capture_end(first);
    // A generated library loaded a second time: its executions go on being counted.
    __tavio_capture_t* second = __tavio_capture_init("again", folder.c_str());
    // The same pointer must come back; a fresh context would begin counting at 0 and answer true
    // to the enter call below.
    EXPECT_EQ(first, second);
    EXPECT_FALSE(__tavio_capture_enter(second, 3));
    __tavio_capture_end(second);
}

TEST(Capture, FileNamesStayInsideTheFolder) {
    const fs::path folder = scratch() / "names";
    // Each dot and slash of the name becomes an underscore in file names, so "../../" turns into
    // six of them and the path cannot climb out of the folder. The index keeps the name unchanged,
    // as the last check shows.
    __tavio_capture_t* ctx = __tavio_capture_init("../../evil/name", folder.c_str());
    ASSERT_TRUE(__tavio_capture_enter(ctx, 1));
    int x = 1;
    __tavio_capture_raw(ctx, 0, &x, 4, 4, false, 1);
    __tavio_capture_end(ctx);
    EXPECT_TRUE(fs::exists(folder / ("______evil_name_" + pid() + "_1_0_0_in.npy")));
    const auto j = nlohmann::json::parse(file_lines(folder / "index.jsonl").at(0));
    EXPECT_EQ(j["function"], "../../evil/name");
}

TEST(Capture, AFolderThatCannotBeMadeSwitchesCaptureOffWithOneMessage) {
    // A regular file stands where a parent folder would be needed, so creating "arg_captures"
    // below it fails whatever the user's permissions are.
    const fs::path blocker = scratch() / "a_file";
    std::ofstream(blocker) << "x";
    ::testing::internal::CaptureStderr();
    __tavio_capture_t* ctx = __tavio_capture_init("blocked", (blocker / "arg_captures").c_str());
    // Init still returns a context, so generated code can go on calling without a check of its
    // own. Enter then answers false, which skips the guarded dumps, and the end call must add no
    // second message.
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(__tavio_capture_enter(ctx, 1));
    __tavio_capture_end(ctx);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(err, "[WARNING] tavio_rtl:").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "cannot create the capture folder").size(), 1u) << err;
    EXPECT_EQ(lines_with(err, "argument capture of blocked is off").size(), 1u) << err;
}

TEST(Capture, BadCallsAreSkippedWithOneMessage) {
    const fs::path folder = scratch() / "bad";
    __tavio_capture_t* ctx = __tavio_capture_init("bad", folder.c_str());
    // Region 9 is entered once and stays open for all the cases below, so the only thing wrong
    // with each call is what its case names.
    ASSERT_TRUE(__tavio_capture_enter(ctx, 9));
    int value = 1;
    // One bad dump call: its arguments and a part of the message it must give. The argument
    // indexes differ from case to case, so a file or message can be traced to its case.
    struct Case {
        const char* name;
        int arg_idx;
        const void* address;
        long long size;
        int type;
        unsigned long long region;
        const char* message;
    };
    // In all but the last case the dump is dropped. The last passes 3 bytes of a type with 4-byte
    // elements: it is reported, yet its bytes are kept.
    const Case cases[] = {
        {"null address", 0, nullptr, 4, 4, 9, "null address of argument 0 of region 9 of bad"},
        {"size 0", 1, &value, 0, 4, 9, "size 0 of argument 1 of region 9 of bad"},
        {"negative size", 2, &value, -8, 4, 9, "size -8 of argument 2"},
        {"unknown type", 3, &value, 4, 42, 9, "unknown primitive type code 42"},
        {"negative type", 4, &value, 4, -1, 9, "unknown primitive type code -1"},
        {"region not entered", 5, &value, 4, 4, 10, "region 10 was not entered"},
        {"partial element", 6, &value, 3, 4, 9,
         "3 bytes of argument 6 of region 9 of bad are no whole number"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        __tavio_capture_raw(ctx, c.arg_idx, c.address, c.size, c.type, false, c.region);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Counting the prefix as well as the text shows that the expected message is the only
        // warning, not one of several.
        EXPECT_EQ(lines_with(err, "[WARNING] tavio_rtl:").size(), 1u) << c.name << ":\n" << err;
        EXPECT_EQ(lines_with(err, c.message).size(), 1u) << c.name << ":\n" << err;
    }
    __tavio_capture_end(ctx);
    // Only the partial element was stored, as raw bytes.
    const auto index = file_lines(folder / "index.jsonl");
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(index[0])["dtype"], "|u1");
    EXPECT_EQ(read_npy(folder / ("bad_" + pid() + "_9_0_6_in.npy")).data,
              std::string(reinterpret_cast<const char*>(&value), 3));

    // The lambdas capture nothing, so they convert to plain function pointers and can share a
    // table with their messages.
    const std::pair<const char*, void (*)()> calls[] = {
        {"null capture context; region 4 not captured",
         [] {
             __tavio_capture_enter(nullptr, 4);
         }},
        {"unknown capture context",
         [] {
             // An address that init did not return. It must be recognised as foreign and not used
             // as a context.
             static int not_a_context;
             __tavio_capture_enter(reinterpret_cast<__tavio_capture_t*>(&not_a_context), 4);
         }},
        {"__tavio_capture_raw: null capture context",
         [] {
             __tavio_capture_raw(nullptr, 0, "x", 1, 7, true, 4);
         }},
        {"__tavio_capture_end: null capture context",
         [] {
             __tavio_capture_end(nullptr);
         }},
        {"no region of this context was entered",
         [] {
             // A function name and folder of its own give a context in which no region is open, so
             // the end call has nothing to close.
             __tavio_capture_t* other = __tavio_capture_init("bad_end", (scratch() / "bad_end").c_str());
             __tavio_capture_end(other);
         }},
    };
    for (const auto& [message, call] : calls) {
        ::testing::internal::CaptureStderr();
        call();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "[WARNING] tavio_rtl:").size(), 1u) << message << ":\n" << err;
        EXPECT_EQ(lines_with(err, message).size(), 1u) << message << ":\n" << err;
    }
}

TEST(Capture, AnExecutionLeftWithoutItsEndIsClosedByTheNextEntry) {
    const fs::path folder = scratch() / "left";
    __tavio_capture_t* ctx = __tavio_capture_init("left", folder.c_str());
    ASSERT_TRUE(__tavio_capture_enter(ctx, 1));  // left by a return: no end call
    // The entry closes the abandoned execution 0 and opens execution 1. The default of one dump
    // per region is used up, hence false.
    EXPECT_FALSE(__tavio_capture_enter(ctx, 1));
    ::testing::internal::CaptureStderr();
    int x = 0;
    __tavio_capture_raw(ctx, 0, &x, 4, 4, true, 1);  // belongs to execution 1, which is not dumped
    // One end call is enough after two entries, because the second entry already closed the first.
    // The silence checked below shows that nothing was left unbalanced.
    __tavio_capture_end(ctx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // An absent index and an empty one both mean that nothing was dumped. The existence test comes
    // first so that a missing file is not read.
    EXPECT_FALSE(fs::exists(folder / "index.jsonl") && !file_lines(folder / "index.jsonl").empty());
}

// Holds every file this process writes to a size, as a full disk would: a write beyond it writes what
// fits and fails (EFBIG, the signal ignored).
class FileSizeLimit {
public:
    // Works through the process's resource limit, so it holds for all threads and lasts until the
    // destructor runs. Keep its scope to the calls that are meant to fail.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
        // process could not raise it again in the destructor.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // By default SIGXFSZ ends the process. Once it is ignored, the write returns an error that
        // the capture code can handle.
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    // The limit and the signal handler from before, put back by the destructor so that later tests
    // can write files of normal size.
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

// Dumps the values as argument 0 at the first entry of region 1.
void dump_doubles(__tavio_capture_t* ctx, const std::vector<double>& values) {
    // Has to be the first entry of region 1 for this context, or nothing is dumped. A test that
    // wants a second dump needs a context with another function name.
    EXPECT_TRUE(__tavio_capture_enter(ctx, 1));
    __tavio_capture_arg(ctx, "A", 0, values.data(), static_cast<long long>(8 * values.size()), 15, false, 1);
    __tavio_capture_end(ctx);
}

// Lists what is in the folder, temporary files included. Sorted because a directory is read in no
// particular order, and callers compare the whole list.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Capture, AWriteThatFailsLeavesNeitherPartOfAFileNorPartOfAnIndexLine) {
    const std::vector<double> small(1, 2.5);
    // 4096 doubles are 32768 bytes, far above the limit of 1000 set below, so the write fails
    // partway through the array.
    const std::vector<double> large(4096, 1.0);
    const std::string me = pid();
    {
        // The array does not fit: no file under its name, no temporary left, no index line.
        const fs::path folder = scratch() / "full_array";
        __tavio_capture_t* ctx = __tavio_capture_init("full_array", folder.c_str());
        ::testing::internal::CaptureStderr();
        {
            const FileSizeLimit limit(1000);
            dump_doubles(ctx, large);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "cannot write the capture file").size(), 1u) << err;
        // The index is there but has no line: a line that named a missing file would mislead its
        // readers.
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"index.jsonl"});
        EXPECT_TRUE(file_lines(folder / "index.jsonl").empty());
    }
    {
        // The index line does not fit after a whole one: the part written is cut off again.
        const fs::path folder = scratch() / "full_index";
        // Both contexts write to the index of the same folder. The different function names make
        // the dump of region 1 a first execution in each.
        __tavio_capture_t* first = __tavio_capture_init("full_index", folder.c_str());
        dump_doubles(first, small);
        const auto whole = fs::file_size(folder / "index.jsonl");
        __tavio_capture_t* second = __tavio_capture_init("full_index_2", folder.c_str());
        ::testing::internal::CaptureStderr();
        {
            // Leaves room for 40 bytes of the second line, less than the whole of it. The array
            // file falls under the same limit and must still fit, so it holds a single double.
            const FileSizeLimit limit(whole + 40);
            dump_doubles(second, small);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "cannot write the capture index").size(), 1u) << err;
        // The exact old size shows that the partial line was cut off and the first line left
        // alone.
        EXPECT_EQ(fs::file_size(folder / "index.jsonl"), whole);
        const auto lines = file_lines(folder / "index.jsonl");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(nlohmann::json::parse(lines[0])["file"], "full_index_" + me + "_1_0_0_in.npy");
    }
}

// Processes that run one library with one folder at once, each from the same state: every process's
// files carry its id, and the in and out files of its execution are its own.
TEST(Capture, ConcurrentProcessesKeepTheirDumpsApart) {
    const fs::path folder = scratch() / "processes";
    // Made before the forks, so each child starts with a copy of the same context, in which region
    // 3 has not run yet.
    __tavio_capture_t* ctx = __tavio_capture_init("shared", folder.c_str());
    std::vector<pid_t> children;
    for (int k = 0; k < 4; ++k) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Different in each child: 0, 10, 20 and 30. The exit value is one more, so the two
            // dumps of a child can be recognised as a pair.
            long long value = 10 * k;
            if (__tavio_capture_enter(ctx, 3))
                __tavio_capture_arg(ctx, "x", 0, &value, 8, 5, false, 3);
            value += 1;
            __tavio_capture_arg(ctx, "x", 0, &value, 8, 5, true, 3);
            __tavio_capture_end(ctx);
            // Ends the child at once, without exit handlers or destructors. Otherwise it would
            // carry on with this loop and fork children of its own.
            std::_Exit(0);
        }
        children.push_back(child);
    }
    std::set<long> pids;
    for (const pid_t child : children) {
        int status = 0;
        // Each child is waited for by its id before the folder is read, so the index is complete
        // by then.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pids.insert(static_cast<long>(child));
    }
    // For each process id, the value found under "entry" and the one found under "exit".
    std::map<long, std::map<std::string, long long>> seen;
    for (const auto& line : file_lines(folder / "index.jsonl")) {
        // Parsing throws on a malformed line, so lines that two processes wrote into each other
        // would fail the test here.
        const auto j = nlohmann::json::parse(line);
        const long process = j["pid"];
        const std::string file = j["file"];
        // The execution is 0 for every process, because each child counts in its own copy of the
        // context. Only the process id keeps the names apart.
        EXPECT_EQ(file, "shared_" + std::to_string(process) + "_3_0_0_" +
                            (j["when"] == "entry" ? "in" : "out") + ".npy");
        long long value = 0;
        const std::string data = read_npy(folder / file).data;
        ASSERT_EQ(data.size(), sizeof value);
        std::memcpy(&value, data.data(), sizeof value);
        seen[process][j["when"]] = value;
    }
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& [process, values] : seen) {
        EXPECT_EQ(pids.count(process), 1u);
        // The child that began with 20 must show 20 and 21. Files mixed between processes would
        // give pairs that differ by something else.
        EXPECT_EQ(values.at("exit"), values.at("entry") + 1) << "process " << process;
    }
}

}  // namespace
