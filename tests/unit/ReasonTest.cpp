// The line that says why a session ended: what it takes from where, and what it keeps to itself.
#include "support/Fixture.h"

#include "framework/Elements.h"
#include "framework/FrameworkLog.h"
#include "framework/Reason.h"

#include <thread>

namespace unit {

namespace {

using GSTREAMER::MessagePtr;
using GSTREAMER::Reason;

class ReasonTest : public SourceTest {
  protected:
    void SetUp() override {
        Make(ClassOf(SOURCE_TYPE_UDP));
        Build(ClassOf(SOURCE_TYPE_UDP));
        m_element = Element(*m_source, "Udpsrc");
    }

    static std::string LineOf(GstMessage *message) {
        const MessagePtr owned(message);
        const std::optional<Reason> reason = GSTREAMER::ReasonOf(message);
        return reason ? reason->Line() : "";
    }
    GstMessage *Error(GQuark domain, int code, const char *text, const char *debug = nullptr, GstStructure *details = nullptr) {
        GError *error = g_error_new_literal(domain, code, text);
        GstMessage *message = gst_message_new_error_with_details(GST_OBJECT(m_element), error, debug, details);
        g_error_free(error);
        return message;
    }
    // An error that says nothing but that opening failed.
    GstMessage *Vague(const char *debug = nullptr) {
        gchar *usual = gst_error_get_message(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ);
        GstMessage *message = Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, usual, debug);
        g_free(usual);
        return message;
    }
    // Passes the bus as when an element posts it, and comes back.
    GstMessage *ThroughTheBus(GstMessage *message) {
        Post(message);
        return gst_bus_pop_filtered(SourceProbe::Bus(*m_source), GST_MESSAGE_TYPE(message));
    }

    GstElement *m_element = nullptr;
};

}  // namespace

TEST_F(ReasonTest, TextOfTheError) {
    EXPECT_EQ("Error from \"Udpsrc\": The playlist is empty (playlist)",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "The playlist is empty.")));
    EXPECT_EQ("Error from \"Udpsrc\": of no known kind",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "of\nno known\tkind. ")));
}

TEST_F(ReasonTest, StatusOfTheServer) {
    EXPECT_EQ("Error from \"Udpsrc\": Not Found (404)",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "Not Found", nullptr,
                           gst_structure_new("details", "http-status-code", G_TYPE_UINT, 404U, nullptr))));
    EXPECT_EQ("Error from \"Udpsrc\": Service Unavailable (503)",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Unhandled error", nullptr,
                           gst_structure_new("details", "rtsp-status-code", G_TYPE_UINT, 503U, "rtsp-status-reason",
                                             G_TYPE_STRING, "Service Unavailable", nullptr))));
}

TEST_F(ReasonTest, DebugTextOfAVagueError) {
    EXPECT_EQ("Error from \"Udpsrc\": could not do it", LineOf(Vague("file.c(12): function (): /path:\ncould not do it")));
    EXPECT_EQ("Error from \"Udpsrc\": Could not open resource for reading", LineOf(Vague("file.c(12): function (): /path")));
    EXPECT_EQ("Error from \"Udpsrc\": Could not open resource for reading", LineOf(Vague()));
}

TEST_F(ReasonTest, FlowThatWasRefused) {
    const auto stopped = [this](gint flow) {
        return LineOf(Error(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal data stream error.", "f:\nstreaming stopped",
                            gst_structure_new("details", "flow-return", G_TYPE_INT, flow, nullptr)));
    };
    EXPECT_EQ("Error from \"Udpsrc\": No medium of the stream is one that is carried (not-linked)", stopped(-1));
    EXPECT_EQ("Error from \"Udpsrc\": The format of the stream is not one that is carried (not-negotiated)", stopped(-4));
    EXPECT_EQ("Error from \"Udpsrc\": streaming stopped", stopped(-5));
}

