// Sources through the C++ header: what an open checks, and real streams from loopback.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../free_port.h"
#include "sender.h"
#include "support.h"
#include "wait_for.h"

namespace {

using namespace hpp;

constexpr gs::Track kVideo = {0, 0, gs::Kind::video};
constexpr std::chrono::milliseconds kTooLong{std::int64_t{1} << 31U};

class HppSource : public testing::Test {
  protected:
    gs::Result<gs::Source> Open(const gs::SourceOptions &options = {}) const { return gs::Source::open(buffer, url, options); }

    const std::string name = UniqueName();
    gs::Buffer buffer = gs::Buffer::create(name, Small()).value();
    const std::string url = "udp://127.0.0.1:" + std::to_string(FreeUdpPort());
};

// ---- What an open checks ----------------------------------------------------------------------------------

TEST_F(HppSource, UnknownSchemesAreRefused) {
    for (const char *wrong : {"", "camera", "file:///tmp/a.ts", "rtp://127.0.0.1:5000", "udp://"}) {
        EXPECT_TRUE(Fails(gs::Source::open(buffer, wrong), gs::Errc::unknown_scheme, "known are udp, rtsp")) << wrong;
    }
    // The text does not show what may be a password.
    EXPECT_EQ(gs::Source::open(buffer, "ftp://me:secret@host").message().find("secret"), std::string::npos);
}

TEST_F(HppSource, TracksOutsideOfTheGeometryAreRefused) {
    gs::SourceOptions options;
    options.channel = 2;
    EXPECT_TRUE(Fails(Open(options), gs::Errc::no_such_track, "channel 2"));
    options.channel = 0;
    options.stream = 2;
    EXPECT_TRUE(Fails(Open(options), gs::Errc::no_such_track, "stream 2"));
}

TEST_F(HppSource, TracksWithAWriterAreRefused) {
    for (const gs::Kind kind : {gs::Kind::video, gs::Kind::audio}) {
        gs::Writer writer = gs::Writer::open(buffer, {0, 0, kind}).value();
        EXPECT_TRUE(Fails(Open(), gs::Errc::track_in_use, kind == gs::Kind::video ? "video track" : "audio track"));
        writer.close();
        EXPECT_TRUE(Succeeds(Open()));
    }
}

// A source that has not connected yet has no writer that could be found.
TEST_F(HppSource, TracksOfAnotherSourceAreRefused) {
    gs::Source source = Open().value();
    EXPECT_TRUE(Fails(Open(), gs::Errc::track_in_use, "another source"));
    EXPECT_TRUE(Fails(gs::Writer::open(buffer, kVideo), gs::Errc::track_in_use, "a source"));
    gs::SourceOptions other;
    other.stream = 1;
    EXPECT_TRUE(Succeeds(Open(other)));
    EXPECT_TRUE(Succeeds(source.close()));
    source = Open().value();
    // What is assigned over is closed.
    source = gs::Source();
    EXPECT_TRUE(Succeeds(gs::Writer::open(buffer, kVideo)));
}

TEST_F(HppSource, BuffersThatAreNotOpenAreRefused) {
    const gs::Buffer moved = std::move(buffer);
    EXPECT_TRUE(Fails(Open(), gs::Errc::not_open, "the buffer is not open"));
    buffer = gs::Buffer::create(UniqueName(), Small()).value();
    buffer.close();
    EXPECT_TRUE(Fails(Open(), gs::Errc::not_open));
    EXPECT_TRUE(Fails(gs::Source::open({}, url), gs::Errc::not_open));
}

struct WrongOption {
    const char *text;  // of the reason
    const char *url;
    std::function<void(gs::SourceOptions &)> set;
};

TEST_F(HppSource, OptionsThatCannotPlayAreRefused) {
    constexpr const char *rtsp = "rtsp://127.0.0.1:9/live";
    constexpr const char *rtmp = "rtmp://127.0.0.1:9/live/a";
    constexpr const char *rtmps = "RTMPS://127.0.0.1:9/live/a";
    constexpr const char *srt = "srt://127.0.0.1:9";
    constexpr const char *hls = "http://127.0.0.1:9/list.m3u8";
    using O = gs::SourceOptions;
    const WrongOption rows[] = {
        {"no port", "udp://127.0.0.1", [](O &) {}},
        {"no port", "udp://[::1]", [](O &) {}},
        {"no port", "udp://127.0.0.1:0", [](O &) {}},
        {"no port", "udp://127.0.0.1:65536", [](O &) {}},
        {"no port", "udp://127.0.0.1:123456", [](O &) {}},
        {"no port", "udp://127.0.0.1:50a", [](O &) {}},
        {"udp.ts_latency", "udp://127.0.0.1:9", [](O &o) { o.udp.ts_latency = kTooLong; }},
        {"udp.ts_latency", "udp://127.0.0.1:9", [](O &o) { o.udp.ts_latency = -1ms; }},
        {"udp.mtu", "udp://127.0.0.1:9", [](O &o) { o.udp.mtu = 1U << 31U; }},
        {"NUL", "udp://127.0.0.1:9", [](O &o) { o.user = std::string("a\0b", 3); }},
        {"rtsp.latency is not 0 to 2147483647 ms", rtsp, [](O &o) { o.rtsp.latency = kTooLong; }},
        {"rtsp.contimeout is not 0 to 4294 s", rtsp, [](O &o) { o.rtsp.contimeout = 4295s; }},
        {"rtsp.protocols", rtsp, [](O &o) { o.rtsp.protocols = 0; }},
        {"rtsp.protocols", rtsp, [](O &o) { o.rtsp.protocols = gs::rtsp_transport::http; }},
        {"user and password", rtsp, [](O &o) { o.user = "me"; }},
        {"user and password", rtmp, [](O &o) { o.password = "secret"; }},
        {"rtmp.contimeout", rtmp, [](O &o) { o.rtmp.contimeout = -1s; }},
        {"rtmp.idle_timeout", rtmp, [](O &o) { o.rtmp.idle_timeout = std::chrono::seconds(std::int64_t{1} << 31U); }},
        {"rtmps does not connect", rtmps,
         [](O &o) {
             o.user = "me";
             o.password = "secret";
         }},
        {"rtmp.token", rtmps, [](O &o) { o.rtmp.token = "secret"; }},
        {"rtmp.idle_timeout", rtmps, [](O &o) { o.rtmp.idle_timeout = 5s; }},
        {"listener's URL has no host", srt, [](O &o) { o.srt.mode = gs::SrtMode::listener; }},
        {"listener's URL has no host", "srt://[::1]:9", [](O &o) { o.srt.mode = gs::SrtMode::listener; }},
        {"which is a listener's", "srt://:9", [](O &) {}},
        {"which is a listener's", "srt://?mode=listener", [](O &) {}},
        {"which is a listener's", "srt://:9", [](O &o) { o.srt.mode = gs::SrtMode::rendezvous; }},
        {"rendezvous needs a localport", srt, [](O &o) { o.srt.mode = gs::SrtMode::rendezvous; }},
        {"rendezvous needs one", "srt://127.0.0.1:9?localport=8", [](O &o) { o.srt.mode = gs::SrtMode::rendezvous; }},
        {"srt.latency", srt, [](O &o) { o.srt.latency = kTooLong; }},
        {"srt.tslatency", srt, [](O &o) { o.srt.tslatency = kTooLong; }},
        {"srt.keylen is not", srt,
         [](O &o) {
             o.srt.keylen = 10;
             o.srt.passphrase = "0123456789";
         }},
        {"encrypted with both", srt, [](O &o) { o.srt.passphrase = "0123456789"; }},
        {"encrypted with both", srt, [](O &o) { o.srt.keylen = 16; }},
        {"10 to 79", srt,
         [](O &o) {
             o.srt.keylen = 16;
             o.srt.passphrase = "short";
         }},
        {"10 to 79", srt,
         [](O &o) {
             o.srt.keylen = 32;
             o.srt.passphrase = std::string(80, 'a');
         }},
        {"hls.timeout is not 0 to 3600 s", hls, [](O &o) { o.hls.timeout = 3601s; }},
        {"hls.retries", hls, [](O &o) { o.hls.retries = -2; }},
        {"hls.proxy_id and hls.proxy_pwd", hls, [](O &o) { o.hls.proxy_id = "me"; }},
        {"without hls.proxy", hls,
         [](O &o) {
             o.hls.proxy_id = "me";
             o.hls.proxy_pwd = "secret";
         }},
    };
    for (const WrongOption &row : rows) {
        gs::SourceOptions options;
        row.set(options);
        const auto source = gs::Source::open(buffer, row.url, options);
        EXPECT_TRUE(Fails(source, gs::Errc::invalid_argument, row.text)) << row.text << " " << row.url;
        EXPECT_EQ(source.message().find("secret"), std::string::npos);
    }
    // Nothing of a refused open is left behind.
    EXPECT_TRUE(Succeeds(Open()));
}

// Each protocol opens without its peer: nothing waits for the network.
TEST_F(HppSource, EveryProtocolOpens) {
    const std::string tcp = std::to_string(free_port::Take(SOCK_STREAM));
    const std::string udp = std::to_string(FreeUdpPort());
    gs::SourceOptions options;
    options.user = "me";
    options.password = "a password";
    options.srt.keylen = 16;
    options.srt.passphrase = "0123456789";
    options.hls.timeout = 1s;
    const std::pair<gs::SrtMode, std::string> srt[] = {{gs::SrtMode::caller, "srt://127.0.0.1:" + udp},
                                                       {gs::SrtMode::listener, "srt://:" + udp},
                                                       {gs::SrtMode::listener, "srt://127.0.0.1:9?localport=" + udp},
                                                       {gs::SrtMode::rendezvous, "srt://127.0.0.1:9?localport=" + udp}};
    options.srt.localaddress = "127.0.0.1";
    for (const auto &[mode, location] : srt) {
        options.srt.mode = mode;
        EXPECT_TRUE(Succeeds(gs::Source::open(buffer, location, options))) << location;
    }
    options.srt.localaddress.clear();
    EXPECT_TRUE(Succeeds(gs::Source::open(buffer, "srt://127.0.0.1:9?localaddress=127.0.0.1&localport=" + udp, options)));
    EXPECT_TRUE(Succeeds(gs::Source::open(buffer, "rtmps://127.0.0.1:" + tcp + "/live/a")));
    for (const std::string &location :
         {"rtsp://127.0.0.1:" + tcp + "/live", "RTMP://127.0.0.1:" + tcp + "/live/a", "http://127.0.0.1:" + tcp + "/list.m3u8",
          "udp://[::1]:" + udp, "udp://127.0.0.1:" + udp + "/path?query"}) {
        auto source = gs::Source::open(buffer, location, options);
        ASSERT_TRUE(Succeeds(source)) << location;
        EXPECT_NE(source->native_handle(), nullptr);
        EXPECT_NE(source->status()->state, gs::SourceState::stop);
        EXPECT_TRUE(Succeeds(source->close())) << location;
    }
}

TEST_F(HppSource, RefusalOfTheLibraryIsAReason) {
    gs::SourceOptions options;
    options.hls.proxy = "http://[";
    EXPECT_TRUE(Fails(gs::Source::open(buffer, "http://127.0.0.1:9/list.m3u8", options), gs::Errc::refused, "standard output"));
    EXPECT_TRUE(Succeeds(Open()));
}

TEST_F(HppSource, SourcesThatAreNotOpenSaySo) {
    constexpr gs::Errc code = gs::Errc::not_open;
    gs::Source source = Open().value();
    gs::Source moved = std::move(source);
    EXPECT_TRUE(Succeeds(moved.status()));
    EXPECT_TRUE(Succeeds(moved.close()));
    gs::Source never;
    for (gs::Source *empty : {&source, &moved, &never}) {
        EXPECT_FALSE(empty->is_open());
        EXPECT_TRUE(Fails(empty->status(), code, "the source is not open"));
        EXPECT_TRUE(Fails(empty->media(), code));
        EXPECT_TRUE(Fails(empty->stats(gs::Kind::video), code));
        EXPECT_TRUE(Fails(empty->close(), code));
        EXPECT_EQ(empty->take_exception(), nullptr);
        EXPECT_EQ(empty->native_handle(), nullptr);
    }
}

TEST_F(HppSource, SourceKeepsTheBuffer) {
    gs::Source source = Open().value();
    buffer.close();
    EXPECT_TRUE(Succeeds(gs::Map::attach(name)));
    ASSERT_TRUE(Succeeds(source.close()));
    EXPECT_TRUE(Fails(gs::Map::attach(name), gs::Errc::not_found));
}

// ---- Real streams -----------------------------------------------------------------------------------------

class HppStream : public HppSource {
  protected:
    void SetUp() override { buffer = gs::Buffer::create(UniqueName()).value(); }

