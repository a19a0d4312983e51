// What the tool reads out of the library's log.
#include "reason.h"

#include <gtest/gtest.h>

using namespace tool;

namespace {

std::string Line(const std::string &level, const std::string &text) {
    return "[2024-05-01 12.00.00] (" + level + ") (85) " + text;
}
std::string Failure(const std::string &text, const std::string &url) {
    return Line("ERR", "[GSTREAMER] Error from \"Rtspsrc\": " + text + ". URL=" + url);
}

}  // namespace

TEST(ReasonLine, TextCodeAndLocation) {
    const auto parsed = ParseReasonLine(Failure("Not Found (404)", "rtsp://me:***@host/a (1)"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->reason.text, "Not Found");
    EXPECT_EQ(parsed->reason.code, "404");
    EXPECT_TRUE(parsed->reason.ends);
    EXPECT_EQ(parsed->url, "rtsp://me:***@host/a (1)");
}

TEST(ReasonLine, WhatIsNoCodeStaysInTheText) {
    for (const char *text : {"no code", "Could not receive message. (Parse error)", "(404)", "ends with )", "empty ()"}) {
        const auto parsed = ParseReasonLine(Failure(text, "rtsp://host"));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->reason.text, text);
        EXPECT_EQ(parsed->reason.code, "");
    }
}

