#include "stream_url.h"

#include <gtest/gtest.h>

using tool::Protocol;

TEST(StreamUrl, SchemeNamesTheClass) {
    const std::pair<const char *, Protocol> table[] = {
        {"udp://239.0.0.1:5000", Protocol::kUdp},  {"rtsp://host/live", Protocol::kRtsp},
        {"rtsps://host/live", Protocol::kRtsp},    {"rtspt://host/live", Protocol::kRtsp},
        {"rtspu://host/live", Protocol::kRtsp},    {"srt://host:9000", Protocol::kSrt},
        {"srt://:9000", Protocol::kSrt},           {"rtmp://host/app/key", Protocol::kRtmp},
        {"rtmps://host/app/key", Protocol::kRtmp}, {"http://host/a.m3u8", Protocol::kHls},
        {"https://host/a.m3u8", Protocol::kHls},   {"RTSP://HOST/live", Protocol::kRtsp},
        {"Https://host/a.m3u8", Protocol::kHls},
    };
    for (const auto &[url, protocol] : table) {
        ASSERT_TRUE(tool::ProtocolOf(url)) << url;
        EXPECT_EQ(*tool::ProtocolOf(url), protocol) << url;
    }
}

TEST(StreamUrl, OtherTextsNameNone) {
    for (const char *url : {"", "udp", "udp:", "udp:/127.0.0.1", "udp://", "ftp://host/x", "rtspx://host", "file:///x.ts",
                            "://x", " udp://127.0.0.1:1", "127.0.0.1:5000"}) {
        EXPECT_FALSE(tool::ProtocolOf(url)) << url;
    }
}

TEST(StreamUrl, SecretsAreNotShown) {
    EXPECT_EQ(tool::PublicUrl("rtsp://user:geheim@host:554/live"), "rtsp://user:***@host:554/live");
    EXPECT_EQ(tool::PublicUrl("rtsp://user:a@b:c@host/live"), "rtsp://user:***@host/live");
    EXPECT_EQ(tool::PublicUrl("srt://host:1?mode=caller&passphrase=0123456789&pbkeylen=16"),
              "srt://host:1?mode=caller&passphrase=***&pbkeylen=16");
    EXPECT_EQ(tool::PublicUrl("srt://u:pw@host:1?passphrase=0123456789"), "srt://u:***@host:1?passphrase=***");
    EXPECT_EQ(tool::SecretsOf("srt://u:pw@host:1?passphrase=0123456789"), (std::vector<std::string>{"pw", "0123456789"}));
}

TEST(StreamUrl, UrlsWithoutSecretsStayAsTheyAre) {
    for (const char *url :
         {"rtsp://user@host/live", "udp://127.0.0.1:5000", "rtsp://user:@host/", "http://host/a@b:c.m3u8",
          "srt://host:1?passphrase=", "srt://host:1?mypassphrase=x", "no url at all", "rtsp://[::1]:554/live"}) {
        EXPECT_EQ(tool::PublicUrl(url), url);
        EXPECT_TRUE(tool::SecretsOf(url).empty()) << url;
    }
}

TEST(StreamUrl, PortOfAUdpLocation) {
    for (const char *url : {"udp://127.0.0.1:5000", "udp://:5000", "udp://[ff02::1]:5000", "udp://h:1/x"}) {
        EXPECT_TRUE(tool::HasPort(url)) << url;
    }
    for (const char *url : {"udp://127.0.0.1", "udp://127.0.0.1:", "udp://127.0.0.1:x", "udp://[ff02::1]", "udp://h/x:1"}) {
        EXPECT_FALSE(tool::HasPort(url)) << url;
    }
}