TEST_F(ReasonTest, CauseThatOnlyTheFrameworkLogNames) {
    GST_ERROR("failed to connect: Could not connect to 127.0.0.1: Connection refused");
    GST_ERROR_OBJECT(m_element, "Could not connect to server. (Generic error)");
    EXPECT_EQ("Error from \"Udpsrc\": Could not connect to 127.0.0.1: Connection refused (refused)",
              LineOf(ThroughTheBus(Vague("f:\nFailed to connect. (Generic error)"))));
    EXPECT_EQ("Error from \"Udpsrc\": Failed to connect. (Generic error)",
              LineOf(ThroughTheBus(Vague("f:\nFailed to connect. (Generic error)"))))
        << "what has been said once is not said of the next error";
}

TEST_F(ReasonTest, CauseOfAnotherThreadIsNotTaken) {
    std::thread([] { GST_ERROR("Connection refused"); }).join();
    EXPECT_EQ("Error from \"Udpsrc\": Could not open resource for reading", LineOf(ThroughTheBus(Vague())));
}

TEST_F(ReasonTest, ThreadThatBeginsAnewForgetsItsCause) {
    GST_ERROR("Connection refused");
    Post(gst_message_new_stream_status(GST_OBJECT(m_element), GST_STREAM_STATUS_TYPE_ENTER, m_element));
    EXPECT_EQ("Error from \"Udpsrc\": Could not open resource for reading", LineOf(ThroughTheBus(Vague())));
    GST_ERROR("Connection refused");
    Post(gst_message_new_progress(GST_OBJECT(m_element), GST_PROGRESS_TYPE_START, "open", "Opening Stream"));
    EXPECT_EQ("Error from \"Udpsrc\": Could not open resource for reading", LineOf(ThroughTheBus(Vague())));
    Post(gst_message_new_stream_status(GST_OBJECT(m_element), GST_STREAM_STATUS_TYPE_LEAVE, m_element));
}

TEST_F(ReasonTest, PasswordsAreMasked) {
    EXPECT_EQ("at \"rtmp://me:***@host/a\" and srt://h:1?passphrase=***&mode=caller ok",
              GSTREAMER::MaskSecrets("at \"rtmp://me:se@cr:et@host/a\" and srt://h:1?passphrase=hidden&mode=caller ok"));
    for (const char *plain : {"http://host/a?b=c", "rtsp://user@host:554/x", "no URL: me:secret@host", "://", "a://:@"}) {
        EXPECT_EQ(std::string(plain) == "a://:@" ? "a://:***@" : plain, GSTREAMER::MaskSecrets(plain));
    }
    // RTMPS puts the host's password into the location as it is.
    EXPECT_EQ("rtmps://me:***@host:1935/a live=1", GSTREAMER::MaskSecrets("rtmps://me:hid/de?n#@host:1935/a live=1"));
    for (const char *plain : {"http://host:8080/a@b", "http://host:8080?mail=a@b", "http://[::1]:80/a@b", "http://host:/a@b"}) {
        EXPECT_EQ(plain, GSTREAMER::MaskSecrets(plain));
    }
    const std::string far = "rtsp://me:" + std::string(300, 'x') + "@host/";
    EXPECT_EQ("Error from \"Udpsrc\": rtsp://me:***@host/",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, far.c_str())))
        << "masked before the text is cut";
    EXPECT_EQ("Error from \"Udpsrc\": cannot open rtsp://me:***@host/",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "cannot open rtsp://me:secret@host/")));
}

TEST_F(ReasonTest, TimeOutsAndTheEnd) {
    EXPECT_EQ(
        "Error from \"Udpsrc\": No data came for 5 s (timeout)",
        LineOf(gst_message_new_element(
            GST_OBJECT(m_element), gst_structure_new("GstUDPSrcTimeout", "timeout", G_TYPE_UINT64, 5 * GST_SECOND, nullptr))));
    EXPECT_EQ("Error from \"pipeline\": The stream has ended (end)", LineOf(gst_message_new_eos(nullptr)));
    EXPECT_EQ("", LineOf(gst_message_new_element(nullptr, gst_structure_new_empty("pat"))));
}

