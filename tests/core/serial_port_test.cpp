/*
 * Tests the serial port against pseudo-terminals: the port opens the slave end by its path, and
 * the test plays the device on the master end. The cases cover line settings, the exclusive claim,
 * and how blocked reads and writes end on close, cancel, hang-up or time-out. Blocking calls run
 * on a second thread, whose result is read after the join. The last part of the contract is order:
 * frames from several senders stay whole, and waiting writers are served in turn.
 */
#include "core/serial_port.h"
#include "sim.h"
#include "slip/slip.h"
#include "support/fakes.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace kelp6;
using namespace std::chrono_literals;

namespace {

// A failed connect is recorded with its error but does not stop the test here; the caller then
// gets a null port.
std::shared_ptr<Port> open(const std::string& path,
                           std::chrono::milliseconds wt = defaultWriteTimeout) {
    ConnectResult r = connect(path, wt);
    EXPECT_TRUE(r.port) << r.error;
    return r.port;
}

// Tries to open `path` from a child process that runs as an unprivileged user (root ignores the
// exclusive claim). Returns the child's errno of the open, 0 when it succeeded.
int openAsUnprivileged(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. 200
        // marks a failed switch and cannot be mistaken for an errno, which is cut to at most 127
        // below. _exit keeps the child from running the parent's exit handlers or flushing its
        // copied buffers.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(200);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ::_exit(fd >= 0 ? 0 : (errno & 0x7F));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 means the child was ended by a signal, so there is no errno to report.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a read on another thread, then runs `action` while the read waits.
template <class Action> IoResult readWhile(const std::shared_ptr<Port>& port, Action action) {
    IoResult r;
    std::jthread t([&] {
        std::uint8_t buf[8];
        r = port->read(buf);
    });
    // Gives the other thread time to be waiting inside read before the action happens.
    std::this_thread::sleep_for(50ms);
    action();
    t.join();
    return r;
}

} // namespace

TEST(Connect, AppliesRawLineSettings) {
    test::PtyPair pty;
    auto port = open(pty.path);
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0); // same terminal, so the same settings
    EXPECT_EQ(::cfgetispeed(&tio), B115200);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    // CSIZE is a field of several bits, so it is masked and compared as a whole rather than tested
    // as a flag.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag &
                  (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK),
              0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // Together with VTIME 0 this makes a blocking read wait for at least one byte, with no timer.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST(Connect, ClaimsThePortUntilClosed) {
    test::PtyPair pty;
    // Open to all users, so that the refusal below comes from the claim and not from file
    // permissions.
    ASSERT_EQ(::chmod(pty.path.c_str(), 0666), 0);
    ASSERT_EQ(openAsUnprivileged(pty.path), 0) << "the unclaimed port opens";
    auto port = open(pty.path);
    EXPECT_EQ(openAsUnprivileged(pty.path), EBUSY) << "a second open of a claimed port fails";
    port->close();
    EXPECT_EQ(openAsUnprivileged(pty.path), 0) << "close gives up the claim";
}

TEST(Connect, BadPathIsAnError) {
    ConnectResult r = connect("/dev/does-not-exist-kelp6");
    EXPECT_FALSE(r.port);
    EXPECT_FALSE(r.error.empty());
    // Unlike the first path this one can be opened, so the failure has to come from treating it as
    // a terminal.
    r = connect("/dev/null"); // not a terminal
    EXPECT_FALSE(r.port);
}

TEST(PosixPort, ReadsAndWritesBytes) {
    test::PtyPair pty;
    auto port = open(pty.path);
    // Includes the frame delimiter C0 and the escape DB: the port must pass both through
    // unchanged, as framing is done above it.
    const Bytes out = test::hex("C0 01 DB 02 C0");
    ASSERT_TRUE(port->write(out).ok());
    EXPECT_EQ(pty.readMaster(1s, out.size()), out);
    const Bytes in = test::hex("11 22 33");
    ASSERT_EQ(::write(pty.master, in.data(), in.size()), 3);
    std::uint8_t buf[64];
    std::size_t got = 0;
    // A read may return fewer bytes than were written, so the pieces are gathered until all three
    // are in.
    while (got < 3) {
        IoResult r = port->read(std::span(buf + got, sizeof buf - got));
        ASSERT_TRUE(r.ok()) << r.error;
        got += r.n;
    }
    EXPECT_EQ(Bytes(buf, buf + 3), in);
}

TEST(PosixPort, CloseWakesABlockedReadAndLaterReadsFailAtOnce) {
    test::PtyPair pty;
    auto port = open(pty.path);
    IoResult r = readWhile(port, [&] { port->close(); });
    EXPECT_EQ(r.error, "Port has been closed");
    std::uint8_t buf[8];
    EXPECT_EQ(port->read(buf).error, "Port has been closed");
    EXPECT_EQ(port->write(test::hex("01")).error, "Port has been closed");
    port->close(); // closing twice does nothing
}

TEST(PosixPort, HangUpFailsTheRead) {
    test::PtyPair pty;
    auto port = open(pty.path);
    IoResult r = readWhile(port, [&] { pty.closeMaster(); }); // the unplug
    EXPECT_FALSE(r.ok());
    // A lost device and a deliberate close have different texts, so a caller can tell them apart.
    EXPECT_NE(r.error, "Port has been closed");
    EXPECT_FALSE(port->write(test::hex("C0 55 C0")).ok()) << "a write after the hang-up fails";
}

