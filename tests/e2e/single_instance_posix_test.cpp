// The headless program's single-instance lock and code hand-over channel, over real sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "headless/single_instance.h"
#include "tests/e2e/e2e_support.h"

namespace vornet::headless {
namespace {

TEST(InstanceLock, SecondHolderIsToldAndLockReturnsAfterRelease) {
    e2e::ScratchDir dir;
    const std::string path = dir.file("folder/parlow.lock");
    InstanceLock::Outcome outcome = InstanceLock::Outcome::Failed;
    std::string error;
    auto first = InstanceLock::acquire(path, outcome, error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(outcome, InstanceLock::Outcome::Acquired);
    EXPECT_EQ(InstanceLock::acquire(path, outcome, error), nullptr);
    EXPECT_EQ(outcome, InstanceLock::Outcome::HeldByOther);
    first.reset();
    EXPECT_NE(InstanceLock::acquire(path, outcome, error), nullptr);
    EXPECT_EQ(outcome, InstanceLock::Outcome::Acquired);
}

TEST(Handover, ListenerTakesOnlyTaggedCodesOfOneTo64Bytes) {
    e2e::ScratchDir dir;
    std::string error;
    auto listener = HandoverListener::listen(dir.file("parlow.sock"), error);
    ASSERT_NE(listener, nullptr) << error;
    // A wrong tag or a length outside 1..64 must be refused before anything reaches the
    // enrollment; the bounds themselves must be taken.
    struct Case {
        const char* name;
        std::uint32_t tag;
        std::string data;
        bool accepted;
    };
    const Case cases[] = {
        {"one byte", kHandoverTag, "A", true},
        {"64 bytes", kHandoverTag, std::string(64, 'x'), true},
        {"typical code with spaces", kHandoverTag, "  abcd-1234 ", true},
        {"empty", kHandoverTag, "", false},
        {"65 bytes", kHandoverTag, std::string(65, 'x'), false},
        {"wrong tag", 0x4C45434F, "ABCD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> served;
        std::thread server([&] {
            pollfd p{listener->fd(), POLLIN, 0};
            if (::poll(&p, 1, 3000) == 1) served = listener->serveOne(1000);
        });
        HandoverAnswer answer = sendHandover(dir.file("parlow.sock"), c.tag, c.data, 3000);
        server.join();
        EXPECT_EQ(answer, c.accepted ? HandoverAnswer::Accepted : HandoverAnswer::Refused);
        EXPECT_EQ(served, c.accepted ? std::optional<std::string>(c.data) : std::nullopt);
    }
}

// A uid no account uses, standing for another local user (the test must run as root to act
// as it).
constexpr uid_t kOtherUid = 54321;

TEST(Handover, SocketFolderIsPrivateFromTheStart) {
    // Each row prepares the socket's folder. Catches a socket created in a folder that other
    // users can enter (any local user could then connect between bind and chmod, or at all),
    // and a folder that is not ours being accepted.
    struct Case {
        const char* name;
        bool needsRoot;
        int prepare;  // 0 nothing (folder made here), 1 folder 0755, 2 folder of another user
        bool listens;
    };
    const Case cases[] = {
        {"missing folder is made owner-only", false, 0, true},
        {"folder others may enter", false, 1, false},
        {"folder of another user", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": acting as another user needs root\n", c.name);
            continue;
        }
        e2e::ScratchDir dir;
        const std::string folder = dir.file("run");
        if (c.prepare != 0) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.prepare == 1 ? 0755 : 0700), 0);
            if (c.prepare == 2) ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
        }
        std::string error;
        auto listener = HandoverListener::listen(folder + "/parlow.sock", error);
        EXPECT_EQ(listener != nullptr, c.listens) << error;
        if (listener) {
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
}

// Connects and hands over without any of sendHandover's checks, as a hostile program would;
// the answer byte, or -1 when the listener closed without one. A refusing listener may close
// before the code is written: no SIGPIPE then.
int rawHandover(const std::string& socketPath, std::uint32_t tag, const std::string& data) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int answer = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        unsigned char header[8];
        for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(tag >> (8 * i));
        for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(data.size() >> (8 * i));
        unsigned char byte = 0;
        ::send(fd, header, 8, MSG_NOSIGNAL);
        ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (::read(fd, &byte, 1) == 1) answer = byte;
    }
    ::close(fd);
    return answer;
}