TEST_F(ReasonTest, EndOfAStreamThatHasBroughtMedia) {
    const auto line = [&](const char *text) {
        return Err(std::string("[GSTREAMER] Error from \"pipeline\": ") + text + ". URL=" + m_source->GetURL());
    };
    const auto end = [&] {
        m_log.Take();
        Post(gst_message_new_eos(nullptr));
        SourceProbe::PollBus(*m_source);
    };
    end();
    EXPECT_EQ(1U, m_log.Count(line("The stream has ended before any media came (end)")));
    SourceProbe::AudioEncode(*m_source).Set("AAC");
    end();
    EXPECT_EQ(1U, m_log.Count(line("The stream has ended (end)")));
    SourceProbe::AudioEncode(*m_source).Clear();
    SourceProbe::VideoEncode(*m_source).Set("H264");
    end();
    EXPECT_EQ(1U, m_log.Count(line("The stream has ended (end)")));
}

TEST_F(ReasonTest, AnswerThatRefusesASegment) {
    const auto refused = [](GstElement *by, guint status, const char *location) {
        GstStructure *headers = gst_structure_new("http-headers", "http-status-code", G_TYPE_UINT, status, nullptr);
        if (location != nullptr) {
            gst_structure_set(headers, "uri", G_TYPE_STRING, location, nullptr);
        }
        return LineOf(gst_message_new_element(by != nullptr ? GST_OBJECT(by) : nullptr, headers));
    };
    const GSTREAMER::ElementRef bin = GSTREAMER::MakeElement("bin", "bin");
    GstElement *const inside = gst_element_factory_make("fakesrc", "segments");
    gst_bin_add(GST_BIN(bin.Get()), inside);
    EXPECT_EQ("Warning from \"segments\": Refused: http://host/a.ts (404)", refused(inside, 404, "http://host/a.ts"));
    EXPECT_EQ("Warning from \"segments\": Refused: a request (500)", refused(inside, 500, nullptr));
    EXPECT_EQ("", refused(inside, 200, "http://host/a.ts"));
    EXPECT_EQ("", refused(m_element, 404, "http://host/")) << "the location itself: an error follows";
    EXPECT_EQ("", refused(nullptr, 404, "http://host/"));
    EXPECT_EQ("", LineOf(gst_message_new_element(GST_OBJECT(inside), gst_structure_new_empty("http-headers"))));
}

