#!/usr/bin/python3
"""End-to-end tests of the built tarnwick binary.

Each test runs the real binary, unchanged, in a network and mount namespace
of its own: /etc/hosts sends store.steampowered.com to 127.0.0.1, a CA bundle
holding only a test CA stands over the system bundle, a local TLS server on
port 443 plays the store and a python3-websockets server on localhost:8080
plays the chat server's gateway (one case reaches it through an HTTPS proxy,
stunnel4 in front of tinyproxy). Tests wait for events (log lines, messages),
never for fixed long sleeps.

Usage: bot_e2e_test.py BINARY [unittest arguments, e.g. a test name]
The script re-runs itself under unshare(1); it needs root, or unprivileged
user namespaces.
"""

import asyncio
import copy
import http.server
import json
import os
import queue
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(SOURCE_DIR, "tests", "data",
                       "featuredcategories-real.json")
MAKE_TEST_CA = os.path.join(SOURCE_DIR, "tests", "servers", "make-test-ca")
STORE_HOST = "store.steampowered.com"
# Names the HTTPS proxy case reaches through the hosts file: the proxy, and a
# gateway name that is not loopback as written, so the proxy applies to it.
PROXY_HOST = "proxy.tarnwick.test"
GATEWAY_NAME = "chat.tarnwick.test"
INSIDE = "TARNWICK_E2E_INSIDE"
BINARY = None

LOG_PREFIX = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def enter_namespace():
    """Re-executes this script in fresh network and mount namespaces."""
    if os.environ.get(INSIDE) == "1":
        return
    args = ["unshare", "-mn", "--propagation", "private"]
    if os.geteuid() != 0:
        args.insert(1, "-r")
    env = dict(os.environ, **{INSIDE: "1"})
    os.execvpe("unshare", args + [sys.executable] + sys.argv, env)