TEST(Handover, CodeFromAnotherUserIsRefused) {
    // Catches a listener that takes a code from any process able to reach the socket: the
    // socket is opened to everyone on purpose here, and a child acting as another user hands
    // over a code the way a hostile program would.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    e2e::ScratchDir dir;
    const std::string socketPath = dir.file("run/parlow.sock");
    std::string error;
    auto listener = HandoverListener::listen(socketPath, error);
    ASSERT_NE(listener, nullptr) << error;
    ASSERT_EQ(::chmod(dir.utf8().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.file("run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);

    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
        ::_exit(rawHandover(socketPath, kHandoverTag, "FOREIGN") == 1 ? 2 : 1);
    }
    ASSERT_GT(child, 0);
    pollfd p{listener->fd(), POLLIN, 0};
    std::optional<std::string> served;
    if (::poll(&p, 1, 10000) == 1) served = listener->serveOne(3000);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "1: refused, 2: taken, 10: could not switch user";
    EXPECT_EQ(served, std::nullopt);
}

TEST(Handover, CodeNeverReachesAListenerOfAnotherUser) {
    // Another local user listens where the sender looks. Catches a sender that writes the
    // code to whatever accepts the connection: through a folder another user owns or may
    // write, or to a listener whose credentials are another user's even in our own folder.
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    struct Case {
        const char* name;
        bool folderOfOther;      // the folder belongs to the other user (else to us)
        mode_t folderModeAfter;  // the folder's mode once the other user listens
    };
    const Case cases[] = {
        {"folder of another user", true, 0700},
        {"our folder, writable by everyone", false, 0777},
        {"our private folder, another user's socket in it", false, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::ScratchDir dir;
        ASSERT_EQ(::chmod(dir.utf8().c_str(), 0755), 0);
        const std::string folder = dir.file("run");
        const std::string socketPath = folder + "/parlow.sock";
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        if (c.folderOfOther) ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
        int ready[2], received[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(received), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            // The other user's listener: reports how many bytes anyone sent it.
            if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(10);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
                ::_exit(11);
            ::chmod(socketPath.c_str(), 0777);
            char one = 1;
            if (::write(ready[1], &one, 1) != 1) ::_exit(12);
            // Until the sender has finished (or a connection comes first).
            pollfd p[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
            long total = 0;
            if (::poll(p, 2, 20000) > 0 && (p[0].revents & POLLIN)) {
                int peer = ::accept(fd, nullptr, nullptr);
                unsigned char yes = 1;
                char buffer[256];
                pollfd q{peer, POLLIN, 0};
                while (::poll(&q, 1, 1500) == 1) {
                    ssize_t n = ::read(peer, buffer, sizeof buffer);
                    if (n <= 0) break;
                    total += n;
                    if (::send(peer, &yes, 1, MSG_NOSIGNAL) != 1) break;
                }
            }
            if (::write(received[1], &total, sizeof total) != sizeof total) ::_exit(13);
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderModeAfter), 0);
        EXPECT_EQ(sendHandover(socketPath, kHandoverTag, "SECRET-CODE", 3000), HandoverAnswer::Refused);
        ASSERT_EQ(::write(done[1], &byte, 1), 1);
        long total = -1;
        ASSERT_EQ(::read(received[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
        EXPECT_EQ(total, 0) << "bytes of the code reached the other user";
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {ready[0], ready[1], received[0], received[1], done[0], done[1]}) ::close(fd);
    }
}

TEST(Handover, SocketPathIsBesideTheLockWhateverTheRuntimeFolder) {
    // Catches a socket path that follows $XDG_RUNTIME_DIR: the same user under cron or sudo
    // (another or no runtime folder) would not find the running instance, and a runtime folder
    // others can write would let them listen first.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved ? saved : "";
    const std::string lock = "/home/a/.local/share/Parlow/parlow.lock";
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(handoverSocketPath(lock), "/home/a/.local/share/Parlow/run/parlow.sock");
    for (const char* runtime : {"/run/user/1000", "/tmp", ""}) {
        ::setenv("XDG_RUNTIME_DIR", runtime, 1);
        EXPECT_EQ(handoverSocketPath(lock), "/home/a/.local/share/Parlow/run/parlow.sock") << runtime;
    }
    EXPECT_NE(handoverSocketPath("/tmp/x/Parlow/parlow.lock"), handoverSocketPath(lock));
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(Handover, AFolderPathLongerThanASocketAddressWorks) {
    // Catches a hand-over that fails for a data folder deep enough that its socket path does
    // not fit the 108 bytes of a socket address.
    e2e::ScratchDir dir;
    std::string folder = dir.utf8();
    while (folder.size() < 200) folder += "/a-rather-long-folder-name";
    const std::string socketPath = folder + "/run/parlow.sock";
    ASSERT_GT(socketPath.size(), sizeof(sockaddr_un::sun_path));
    std::filesystem::create_directories(folder);
    std::string error;
    auto listener = HandoverListener::listen(socketPath, error);
    ASSERT_NE(listener, nullptr) << error;
    std::optional<std::string> served;
    std::thread server([&] {
        pollfd p{listener->fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) served = listener->serveOne(3000);
    });
    EXPECT_EQ(sendHandover(socketPath, kHandoverTag, "ABCD-EFGH", 10000), HandoverAnswer::Accepted);
    server.join();
    EXPECT_EQ(served, std::optional<std::string>("ABCD-EFGH"));
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socketPath)) << "the socket is removed with its listener";
}

TEST(Handover, CodeFromStandardInputIsItsFirstLineTrimmed) {
    // Catches a code read with its line end or blanks, lines past the first taken in, an empty
    // or endless line accepted as a code.
    struct Case {
        std::string input;
        std::optional<std::string> code;
    };
    const Case cases[] = {
        {"ABCD-EFGH-JKLM\n", "ABCD-EFGH-JKLM"},
        {"  abcd-efgh \r\nsecond line\n", "abcd-efgh"},
        {"ABCD", "ABCD"},
        {"\n", std::nullopt},
        {"", std::nullopt},
        {" \t \n", std::nullopt},
        {std::string(1024, 'A') + "\n", std::string(1024, 'A')},
        {std::string(1025, 'A') + "\n", std::nullopt},
        {std::string(100000, 'A'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        std::FILE* input = std::tmpfile();
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), input), c.input.size());
        std::rewind(input);
        EXPECT_EQ(readCodeFromStdin(input), c.code);
        std::fclose(input);
    }
}

TEST(Handover, NobodyListeningAndHungListener) {
    e2e::ScratchDir dir;
    // No socket file at all, and a stale one left by an instance that died.
    EXPECT_EQ(sendHandover(dir.file("none.sock"), kHandoverTag, "CODE", 1000), HandoverAnswer::NoInstance);
    // A socket file that nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string stale = dir.file("stale.sock");
    std::memcpy(address.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(sendHandover(stale, kHandoverTag, "CODE", 1000), HandoverAnswer::NoInstance);

    // A first instance that never answers: the sender gives up at its time limit.
    std::string error;
    auto hung = HandoverListener::listen(dir.file("hung.sock"), error);
    ASSERT_NE(hung, nullptr) << error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendHandover(dir.file("hung.sock"), kHandoverTag, "CODE", 700), HandoverAnswer::Refused);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 600);
    EXPECT_LT(took.count(), 15000) << "the sender's own limit is 700 ms";
}

}  // namespace
}  // namespace vornet::headless