TEST_F(ReasonTest, StartThatFailedWithoutAMessage) {
    EXPECT_EQ("Error from \"pipeline\": It could not be started", GSTREAMER::ReasonOfFailedStart(nullptr).Line());
    const GSTREAMER::ElementRef pipeline = GSTREAMER::MakeElement("pipeline", "front");
    GstElement *const sound = gst_element_factory_make("fakesink", "sound");
    GstElement *const broken = gst_element_factory_make("fakesrc", "broken");
    gst_util_set_object_arg(G_OBJECT(sound), "async", "false");
    gst_bin_add_many(GST_BIN(pipeline.Get()), broken, sound, nullptr);
    EXPECT_EQ("Error from \"pipeline\": It could not be started", GSTREAMER::ReasonOfFailedStart(pipeline).Line());
    GST_STATE_RETURN(broken) = GST_STATE_CHANGE_FAILURE;
    GST_ERROR("failed to connect: rtmp://me:hidden@host/: Connection refused");
    EXPECT_EQ("Error from \"broken\": rtmp://me:***@host/: Connection refused (refused)",
              GSTREAMER::ReasonOfFailedStart(pipeline).Line());
    GST_STATE_RETURN(broken) = GST_STATE_CHANGE_SUCCESS;
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

TEST_F(ReasonTest, CausesThatNameLess) {
    EXPECT_EQ("Error from \"Udpsrc\": Unhandled (451)",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Unhandled", nullptr,
                           gst_structure_new("details", "rtsp-status-code", G_TYPE_UINT, 451U, nullptr))));
    EXPECT_EQ("Error from \"Udpsrc\": Unhandled (451)",
              LineOf(Error(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "Unhandled", nullptr,
                           gst_structure_new("details", "rtsp-status-code", G_TYPE_UINT, 451U, "rtsp-status-reason",
                                             G_TYPE_STRING, "", nullptr))));
    EXPECT_EQ("Error from \"Udpsrc\": The stream has ended before any media came (end)",
              LineOf(Vague("f:\nGot EOS before any data")));
    EXPECT_EQ("Error from \"Udpsrc\": It broke", LineOf(Error(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "It broke", "f:\nmore",
                                                              gst_structure_new_empty("details"))));
    EXPECT_EQ("Error from \"Udpsrc\": more (System error)",
              LineOf(Error(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "Internal", "f:\nmore (System error)",
                           gst_structure_new_empty("details"))));
    for (const guint64 silence : {guint64{0}, guint64{GST_SECOND / 2}}) {
        EXPECT_EQ("Error from \"Udpsrc\": No data came (timeout)",
                  LineOf(gst_message_new_element(GST_OBJECT(m_element), gst_structure_new("GstUDPSrcTimeout", "timeout",
                                                                                          G_TYPE_UINT64, silence, nullptr))));
    }
    EXPECT_EQ("Error from \"pipeline\": No data came (timeout)",
              LineOf(gst_message_new_element(
                  nullptr, gst_structure_new("GstRTSPSrcTimeout", "timeout", G_TYPE_UINT64, 5 * GST_SECOND, nullptr))));
}

TEST_F(ReasonTest, MessagesThatHoldLessThanTheyPromise) {
    EXPECT_EQ("Error from \"pipeline\": No reason was given",
              LineOf(gst_message_new_custom(GST_MESSAGE_ERROR, nullptr, nullptr)));
    EXPECT_EQ("Warning from \"pipeline\": No reason was given",
              LineOf(gst_message_new_custom(GST_MESSAGE_WARNING, nullptr,
                                            gst_structure_new("w", "gerror", G_TYPE_STRING, "text", nullptr))));
    EXPECT_EQ("", LineOf(gst_message_new_custom(GST_MESSAGE_ELEMENT, nullptr, nullptr)));
}

// A peer that refuses sixty times a second has one line.
TEST_F(ReasonTest, SameWarningIsNotRepeated) {
    const std::string url = m_source->GetURL();
    const auto warn = [&](const char *text) {
        GError *error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, text);
        Post(gst_message_new_warning(GST_OBJECT(m_element), error, nullptr));
        g_error_free(error);
        SourceProbe::PollBus(*m_source);
    };
    m_log.Take();
    for (int i = 0; i < 60; ++i) {
        warn("Incorrect passphrase");
    }
    warn("Connection timeout");
    warn("Connection timeout");
    const auto line = [&](const char *text) {
        return Warn(std::string("[GSTREAMER] Warning from \"Udpsrc\": ") + text + ". URL=" + url);
    };
    EXPECT_EQ((Lines{line("Incorrect passphrase (BADSECRET)"), line("Connection timeout (timeout)")}), m_log.Take());
    // After a while it has a line again, with what came meanwhile.
    m_faults.SetClock(g_get_monotonic_time() + gint64{11} * G_USEC_PER_SEC);
    warn("Connection timeout");
    EXPECT_EQ(Lines{Warn("[GSTREAMER] Warning from \"Udpsrc\": Connection timeout (timeout), 1 times more. URL=" + url)},
              m_log.Take());
    m_faults.SetClock(0);
    // A source that is opened again reports it again.
    ASSERT_TRUE(SourceProbe::StartWorker(*m_source, "", [] {}));
    SourceProbe::JoinWorker(*m_source);
    warn("Connection timeout");
    EXPECT_EQ(Lines{line("Connection timeout (timeout)")}, m_log.Take());
}

}  // namespace unit
