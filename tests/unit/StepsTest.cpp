// The steps below the source classes that deal with the process: its descriptors, threads that stand or wait.
#include "CGstUtils.h"
#include "framework/Resources.h"
#include "framework/Uri.h"
#include "support/EndChild.h"
#include "support/FewDescriptors.h"
#include "support/Fixture.h"
#include "support/Loopback.h"
#include "support/Watchdog.h"
#include "workarounds/BrokenRtmpsPipe.h"
#include "workarounds/ClientSockets.h"
#include "workarounds/EndlessRetries.h"
#include "workarounds/HeldSource.h"
#include "workarounds/HiddenPlaylistRequests.h"
#include "workarounds/LostSrtStop.h"
#include "workarounds/SleepingJitterBuffers.h"
#include "workarounds/SocketWait.h"
#include "workarounds/StopHelp.h"
#include "workarounds/SyncMessages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace unit {

// ---- Descriptors ------------------------------------------------------------------------------------------------------------

TEST(Descriptors, AreCountedAndGivenBack) {
    const int before = dup(STDIN_FILENO);
    close(before);
    EXPECT_TRUE(GSTREAMER::DescriptorsLeft(0));
    EXPECT_TRUE(GSTREAMER::DescriptorsLeft(32));
    {
        const FewDescriptors none(0);
        EXPECT_TRUE(GSTREAMER::DescriptorsLeft(0));
        EXPECT_FALSE(GSTREAMER::DescriptorsLeft(1));
    }
    const int after = dup(STDIN_FILENO);
    close(after);
    EXPECT_EQ(before, after);
}

// Another thread of the host opens and closes files all the time, and has just enough descriptors for that.
TEST(Descriptors, NoneIsTakenToCountThem) {
    const FewDescriptors few(20);
    std::atomic<bool> over{false};
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    std::thread host([&] {
        while (!over) {
            const int fd = dup(STDIN_FILENO);
            refused += fd < 0 ? 1 : 0;
            close(fd);
            ++opened;
        }
    });
    // Enough of them for two threads that run side by side to meet, seen with descriptors taken for a moment.
    while (opened < 200000) {
        EXPECT_FALSE(GSTREAMER::DescriptorsLeft(32));
    }
    over = true;
    host.join();
    EXPECT_EQ(0, refused);
}

TEST(Descriptors, WithoutALimitAreLeft) {
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    const rlimit most{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &most));
    EXPECT_TRUE(GSTREAMER::DescriptorsLeft(64));
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- Threads ----------------------------------------------------------------------------------------------------------------

namespace {

// Lets the address space grow by so many bytes for its lifetime.
class FewMemory {
  public:
    explicit FewMemory(rlim_t room) {
        getrlimit(RLIMIT_AS, &m_saved);
        rlim_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room, m_saved.rlim_max};
        setrlimit(RLIMIT_AS, &limit);
    }
    ~FewMemory() { setrlimit(RLIMIT_AS, &m_saved); }
    FewMemory(const FewMemory &) = delete;
    FewMemory &operator=(const FewMemory &) = delete;

  private:
    rlimit m_saved{};
};