TEST(ReasonLine, WarningThatIsRepeated) {
    const auto parsed = ParseReasonLine(Line(
        "WARN", "[GSTREAMER] Warning from \"Srtsrc\": Incorrect passphrase (BADSECRET), 650 times more. URL=srt://host:1"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->reason.text, "Incorrect passphrase");
    EXPECT_EQ(parsed->reason.code, "BADSECRET");
    EXPECT_FALSE(parsed->reason.ends);
}

TEST(ReasonLine, OtherLinesAreNone) {
    for (const std::string &line : {Line("ERR", "[GSTREAMER] Unable to make element \"a\" of factory \"b\"!!!"),
                                    std::string("-------------GST_MESSAGE_ERROR"),
                                    Line("ERR", "[CRtspSource] DoBusMessage--------------error!! URL=rtsp://host"),
                                    Line("ERR", "[GSTREAMER] Note from \"a\": b. URL=c"),
                                    Line("ERR", "[GSTREAMER] Error from \"a\": b"), std::string()}) {
        EXPECT_FALSE(ParseReasonLine(line)) << line;
    }
}

TEST(ReconnectLine, Location) {
    EXPECT_EQ(ParseReconnectLine(Line("INFO", "[CRtmpSource] RTMP source reconnect...rtmp://host/a live=1")),
              "rtmp://host/a live=1");
    EXPECT_FALSE(ParseReconnectLine(Line("INFO", "[CRtmpSource] RTMP source")));
}

TEST(NewsDesk, EachSourceHasItsOwn) {
    NewsDesk desk;
    desk.Add("a", "rtsp://me:***@one/a");
    desk.Add("b", "rtmps://two/live/a");
    const uint64_t edition = desk.Edition();
    desk.OnLine(Failure("Not Found (404)", "rtsp://me:***@one/a"));
    EXPECT_NE(desk.Edition(), edition);
    desk.OnLine(Line("INFO", "[CRtmpSource] RTMP source reconnect...rtmps://me:***@two/live/a live=1"));
    EXPECT_TRUE(desk.Of("a").waiting);
    ASSERT_TRUE(desk.Of("a").last);
    EXPECT_EQ(desk.Of("a").last->code, "404");
    EXPECT_EQ(desk.Of("a").last->time.size(), std::string("2024-05-01T12:00:00.123Z").size());
    EXPECT_EQ(desk.Of("a").reconnects, 0u);
    EXPECT_FALSE(desk.Of("b").last);
    EXPECT_EQ(desk.Of("b").reconnects, 1u);
    desk.OnLine(Line("INFO", "[CRtspSource] Rtsp source reconnect...rtsp://me:***@one/a"));
    EXPECT_FALSE(desk.Of("a").waiting);
    EXPECT_TRUE(desk.Of("a").last) << "the reason stays known";
    EXPECT_EQ(desk.Of("nobody").reconnects, 0u);
}

TEST(NewsDesk, CountsRebuildsByWhatEndedTheSession) {
    NewsDesk desk;
    desk.Add("a", "rtsp://one/a");
    const auto rebuild = [&desk](const std::string &reason) {
        if (!reason.empty()) {
            desk.OnLine(Failure(reason, "rtsp://one/a"));
        }
        desk.OnLine(Line("INFO", "[CRtspSource] Rtsp source reconnect...rtsp://one/a"));
    };
    rebuild("Not Found (404)");
    rebuild("Not Found (404)");
    rebuild("The stream has stalled.");
    rebuild("Somebody's own words (made-up)");
    rebuild("");
    const std::map<std::string, uint64_t> expected{{"404", 2}, {"other", 2}, {"stalled", 1}};
    EXPECT_EQ(desk.Of("a").reconnect_reasons, expected);
    EXPECT_EQ(desk.Of("a").reconnects, 5u);
}

TEST(NewsDesk, SourcesDifferByTheirQueryAlone) {
    NewsDesk desk;
    desk.Add("one", "rtsp://camera/live?channel=1");
    desk.Add("two", "rtsp://camera/live?channel=2");
    desk.Add("secret", "srt://host:1?passphrase=***");
    desk.OnLine(Failure("Not Found (404)", "rtsp://camera/live?channel=2"));
    EXPECT_FALSE(desk.Of("one").last);
    EXPECT_TRUE(desk.Of("two").last);
    // Hidden in another way than here.
    desk.OnLine(Failure("Incorrect passphrase (BADSECRET)", "srt://host:1?passphrase=hidden"));
    EXPECT_TRUE(desk.Of("secret").last);
    // Nobody can say whose it is.
    desk.OnLine(Failure("Unauthorized (401)", "rtsp://camera/live"));
    EXPECT_FALSE(desk.Of("one").last);
    EXPECT_EQ(desk.Of("two").last->code, "404");
}

TEST(NewsDesk, KeepsTheLinesThatNameASource) {
    NewsDesk desk;
    desk.Add("a", "udp://127.0.0.1:5000");
    desk.Add("b", "udp://127.0.0.1:50001");
    desk.OnLine(Line("INFO", "[CUDPSource] Open udp://127.0.0.1:5000... {Opts:caching=200}"));
    desk.OnLine(Line("INFO", "[CUDPSource] Open udp://127.0.0.1:50001... {Opts:caching=200}"));
    desk.OnLine(Line("INFO", "[CBaseSource] ~~~~~video_changed_handler callback!!! URL=udp://127.0.0.1:5000"));
    desk.OnLine(Line("INFO", "UDP source pthread start..."));
    EXPECT_EQ(desk.Log("a").size(), 2u);
    EXPECT_EQ(desk.Log("b").size(), 1u);
    EXPECT_TRUE(desk.Log("nobody").empty());
    for (size_t i = 0; i < 2 * NewsDesk::kKeptLines; ++i) {
        desk.OnLine(Line("INFO", "line " + std::to_string(i) + " URL=udp://127.0.0.1:5000"));
    }
    ASSERT_EQ(desk.Log("a").size(), NewsDesk::kKeptLines);
    EXPECT_NE(desk.Log("a").back().find("line 399 "), std::string::npos);
}

TEST(NewsDesk, ANameKeepsWhatIsKnownOfItWithAnotherLocation) {
    NewsDesk desk;
    desk.Add("a", "udp://127.0.0.1:1");
    desk.OnLine(Failure("No data came for 5 s (timeout)", "udp://127.0.0.1:1"));
    desk.Add("a", "udp://127.0.0.1:2");
    EXPECT_TRUE(desk.Of("a").last);
    desk.OnLine(Failure("Not Found (404)", "udp://127.0.0.1:1"));
    EXPECT_EQ(desk.Of("a").last->code, "timeout");
    desk.OnLine(Failure("Not Found (404)", "udp://127.0.0.1:2"));
    EXPECT_EQ(desk.Of("a").last->code, "404");
    desk.Remove("a");
    EXPECT_FALSE(desk.Of("a").last);
    desk.OnLine(Failure("Not Found (404)", "udp://127.0.0.1:2"));
    EXPECT_FALSE(desk.Of("a").last);
}