    std::uint64_t Frames(gs::Kind kind) const { return buffer.stats({0, 0, kind})->total_frames; }
    bool Comes(gs::Kind kind, std::uint64_t frames) const {
        return WaitFor([&] { return Frames(kind) >= frames; });
    }
};

TEST_F(HppStream, PlaysIntoTheBuffer) {
    std::mutex mutex;
    std::vector<gs::MediaChange> changes;
    gs::SourceOptions options;
    options.on_media_change = [&](const gs::MediaChange &change) {
        const std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(change);
    };
    gs::Source source = Open(options).value();
    const Sender sender(url);
    ASSERT_TRUE(Comes(gs::Kind::video, 50) && Comes(gs::Kind::audio, 50));

    const gs::SourceStatus status = source.status().value();
    EXPECT_EQ(status.state, gs::SourceState::connected);
    EXPECT_EQ(status.video_code, "H264");
    EXPECT_EQ(status.width, 320);
    EXPECT_EQ(status.height, 240);
    EXPECT_DOUBLE_EQ(status.fps, 25);
    EXPECT_EQ(status.audio_code, "AAC");
    EXPECT_EQ(status.sample_rate, 48000);
    EXPECT_EQ(status.channels, 2);
    EXPECT_TRUE(WaitFor([&] { return source.status()->video_bitrate > 0 && source.status()->audio_bitrate > 0; }));
    EXPECT_GT(source.status()->video_real_fps, 0);

    const gs::MediaInfo media = source.media().value();
    EXPECT_EQ(media.video.code, "H264");
    EXPECT_EQ(media.video.width, 320);
    EXPECT_DOUBLE_EQ(media.video.fps, 25);
    EXPECT_EQ(media.video.scan_type, gs::ScanType::progressive);
    EXPECT_EQ(media.audio.code, "AAC");
    EXPECT_EQ(media.audio.sample_rate, 48000);
    EXPECT_EQ(media.audio.samples_per_frame, 1024);

    const gs::TrackStats stats = source.stats(gs::Kind::video).value();
    EXPECT_GE(stats.frames, 50U);
    EXPECT_EQ(stats.writer_pid, getpid());
    EXPECT_TRUE(Succeeds(source.stats(gs::Kind::audio)));
    ASSERT_TRUE(Succeeds(source.close()));
    EXPECT_EQ(buffer.stats(kVideo)->writer_pid, std::nullopt);

    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(changes.size(), 2U);
    for (const gs::MediaChange &change : changes) {
        EXPECT_NE(change.video.has_value(), change.audio.has_value());
        if (change.video) {
            EXPECT_EQ(change.video->code, "H264");
            EXPECT_EQ(change.video->height, 240);
        } else {
            EXPECT_EQ(change.audio->code, "AAC");
            EXPECT_EQ(change.audio->channels, 2);
        }
    }
}

TEST_F(HppStream, ReadersFollowIt) {
    const gs::Source source = Open().value();
    const Sender sender(url);
    const gs::Map map = gs::Map::attach(buffer.name()).value();
    gs::Reader reader = gs::Reader::open(map, kVideo).value();
    std::uint64_t count = 0;
    std::optional<gs::MonotonicTime> last;
    gs::FrameRange frames = reader.frames(kPatience);
    for (const gs::Frame &frame : frames) {
        ASSERT_EQ(frame.sequence, count);
        ASSERT_EQ(frame.lost, 0U);
        if (count == 0) {
            EXPECT_TRUE(frame.key);
            const gs::Description description = reader.description().value();
            EXPECT_EQ(description.code, "H264");
            EXPECT_EQ(description.format, "byte-stream");
            EXPECT_EQ(description.width, 320);
            EXPECT_FALSE(description.codec_data.empty());
        }
        ASSERT_TRUE(frame.pts_time());
        EXPECT_TRUE(!last || *frame.pts_time() > *last);
        last = frame.pts_time();
        if (++count == 50) {
            break;
        }
    }
    EXPECT_EQ(frames.error().code(), gs::Errc::ok) << frames.error().message();
    EXPECT_EQ(reader.stats()->frames, 50U);
}

// The exception stays on this side of the C interface, and the stream goes on.
TEST_F(HppStream, ExceptionOfTheCallbackIsKept) {
    gs::SourceOptions options;
    std::atomic<int> calls{0};
    options.on_media_change = [&](const gs::MediaChange &) {
        ++calls;
        throw std::runtime_error("from the callback");
    };
    const gs::Source source = Open(options).value();
    EXPECT_EQ(source.take_exception(), nullptr);
    const Sender sender(url);
    ASSERT_TRUE(WaitFor([&] { return calls == 2; }));
    std::exception_ptr exception;
    ASSERT_TRUE(WaitFor([&] { return (exception = source.take_exception()) != nullptr; }));
    try {
        std::rethrow_exception(exception);
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "from the callback");
    }
    const std::uint64_t before = Frames(gs::Kind::video);
    EXPECT_TRUE(Comes(gs::Kind::video, before + 25));
    EXPECT_EQ(source.status()->state, gs::SourceState::connected);
}

