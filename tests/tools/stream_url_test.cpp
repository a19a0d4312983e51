#include "stream_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

TEST(StreamUrl, ShortFormsOfUdp) {
    for (const auto &[url, expected] :
         std::vector<std::pair<std::string, std::string>>{{"udp://:5000", "udp://0.0.0.0:5000"},
                                                          {"udp://@:5000", "udp://0.0.0.0:5000"},
                                                          {"UDP://@:5000?pkt_size=1316", "UDP://0.0.0.0:5000?pkt_size=1316"},
                                                          {"udp://@239.1.1.1:5000", "udp://239.1.1.1:5000"},
                                                          {"udp://@host:5000/x", "udp://host:5000/x"},
                                                          {"udp://@[ff02::1]:5000", "udp://[ff02::1]:5000"}}) {
        EXPECT_EQ(tool::NormalisedUrl(url), expected);
        EXPECT_EQ(tool::NormalisedUrl(expected), expected);
        EXPECT_EQ(tool::UrlMistake(url), std::nullopt) << url;
    }
    for (const char *url : {"udp://[::]:5000", "udp://127.0.0.1:5000", "udp://10.0.0.1@239.1.1.1:5000", "udp://", "udp://@", "",
                            "srt://:9000", "rtsp://@host/x", "ftp://:1"}) {
        EXPECT_EQ(tool::NormalisedUrl(url), url);
    }
}

TEST(StreamUrl, WhatMayBePlayedHasNoMistake) {
    for (const char *url : {
             "udp://239.0.0.1:5000",
             "udp://127.0.0.1",
             "udp://:5000",
             "udp://[::]:5000",
             "udp://[fe80::1%eth0]:5000",
             "udp://host-1.local:65535?pkt_size=1316",
             "udp://10.0.0.1@239.1.1.1:5000",
             "srt://:9000",
             "srt://:9000?mode=listener",
             "srt://host:9000?mode=rendezvous&localport=9001",
             "srt://host",
             "srt://[::1]:9000?streamid=#!::r=a,m=request",
             "rtsp://user:p%40ss@camera.example/live?x=1:2",
             "rtsp://user:p@ss@camera.example:8554/live",
             "rtsp://user:@host",
             "RTSPS://host:554/x",
             "rtmp://host/app/key?token=a@b:c",
             "rtmps://host:443/app/key live=1 timeout=5",
             "http://host:/a.m3u8",
             "https://u:p@host/a@b:c.m3u8",
         }) {
        EXPECT_EQ(tool::UrlMistake(url), std::nullopt) << url << ": " << tool::UrlMistake(url).value_or("");
    }
}

TEST(StreamUrl, MistakesAreNamed) {
    const auto mistake = [](const std::string &url) { return tool::UrlMistake(url).value_or("(none)"); };
    for (const char *begin : {"udp://127.0.0.1:", "rtsp://u:pw@host:", "srt://host:", "srt://:", "rtmp://host:",
                              "rtmps://host:", "http://host:", "https://host:", "udp://:", "udp://@:", "udp://[::1]:"}) {
        for (const std::string port : {"0", "65536", "99999", "99999999999999999999", "abc", "5000x", "-1", "+5", "5 "}) {
            const std::string url = begin + port;
            const std::string expected = port == "5 " ? "there is a blank in it; a URL has %20 in its place"
                                                      : "\"" + port + "\" is not a port from 1 to 65535";
            EXPECT_EQ(mistake(url), expected) << url;
            EXPECT_EQ(mistake(url + "/x?y"), expected) << url;
        }
    }
    for (const char *url : {"udp://127.0.0.1:", "rtsp://host:/x", "srt://:", "rtmp://host:/a/b"}) {
        EXPECT_EQ(mistake(url), "there is no port behind the colon") << url;
    }
    for (const char *url : {"rtsp://:554/x", "rtsp:///x", "rtsp://user:pw@/x", "rtmp://:1935/a/b", "http:///x", "http://:80/x",
                            "udp:///x", "udp://@", "srt://?mode=listener"}) {
        EXPECT_EQ(mistake(url), "there is no host in it") << url;
    }
    for (const char *url :
         {"udp://ff02::1:5000", "udp://::1", "rtsp://fe80::1/x", "rtsp://u:p@fe80::1:554/x", "srt://::1:9000"}) {
        EXPECT_EQ(mistake(url), "an IPv6 address stands in brackets, as in [ff02::1]:5000") << url;
    }
    EXPECT_EQ(mistake("udp://[ff02::1:5000"), "the address in brackets has no \"]\" at its end");
    EXPECT_EQ(mistake("udp://[ff02::1]5000"), "behind the \"]\" of an address comes :PORT");
    EXPECT_EQ(mistake("udp://[127.0.0.1]:5000"), "\"[127.0.0.1]\" is not an IPv6 address");
    EXPECT_EQ(mistake("udp://[]:5000"), "\"[]\" is not an IPv6 address");
    EXPECT_EQ(mistake("udp://239.1.1.256:5000"), "\"239.1.1.256\" is not an IPv4 address");
    EXPECT_EQ(mistake("rtsp://host/a\tb"), "there is a control character in it");
    EXPECT_EQ(mistake("rtsp://host/a\x1b[2Jb"), "there is a control character in it");
    EXPECT_EQ(mistake(" udp://127.0.0.1:5000"), "there is a blank in it; a URL has %20 in its place");
    EXPECT_EQ(mistake("rtmp://host/app/a b"), "there is a blank in it; a URL has %20 in its place");
    EXPECT_EQ(mistake("rtmps://ho st/app/key"), "there is a blank in it; a URL has %20 in its place");
    EXPECT_EQ(mistake("ftp://host/x").rfind("not a stream URL", 0), 0U);
    EXPECT_EQ(mistake("").rfind("not a stream URL", 0), 0U);
}

