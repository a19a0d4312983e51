"""Sources: real streams into a buffer, options, callbacks, the ends of a source."""

import base64
import gc
import http.server
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import unittest
import weakref

from support import STREAM, Case, end, eventually, free_udp_url, leftovers, sender, unique_name

import gst_source
from gst_source import AudioInfo, VideoInfo

VIDEO = VideoInfo("H264", 320, 240, 25.0, 1, "progressive")
AUDIO = AudioInfo("AAC", 48000, 2, 1024, 0)


class Playing(Case):
    def test_a_stream_arrives_with_its_media_and_status(self):
        url, changes = free_udp_url(), []
        buffer = self.buffer()
        with sender(url), buffer.open(
            url, on_media_change=lambda media: changes.append((media, threading.current_thread()))
        ) as source:
            self.assertIsInstance(source, gst_source.UdpSource)
            self.assertEqual(source.url, url)
            map = self.map(buffer)
            video, audio = map.reader(start="oldest"), map.reader("audio", start="oldest")
            frames = [video.read(30) for _ in range(40)]
            sounds = [audio.read(30) for _ in range(40)]
            self.assertTrue(eventually(lambda: len(changes) == 2))
            self.assertCountEqual([media for media, _ in changes], [VIDEO, AUDIO])
            self.assertTrue(all(thread is not threading.main_thread() for _, thread in changes))
            self.assertTrue(eventually(lambda: source.status().video_real_fps > 0 and source.status().audio_real_fps > 0))
            self.assertEqual(source.media(), (VIDEO, AUDIO))
            status = source.status()
            self.assertEqual(
                (
                    status.state,
                    status.mode,
                    status.video_code,
                    status.width,
                    status.height,
                    status.fps,
                    status.audio_code,
                    status.sample_rate,
                    status.channels,
                ),
                ("connected", "live", "H264", 320, 240, 25.0, "AAC", 48000, 2),
            )
            self.assertGreater(status.video_bitrate, 0)
        self.assertTrue(source.closed)
        self.assertEqual([frame.sequence for frame in frames], list(range(40)))
        self.assertTrue(any(frame.key for frame in frames))
        described = [frame.description for frame in frames if frame.description][-1]
        self.assertEqual((described.code, described.format, described.width, described.fps), ("H264", "byte-stream", 320, 25))
        self.assertEqual(described.codec_data[:4], b"\0\0\0\1")
        self.assertEqual(sounds[-1].data[:1], b"\xff")  # ADTS
        self.assertTrue(all(frame.dts is not None and frame.clock_pts is not None for frame in frames[-10:]))
        # What was written stays, with its audio and picture on one axis.
        with map.open_av(where="oldest")[0] as picture:
            self.assertEqual(picture.read(0).sequence, frames[0].sequence)

    def test_plays_without_a_variable_until_the_buffer_closes(self):
        url = free_udp_url()
        buffer = self.buffer()
        with sender(url):
            gone = weakref.ref(buffer.open(url))
            gc.collect()
            reader = self.map(buffer).reader(start="oldest")
            reader.read(30)
            source = gone()
            buffer.close()
            self.assertTrue(source.closed)

    def test_a_callback_may_use_but_not_close_its_source(self):
        url, said = free_udp_url(), []
        buffer = self.buffer(gst_source.Geometry(channels=3))

        def changed(media):
            for call in (source.close, buffer.close):
                try:
                    call()
                except gst_source.Error as error:
                    said.append(str(error))
            said.append(source.status().state)
            try:
                buffer.open(free_udp_url(), channel=2).close()
            except gst_source.Busy:
                pass  # video and audio may call at the same time
            entered.set()
            # A close on another thread waits for this, and this must not need what that holds.
            while not closing.is_set():
                pass
            said.append(str(buffer.stats().epoch > 0))

        entered, closing = threading.Event(), threading.Event()
        source = buffer.open(url, on_media_change=changed)
        newer = buffer.open(free_udp_url(), channel=1)
        with sender(url):
            self.assertTrue(entered.wait(30))
            thread = threading.Thread(target=source.close)
            thread.start()
            closing.set()
            thread.join(30)
            self.assertFalse(thread.is_alive())
        self.assertIn("not from its own on_media_change", said[0])
        self.assertIn("not from its own on_media_change", said[1])
        self.assertIn("connected", said)
        self.assertIn("True", said)
        self.assertFalse(buffer.closed)
        self.assertFalse(newer.closed)

    def test_what_a_callback_raises_goes_to_the_hook_of_threads(self):
        raised = []
        before, threading.excepthook = threading.excepthook, lambda what: raised.append(what.exc_type)
        self.addCleanup(setattr, threading, "excepthook", before)
        url = free_udp_url()
        with sender(url), self.buffer().open(url, on_media_change=lambda media: 1 / 0):
            self.assertTrue(eventually(lambda: raised == [ZeroDivisionError] * 2))

    def test_status_from_many_threads_while_it_closes(self):
        url = free_udp_url()
        buffer = self.buffer()
        with sender(url):
            for _ in range(3):
                source = buffer.open(url)
                stop, states = threading.Event(), set()

                def ask(source=source, stop=stop, states=states):
                    while not stop.is_set():
                        try:
                            states.add(source.status().state)
                            source.media()
                        except gst_source.UseAfterClose:
                            states.add("closed")
                            stop.set()

                threads = [threading.Thread(target=ask) for _ in range(4)]
                for thread in threads:
                    thread.start()
                self.assertTrue(eventually(lambda: "connected" in states))
                source.close()
                for thread in threads:
                    thread.join(30)
                    self.assertFalse(thread.is_alive())
                self.assertIn("closed", states)

    def test_the_track_is_the_one_that_was_asked_for(self):
        url = free_udp_url()
        buffer = self.buffer(gst_source.Geometry(channels=2, streams=2))
        with sender(url), buffer.open(url, channel=1, stream=1):
            self.assertTrue(eventually(lambda: buffer.stats("video", 1, 1).frames > 0))
            self.assertEqual(buffer.stats("video", 0, 0).epoch, 0)

    def test_tracks_that_a_source_cannot_have_are_refused(self):
        buffer = self.buffer(gst_source.Geometry(streams=2))
        url = free_udp_url()
        for track, name in (({"channel": 1}, "channel"), ({"stream": 2}, "stream")):
            with self.assertRaisesRegex(gst_source.ArgumentError, f"^{name}: "):
                buffer.open(url, **track)
        for kind in ("video", "audio"):
            with buffer.writer(kind), self.assertRaisesRegex(gst_source.Busy, f"^{kind} 0.0: the track has a writer$"):
                buffer.open(url)
        # It has no writer while it has not connected.
        with buffer.open(url):
            for call in (lambda: buffer.open(free_udp_url()), buffer.writer):
                with self.assertRaisesRegex(gst_source.Busy, "^channel 0, stream 0: a source is open there$"):
                    call()
            buffer.open(free_udp_url(), stream=1).close()
            buffer.writer("audio", stream=1).close()
        buffer.writer().close()

    def test_other_protocols_by_their_scheme(self):
        # A real SRT peer; what each option does is the library's own test.
        with socket.socket(type=socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        peer = subprocess.Popen(
            [
                "setpriv",
                "--pdeathsig",
                "KILL",
                "ffmpeg",
                "-nostdin",
                "-loglevel",
                "error",
                "-re",
                "-stream_loop",
                "-1",
                "-i",
                str(STREAM),
                "-c",
                "copy",
                "-f",
                "mpegts",
                f"srt://127.0.0.1:{port}?mode=listener&passphrase=0123456789&pbkeylen=16",
            ],
            stdin=subprocess.DEVNULL,
        )
        self.addCleanup(end, peer)
        buffer = self.buffer()
        with buffer.open(f"srt://127.0.0.1:{port}", passphrase="0123456789", keylen=16, latency=50) as source:
            self.assertIsInstance(source, gst_source.SrtSource)
            self.assertEqual(self.map(buffer).reader(start="oldest").read(60).description.code, "H264")


class Options(Case):
    def test_unknown_schemes_and_options_are_named(self):
        buffer = self.buffer()
        for url in ("", "camera", "file:///etc/passwd", "ftp://me:secret@host/"):
            with self.assertRaisesRegex(gst_source.ArgumentError, "not a stream URL; known are udp, rtsp, ") as caught:
                buffer.open(url)
            self.assertNotIn("secret", str(caught.exception))
        with self.assertRaisesRegex(TypeError, "'latency'"):
            buffer.open("udp://127.0.0.1:5000", latency=5)
        with self.assertRaisesRegex(gst_source.ArgumentError, "^url: the text has a NUL in it$"):
            buffer.open("udp://127.0.0.1:5000\0")
        for track in ({"channel": -1}, {"stream": 2**31}):
            with self.assertRaises(gst_source.ArgumentError):
                buffer.open("udp://127.0.0.1:5000", **track)

    def test_values_that_would_have_no_effect_are_refused(self):
        buffer = self.buffer()
        for url, options, name in (
            ("rtsp://h/", {"latency": 2**31}, "latency"),
            ("rtsp://h/", {"contimeout": 4295}, "contimeout"),
            ("rtsp://h/", {"protocols": 0}, "protocols"),
            ("rtsp://h/", {"user": "me"}, "user and pwd"),
            ("rtsp://h/", {"protocols": 16}, "protocols"),
            ("rtsps://h/", {"caching": -1}, "caching"),
            ("rtspt://h/", {"pwd": "x"}, "user and pwd"),
            ("srt://h:1", {"mode": "Listener"}, "mode"),
            ("srt://h:1", {"keylen": 10}, "keylen"),
            ("srt://h:1", {"passphrase": "0123456789"}, "passphrase and keylen"),
            ("srt://h:1", {"keylen": 16}, "passphrase and keylen"),
            ("srt://h:1", {"passphrase": "short", "keylen": 16}, "passphrase"),
            ("srt://h:1", {"tslatency": 2**32}, "tslatency"),
            ("srt://h:1", {"mode": "listener"}, "url"),
            ("srt://[::1]:1", {"mode": "listener"}, "url"),
            ("srt://:1", {}, "url"),
            ("srt://?mode=listener", {}, "url"),
            ("srt://:1", {"mode": "rendezvous", "localaddress": "127.0.0.1"}, "url"),
            ("srt://h:1", {"mode": "rendezvous", "localaddress": "127.0.0.1"}, "url"),
            ("srt://h:1?localport=2", {"mode": "rendezvous"}, "localaddress"),
            ("rtmp://h/a", {"pwd": "x"}, "user and pwd"),
            ("rtmps://h/a", {"user": "me", "pwd": "x"}, "user and pwd"),
            ("rtmps://h/a", {"token": "x"}, "token"),
            ("rtmps://h/a", {"idle_timeout": 5}, "idle_timeout"),
            ("rtmps://h/a", {"idle_timeout": -1}, "idle_timeout"),
            ("udp://h", {}, "url"),
            ("udp://[::1]", {}, "url"),
            ("udp://h:0", {}, "url"),
            ("udp://h:65536", {}, "url"),
            ("udp://h:50a/:1", {}, "url"),
            ("udp://h:1", {"mtu": 2**31}, "mtu"),
            ("udp://h:1", {"ts_latency": -1}, "ts_latency"),
            ("http://h/", {"timeout": 3601}, "timeout"),
            ("http://h/", {"retries": -2}, "retries"),
            ("https://h/", {"proxy_id": "me"}, "proxy_id and proxy_pwd"),
            ("https://h/", {"proxy_id": "me", "proxy_pwd": "x"}, "proxy_id and proxy_pwd"),
        ):
            with self.assertRaisesRegex(gst_source.ArgumentError, f"^{name}\\b"):
                buffer.open(url, **options)
        with self.assertRaises(TypeError):
            buffer.open("rtsp://h/", latency="5")
        with self.assertRaises(TypeError):
            buffer.open("rtsp://h/", user=5, pwd="x")

    def test_defaults_and_options_reach_the_library(self):
        """By the line that it writes about each open."""
        code = """
import gst_source, sys
with gst_source.Buffer(sys.argv[1]) as buffer:
    for url, options in (
        ("udp://127.0.0.1:1", {}),
        ("udp://127.0.0.1:1", dict(caching=1, ts_latency=2, mtu=3)),
        ("rtsp://127.0.0.1:1/", {}),
        ("rtsp://127.0.0.1:1/", dict(caching=1, protocols=7, latency=2, contimeout=3, user="U", pwd="P")),
        ("srt://127.0.0.1:1", {}),
        ("srt://:1", dict(mode="listener")),
        ("srt://127.0.0.1:1?localport=1", dict(mode="listener")),
        ("srt://127.0.0.1:1?localaddress=127.0.0.1&localport=1", dict(mode="rendezvous")),
        ("srt://127.0.0.1:1?localport=1", dict(caching=1, mode="rendezvous", streamid="S", passphrase="0123456789", keylen=24,
                                               latency=2, tslatency=3, localaddress="127.0.0.1")),
        ("rtmp://127.0.0.1:1/a/b", {}),
        ("rtmps://127.0.0.1:1/a/b", {}),
        ("rtmp://127.0.0.1:1/a/b", dict(caching=1, contimeout=2, idle_timeout=3, user="U", pwd="P", token="T")),
        ("http://127.0.0.1:1/", {}),
        ("http://127.0.0.1:1/", dict(caching=1, islive=True, timeout=2, retries=-1, proxy="http://127.0.0.1:1", proxy_id="I",
                                     proxy_pwd="P", user_agent="A", user_id="J", user_pw="Q")),
    ):
        buffer.open(url, **options).close()
"""
        out, _ = self.run_code(code, unique_name())
        opened = re.findall(r"\(INFO\) \(\d+\) \[C\w+Source\] Open [^{]*\{ ?Opts: ?(.*?) ?\}", out)
        self.assertEqual(
            opened,
            [
                "caching=200,ts_latency=700,mtu=1492",
                "caching=1,ts_latency=2,mtu=3",
                "caching=200,protocols=4,latency=2000,contimeout=15000000,user=,pwd=",
                "caching=1,protocols=7,latency=2,contimeout=3000000,user=U,pwd=P",
                "caching=200,mode=caller,streamid=,passphrase=,keylen=0,latency=125,tslatency=50,localaddress=",
                "caching=200,mode=listener,streamid=,passphrase=,keylen=0,latency=125,tslatency=50,localaddress=",
                "caching=200,mode=listener,streamid=,passphrase=,keylen=0,latency=125,tslatency=50,localaddress=",
                "caching=200,mode=rendezvous,streamid=,passphrase=,keylen=0,latency=125,tslatency=50,localaddress=",
                "caching=1,mode=rendezvous,streamid=S,passphrase=0123456789,keylen=24,latency=2,tslatency=3,"
                "localaddress=127.0.0.1",
                "caching=200,contimeout=10,idle_timeout=0,user=,pwd=,token=",
                "caching=200,contimeout=10,idle_timeout=0,user=,pwd=,token=",
                "caching=1,contimeout=2,idle_timeout=3,user=U,pwd=P,token=T",
                "caching=200,islive=0,timeout=15,retries=3,proxy=,proxy_id=,proxy_pwd=,user_agent=",
                "caching=1,islive=1,timeout=2,retries=-1,proxy=http://127.0.0.1:1,proxy_id=I,proxy_pwd=P,user_agent=A",
            ],
        )

    def test_credentials_of_hls_reach_the_server(self):
        """They are in no line of the log."""
        seen = []

        class Server(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.headers.get("Authorization"))
                self.send_response(401 if seen[-1] is None else 404)
                self.send_header("WWW-Authenticate", 'Basic realm="r"')
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *arguments):
                pass

        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server) as server:
            threading.Thread(target=server.serve_forever).start()
            self.addCleanup(server.shutdown)
            with self.buffer().open(f"http://127.0.0.1:{server.server_port}/a.m3u8", user_id="name", user_pw="word"):
                expected = "Basic " + base64.b64encode(b"name:word").decode()
                self.assertTrue(eventually(lambda: expected in seen), seen)

    def test_what_cannot_be_opened_is_an_error_and_leaves_the_track_free(self):
        buffer = self.buffer()
        # souphttpsrc would end the process for this proxy.
        with self.assertRaisesRegex(
            gst_source.OpenFailed, r"^http://me:\*\*\*@127.0.0.1:1/: could not be opened; standard output says why$"
        ):
            buffer.open("http://me:secret@127.0.0.1:1/", proxy="http://[")
        self.assertEqual(buffer._children, [])
        buffer.open(free_udp_url()).close()