class Sandbox:
    """The namespace's loopback, hosts file and trust store."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tarnwick-e2e-")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost %s %s %s\n::1 localhost\n" %
                    (STORE_HOST, PROXY_HOST, GATEWAY_NAME))
        self.bind(hosts, "/etc/hosts")
        subprocess.run([MAKE_TEST_CA, self.dir, STORE_HOST, PROXY_HOST],
                       check=True, stdout=subprocess.DEVNULL)
        self.cert = os.path.join(self.dir, "server.pem")
        self.key = os.path.join(self.dir, "server.key")
        self.bind(os.path.join(self.dir, "ca.pem"),
                  "/etc/ssl/certs/ca-certificates.crt")

    @staticmethod
    def bind(source, target):
        subprocess.run(["mount", "--bind", source, target], check=True)


class StoreServer:
    """The store on 127.0.0.1:443. Serves the scripted replies in order (the
    last one again once they run out): each is (status, body, delay)."""

    PATH = "/api/featuredcategories?cc=us&l=english"

    def __init__(self, sandbox, replies):
        self.replies = list(replies)
        self.requests = []  # (monotonic time, path)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append((time.monotonic(), self.path))
                if self.path != StoreServer.PATH:
                    status, body, delay = 404, b"", 0
                elif len(server.replies) > 1:
                    status, body, delay = server.replies.pop(0)
                else:
                    status, body, delay = server.replies[0]
                time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 443),
                                                     Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sandbox.cert, sandbox.key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket,
                                                server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Gateway:
    """The chat server's bot gateway on localhost:8080 (python3-websockets).
    Records every text message with its arrival time."""

    def __init__(self, max_size=2 ** 20):
        """max_size: the longest message it takes (None: any); a longer one
        makes it close the connection with 1009."""
        import websockets  # Debian's python3-websockets

        self.events = queue.Queue()
        self.messages = []  # (monotonic time, text)
        self.paths = []
        self.ws = None
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def handler(ws, path=None):
            self.ws = ws
            self.paths.append(path if path is not None else ws.path)
            self.events.put(("connected", time.monotonic()))
            try:
                async for message in ws:
                    self.messages.append((time.monotonic(), message))
                    self.events.put(("message", message))
            except websockets.ConnectionClosed:
                pass
            self.events.put(("closed", time.monotonic()))

        async def serve():
            self.server = await websockets.serve(
                handler, "localhost", 8080, ping_interval=None,
                compression=None, max_size=max_size)
            started.set()

        self.thread = threading.Thread(target=self.loop.run_forever,
                                       daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(serve(), self.loop).result(10)
        started.wait(10)

    def call(self, coroutine, timeout=30):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(
            timeout)

    def wait_event(self, kind, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("gateway: no %s event" % kind)
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event[0] == kind:
                return event[1]

    def wait_messages(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.messages) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return [text for _, text in self.messages]

    def ping_later(self, data):
        """Sends a ping now; returns a function that waits for its pong and
        gives the monotonic time it arrived."""
        async def send():
            return await self.ws.ping(data)

        pong = self.call(send())

        def wait(timeout):
            async def waiter():
                await asyncio.wait_for(pong, timeout)
                return time.monotonic()
            return self.call(waiter(), timeout + 5)
        return wait

    def close(self, code, reason):
        async def close():
            await self.ws.close(code, reason)
        self.call(close())

    def stop(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        try:
            self.call(stop(), 10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


class HttpsProxy:
    """An HTTPS proxy on PROXY_HOST:3129: stunnel4 with the sandbox's
    certificate in front of tinyproxy on 127.0.0.1:3128, which tunnels to
    port 8080 only and logs each CONNECT."""

    def __init__(self, sandbox):
        self.log = os.path.join(sandbox.dir, "tinyproxy.log")
        tinyproxy_conf = os.path.join(sandbox.dir, "tinyproxy.conf")
        with open(tinyproxy_conf, "w") as f:
            f.write("Port 3128\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                    "Timeout 3600\nConnectPort 8080\nLogFile \"%s\"\n"
                    "LogLevel Connect\n" % self.log)
        stunnel_conf = os.path.join(sandbox.dir, "stunnel.conf")
        with open(stunnel_conf, "w") as f:
            f.write("foreground = yes\npid =\n[proxy]\n"
                    "accept = 127.0.0.1:3129\nconnect = 127.0.0.1:3128\n"
                    "cert = %s\nkey = %s\n" % (sandbox.cert, sandbox.key))
        self.procs = [
            subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c",
                              tinyproxy_conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL),
            subprocess.Popen(["/usr/bin/stunnel4", stunnel_conf],
                             stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL),
        ]
        wait_for_port(3128)
        wait_for_port(3129)

    def url(self):
        return "https://%s:3129" % PROXY_HOST

    def connects(self):
        """The targets of the CONNECT requests it logged."""
        with open(self.log, errors="replace") as f:
            return re.findall(r": CONNECT (\S+) HTTP/", f.read())

    def stop(self):
        for proc in self.procs:
            proc.terminate()
            proc.wait(10)


class Bot:
    """The tarnwick binary with its standard error read line by line."""

    def __init__(self, env):
        base = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
        base.update(env)
        self.proc = subprocess.Popen([BINARY], env=base,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []  # (monotonic time, line without its date prefix)
        self.raw = b""
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.raw += raw
                text = raw.rstrip(b"\n")
                if LOG_PREFIX.match(text):
                    text = text[20:]
                self.lines.append((time.monotonic(), text.decode("utf-8",
                                                                 "replace")))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout, start=0):
        """Waits for a line at index >= start that matches `pattern` (a
        regular expression, matched whole); returns (index, time)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if regex.fullmatch(self.lines[i][1]):
                        return i, self.lines[i][0]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and
                                 not self.reader.is_alive()):
                    raise AssertionError(
                        "no line matching %r; log so far:\n%s" %
                        (pattern, "\n".join(l for _, l in self.lines)))
                self.cond.wait(min(left, 0.1))

    def texts(self):
        with self.cond:
            return [l for _, l in self.lines]

    def wait_exit(self, timeout):
        code = self.proc.wait(timeout)
        self.reader.join(5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)


def store_reply(items):
    """The real store reply with its specials replaced by `items`."""
    with open(FIXTURE, "rb") as f:
        reply = json.load(f)
    template = reply["specials"]["items"][0]
    specials = []
    for item in items:
        entry = copy.deepcopy(template)
        entry.update(item)
        specials.append(entry)
    reply["specials"]["items"] = specials
    return json.dumps(reply).encode()


def free_item(app_id, name, price):
    return {"id": app_id, "name": name, "discount_percent": 100,
            "final_price": 0, "original_price": price}


