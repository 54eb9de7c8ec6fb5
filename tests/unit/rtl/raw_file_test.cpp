// Raw constant files as generated code loads them: the output pointer is set to the file's bytes,
// read once and kept; without its bytes the program cannot go on and stops with a message.
#include "rtl_testing.h"

#include <tavio_rtl/arg_capture_io.h>
#include <tavio_rtl/tavio_rtl.h>

#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using rtl_testing::scratch;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(RawFile, TheOutputPointsAtTheFileBytesReadOnce) {
    const fs::path path = scratch() / "weights.bin";
    const double values[4] = {1.5, -2.0, 3.25, 1e-300};
    write_file(path, std::string(reinterpret_cast<const char*>(values), sizeof values));
    const std::string name = path.string();

    double* _out;
    arg_capture::ArgCaptureIO::read_data_from_raw_file(name.c_str(), _out, 32);
    ASSERT_NE(_out, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(_out[i], values[i]);

    // Constant data: a second load, even after the file changed or went, gives the same buffer.
    fs::remove(path);
    double* again;
    arg_capture::ArgCaptureIO::read_data_from_raw_file(name.c_str(), again, 32);
    EXPECT_EQ(again, _out);

    // A shorter load of the same file is a load of its own, and pointers of any type can be filled.
    write_file(path, "abcdefgh");
    const unsigned char* bytes;
    arg_capture::ArgCaptureIO::read_data_from_raw_file(name.c_str(), bytes, 2);
    EXPECT_NE(static_cast<const void*>(bytes), static_cast<const void*>(_out));
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[1], 'b');
}

TEST(RawFile, ZeroBytesGiveAValidPointer) {
    const fs::path path = scratch() / "empty.bin";
    write_file(path, "");
    void* _out = nullptr;
    arg_capture::ArgCaptureIO::read_data_from_raw_file(path.c_str(), _out, 0);
    EXPECT_NE(_out, nullptr);
}

TEST(RawFile, FromC) {
    const fs::path path = scratch() / "c.bin";
    write_file(path, "xyz");
    EXPECT_EQ(std::string(static_cast<const char*>(__tavio_raw_file_data(path.c_str(), 3)), 3), "xyz");
}

TEST(RawFileDeathTest, AShortFileStopsTheProgramNamingTheFileAndBothSizes) {
    const fs::path path = scratch() / "short.bin";
    write_file(path, std::string(24, '\0'));
    float* _out;
    EXPECT_EXIT(arg_capture::ArgCaptureIO::read_data_from_raw_file(path.c_str(), _out, 40),
                ::testing::ExitedWithCode(EXIT_FAILURE),
                "\\[ERROR\\] tavio_rtl: raw file '" + path.string() + "' holds 24 bytes, 40 expected");
}

TEST(RawFileDeathTest, AMissingFileStopsTheProgram) {
    const fs::path path = scratch() / "missing.bin";
    float* _out;
    EXPECT_EXIT(arg_capture::ArgCaptureIO::read_data_from_raw_file(path.c_str(), _out, 16),
                ::testing::ExitedWithCode(EXIT_FAILURE),
                "cannot read 16 bytes from raw file '" + path.string() + "': No such file or directory");
}

}  // namespace