// What a child answers that is a user without rights and may start so many threads more than it has.
int AskedByUser(rlim_t room) {
    const pid_t child = fork();
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        const bool is_root = geteuid() == 0;
        // Root is saved, for the end of the child. The rights go with the effective user.
        const bool changed = !is_root || setresuid(kNobody, kNobody, 0) == 0;
        // A process that has changed its user is root's in /proc otherwise.
        prctl(PR_SET_DUMPABLE, 1);
        rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
        getrlimit(RLIMIT_NPROC, &limit);
        // How many threads the user has is what is left of a limit that is far above.
        constexpr rlim_t kFar = 20000;
        limit.rlim_cur = std::min(kFar, limit.rlim_max);
        setrlimit(RLIMIT_NPROC, &limit);
        const rlim_t used = limit.rlim_cur - std::min<rlim_t>(limit.rlim_cur, GSTREAMER::ThreadRoomOfUser(SIZE_MAX));
        limit.rlim_cur = used + room;
        const bool limited = setrlimit(RLIMIT_NPROC, &limit) == 0;
        const bool left = GSTREAMER::ThreadRoomOfUser(16) >= 16;
        const bool back = !is_root || seteuid(0) == 0;
        EndChild(changed && limited && used > 0 && back ? (left ? 1 : 0) : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ControlGroups : public testing::Test {
  protected:
    void SetUp() override {
        std::array<char, 32> name{"/tmp/groups-XXXXXX"};
        ASSERT_NE(nullptr, mkdtemp(name.data()));
        m_root = name.data();
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    void Write(const std::string &path, const std::string &text) const {
        const std::filesystem::path file = m_root + path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text << '\n';
    }
    std::size_t Room() const { return GSTREAMER::ThreadRoomOfControlGroups(m_root.c_str()); }

    std::string m_root;
};

constexpr std::size_t kNoLimit = SIZE_MAX;

}  // namespace

TEST(Threads, TakeAddressSpaceForTheirStacks) {
    EXPECT_TRUE(GSTREAMER::ThreadsLeft(16));
    bool none = true;
    bool few = true;
    bool enough = false;
    {
        const FewMemory memory(0);
        none = GSTREAMER::ThreadsLeft(1);
    }
    {
        const FewMemory memory(64 << 20);
        few = GSTREAMER::ThreadsLeft(16);
    }
    {
        const FewMemory memory(rlim_t{1} << 30);
        enough = GSTREAMER::ThreadsLeft(16);
    }
    EXPECT_FALSE(none);
    EXPECT_FALSE(few);
    EXPECT_TRUE(enough);
}

TEST(Threads, AreLimitedForAUser) {
    EXPECT_EQ(0, AskedByUser(8));
    EXPECT_EQ(1, AskedByUser(1000));
}

TEST_F(ControlGroups, WithoutOneThereIsNoLimit) {
    EXPECT_EQ(kNoLimit, Room());
    Write("/proc/self/cgroup", "0::/");
    EXPECT_EQ(kNoLimit, Room()) << "the outermost group has no file";
}

TEST_F(ControlGroups, LowestRoomOfAllAboveCounts) {
    Write("/proc/self/cgroup", "0::/user.slice/one.scope");
    Write("/sys/fs/cgroup/user.slice/one.scope/pids.max", "max");
    Write("/sys/fs/cgroup/user.slice/one.scope/pids.current", "5");
    EXPECT_EQ(kNoLimit, Room());
    Write("/sys/fs/cgroup/user.slice/pids.max", "100");
    Write("/sys/fs/cgroup/user.slice/pids.current", "60");
    EXPECT_EQ(40U, Room());
    Write("/sys/fs/cgroup/user.slice/one.scope/pids.max", "9");
    EXPECT_EQ(4U, Room());
    // That of a container, which sees its own group as the outermost.
    Write("/sys/fs/cgroup/pids.max", "3");
    Write("/sys/fs/cgroup/pids.current", "7");
    EXPECT_EQ(0U, Room());
}

TEST_F(ControlGroups, VersionOneHasATreeForThreads) {
    Write("/proc/self/cgroup", "9:name=systemd:/\n8:pids:/a\n4:memory:/b\n0::/");
    Write("/sys/fs/cgroup/pids/a/pids.max", "20");
    Write("/sys/fs/cgroup/pids/a/pids.current", "1");
    EXPECT_EQ(19U, Room());
}

// ---- Locations --------------------------------------------------------------------------------------------------------------

TEST(Uri, SameServer) {
    for (const char *other : {"http://host/b", "HTTP://HOST:80/a?b#c", "http://me:secret@host:80"}) {
        EXPECT_TRUE(GSTREAMER::IsSameServer("http://host/a%2F", other)) << other;
    }
    for (const char *other : {"https://host/a", "http://host:81/a", "http://host2/a", "http:///a", "host", ""}) {
        EXPECT_FALSE(GSTREAMER::IsSameServer("http://host/a", other)) << other;
        EXPECT_FALSE(GSTREAMER::IsSameServer(other, "http://host/a")) << other;
    }
    EXPECT_FALSE(GSTREAMER::IsSameServer("http:///a", "http:///a"));
    EXPECT_FALSE(GSTREAMER::IsSameServer(nullptr, nullptr));
}

// ---- Retries of an HTTP source ----------------------------------------------------------------------------------------------

namespace {

// An element with the back-off that souphttpsrc of GStreamer 1.26 has.
struct RetryingSource {
    GstElement element;
    int retries;
    double factor;
    double longest;
};
enum { kRetries = 1, kFactor, kLongest };

void SetOfRetryingSource(GObject *object, guint id, const GValue *value, GParamSpec * /*property*/) {
    auto *source = static_cast<RetryingSource *>(static_cast<void *>(object));
    switch (id) {
        case kRetries:
            source->retries = g_value_get_int(value);
            break;
        case kFactor:
            source->factor = g_value_get_double(value);
            break;
        default:
            source->longest = g_value_get_double(value);
            break;
    }
}

GType RetryingSourceType() {
    static const GType type = [] {
        const GClassInitFunc init = [](gpointer klass, gpointer /*data*/) {
            auto *object_class = static_cast<GObjectClass *>(klass);
            object_class->set_property = SetOfRetryingSource;
            constexpr GParamFlags flags = G_PARAM_WRITABLE;
            g_object_class_install_property(object_class, kRetries,
                                            g_param_spec_int("retries", "", "", -1, G_MAXINT, 3, flags));
            g_object_class_install_property(object_class, kFactor,
                                            g_param_spec_double("retry-backoff-factor", "", "", 0, 100, 0, flags));
            g_object_class_install_property(object_class, kLongest,
                                            g_param_spec_double("retry-backoff-max", "", "", 0, 100, 60, flags));
        };
        return g_type_register_static_simple(GST_TYPE_ELEMENT, "RetryingSource", sizeof(GstElementClass), init,
                                             sizeof(RetryingSource), nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

}  // namespace

TEST(Retries, WithoutEndHaveABackOffWhereTheElementHasOne) {
    auto *source = static_cast<RetryingSource *>(gst_object_ref_sink(g_object_new(RetryingSourceType(), nullptr)));
    GSTREAMER::SetRetries(&source->element, 5);
    EXPECT_EQ(5, source->retries);
    EXPECT_EQ(0, source->longest) << "not set";
    GSTREAMER::SetRetries(&source->element, -1);
    EXPECT_EQ(G_MAXINT, source->retries);
    EXPECT_EQ(0.5, source->factor);
    EXPECT_EQ(3, source->longest);
    gst_object_unref(source);
    GSTREAMER::SetRetries(nullptr, -1);
}

// ---- Holding a source -------------------------------------------------------------------------------------------------------

namespace {

class Hold : public testing::Test {
  protected:
    void SetUp() override {
        m_pipeline = gst_parse_launch("fakesrc name=source sizetype=fixed sizemax=10 ! fakesink name=sink signal-handoffs=true",
                                      nullptr);
        ASSERT_NE(nullptr, m_pipeline);
        m_source = gst_bin_get_by_name(GST_BIN(m_pipeline), "source");
        m_sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
        m_pad = gst_element_get_static_pad(m_source, "src");
        g_signal_connect(m_sink, "handoff", G_CALLBACK(Arrived), this);
    }
    void TearDown() override {
        m_blocking = false;
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pad);
        gst_object_unref(m_source);
        gst_object_unref(m_sink);
        gst_object_unref(m_pipeline);
    }

    bool Flow() {
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
        return Eventually([this] { return m_buffers > 3; });
    }
    static void Arrived(GstElement *, GstBuffer *, GstPad *, Hold *self) {
        ++self->m_buffers;
        while (self->m_blocking) {
            self->m_blocked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Watchdog m_watchdog{"holding a source"};
    GstElement *m_pipeline = nullptr;
    GstElement *m_source = nullptr;
    GstElement *m_sink = nullptr;
    GstPad *m_pad = nullptr;
    std::atomic<int> m_buffers{0};
    std::atomic<bool> m_blocking{false};
    std::atomic<bool> m_blocked{false};
};

constexpr std::chrono::minutes kLong{1};
constexpr std::chrono::milliseconds kShort{20};

}  // namespace

TEST_F(Hold, StandsStillAtItsPadUntilItIsStopped) {
    ASSERT_TRUE(Flow());
    EXPECT_TRUE(GSTREAMER::HeldSource(m_source).Await(kLong));
    // Whatever was under way has arrived: the thread that brought it is the one that stands.
    const int arrived = m_buffers;
    EXPECT_TRUE(Eventually([this] { return gst_pad_is_blocking(m_pad) != FALSE; }));
    EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_set_state(m_pipeline, GST_STATE_NULL));
    EXPECT_EQ(arrived, m_buffers);
}

TEST_F(Hold, NothingThatStreams) {
    EXPECT_FALSE(GSTREAMER::HeldSource(nullptr).Await(kLong));
    EXPECT_FALSE(GSTREAMER::HeldSource(m_sink).Await(kLong)) << "no source pad";
    EXPECT_FALSE(GSTREAMER::HeldSource(m_source).Await(kLong)) << "not started";
    EXPECT_FALSE(gst_pad_is_blocked(m_pad));
}

TEST_F(Hold, NothingThatComesInTime) {
    m_blocking = true;
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    ASSERT_TRUE(Eventually([this] { return m_blocked.load(); }));
    EXPECT_FALSE(GSTREAMER::HeldSource(m_source).Await(kShort));
    // It is held all the same as soon as it comes, after the end of the wait.
    m_blocking = false;
    EXPECT_TRUE(Eventually([this] { return gst_pad_is_blocking(m_pad) != FALSE; }));
}

TEST_F(Hold, PadThatTakesNoProbe) {
    ASSERT_TRUE(Flow());
    Faults faults;
    faults.FailCall(2);
    EXPECT_FALSE(GSTREAMER::HeldSource(m_source).Await(kShort));
    EXPECT_EQ("gst_pad_add_probe", faults.FailedCall().function);
    EXPECT_FALSE(gst_pad_is_blocked(m_pad));
}

// ---- Ending a wait ----------------------------------------------------------------------------------------------------------

namespace {

// A thread of the test's in a call.
class Waiting {
  public:
    explicit Waiting(std::function<ssize_t()> call) {
        std::promise<pid_t> id;
        std::future<pid_t> known = id.get_future();
        m_thread = std::thread([this, call = std::move(call), &id] {
            id.set_value(gettid());
            m_result = call();
            m_done = true;
        });
        m_id = known.get();
    }
    ~Waiting() { m_thread.join(); }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

    bool ReachedCall(long number) const {
        return Eventually([&] {
            std::ifstream file("/proc/self/task/" + std::to_string(m_id) + "/syscall");
            long is = -1;
            return static_cast<bool>(file >> is) && is == number;
        });
    }
    bool Ended() const {
        return Eventually([this] { return m_done.load(); });
    }
    pid_t Id() const { return m_id; }
    ssize_t Result() const { return m_result; }

  private:
    std::thread m_thread;
    pid_t m_id = 0;
    std::atomic<ssize_t> m_result{1};
    std::atomic<bool> m_done{false};
};

struct SocketCall {
    const char *name;
    long number;
    bool writes;
    ssize_t (*call)(int fd);
};

void PrintTo(const SocketCall &row, std::ostream *out) {
    *out << row.name;
}

std::array<char, 4096> g_bytes{};

iovec Bytes() {
    return {g_bytes.data(), g_bytes.size()};
}

const SocketCall kSocketCalls[] = {
    {"read", SYS_read, false, [](int fd) { return read(fd, g_bytes.data(), g_bytes.size()); }},
    {"readv", SYS_readv, false,
     [](int fd) {
         const iovec bytes = Bytes();
         return readv(fd, &bytes, 1);
     }},
    {"recvfrom", SYS_recvfrom, false, [](int fd) { return recv(fd, g_bytes.data(), g_bytes.size(), 0); }},
    {"recvmsg", SYS_recvmsg, false,
     [](int fd) {
         iovec bytes = Bytes();
         msghdr message{};
         message.msg_iov = &bytes;
         message.msg_iovlen = 1;
         return recvmsg(fd, &message, 0);
     }},
    {"write", SYS_write, true, [](int fd) { return write(fd, g_bytes.data(), g_bytes.size()); }},
    {"writev", SYS_writev, true,
     [](int fd) {
         const iovec bytes = Bytes();
         return writev(fd, &bytes, 1);
     }},
    {"sendto", SYS_sendto, true, [](int fd) { return send(fd, g_bytes.data(), g_bytes.size(), 0); }},
    {"sendmsg", SYS_sendmsg, true,
     [](int fd) {
         iovec bytes = Bytes();
         msghdr message{};
         message.msg_iov = &bytes;
         message.msg_iovlen = 1;
         return sendmsg(fd, &message, 0);
     }},
};

// Both ends of something that is no connection to a peer.
class Ends {
  public:
    explicit Ends(bool is_pipe) {
        EXPECT_EQ(0, is_pipe ? pipe2(m_ends, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_ends));
    }
    ~Ends() {
        close(m_ends[0]);
        close(m_ends[1]);
    }
    Ends(const Ends &) = delete;
    Ends &operator=(const Ends &) = delete;
    int operator[](std::size_t at) const { return m_ends[at]; }

  private:
    int m_ends[2] = {-1, -1};
};

class SocketWait : public testing::Test {
  protected:
    // Writing to an end that is shut down ends a process that does not care for this signal.
    void SetUp() override { m_pipeAction = std::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { std::signal(SIGPIPE, m_pipeAction); }

    // A thread in the call, which the library ends.
    static void ExpectEnded(long number, const std::function<ssize_t()> &call, ssize_t result) {
        const Waiting waiting(call);
        EXPECT_TRUE(waiting.ReachedCall(number));
        EXPECT_TRUE(GSTREAMER::EndSocketWait(waiting.Id()));
        ASSERT_TRUE(waiting.Ended());
        EXPECT_EQ(result, waiting.Result());
    }
    // A thread in the call, which the library leaves alone: it goes on until `wake`.
    static void ExpectGoesOn(long number, const std::function<ssize_t()> &call, const std::function<void()> &wake,
                             ssize_t result) {
        const Waiting waiting(call);
        EXPECT_TRUE(waiting.ReachedCall(number));
        EXPECT_FALSE(GSTREAMER::EndSocketWait(waiting.Id()));
        wake();
        ASSERT_TRUE(waiting.Ended());
        EXPECT_EQ(result, waiting.Result());
    }
    void SendByte() { EXPECT_EQ(1, send(m_peer, "x", 1, MSG_NOSIGNAL)); }

    Watchdog m_watchdog{"ending a wait for a socket"};
    const Connection m_connection;
    const int m_socket = m_connection.ends[0];
    const int m_peer = m_connection.ends[1];
    void (*m_pipeAction)(int) = nullptr;
};

// Where there is no such call, the C library makes poll by the other one.
#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;
#endif

class EndSocketWait : public SocketWait, public testing::WithParamInterface<SocketCall> {};
using NoSocketWait = SocketWait;

}  // namespace

TEST_P(EndSocketWait, CallReturns) {
    if (GetParam().writes) {
        while (send(m_socket, g_bytes.data(), g_bytes.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // The peer's buffer may still grow.
    const Waiting waiting([this] {
        ssize_t result = 1;
        while (result > 0) {
            result = GetParam().call(m_socket);
        }
        return result;
    });
    EXPECT_TRUE(waiting.ReachedCall(GetParam().number));
    EXPECT_TRUE(Eventually([&] { return GSTREAMER::EndSocketWait(waiting.Id()); }));
    ASSERT_TRUE(waiting.Ended());
    EXPECT_EQ(GetParam().writes ? -1 : 0, waiting.Result());
}

INSTANTIATE_TEST_SUITE_P(Calls, EndSocketWait, testing::ValuesIn(kSocketCalls), ClassName());

// What wakes the thread, a pipe or a socket of the process's own, stays whole.
TEST_F(NoSocketWait, PollForOneAmongOthers) {
    for (const bool is_pipe : {true, false}) {
        const Ends own(is_pipe);
        const Connection connection;
        std::array<pollfd, 2> polled{pollfd{own[0], POLLIN, 0}, pollfd{connection.ends[0], POLLIN, 0}};
        ExpectEnded(
            kPollCall, [&] { return poll(polled.data(), polled.size(), -1); }, 1);
        EXPECT_EQ(0, polled[0].revents);
        EXPECT_NE(0, polled[1].revents & POLLIN);
        EXPECT_EQ(1, write(own[1], "x", 1));
    }
}

TEST_F(NoSocketWait, PollWithATimeOutIsAnotherCall) {
    pollfd polled{m_socket, POLLIN, 0};
    const timespec minute{60, 0};
    ExpectEnded(
        SYS_ppoll, [&] { return ppoll(&polled, 1, &minute, nullptr); }, 1);
}

// What polls for that many serves more than one peer.
TEST_F(NoSocketWait, PollForNoneOrManyGoesOn) {
    const Ends wake(true);
    std::vector<pollfd> polled(17, pollfd{m_socket, POLLIN, 0});
    polled[0].fd = wake[0];
    ExpectGoesOn(
        kPollCall, [&] { return poll(polled.data(), polled.size(), -1); }, [&] { EXPECT_EQ(1, write(wake[1], "x", 1)); }, 1);

    std::atomic<bool> enough{false};
    ExpectGoesOn(
        kPollCall,
        [&] {
            while (!enough) {
                poll(nullptr, 0, 100);
            }
            return ssize_t{7};
        },
        [&] { enough = true; }, 7);
}

// The descriptors of a poll lie in the memory of the thread, and that may be gone.
TEST_F(NoSocketWait, PollWhoseListIsGoneGoesOn) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *list = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, list);
    *static_cast<pollfd *>(list) = pollfd{m_socket, POLLIN, 0};
    const Waiting waiting([&] { return poll(static_cast<pollfd *>(list), 1, -1); });
    EXPECT_TRUE(waiting.ReachedCall(kPollCall));
    munmap(list, page);
    EXPECT_FALSE(GSTREAMER::EndSocketWait(waiting.Id()));
    SendByte();
    ASSERT_TRUE(waiting.Ended());
    EXPECT_EQ(-1, waiting.Result()) << "the kernel has nowhere to write to";
}

TEST_F(NoSocketWait, ThreadThatRunsOrIsNone) {
    for (const pid_t thread : {gettid(), 0, 0x7FFFFFFF}) {
        EXPECT_FALSE(GSTREAMER::EndSocketWait(thread));
    }
}

TEST_F(NoSocketWait, OtherCallsGoOn) {
    std::promise<void> enough;
    ExpectGoesOn(
        SYS_futex,
        [&] {
            enough.get_future().wait();
            return ssize_t{7};
        },
        [&] { enough.set_value(); }, 7);
}

TEST_F(NoSocketWait, PipesAndSocketsOfTheProcessGoOn) {
    for (const bool is_pipe : {true, false}) {
        const Ends ends(is_pipe);
        const auto wake = [&] { EXPECT_EQ(1, write(ends[1], "x", 1)); };
        pollfd polled{ends[0], POLLIN, 0};
        ExpectGoesOn(
            kPollCall, [&] { return poll(&polled, 1, -1); }, wake, 1);
        EXPECT_EQ(1, read(ends[0], g_bytes.data(), 1));
        ExpectGoesOn(
            SYS_read, [&] { return read(ends[0], g_bytes.data(), 1); }, wake, 1);
    }
}

// A service may have been started with its standard input or output on a connection.
TEST_F(NoSocketWait, StandardStreamGoesOn) {
    for (const int standard : {STDIN_FILENO, STDERR_FILENO}) {
        const Ends kept(true);
        ASSERT_EQ(kept[0], dup2(standard, kept[0]));
        ASSERT_EQ(standard, dup2(m_socket, standard));
        ExpectGoesOn(
            SYS_recvfrom, [&] { return recv(m_socket, g_bytes.data(), 1, 0); }, [&] { SendByte(); }, 1);
        EXPECT_EQ(standard, dup2(kept[0], standard));
    }
    // It is the socket that counts, not that there are such streams.
    ExpectEnded(
        SYS_recvfrom, [&] { return recv(m_socket, g_bytes.data(), 1, 0); }, 0);
}

// By then the number may be another file's.
TEST_F(NoSocketWait, ThreadThatHasMovedOnMeanwhile) {
    Faults faults;
    const Waiting waiting([this] { return recv(m_socket, g_bytes.data(), 1, 0); });
    EXPECT_TRUE(waiting.ReachedCall(SYS_recvfrom));
    faults.OnDescriptorCall([&](int command) {
        if (command == F_DUPFD_CLOEXEC) {
            SendByte();
            EXPECT_TRUE(waiting.Ended());
        }
        return 0;
    });
    EXPECT_FALSE(GSTREAMER::EndSocketWait(waiting.Id()));
    EXPECT_EQ(1, waiting.Result());
    SendByte();  // the socket is not shut down
}

TEST_F(NoSocketWait, SocketWhoseNumberIsGone) {
    const int own = dup(m_socket);
    const Waiting waiting([&] { return recv(own, g_bytes.data(), 1, 0); });
    EXPECT_TRUE(waiting.ReachedCall(SYS_recvfrom));
    // Past the thread sanitizer, which takes this for the mistake that it would be anywhere else.
    EXPECT_EQ(0, syscall(SYS_close, own));
    EXPECT_FALSE(GSTREAMER::EndSocketWait(waiting.Id()));
    SendByte();
    ASSERT_TRUE(waiting.Ended());
    EXPECT_EQ(1, waiting.Result()) << "the socket itself is as it was";
}

// ---- Taking out -------------------------------------------------------------------------------------------------------------

TEST(TakeOut, WhatIsNotInTheBinIsLeftAlone) {
    GstElement *bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("bin")));
    GstElement *loose = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("loose")));
    GSTREAMER::TakeOut(bin, {nullptr});
    GSTREAMER::TakeOut(bin, {loose});
    EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(loose));
    gst_object_unref(loose);
    gst_object_unref(bin);
}

// The bin has taken the element as the next one to start, and waits for its lock, when it is taken out.
TEST(TakeOut, BinThatIsBeingStartedDoesNotStartItAgain) {
    const Watchdog watchdog("taking out");
    GstElement *bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("bin")));
    GstElement *queue = GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("queue", "queue")));
    GstElement *sink = gst_element_factory_make("fakesink", "sink");
    gst_bin_add_many(GST_BIN(bin), queue, sink, nullptr);
    ASSERT_TRUE(gst_element_link(queue, sink));
    GST_STATE_LOCK(queue);
    {
        const Waiting starting([bin]() -> ssize_t { return gst_element_set_state(bin, GST_STATE_READY); });
        // A bin starts its sinks first.
        EXPECT_TRUE(Eventually([sink] { return GST_STATE(sink) == GST_STATE_READY; }));
        EXPECT_TRUE(starting.ReachedCall(SYS_futex));
        GSTREAMER::TakeOut(bin, {queue});
        GST_STATE_UNLOCK(queue);
        EXPECT_TRUE(starting.Ended());
        EXPECT_EQ(GST_STATE_CHANGE_SUCCESS, starting.Result());
    }
    EXPECT_EQ(nullptr, GST_OBJECT_PARENT(queue));
    EXPECT_EQ(GST_STATE_NULL, GST_STATE(queue));
    EXPECT_EQ(1, GST_OBJECT_REFCOUNT_VALUE(queue));
    gst_object_unref(queue);
    gst_element_set_state(bin, GST_STATE_NULL);
    gst_object_unref(bin);
}

