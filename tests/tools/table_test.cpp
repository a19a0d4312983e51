#include "table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "format.h"

using namespace tool;

namespace {

RunSample Sources(unsigned sources) {
    RunSample run;
    run.elapsed_s = 12;
    run.buffer_name = "/gst-source-4242";
    for (unsigned i = 0; i < sources; ++i) {
        SourceSample sample;
        sample.channel = i;
        sample.url = "rtsp://user:***@camera.example.com:554/a/rather/long/path/to/the/stream?profile=high\x1b[2J";
        sample.state = "connected";
        sample.flow = Flow::kLive;
        sample.video.codec = "H264";
        sample.video.width = 1920;
        sample.video.height = 1080;
        sample.video.announced_fps = 29.97;
        sample.video.measured_fps = 29.97;
        sample.video.bitrate = 12'345'678;
        sample.video.frames = 123'456'789;
        sample.video.bytes = 123'456'789'012;
        sample.video.age_ns = 20'000'000;
        sample.audio.codec = "MP4A-LATM";
        sample.audio.sample_rate = 48000;
        sample.audio.channels = 2;
        run.sources.push_back(sample);
    }
    return run;
}

LogTail Log(size_t lines) {
    LogTail log;
    for (size_t i = 0; i < lines; ++i) {
        log.lines.push_back("[2024-05-01 12.00.00] (ERR) (85) line " + std::to_string(i) + std::string(200, 'x'));
    }
    log.total = lines;
    return log;
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

bool Has(const std::vector<std::string> &lines, const std::string &part) {
    return Joined(lines).find(part) != std::string::npos;
}

}  // namespace

TEST(Table, NeverLeavesTheWindow) {
    for (const unsigned sources : {1U, 2U, 5U, 100U}) {
        for (size_t columns = 1; columns < 140; columns += 3) {
            for (size_t rows = 1; rows < 40; rows += 2) {
                const auto lines = TableLines(Sources(sources), Log(10), {columns, rows}, false);
                ASSERT_LE(lines.size(), rows);
                for (const std::string &line : lines) {
                    ASSERT_LE(Columns(line), columns) << line;
                }
            }
        }
    }
}

TEST(Table, ColorsAddNoColumn) {
    const auto plain = TableLines(Sources(2), Log(10), {90, 24}, false);
    auto colored = TableLines(Sources(2), Log(10), {90, 24}, true);
    EXPECT_NE(Joined(colored), Joined(plain));
    // Printable() takes the colours out again.
    std::transform(colored.begin(), colored.end(), colored.begin(), [](const std::string &line) { return Printable(line); });
    EXPECT_EQ(Joined(colored), Joined(plain));
    EXPECT_EQ(Joined(plain).find('\x1b'), std::string::npos);
}

TEST(Table, EightyColumnsHoldEverythingUsual) {
    RunSample run = Sources(1);
    run.sources[0].audio.codec = "AAC";
    run.sources[0].video.frames = 1'234'567;
    run.sources[0].video.bytes = 1'234'567'890;
    run.sources[0].video.bitrate = 4'210'000;
    const auto lines = TableLines(run, {}, {80, 24}, false);
    for (const char *part : {"TRACK", "CODEC", "FORMAT", "FPS", "REAL", "BIT RATE", "FRAMES", "BYTES", "AGE", "1920x1080p",
                             "48000 Hz 2 ch", "4.21 Mb/s", "1234567", "1.23 GB", "0.02 s", "connected", "0 rebuilds"}) {
        EXPECT_TRUE(Has(lines, part)) << part << "\n" << Joined(lines);
    }
}

TEST(Table, NarrowWindowsKeepWhatMattersMost) {
    const auto lines = TableLines(Sources(1), {}, {40, 24}, false);
    EXPECT_TRUE(Has(lines, "BIT RATE")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "CODEC")) << Joined(lines);
    EXPECT_FALSE(Has(lines, "BYTES")) << Joined(lines);
}

TEST(Table, LossesShowOnlyWithADump) {
    RunSample run = Sources(1);
    EXPECT_FALSE(Has(TableLines(run, {}, {140, 24}, false), "LOST"));
    run.sources[0].video.lost_frames = 77;
    const auto lines = TableLines(run, {}, {140, 24}, false);
    EXPECT_TRUE(Has(lines, "LOST"));
    EXPECT_TRUE(Has(lines, "77"));
}

TEST(Table, SourcesThatFindNoRoomAreCounted) {
    const auto lines = TableLines(Sources(10), Log(10), {100, 11}, false);
    EXPECT_TRUE(Has(lines, "and 8 more")) << Joined(lines);
    EXPECT_EQ(lines.size(), 10u);
    EXPECT_FALSE(Has(TableLines(Sources(2), {}, {100, 9}, false), "more"));
}

TEST(Table, TellsHowMuchOfTheLogIsNotThere) {
    auto lines = TableLines(Sources(1), Log(10), {100, 30}, false);
    EXPECT_TRUE(Has(lines, "log: 10 lines, the last 6 here; --log FILE keeps all")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "12.00.00 ERR line 4")) << Joined(lines);
    EXPECT_FALSE(Has(lines, "line 3")) << Joined(lines);
    lines = TableLines(Sources(1), Log(10), {100, 10}, false);
    EXPECT_TRUE(Has(lines, "the last 2 here")) << Joined(lines);
    LogTail kept = Log(10);
    kept.kept_elsewhere = true;
    EXPECT_FALSE(Has(TableLines(Sources(1), kept, {100, 30}, false), "--log"));
    EXPECT_FALSE(Has(TableLines(Sources(1), {}, {100, 30}, false), "log:"));
}

TEST(Table, ForeignTextsCannotCommandTheTerminal) {
    const auto lines = TableLines(Sources(1), {{"\x1b[2Jlog\x07"}, 1, false}, {140, 24}, false);
    EXPECT_EQ(Joined(lines).find('\x1b'), std::string::npos);
    EXPECT_EQ(Joined(lines).find('\x07'), std::string::npos);
}

TEST(ShortLogLine, LeavesOutDayAndNumber) {
    EXPECT_EQ(ShortLogLine("[2024-05-01 12.00.00] (WARN) (85) [CUDPSource] text (x) (y)"),
              "12.00.00 WARN [CUDPSource] text (x) (y)");
    for (const char *line : {"", "[", "[2024-05-01 12.00.00", "[2024-05-01 12.00.00] (", "[2024-05-01 12.00.00] (ERR",
                             "[2024-05-01 12.00.00] (ERR) (12", "--------message->src:----audioshbsink "}) {
        EXPECT_EQ(ShortLogLine(line), line);
    }
}