TEST_F(HppStream, CloseInTheCallbackIsRefused) {
    std::atomic<bool> assigned{false};
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::condition_variable ready;
    gs::Source source;
    gs::SourceOptions options;
    options.on_media_change = [&](const gs::MediaChange &) {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return assigned.load(); });
        refused += Fails(source.close(), gs::Errc::own_thread, "a thread of its own") ? 1 : 0;
    };
    {
        gs::Source opened = Open(options).value();
        const std::lock_guard<std::mutex> lock(mutex);
        source = std::move(opened);
        assigned = true;
    }
    ready.notify_all();
    const Sender sender(url);
    ASSERT_TRUE(WaitFor([&] { return refused == 2; }));
    EXPECT_TRUE(Comes(gs::Kind::video, Frames(gs::Kind::video) + 25));
    EXPECT_TRUE(Succeeds(source.close()));
}

// A source that is destroyed in its own callback.
struct Vanishing {
    std::mutex mutex;
    std::atomic<bool> destroyed{false};
    std::optional<gs::Source> source;

    template <typename Open>
    void Begin(const Open &open) {
        gs::SourceOptions options;
        options.on_media_change = [this](const gs::MediaChange &) {
            const std::lock_guard<std::mutex> lock(mutex);
            source.reset();
            destroyed = true;
        };
        // The callback waits until the source is in its place.
        const std::lock_guard<std::mutex> lock(mutex);
        source = open(options).value();
    }
};