// One that its bin does not let go goes on following the bin's state.
TEST(TakeOut, WhatStaysInTheBinIsStoppedWithIt) {
    Faults faults;
    GstElement *bin = GST_ELEMENT(gst_object_ref_sink(gst_bin_new("bin")));
    GstElement *queue = gst_element_factory_make("queue", "queue");
    gst_bin_add(GST_BIN(bin), queue);
    gst_element_set_state(bin, GST_STATE_READY);
    faults.FailCall(1);
    GSTREAMER::TakeOut(bin, {queue});
    EXPECT_EQ("gst_bin_remove", faults.FailedCall().function);
    EXPECT_EQ(GST_OBJECT_CAST(bin), GST_OBJECT_PARENT(queue));
    EXPECT_EQ(GST_STATE_READY, GST_STATE(queue));
    gst_element_set_state(bin, GST_STATE_NULL);
    EXPECT_EQ(GST_STATE_NULL, GST_STATE(queue));
    gst_object_unref(bin);
}

// ---- A signal that is kept off ----------------------------------------------------------------------------------------------

namespace {

// A process with handlers of its own for SIGPIPE and what comes.
class PipeSignal : public testing::Test {
  protected:
    void SetUp() override {
        s_count = 0;
        struct sigaction count {};
        count.sa_handler = [](int) { ++s_count; };
        sigaction(SIGPIPE, &count, &m_before);
        close(m_pipe[0]);
    }
    void TearDown() override {
        Mask(SIG_UNBLOCK);
        sigaction(SIGPIPE, &m_before, nullptr);
        close(m_pipe[1]);
    }