class Ends(Case):
    def test_the_interpreter_may_end_with_sources_that_play(self):
        code = """
import gst_source, sys
buffer = gst_source.Buffer(sys.argv[1])
changes = []
source = buffer.open(sys.argv[2], on_media_change=changes.append)
gst_source.Map(sys.argv[1]).reader(start="oldest").read(30)
"""
        url, name = free_udp_url(), unique_name()
        with sender(url):
            for _ in range(2):
                self.run_code(code, name, url)
                self.assertEqual(leftovers(name), [])

    def test_ctrl_c_ends_a_host_that_sleeps(self):
        code = """
import gst_source, sys, time
with gst_source.Buffer(sys.argv[1]) as buffer, buffer.open(sys.argv[2]):
    print("open", file=sys.stderr, flush=True)
    while True:
        time.sleep(0.1)
"""
        name = unique_name()
        child = self.child(code, name, free_udp_url(), stdout=subprocess.DEVNULL, stderr=-1)
        self.assertEqual(child.stderr.readline(), "open\n")
        child.send_signal(signal.SIGINT)
        self.assertIn("KeyboardInterrupt", child.communicate(timeout=30)[1])
        self.assertEqual(leftovers(name), [])

    def test_a_forked_child_leaves_the_source_alone(self):
        code = """
import gst_source, os, sys
buffer = gst_source.Buffer(sys.argv[1])
source = buffer.open(sys.argv[2], on_media_change=lambda media: None)
reader = gst_source.Map(sys.argv[1]).reader(start="oldest")
reader.read(30)
pid = os.fork()
if pid == 0:
    for call in (source.status, source.media, source.__enter__):
        try:
            call()
        except gst_source.ForkError:
            pass
        else:
            os._exit(1)
    source.close()
    buffer.close()
    sys.exit(7)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7
before = reader.read(30).sequence
while reader.read(30).sequence < before + 20:
    pass
assert source.status().state == "connected", source.status()
"""
        url, name = free_udp_url(), unique_name()
        with sender(url):
            self.run_code(code, name, url)
        self.assertEqual(leftovers(name), [])

    def test_sources_are_freed(self):
        url = free_udp_url()
        buffer = self.buffer()
        buffer.open(url).close()
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = tasks()
        for _ in range(5):
            source = buffer.open(url, on_media_change=lambda media: None)
            gone = weakref.ref(source)
            source.close()
            del source
            gc.collect()
            self.assertIsNone(gone())
        self.assertTrue(eventually(lambda: tasks() <= before))


if __name__ == "__main__":
    # The library's log goes to standard output, which belongs to the test's report.
    sys.stdout.flush()
    unittest.main()