def announcement(app_id, name, money):
    return ("\U0001F3AE **FREE ON STEAM** \U0001F3AE\n**%s**\n~~$%s~~ \u2192 "
            "**FREE**\nhttps://%s/app/%d" % (name, money, STORE_HOST, app_id))


def gateway_message(channel, content):
    """The exact text of a SEND_MESSAGE gateway message."""
    def escape(s):
        out = json.dumps(s, ensure_ascii=False)
        for raw, escaped in (("<", "\\u003c"), (">", "\\u003e"),
                             ("&", "\\u0026"), ("\u2028", "\\u2028"),
                             ("\u2029", "\\u2029")):
            out = out.replace(raw, escaped)
        return out
    return ('{"payload":{"channel_id":%s,"content":%s},"type":"SEND_MESSAGE"}'
            % (escape(channel), escape(content)))


class EndToEnd(unittest.TestCase):
    TOKEN = "s3cr3t-t0ken"
    CHANNEL = "4242"

    def setUp(self):
        self.sandbox = Sandbox()
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.sandbox.dir, ignore_errors=True)

    def start(self, store_replies, poll_minutes=None, gateway=True,
              extra_env=None):
        self.store = StoreServer(self.sandbox, store_replies)
        self.cleanups.append(self.store.stop)
        if gateway:
            self.gateway = Gateway()
            self.cleanups.append(self.gateway.stop)
        env = {"BOT_TOKEN": self.TOKEN, "CHANNEL_ID": self.CHANNEL}
        if poll_minutes is not None:
            env["POLL_MINUTES"] = str(poll_minutes)
        env.update(extra_env or {})
        self.bot = Bot(env)
        self.cleanups.append(self.bot.stop)
        return self.bot

    def assertTokenNeverLogged(self):
        self.assertNotIn(self.TOKEN.encode(), self.bot.raw)

    def test_posts_each_new_free_game_once_in_order(self):
        items = [
            free_item(620, "Example Quest", 1999),
            {"id": 621, "name": "Half Off", "discount_percent": 50,
             "final_price": 500, "original_price": 1000},
            free_item(622, 'Tom & Jerry <Deluxe> "Edition"', 999),
            free_item(620, "Example Quest again", 1),  # repeated id
            free_item(623, "Zero Price", 0),
            free_item(-5, "Negative \U0001F600", 5),
        ]
        bot = self.start([(200, store_reply(items), 0)])
        _, summary_at = bot.wait_line(r"Posted 3 new free games", 20)
        self.assertEqual(bot.texts(), [
            "Tarnwick bot connecting to "
            "ws://localhost:8080/ws/bot?token=REDACTED",
            "Tarnwick bot connected!",
            "Polling Steam for free games...",
            "Posted: Example Quest (was $19.99, now FREE)",
            'Posted: Tom & Jerry <Deluxe> "Edition" (was $9.99, now FREE)',
            "Posted: Negative \U0001F600 (was $0.05, now FREE)",
            "Posted 3 new free games",
        ])
        self.assertTokenNeverLogged()
        # The gateway got the token unchanged.
        self.assertEqual(self.gateway.paths,
                         ["/ws/bot?token=" + self.TOKEN])

        want = [
            gateway_message(self.CHANNEL,
                            announcement(620, "Example Quest", "19.99")),
            gateway_message(self.CHANNEL, announcement(
                622, 'Tom & Jerry <Deluxe> "Edition"', "9.99")),
            gateway_message(self.CHANNEL, announcement(
                -5, "Negative \U0001F600", "0.05")),
        ]
        self.assertEqual(self.gateway.wait_messages(3, 5), want)
        self.assertIn("\\u0026", self.gateway.messages[1][1])

        # Each announcement is followed by a 500 ms pause, the last included.
        times = [t for t, _ in self.gateway.messages]
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual(later - earlier, 0.45)
        posted_at = [t for t, l in bot.lines if l.startswith("Posted: ")]
        self.assertGreaterEqual(summary_at - posted_at[-1], 0.45)

    def test_pings_are_answered_only_after_first_poll(self):
        reply = store_reply([free_item(7, "Seven", 100)])
        bot = self.start([(200, reply, 1.5)])  # a slow store
        self.gateway.wait_event("connected", 20)
        wait_pong = self.gateway.ping_later(b"are you there")
        pong_at = wait_pong(20)
        _, summary_at = bot.wait_line(r"Posted 1 new free games", 20)
        self.assertGreaterEqual(pong_at, summary_at)
        # After the first poll the reader answers at once.
        start = time.monotonic()
        self.gateway.ping_later(b"again")(5)
        self.assertLess(time.monotonic() - start, 2)

    def test_store_failure_then_later_success(self):
        # Runs for one whole poll interval, a minute: the shortest there is.
        reply = store_reply([free_item(10, "Late Bloomer", 2500)])
        bot = self.start([(503, b"unavailable", 0), (200, reply, 0)],
                         poll_minutes=1)
        _, failed_at = bot.wait_line(r"fetch error: steam api: status 503",
                                     20)
        index, polled_at = bot.wait_line(r"Polling Steam for free games...",
                                         75, start=3)
        bot.wait_line(r"Posted 1 new free games", 20, start=index)
        self.assertEqual(bot.texts()[2:], [
            "Polling Steam for free games...",
            "fetch error: steam api: status 503",
            "Polling Steam for free games...",
            "Posted: Late Bloomer (was $25.00, now FREE)",
            "Posted 1 new free games",
        ])
        # The second poll comes one whole interval after the first ended.
        self.assertGreaterEqual(polled_at - failed_at, 59.5)
        self.assertLess(polled_at - failed_at, 65)
        self.assertEqual(
            self.gateway.wait_messages(1, 5),
            [gateway_message(self.CHANNEL,
                             announcement(10, "Late Bloomer", "25.00"))])

    def test_gateway_close_ends_reader_and_polls_go_on(self):
        # Runs for one whole poll interval, a minute: the shortest there is.
        first = store_reply([free_item(1, "First", 100)])
        second = store_reply([free_item(1, "First", 100),
                              free_item(2, "Second", 200)])
        bot = self.start([(200, first, 0), (200, second, 0)], poll_minutes=1)
        bot.wait_line(r"Posted 1 new free games", 20)
        self.gateway.close(1000, "going away")
        self.gateway.wait_event("closed", 10)
        bot.wait_line(r"ws read: .*1000.*", 10)
        index, _ = bot.wait_line(r"Polling Steam for free games...", 75,
                                 start=5)
        bot.wait_line(r"No new free games found", 20, start=index)
        lines = bot.texts()
        self.assertEqual(lines[index:index + 3], [
            "Polling Steam for free games...",
            lines[index + 1],
            "No new free games found",
        ])
        self.assertRegex(lines[index + 1], r"^send error: .+")
        self.assertEqual(len(self.gateway.messages), 1)
        self.assertIsNone(bot.proc.poll())  # still running
        self.assertTokenNeverLogged()

    def test_gateway_through_https_proxy(self):
        proxy = HttpsProxy(self.sandbox)
        self.cleanups.append(proxy.stop)
        host = GATEWAY_NAME + ":8080"
        bot = self.start(
            [(200, store_reply([free_item(30, "Tunnelled <&>", 1234)]), 0)],
            extra_env={"HTTP_PROXY": proxy.url(), "KORVAMESH_HOST": host})
        bot.wait_line(r"Posted 1 new free games", 20)
        self.assertEqual(bot.texts()[:2], [
            "Tarnwick bot connecting to ws://%s/ws/bot?token=REDACTED" % host,
            "Tarnwick bot connected!",
        ])
        self.assertEqual(self.gateway.paths, ["/ws/bot?token=" + self.TOKEN])
        self.assertEqual(
            self.gateway.wait_messages(1, 5),
            [gateway_message(self.CHANNEL,
                             announcement(30, "Tunnelled <&>", "12.34"))])
        # The reader answers through the tunnel too.
        self.gateway.ping_later(b"through the proxy")(5)
        self.assertEqual(proxy.connects(), [host])
        self.assertTokenNeverLogged()

    def test_dial_failure_is_fatal(self):
        bot = self.start([(200, store_reply([]), 0)], gateway=False)
        self.assertEqual(bot.wait_exit(60), 1)
        lines = bot.texts()
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[0], "Tarnwick bot connecting to "
                         "ws://localhost:8080/ws/bot?token=REDACTED")
        self.assertRegex(lines[1], r"^dial:\S")
        self.assertTokenNeverLogged()
        self.assertEqual(self.store.requests, [])


if __name__ == "__main__":
    enter_namespace()
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