    void Break() const { EXPECT_EQ(-1, write(m_pipe[1], "x", 1)); }
    static void Mask(int how) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(how, &pipe, nullptr);
    }
    static bool IsBlocked() {
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        return sigismember(&blocked, SIGPIPE) == 1;
    }
    static bool Waits() {
        sigset_t waiting;
        sigpending(&waiting);
        return sigismember(&waiting, SIGPIPE) == 1;
    }

    static std::atomic<int> s_count;
    GSTREAMER::BrokenRtmpsPipe::Block m_block;

  private:
    int m_pipe[2] = {-1, -1};
    const int m_made = pipe2(m_pipe, O_CLOEXEC);
    struct sigaction m_before {};
};
std::atomic<int> PipeSignal::s_count{0};

}  // namespace

TEST_F(PipeSignal, IsTakenBackAndTheMaskIsAsBefore) {
    for (int round = 0; round < 2; ++round) {
        m_block.Begin();
        Break();
        Break();
        m_block.End();
        EXPECT_EQ(0, s_count);
        EXPECT_FALSE(IsBlocked());
    }
    Break();
    EXPECT_EQ(1, s_count) << "what the host breaks is the host's";
}

TEST_F(PipeSignal, HostThatBlocksItGetsNoneOfOurs) {
    Mask(SIG_BLOCK);
    m_block.Begin();
    Break();
    m_block.End();
    EXPECT_TRUE(IsBlocked());
    EXPECT_FALSE(Waits());
}

