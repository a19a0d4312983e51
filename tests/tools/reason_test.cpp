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
    NewsDesk desk({"rtsp://me:***@one/a", "rtmps://two/live/a"});
    desk.OnLine(Failure("Not Found (404)", "rtsp://me:***@one/a"));
    desk.OnLine(Line("INFO", "[CRtmpSource] RTMP source reconnect...rtmps://me:***@two/live/a live=1"));
    EXPECT_TRUE(desk.Of(0).waiting);
    ASSERT_TRUE(desk.Of(0).last);
    EXPECT_EQ(desk.Of(0).last->code, "404");
    EXPECT_EQ(desk.Of(0).last->time.size(), std::string("2024-05-01T12:00:00.123Z").size());
    EXPECT_EQ(desk.Of(0).reconnects, 0u);
    EXPECT_FALSE(desk.Of(1).last);
    EXPECT_EQ(desk.Of(1).reconnects, 1u);
    desk.OnLine(Line("INFO", "[CRtspSource] Rtsp source reconnect...rtsp://me:***@one/a"));
    EXPECT_FALSE(desk.Of(0).waiting);
    EXPECT_TRUE(desk.Of(0).last) << "the reason stays known";
    EXPECT_FALSE(desk.IsShared(0));
}

TEST(NewsDesk, SourcesOfOneLocationShareTheirs) {
    NewsDesk desk({"udp://127.0.0.1:1", "udp://127.0.0.1:1", "udp://127.0.0.1:2"});
    desk.OnLine(Failure("No data came for 5 s (timeout)", "udp://127.0.0.1:1"));
    EXPECT_TRUE(desk.Of(0).last);
    EXPECT_TRUE(desk.Of(1).last);
    EXPECT_FALSE(desk.Of(2).last);
    EXPECT_TRUE(desk.IsShared(0));
    EXPECT_FALSE(desk.IsShared(2));
}