TEST(StreamUrl, APasswordWithASlashIsNotShown) {
    for (const std::string url :
         {"rtsp://user:gehe/im@host/live", "rtsp://user:gehe?im@host/live", "srt://user:gehe#im@host:1"}) {
        EXPECT_EQ(tool::UrlMistake(url), "a password has %2F, %3F and %23 in place of \"/\", \"?\" and \"#\"");
        EXPECT_EQ(tool::PublicUrl(url), url.substr(0, url.find("gehe")) + "***" + url.substr(url.find('@')));
    }
    EXPECT_EQ(tool::PublicUrl("rtsp://host:554/a@b"), "rtsp://host:554/a@b");
}

TEST(StreamUrl, TheSameStreamTwice) {
    for (const auto &[a, b] : std::vector<std::pair<std::string, std::string>>{
             {"udp://127.0.0.1:5000", "udp://127.0.0.1:5000"},
             {"udp://0.0.0.0:5000", "udp://192.0.2.1:5000"},
             {"udp://@:5000", "udp://239.1.1.1:5000"},
             {"udp://[::]:5000", "udp://127.0.0.1:5000"},
             {"udp://127.0.0.1", "udp://127.0.0.1:5004"},
             {"udp://[ff02::1]:5000", "udp://[FF02:0::0:1]:5000?x=1"},
             {"rtsp://u:pw@Host/live", "RTSP://host:554/live"},
             {"rtsp://host/live", "rtspt://other@host/live"},
             {"rtsp://host", "rtsp://host/"},
             {"rtmp://host/a/b", "rtmp://host:1935/a/b"},
             {"https://host:443/a.m3u8#t=1", "https://HOST/a.m3u8"},
             {"http://host:/a.m3u8", "http://host:80/a.m3u8"},
             {"srt://:9000", "srt://0.0.0.0:9000"},
             {"srt://host:9000?passphrase=0123456789&streamid=x", "srt://host:9000?streamid=x"},
             {"srt://host:9000?passphrase=0123456789", "srt://host:9000"}}) {
        EXPECT_TRUE(tool::SamePlace(a, b)) << a << " " << b;
        EXPECT_TRUE(tool::SamePlace(b, a)) << a << " " << b;
    }
    for (const auto &[a, b] : std::vector<std::pair<std::string, std::string>>{{"udp://127.0.0.1:5000", "udp://127.0.0.1:5001"},
                                                                               {"udp://127.0.0.1:5000", "udp://127.0.0.2:5000"},
                                                                               {"udp://[fe80::1%a]:1", "udp://[fe80::1%b]:1"},
                                                                               {"rtsp://host/live", "rtsp://host/Live"},
                                                                               {"rtsp://host/live?a", "rtsp://host/live?b"},
                                                                               {"rtsp://host/live", "rtsps://host/live"},
                                                                               {"rtmp://host/a/b", "rtmps://host:1935/a/b"},
                                                                               {"http://host/x", "rtsp://host:80/x"},
                                                                               {"srt://h:1?streamid=a", "srt://h:1?streamid=b"},
                                                                               {"", ""},
                                                                               {"ftp://h/x", "ftp://h/x"}}) {
        EXPECT_FALSE(tool::SamePlace(a, b)) << a << " " << b;
    }
}

TEST(StreamUrl, WhereAUdpLocationListens) {
    const auto place = [](const std::string &url) {
        const auto found = tool::UdpPlaceOf(url);
        return found ? found->address + " " + std::to_string(found->port) : "";
    };
    EXPECT_EQ(place("udp://:5000"), "0.0.0.0 5000");
    EXPECT_EQ(place("udp://@239.1.1.1:5000"), "239.1.1.1 5000");
    EXPECT_EQ(place("udp://[::]:5000?x"), ":: 5000");
    EXPECT_EQ(place("udp://127.0.0.1"), "127.0.0.1 5004");
    EXPECT_EQ(place("udp://127.0.0.1:0"), "");
    EXPECT_EQ(place("srt://:5000"), "");
}
