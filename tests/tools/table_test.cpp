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

std::vector<std::string> TableLines(const RunSample &run, const LogTail &log, const Window &window, bool colors,
                                    const TableControl &control = {}) {
    return MakeTable(run, log, window, colors, control).lines;
}

bool Has(const std::vector<std::string> &lines, const std::string &part) {
    return Joined(lines).find(part) != std::string::npos;
}

}  // namespace

TEST(Table, NeverLeavesTheWindow) {
    for (const unsigned sources : {1U, 2U, 5U, 100U}) {
        for (size_t columns = 1; columns < 140; columns += 7) {
            for (size_t rows = 1; rows < 40; rows += 3) {
                RunSample run = Sources(sources);
                run.sources.back().flow = Flow::kNone;
                run.sources.back().name = "\xe6\xb1\x89\xe5\xad\x97\xe6\xb1\x89\xe5\xad\x97 e\xcc\x81\xff\xe6";
                const auto lines = TableLines(run, Log(10), {columns, rows}, false);
                ASSERT_LE(lines.size(), rows);
                for (const std::string &line : lines) {
                    ASSERT_LE(Columns(line), columns) << line;
                }
                run.sources.back().last_error = Reason{"Not Found", "404", "", true};
                TableControl control;
                control.first = sources;
                control.help = true;
                control.sort = SortBy::kState;
                for (const std::string &line : TableLines(run, Log(10), {columns, rows}, false, control)) {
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

TEST(Table, ALowWindowHasOneLineASource) {
    const auto lines = TableLines(Sources(3), {}, {120, 11}, false);
    EXPECT_TRUE(Has(lines, "SOURCE")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "H264/MP4A-LATM")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "12.3 Mb/s")) << Joined(lines);
    EXPECT_FALSE(Has(lines, " of 3")) << Joined(lines);
    EXPECT_TRUE(Has(lines, "3 sources: 3 live")) << Joined(lines);
    EXPECT_EQ(lines.size(), 6U);
    EXPECT_TRUE(Has(TableLines(Sources(3), {}, {120, 12}, false), "TRACK")) << "three lines a source fit";
}

TEST(Table, MoreSourcesThanRowsAreScrolled) {
    RunSample run = Sources(100);
    for (SourceSample &source : run.sources) {
        source.name = "cam-" + std::to_string(source.channel);
    }
    TableControl control;
    Table table = MakeTable(run, Log(10), {100, 23}, false, control);
    EXPECT_EQ(table.lines.size(), 23U);
    EXPECT_EQ(table.shown, 20U);
    EXPECT_TRUE(Has(table.lines, "1-20 of 100: 100 live")) << Joined(table.lines);
    EXPECT_TRUE(Has(table.lines, " 0 cam-0 ")) << Joined(table.lines);
    EXPECT_TRUE(Has(table.lines, "19 cam-19 ")) << Joined(table.lines);
    control.first = 11;
    table = MakeTable(run, {}, {100, 23}, false, control);
    EXPECT_EQ(table.first, 11U);
    EXPECT_TRUE(Has(table.lines, "12-31 of 100")) << Joined(table.lines);
    EXPECT_FALSE(Has(table.lines, "cam-10 ")) << Joined(table.lines);
    control.first = 1000;
    table = MakeTable(run, {}, {100, 23}, false, control);
    EXPECT_EQ(table.first, 80U);
    EXPECT_TRUE(Has(table.lines, "cam-99 ")) << Joined(table.lines);
    // A window that grows shows all from the first one on.
    table = MakeTable(run, {}, {100, 200}, false, control);
    EXPECT_EQ(table.first, 0U);
    EXPECT_EQ(table.shown, 100U);
}

TEST(Table, SourcesAreSorted) {
    RunSample run = Sources(4);
    const char *names[] = {"delta", "Alpha", "charlie", "bravo"};
    for (size_t i = 0; i < run.sources.size(); ++i) {
        run.sources[i].name = names[i];
    }
    run.sources[1].flow = Flow::kNone;
    run.sources[1].video.age_ns.reset();
    run.sources[2].state = "failed";
    run.sources[2].flow = Flow::kNone;
    run.sources[3].video.bitrate = 99'000'000;
    run.sources[3].rebuilds = 7;
    run.sources[0].video.age_ns = 1'000'000'000;
    const auto order = [&run](SortBy sort, bool reversed) {
        TableControl control;
        control.sort = sort;
        control.reversed = reversed;
        std::string found;
        for (const std::string &line : TableLines(run, {}, {120, 10}, false, control)) {
            found += line.size() > 1 && line[1] == ' ' ? line.substr(0, 1) : "";
        }
        return found;
    };
    EXPECT_EQ(order(SortBy::kGiven, false), "0123");
    EXPECT_EQ(order(SortBy::kGiven, true), "3210");
    EXPECT_EQ(order(SortBy::kName, false), "1320");
    EXPECT_EQ(order(SortBy::kState, false), "2103");
    EXPECT_EQ(order(SortBy::kBitRate, false), "3012");
    EXPECT_EQ(order(SortBy::kAge, false), "1023");
    EXPECT_EQ(order(SortBy::kRebuilds, false), "3012");
    TableControl control;
    control.sort = SortBy::kBitRate;
    control.reversed = true;
    const auto lines = TableLines(run, {}, {120, 10}, false, control);
    EXPECT_TRUE(Has(lines, "4 sources by bit rate, reversed: 2 live, 1 waiting, 1 failing")) << Joined(lines);
}

TEST(Table, ReasonsStandBesideTheirSources) {
    RunSample run = Sources(12);
    run.sources[4].state = "reconnect";
    run.sources[4].flow = Flow::kSilent;
    run.sources[4].attempts = 2;
    run.sources[4].last_error = Reason{"Not Found", "404", "", true};
    run.sources[4].retry_in_s = 2.5;
    const auto narrow = TableLines(run, {}, {80, 16}, false);
    EXPECT_TRUE(Has(narrow, "404 Not Found, again ")) << Joined(narrow);
    EXPECT_TRUE(Has(narrow, " failing ")) << Joined(narrow);
    const auto wide = TableLines(run, {}, {140, 16}, false);
    EXPECT_TRUE(Has(wide, "404 Not Found, again in 3 s")) << Joined(wide);
    EXPECT_TRUE(Has(wide, "REASON")) << Joined(wide);
    EXPECT_TRUE(Has(wide, "12 sources: 11 live, 1 failing")) << Joined(wide);
    EXPECT_FALSE(Has(TableLines(Sources(12), {}, {140, 16}, false), "REASON"));
}

TEST(Table, ANameStandsBeforeTheUrl) {
    RunSample run = Sources(1);
    run.sources[0].url = "udp://127.0.0.1:5000";
    run.sources[0].name = "gate";
    EXPECT_TRUE(Has(TableLines(run, {}, {100, 24}, false), "rebuilds  gate  udp://127.0.0.1:5000"));
    run.sources[0].name = run.sources[0].url;
    EXPECT_TRUE(Has(TableLines(run, {}, {100, 24}, false), "rebuilds  udp://127.0.0.1:5000"));
}

TEST(Table, TheKeysHaveALine) {
    TableControl control;
    EXPECT_TRUE(Has(TableLines(Sources(1), {}, {100, 24}, false, control), "(Ctrl-C ends)"));
    control.keys = true;
    EXPECT_TRUE(Has(TableLines(Sources(1), {}, {100, 24}, false, control), "(q ends, ? more)"));
    EXPECT_FALSE(Has(TableLines(Sources(1), {}, {100, 24}, false, control), "s: sort"));
    control.help = true;
    EXPECT_TRUE(Has(TableLines(Sources(1), {}, {100, 24}, false, control), "s: sort"));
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

TEST(Table, SaysWhatThePolicyLeavesOut) {
    LogTail log = Log(3);
    log.total = 28;
    log.left_out = 25;
    EXPECT_TRUE(Has(TableLines(Sources(1), log, {100, 30}, false), "log: 3 of note among 28 lines; -v shows all"));
    log.left_out = 28;
    EXPECT_FALSE(Has(TableLines(Sources(1), log, {100, 30}, false), "log:"));
}

TEST(Table, ForeignTextsCannotCommandTheTerminal) {
    const auto lines = TableLines(Sources(1), {{"\x1b[2Jlog\x07"}, 1, false, 0}, {140, 24}, false);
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