TEST_F(PipeSignal, OneThatWaitedBeforeIsTheHosts) {
    Mask(SIG_BLOCK);
    Break();
    m_block.Begin();
    Break();
    m_block.End();
    EXPECT_TRUE(Waits());
    Mask(SIG_UNBLOCK);
    EXPECT_EQ(1, s_count);
}

// ---- Threads and sockets of an element ---------------------------------------------------------------------------------------

// The pool thread that runs it may be anybody's before and after.
TEST(StreamingThread, IsKnownFromItsBeginningToItsEnd) {
    const Watchdog watchdog("streaming thread of an element");
    GstElement *pipeline = gst_parse_launch("fakesrc name=source ! identity ! queue ! fakesink", nullptr);
    ASSERT_NE(nullptr, pipeline);
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
    std::atomic<pid_t> inside{0};
    std::atomic<int> rounds{0};
    std::atomic<bool> same{true};
    std::atomic<pid_t> starter{0};
    const auto handler = [&](GstStreamStatusType type) {
        if (type == GST_STREAM_STATUS_TYPE_CREATE) {
            starter = gettid();
        } else if (type == GST_STREAM_STATUS_TYPE_ENTER) {
            inside = gettid();
        } else if (type == GST_STREAM_STATUS_TYPE_LEAVE) {
            same = same && inside == gettid();
            inside = 0;
            ++rounds;
        }
    };
    {
        GSTREAMER::SyncMessages status = GSTREAMER::OnStreamingThread(source, handler);
        status.Attach(pipeline);
        for (int round = 1; round <= 3; ++round) {
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            EXPECT_TRUE(Eventually([&] { return inside != 0; }));
            // What only looks like it.
            gst_element_post_message(source, gst_message_new_custom(GST_MESSAGE_STREAM_STATUS, GST_OBJECT(source), nullptr));
            GstPad *pad = gst_element_get_static_pad(source, "src");
            gst_element_post_message(source, gst_message_new_custom(GST_MESSAGE_STREAM_STATUS, GST_OBJECT(pad), nullptr));
            gst_object_unref(pad);
            gst_element_set_state(pipeline, GST_STATE_NULL);
            EXPECT_EQ(0, inside) << "gone before the stop is back";
            EXPECT_EQ(round, rounds) << "of this element alone";
        }
        EXPECT_TRUE(same);
        EXPECT_EQ(gettid(), starter);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    EXPECT_EQ(3, rounds);
    gst_object_unref(source);
    gst_object_unref(pipeline);
}

namespace {

// A connection of the host's to `address`, made by GIO on this thread.
struct HostConnection {
    explicit HostConnection(GSocketConnectable *address) {
        GSocketClient *client = g_socket_client_new();
        connection = g_socket_client_connect(client, address, nullptr, nullptr);
        g_object_unref(client);
        g_object_unref(address);
    }
    ~HostConnection() { g_clear_object(&connection); }
    HostConnection(const HostConnection &) = delete;
    HostConnection &operator=(const HostConnection &) = delete;
    // Nothing can be sent over one that is shut down.
    bool IsWhole() const {
        return connection != nullptr &&
               send(g_socket_get_fd(g_socket_connection_get_socket(connection)), "x", 1, MSG_NOSIGNAL) == 1;
    }
    GSocketConnection *connection = nullptr;
};

GSocketConnectable *ByName(int port) {
    return g_network_address_new("127.0.0.1", static_cast<guint16>(port));
}

}  // namespace

TEST(ClientSockets, OnlyWhatAnOwnThreadConnectsToTheNetworkIsShutDown) {
    const Watchdog watchdog("sockets of an element");
    const int listener = BoundSocket(SOCK_STREAM);
    ASSERT_EQ(0, listen(listener, 4));
    const int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    // In the abstract name space, by a name of the kernel's choice.
    ASSERT_EQ(0, bind(local, static_cast<sockaddr *>(static_cast<void *>(&name)), sizeof name.sun_family));
    ASSERT_EQ(0, listen(local, 4));
    socklen_t size = sizeof name;
    ASSERT_EQ(0, getsockname(local, static_cast<sockaddr *>(static_cast<void *>(&name)), &size));

    static thread_local bool t_own;
    GSTREAMER::ClientSockets sockets([] { return t_own; });
    const HostConnection other(ByName(PortOf(listener)));
    EXPECT_EQ(GSTREAMER::ClientSockets::Stage::None, sockets.LastStage());
    t_own = true;
    // As GLib's look for a proxy does on any thread: the process's connection to D-Bus.
    const HostConnection shared(G_SOCKET_CONNECTABLE(g_socket_address_new_from_native(&name, size)));
    EXPECT_EQ(GSTREAMER::ClientSockets::Stage::None, sockets.LastStage());
    const HostConnection own(ByName(PortOf(listener)));
    EXPECT_EQ(GSTREAMER::ClientSockets::Stage::Ended, sockets.LastStage());
    t_own = false;
    sockets.Shutdown();
    EXPECT_TRUE(other.IsWhole());
    EXPECT_TRUE(shared.IsWhole());
    EXPECT_FALSE(own.IsWhole());
    close(local);
    close(listener);
}

// ---- Patience with a stop ---------------------------------------------------------------------------------------------------

TEST(LostSrtStop, WhatHasNothingToUnlockIsLeftAlone) {
    const Watchdog watchdog("unlock of what has nothing to unlock");
    // No element, one that is no source, and a source that never waits.
    for (const char *factory : {"", "fakesink", "fakesrc"}) {
        const GSTREAMER::ElementRef element =
            *factory == '\0' ? GSTREAMER::ElementRef() : GSTREAMER::MakeElement(factory, "element");
        GSTREAMER::LostSrtStop::Unlock(element);
    }
}

TEST(StopHelp, HelpsAgainAndAgainWhatTakesLonger) {
    const Watchdog watchdog("help with a stop");
    std::atomic<int> helped{0};
    {
        GSTREAMER::StopHelp help;
        help.Begin(std::chrono::milliseconds(1), [&] { ++helped; });
        EXPECT_TRUE(Eventually([&] { return helped > 2; }));
    }
    const int before = helped;
    EXPECT_LT(2, before);
    EXPECT_EQ(before, helped);
}

TEST(StopHelp, LeavesAloneWhatIsOverBefore) {
    const Watchdog watchdog("a stop that needs no help");
    std::atomic<int> helped{0};
    {
        GSTREAMER::StopHelp help;
        help.Begin(std::chrono::minutes(10), [&] { ++helped; });
    }
    EXPECT_EQ(0, helped);
}

TEST(StopHelp, WithoutAThreadToWatchWithItIsTold) {
    const LogCapture log;
    Faults faults;
    faults.FailThreadStart();
    std::atomic<int> helped{0};
    {
        GSTREAMER::StopHelp help;
        help.Begin(std::chrono::milliseconds(1), [&] { ++helped; });
    }
    const Lines lines = log.All();
    ASSERT_EQ(1U, lines.size());
    EXPECT_EQ("WARN", lines[0].level);
    EXPECT_EQ(0U, lines[0].message.find("[GSTREAMER] Unable to watch a stop"));
    EXPECT_EQ(0, helped);
}

TEST(JitterBuffers, AreWokenWhereverTheySit) {
    GstElement *pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("pipeline")));
    GstElement *inner = gst_bin_new("inner");
    GstElement *buffer = gst_element_factory_make("rtpjitterbuffer", "buffer");
    GstElement *other = gst_element_factory_make("queue", "other");
    ASSERT_NE(nullptr, buffer);
    gst_bin_add(GST_BIN(inner), buffer);
    gst_bin_add(GST_BIN(pipeline), inner);
    gst_bin_add(GST_BIN(pipeline), other);
    std::array<std::atomic<int>, 2> flushes{};
    std::size_t at = 0;
    for (GstElement *element : {buffer, other}) {
        GstPad *pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(
            pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH,
            [](GstPad *, GstPadProbeInfo *, gpointer count) {
                ++*static_cast<std::atomic<int> *>(count);
                return GST_PAD_PROBE_OK;
            },
            &flushes.at(at++), nullptr);
        gst_object_unref(pad);
    }
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    GSTREAMER::SleepingJitterBuffers::Wake(pipeline);
    EXPECT_EQ(1, flushes[0]);
    EXPECT_EQ(0, flushes[1]);
    {
        Faults faults;
        faults.FailCall(1);
        GSTREAMER::SleepingJitterBuffers::Wake(pipeline);
        EXPECT_EQ("gst_element_get_static_pad", faults.FailedCall().function);
    }
    EXPECT_EQ(1, flushes[0]);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// ---- Rest of an HTTP session ------------------------------------------------------------------------------------------------

