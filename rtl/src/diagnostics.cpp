#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace tavio_rtl {

namespace {

// Bounded: a program that makes ever new mistakes still gets a finite stream of messages.
constexpr std::size_t max_messages = 256;

std::mutex message_mutex;
std::unordered_set<std::string>* messages_seen = nullptr;

// Length of the UTF-8 sequence at s (1 to 4), or 0 when it is not one.
int utf8_length(const unsigned char* s) {
    const unsigned char c = s[0];
    int n;
    unsigned min;
    unsigned value;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        min = 0x80;
        value = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        min = 0x800;
        value = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        min = 0x10000;
        value = c & 0x07;
    } else
        return 0;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (s[i] & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return n;
}

}  // namespace

void warn(const std::string& text) noexcept {
    try {
        std::lock_guard<std::mutex> lock(message_mutex);
        // Never destroyed: messages may come from threads that outlive static destruction.
        if (messages_seen == nullptr)
            messages_seen = new std::unordered_set<std::string>();
        if (messages_seen->size() > max_messages)
            return;
        if (messages_seen->size() == max_messages) {
            messages_seen->insert(std::string());
            std::fprintf(stderr, "[WARNING] tavio_rtl: too many problems; further messages are suppressed\n");
            return;
        }
        if (!messages_seen->insert(text).second)
            return;
        std::fprintf(stderr, "[WARNING] tavio_rtl: %s\n", text.c_str());
    } catch (...) {
        std::fputs("[WARNING] tavio_rtl: out of memory while reporting a problem\n", stderr);
    }
}

void append_json_string(std::string& s, const char* text) {
    static const char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            s += "\\u00";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else if (c >= 0x80) {
            const int n = utf8_length(p);
            if (n == 0) {
                s += "\\ufffd";
                ++p;
                continue;
            }
            s.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            p += n;
            continue;
        } else {
            s += static_cast<char>(c);
        }
        ++p;
    }
}

bool append_line(int fd, const std::string& line) noexcept {
    ssize_t written;
    do
        written = ::write(fd, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size()))
        return true;
    if (written <= 0)
        return false;
    // Part of the line went in (a full disk): writing the rest later would glue it to the lines of other
    // writers, so the part is cut off again. It is only cut while it still ends the file, which it does
    // when the disk is full, since no other writer's line can then go in after it.
    const int saved = errno != 0 ? errno : ENOSPC;
    const auto part = static_cast<std::size_t>(written);
    struct stat status;
    if (::fstat(fd, &status) == 0 && static_cast<std::size_t>(status.st_size) >= part) {
        const off_t start = status.st_size - static_cast<off_t>(part);
        std::string tail(part, '\0');
        if (::pread(fd, tail.data(), part, start) == static_cast<ssize_t>(part) &&
            tail.compare(0, part, line, 0, part) == 0)
            static_cast<void>(::ftruncate(fd, start));
    }
    errno = saved;
    return false;
}

int open_for_appending(const char* path) noexcept {
    // Readable too, so that append_line can check that a part it must cut off still ends the file.
    int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    return fd;
}

std::string environment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : fallback;
}

}  // namespace tavio_rtl