TEST(PosixPort, WriteToADeviceThatStoppedReadingTimesOutOrIsWokenByClose) {
    test::PtyPair pty; // nobody reads the master
    // 1 MiB is far more than a pseudo-terminal buffers, so the write cannot finish while the
    // master is unread.
    const Bytes big(1 << 20, 0x41);
    {
        // The inner block drops this port before the path is opened again; a port still held would
        // refuse the second open.
        auto port = open(pty.path, 100ms);
        EXPECT_EQ(port->write(big).error, writeTimeoutText);
    }
    ::tcflush(pty.slave, TCIOFLUSH);
    // With a time-out of 60 s, a return within one second can only be the work of close.
    auto port = open(pty.path, 60s);
    IoResult r;
    std::jthread t([&] { r = port->write(big); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    port->close();
    t.join();
    EXPECT_EQ(r.error, "Port has been closed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PosixPort, CloseReleasesEveryDescriptor) {
    test::PtyPair pty;
    const int before = test::countOpenFds();
    // Twenty rounds make even one descriptor leaked per round stand out in the count.
    for (int k = 0; k < 20; ++k)
        open(pty.path)->close();
    EXPECT_EQ(test::countOpenFds(), before);
}

TEST(Send, ConcurrentSendersNeverInterleaveFramesOnTheWire) {
    test::PtyPair pty;
    PortRef ser;
    ser.set(open(pty.path));
    constexpr int senders = 4, perSender = 150;
    Bytes wire;
    // Reads all the while, since the senders would otherwise fill the line and block. It alone
    // touches wire until it is joined.
    std::jthread drain([&](std::stop_token st) {
        while (!st.stop_requested()) {
            Bytes b = pty.readMaster(50ms);
            wire.insert(wire.end(), b.begin(), b.end());
        }
    });
    {
        // Leaving this block joins all the senders, so everything has been written before the
        // drain is told to stop.
        std::vector<std::jthread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&, s] {
                for (int k = 0; k < perSender; ++k) {
                    // A time sync is the longest message; its escapes vary with k.
                    const Bytes msg = s % 2 ? timeSyncMsg(0xC0DB0000u + k) : Bytes{'U'};
                    ASSERT_EQ(send(msg, s % 2 ? addrTimeSync : addrCommand, ser), 0);
                }
            });
    }
    // Leaves the drain time to fetch what is still buffered in the terminal.
    std::this_thread::sleep_for(200ms);
    drain.request_stop();
    drain.join();
    SlipDecoder dec;
    int frames = 0;
    for (std::uint8_t c : wire) {
        if (!dec.feed(c)) continue;
        const Bytes payload = unpack(dec.frame());
        // A time sync is 7 bytes: the head 07 01 00 and four bytes of time.
        ASSERT_TRUE(payload == Bytes{'U'} || (payload.size() == 7 && payload[0] == 0x07))
            << "a frame arrived broken";
        ++frames;
    }
    // 4 senders of 150 make 600. The count catches frames that were lost or run together, which
    // the check on each payload could miss.
    EXPECT_EQ(frames, senders * perSender);
}

TEST(Connect, SecondOpenFailsForEveryUserIncludingRoot) {
    test::PtyPair pty;
    auto port = open(pty.path);
    // The first port is still open in this same process, so the refusal must hold even between two
    // opens by one owner.
    ConnectResult second = connect(pty.path); // this process may well be root
    EXPECT_FALSE(second.port);
    EXPECT_EQ(second.error, portHeldText);
    ASSERT_TRUE(port->write(test::hex("C0 55 C0")).ok()) << "the first keeps its port";
    port->close();
    EXPECT_TRUE(connect(pty.path).port) << "closing gives the port up";
}

TEST(PosixPort, CancelledWritesFailAtOnceWhileReadsGoOn) {
    test::PtyPair pty; // nobody reads the master
    auto port = open(pty.path, 60s);
    IoResult r;
    std::jthread t([&] { r = port->write(Bytes(1 << 20, 0x41)); });
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    // Ends the waiting write and refuses later ones with the same text as a closed port, yet
    // leaves the read side working, as the last lines show.
    port->cancelWrites();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.error, portClosedText);
    EXPECT_EQ(port->write(test::hex("C0 55 C0")).error, portClosedText);
    const Bytes in = test::hex("11 22");
    IoResult got = readWhile(port, [&] { ASSERT_EQ(::write(pty.master, in.data(), 2), 2); });
    EXPECT_TRUE(got.ok()) << got.error;
}

// Writers take turns in arrival order: a writer that joins a run of busy writers waits for
// those ahead of it, not for an unbounded run of them.
TEST(PosixPort, WritesTakeTurnsInArrivalOrder) {
    test::PtyPair pty; // nobody reads: every write runs into its time-out
    auto port = open(pty.path, 20ms);
    port->write(Bytes(1 << 20, 0x41)); // fill the line
    std::atomic<int> busyWrites{0};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> busy;
    for (int k = 0; k < 3; ++k)
        busy.emplace_back([&] {
            while (!stop) {
                port->write(test::hex("C0 55 C0"));
                ++busyWrites;
            }
        });
    // Lets the three busy writers get into their loops, so the measured writes meet a contested
    // line.
    std::this_thread::sleep_for(100ms);
    int worst = 0;
    for (int k = 0; k < 5; ++k) {
        // Counts how many busy writes finish during one write of ours; the worst of five rounds is
        // kept.
        const int before = busyWrites;
        port->write(test::hex("C0 54 C0"));
        worst = std::max(worst, busyWrites - before);
    }
    // Must come before the clear, which joins the threads: they loop until they see it.
    stop = true;
    busy.clear();
    // In arrival order about three finish first. The bound of 6 leaves room for increments that
    // land close to the two readings of the counter, while a writer that was passed over again and
    // again would exceed it.
    EXPECT_LE(worst, 6) << "three writers ahead at most, each holding one turn";
}