// A session: a main context that its own thread runs, and the message of an answer that is posted there.
class HttpRest : public testing::Test {
  protected:
    HttpRest() {
        GSTREAMER::GstInit();
        m_pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("pipeline")));
        m_source = gst_element_factory_make("fakesrc", "source");
        gst_bin_add(GST_BIN(m_pipeline), m_source);
        m_requests = std::make_unique<GSTREAMER::HiddenPlaylistRequests>(m_source);
        m_requests->Attach(m_pipeline);
    }
    ~HttpRest() override {
        Stop();
        m_requests.reset();
        g_main_context_unref(m_context);
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }
    // On the session's thread, once it runs.
    void Report(GstElement *source, const char *name) {
        const auto report = [&] {
            g_main_context_push_thread_default(m_context);
            gst_element_post_message(source, gst_message_new_element(GST_OBJECT(source), gst_structure_new_empty(name)));
            g_main_context_pop_thread_default(m_context);
        };
        if (!m_thread.joinable()) {
            report();
            return;
        }
        std::promise<void> done;
        Later([&] {
            report();
            done.set_value();
        });
        done.get_future().wait();
    }
    void Start() {
        m_thread = std::thread([this] {
            while (!m_stop) {
                g_main_context_iteration(m_context, TRUE);
            }
        });
    }
    void Stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            g_main_context_wakeup(m_context);
            m_thread.join();
        }
    }
    void Later(std::function<void()> work) {
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer function) {
                (*static_cast<std::function<void()> *>(function))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer function) { delete static_cast<std::function<void()> *>(function); });
    }
    // Nothing is asked of the session, whatever it does.
    void ExpectNoRest() {
        m_requests->BeforeStop();
        EXPECT_FALSE(g_main_context_pending(m_context));
    }

    GMainContext *const m_context = g_main_context_new();
    GstElement *m_pipeline = nullptr;
    GstElement *m_source = nullptr;
    std::unique_ptr<GSTREAMER::HiddenPlaylistRequests> m_requests;

  private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(HttpRest, BeginsBehindWhatIsUnderWayAndHoldsUpWhatComes) {
    Start();
    bool rested = false;
    // A machine that is busy enough lets the bound pass before the session comes to rest.
    for (int round = 0; round < 50 && !rested; ++round) {
        Report(m_source, "http-headers");
        std::atomic<bool> handed{false};
        Later([&] { Later([&] { handed = true; }); });
        const auto begun = std::chrono::steady_clock::now();
        m_requests->BeforeStop();
        const bool before = handed;
        std::promise<std::chrono::steady_clock::time_point> next;
        Later([&] { next.set_value(std::chrono::steady_clock::now()); });
        const auto handled = next.get_future().get();
        rested = before && handled - begun >= std::chrono::milliseconds(30);
    }
    EXPECT_TRUE(rested) << "an answer is handed on before, and the next one after the rest";
    // Once for each pipeline: what is stopped again has been cancelled.
    Stop();
    ExpectNoRest();
}

TEST_F(HttpRest, SessionThatIsGoneIsNotWaitedForLong) {
    Report(m_source, "http-headers");
    Report(m_source, "http-headers");
    m_requests->BeforeStop();
    // What it has missed means nothing any more, but is let go of.
    EXPECT_TRUE(g_main_context_iteration(m_context, FALSE));
    EXPECT_FALSE(g_main_context_pending(m_context));
}

TEST_F(HttpRest, OtherMessagesSourcesAndThreadsAreNotNoted) {
    Report(m_source, "http-other");
    Report(m_pipeline, "http-headers");
    gst_element_post_message(m_source, gst_message_new_element(GST_OBJECT(m_source), gst_structure_new_empty("http-headers")));
    gst_element_post_message(m_source, gst_message_new_custom(GST_MESSAGE_ELEMENT, GST_OBJECT(m_source), nullptr));
    ExpectNoRest();
    // Noted, and never asked to rest.
    Report(m_source, "http-headers");
}

}  // namespace unit