// A source whose owner goes away in its own callback is closed by another thread.
TEST_F(HppStream, SourceMayBeDestroyedInItsCallback) {
    Vanishing vanishing;
    vanishing.Begin([this](const gs::SourceOptions &options) { return Open(options); });
    const Sender sender(url);
    ASSERT_TRUE(WaitFor([&] { return vanishing.destroyed.load(); }));
    // Its tracks are free again once it is gone, and the library has let the port go.
    std::optional<gs::Source> next;
    ASSERT_TRUE(WaitFor([&] {
        auto result = Open();
        if (result) {
            next = std::move(*result);
        } else {
            EXPECT_EQ(result.code(), gs::Errc::track_in_use) << result.message();
        }
        return next.has_value();
    }));
    EXPECT_TRUE(Comes(gs::Kind::video, Frames(gs::Kind::video) + 25));
}

// One kind may call when the callback of the other has just destroyed the source. Here that call is certain to come.
TEST_F(HppStream, NoCallbackBeginsOnceItsSourceIsDestroyed) {
    using gs::detail::SourceCore;
    std::mutex mutex;
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    SourceCore *core = nullptr;
    gs::SourceOptions options;
    options.on_media_change = [&](const gs::MediaChange &) {
        if (destroyed) {
            ++late;
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex);
        if (!destroyed) {
            gs::detail::CloseSource()(core);
            destroyed = true;
            // Still there: the thread that closes it waits for this call.
            media_code_info_t other{};
            SourceCore::media_changed(core, &other);
        }
    };
    const std::string own = UniqueName();
    shb_buffer_t *handle = nullptr;
    ASSERT_EQ(shb_create(own.c_str(), nullptr, &handle), SHB_OK);
    core = new SourceCore(std::make_shared<gs::detail::BufferCore>(handle), options);
    core->handle = gst_source_create(SOURCE_TYPE_UDP, handle, 0, 0);
    gst_source_set_media_change_callback(core->handle, SourceCore::media_changed, core);
    ASSERT_EQ(gst_udp_source_open_live_stream(core->handle, url.c_str(), 200, 700, 1492), 0);
    const Sender sender(url);
    ASSERT_TRUE(WaitFor([&] { return gs::Map::attach(own).code() == gs::Errc::not_found; }));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(late, 0);
}

// The thread that closes it is the last user of the buffer.
TEST_F(HppStream, ProcessMayEndWhileAnotherThreadClosesTheSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process that ends begins this test anew: it has no sender of its own, which it would leave behind.
    constexpr const char *variable = "HPP_SENT_TO";
    const char *sent_to = std::getenv(variable);
    std::optional<Sender> sender;
    if (sent_to == nullptr) {
        setenv(variable, url.c_str(), 1);
        sender.emplace(url);
    }
    const auto ending = [](pid_t test) { return "hpp-" + std::to_string(test) + "-ending"; };
    const auto end = [&] {
        Vanishing vanishing;
        buffer = gs::Buffer::create(ending(getppid())).value();
        vanishing.Begin([&](const gs::SourceOptions &options) { return gs::Source::open(buffer, sent_to, options); });
        const bool ended = WaitFor([&] { return vanishing.destroyed.load(); });
        buffer.close();
        std::exit(ended ? 0 : 1);
    };
    EXPECT_EXIT(end(), testing::ExitedWithCode(0), "");
    unsetenv(variable);
    EXPECT_TRUE(Fails(gs::remove_buffer(ending(getpid())), gs::Errc::not_found));
}

}  // namespace
