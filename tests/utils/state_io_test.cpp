// Reading files that someone else may have put in our way, and the writer that keeps the
// feeder's files off its loops.
#include "support/temp_dir.h"
#include "utils/state_file.h"
#include "utils/state_writer.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <latch>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kelp6;
using namespace kelp6::test;
using namespace std::chrono_literals;

namespace {

// A listening socket at `path`, as a planted one would be.
struct SocketFile {
    explicit SocketFile(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SocketFile() { ::close(fd); }
    int fd = -1;
    bool ok = false;
};

} // namespace

// Each kind of thing that can sit at a name is refused at once, never waited on: a FIFO with no
// writer would block a plain open for ever.
TEST(SafeRead, OnlyARegularFileIsReadAndNothingBlocks) {
    TempDir dir;
    dir.write("plain", "42\n");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    SocketFile sock(dir.file("socket"));
    ASSERT_TRUE(sock.ok);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_symlink("/dev/null", dir.file("device"));
    std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    std::filesystem::create_symlink(dir.file("plain"), dir.file("link"));
    dir.write("big", std::string(64 * 1024 + 1, 'x'));
    dir.write("full", std::string(64 * 1024, 'x'));

    struct Case {
        const char* name;
        bool noFollow;
        int err; // 0: read
    } const cases[] = {
        {"plain", false, 0},       {"fifo", false, EINVAL},   {"socket", false, EINVAL},
        {"folder", false, EINVAL}, {"device", false, EINVAL}, {"dangling", false, ENOENT},
        {"link", false, 0},        {"link", true, ELOOP},     {"fifo", true, EINVAL},
        {"big", false, EFBIG},     {"full", false, 0},        {"missing", false, ENOENT},
    };
    for (const Case& c : cases) {
        std::string why;
        errno = 0;
        const auto text = readFileSafely(dir.file(c.name), why, {64 * 1024, c.noFollow});
        const int err = errno;
        if (c.err == 0) {
            EXPECT_TRUE(text) << c.name << ": " << why;
        } else {
            EXPECT_FALSE(text) << c.name;
            EXPECT_EQ(err, c.err) << c.name << ": " << why;
            EXPECT_EQ(why.rfind(dir.file(c.name) + ": ", 0), 0u) << why;
        }
    }
    std::string why;
    EXPECT_EQ(readFileSafely(dir.file("plain"), why).value_or(""), "42\n");
}

TEST(SafeRead, Utf8TextIsToldFromBinary) {
    const struct {
        std::string text;
        std::size_t fault;
    } cases[] = {
        {"name = \"héllo ✓ 𝄞\"\n", std::string::npos},
        {std::string("a\0b", 3), 1},
        {"ok\xff", 2},
        {"\xc3", 0},               // cut short
        {"\xc0\xaf", 0},           // overlong
        {"\xed\xa0\x80", 0},       // a UTF-16 surrogate
        {"ab\xf4\x90\x80\x80", 2}, // past U+10FFFF
        {"x\xe2\x82", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8Fault(c.text), c.fault) << c.text;
}

TEST(StateWriter, WritesInOrderAndTheLatestStateWins) {
    TempDir dir;
    StateWriter w;
    std::latch blocked(1), release(1);
    // The first write holds the writer, so what follows queues up behind it.
    w.write(dir.file("first"), "1", false, [&](const std::string&) {
        blocked.count_down();
        release.wait();
    });
    blocked.wait();
    std::atomic<int> written{0};
    for (int k = 0; k < 100; ++k)
        w.write(dir.file("metrics"), "state " + std::to_string(k), false,
                [&](const std::string& err) { written += err.empty(); });
    w.write(dir.file("a"), "A", true);
    w.rename(dir.file("a"), dir.file("b"));
    w.write(dir.file("a"), "A again", true); // after the rename: not merged into the first
    w.remove(dir.file("first"));
    release.count_down();
    ASSERT_TRUE(w.flush(10s));
    EXPECT_EQ(written.load(), 1) << "99 states were replaced before they were written";
    EXPECT_EQ(slurp(dir.file("metrics")), "state 99");
    EXPECT_EQ(slurp(dir.file("b")), "A");
    EXPECT_EQ(slurp(dir.file("a")), "A again");
    EXPECT_FALSE(std::filesystem::exists(dir.file("first")));
}

TEST(StateWriter, AFailureIsHandedToTheCallerAndAStuckDiskTimesTheFlushOut) {
    TempDir dir;
    StateWriter w;
    std::string error;
    w.write(dir.file("no/such/folder/file"), "x", true, [&](const std::string& e) { error = e; });
    ASSERT_TRUE(w.flush(10s));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    std::latch release(1);
    w.write(dir.file("slow"), "x", false, [&](const std::string&) { release.wait(); });
    EXPECT_FALSE(w.flush(50ms)) << "a write that does not end does not hold the caller";
    release.count_down();
    EXPECT_TRUE(w.flush(10s));
}
