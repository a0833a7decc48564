#!/usr/bin/python3
"""Measures the running bot against the local stand-in store and gateway.

- private memory of the idle bot after its first poll (Private_Dirty in
  /proc/PID/smaps_rollup) and its resident set;
- the peak resident set (VmHWM) of a bot whose first poll reads a reply of
  about 10 MB, and one just under the body cap, built from the real items;
- for each reply in HOSTILE_REPLIES (huge lists, huge names, a body without
  end), the peak resident set and the private memory two seconds after the
  poll, beside the idle figure;
- the system calls of the idle bot over IDLE_SECONDS (default 60) between two
  polls, counted by strace -f -c, once with the gateway reached directly and
  once through an HTTPS proxy (stunnel4 in front of tinyproxy);
  IDLE_SECONDS=0 skips both.

ONLY=TEXT measures only the hostile replies whose description holds TEXT.

Usage: measure_bot.py BINARY   (runs itself in namespaces of its own, like the
end-to-end tests, whose harness it uses)
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "tests", "e2e"))
import bot_e2e_test as e2e  # noqa: E402


def proc_fields(pid, name, fields):
    values = {}
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in fields:
                values[key] = int(rest.split()[0])
    return values


def big_reply(target_bytes):
    with open(e2e.FIXTURE, "rb") as f:
        reply = json.load(f)
    items = []
    for lst in ("specials", "coming_soon", "top_sellers", "new_releases"):
        items += reply[lst]["items"]
    specials = []
    size = 0
    i = 0
    while size < target_bytes:
        item = dict(items[i % len(items)])
        item["id"] = 1000000 + i
        specials.append(item)
        size += len(json.dumps(item)) + 1
        i += 1
    reply["specials"]["items"] = specials
    return json.dumps(reply).encode()


# The store client's cap on a reply body.
CAP_BYTES = 12 << 20


def with_items(items):
    return b'{"specials":{"items":[' + items + b']}}'


def empty_elements(target_bytes):
    """A list of `{}` elements, each an all-zero item, of about that size."""
    return with_items(b",".join([b"{}"] * ((target_bytes - 30) // 3)))


def ordinary_items(count):
    """`count` small items that are not free."""
    return with_items(b",".join(b'{"id":%d,"name":"Game"}' % (1000000 + i)
                                for i in range(count)))


def named_item(name_bytes, discount, char=b"n"):
    item = b'{"id":7,"name":"%s","discount_percent":%d,"final_price":0,' \
           b'"original_price":999}' % (char * name_bytes, discount)
    return with_items(item)


ENDLESS = None  # a reply body that never ends

# (what, reply body); those just under the cap are the largest that the
# client reads, the others test the cap itself.
HOSTILE_REPLIES = [
    ("60 MiB of {} elements", lambda: empty_elements(60 << 20)),
    ("{} elements just under the cap", lambda: empty_elements(CAP_BYTES - 1)),
    ("one million ordinary items", lambda: ordinary_items(1000000)),
    ("ordinary items just under the cap",
     lambda: ordinary_items((CAP_BYTES - 100) // 30)),
    ("a free item with a 30 MB name", lambda: named_item(30000000, 100)),
    ("a free item, name just under the cap",
     lambda: named_item(CAP_BYTES - 200, 100)),
    # "<" grows sixfold in the gateway message ("\u003c").
    ("a free item, name of \"<\" just under the cap",
     lambda: named_item(CAP_BYTES - 200, 100, b"<")),
    # Each 0xFF byte becomes U+FFFD, three bytes, in the name.
    ("a free item, name of 0xFF just under the cap",
     lambda: named_item(CAP_BYTES - 200, 100, b"\xff")),
    ("a non-free item with a 30 MB name", lambda: named_item(30000000, 50)),
    ("a non-free item, name just under the cap",
     lambda: named_item(CAP_BYTES - 200, 50)),
    ("an endless body (no Content-Length)", lambda: ENDLESS),
]

POLL_END = r"(No new free games found|Posted \d+ new free games|fetch error: .*)"


class EndlessStore:
    """The store on 127.0.0.1:443 answering 200 with a body that has no
    Content-Length and never ends: blanks, 1 MiB a write, until the client
    stops reading."""

    def __init__(self, sandbox):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b" " * (1 << 20)
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    pass  # the client stopped reading

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 443),
                                                     Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sandbox.cert, sandbox.key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket,
                                                server_side=True)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def measure_hostile(what, body):
    """One bot whose first poll reads `body`: its peak resident set and its
    private memory two seconds after the poll."""
    sandbox = e2e.Sandbox()
    if body is ENDLESS:
        store = EndlessStore(sandbox)
    else:
        store = e2e.StoreServer(sandbox, [(200, body, 0)])
        # A reply over the cap is cut off by the bot: no traceback for that.
        store.httpd.handle_error = lambda *args: None
    # Takes a message of any size, so that a long name is sent whole.
    gateway = e2e.Gateway(max_size=None)
    bot = e2e.Bot({"BOT_TOKEN": "t", "CHANNEL_ID": "1"})
    try:
        index, _ = bot.wait_line(POLL_END, 300)
        time.sleep(2)
        pid = bot.proc.pid
        status = proc_fields(pid, "status", {"VmHWM"})
        mem = proc_fields(pid, "smaps_rollup", {"Private_Dirty"})
        return status["VmHWM"], mem["Private_Dirty"], bot.texts()[index]
    finally:
        bot.stop()
        gateway.stop()
        store.stop()


def run(replies, env=None, sandbox=None):
    sandbox = sandbox or e2e.Sandbox()
    store = e2e.StoreServer(sandbox, replies)
    gateway = e2e.Gateway()
    bot = e2e.Bot(dict({"BOT_TOKEN": "t", "CHANNEL_ID": "1"}, **(env or {})))
    return sandbox, store, gateway, bot


def print_idle_syscalls(bot, seconds, what):
    strace = subprocess.run(
        ["timeout", "-s", "INT", str(seconds), "strace", "-f", "-c",
         "-p", str(bot.proc.pid)], capture_output=True, text=True)
    print("system calls of the idle bot over %d s, %s (strace -f -c):" %
          (seconds, what))
    print(strace.stderr.strip() or "(none)")


def main():
    e2e.enter_namespace()
    e2e.BINARY = os.path.abspath(sys.argv[1])
    idle_seconds = int(os.environ.get("IDLE_SECONDS", "60"))
    with open(e2e.FIXTURE, "rb") as f:
        fixture = f.read()

    _, store, gateway, bot = run([(200, fixture, 0)])
    bot.wait_line(r"No new free games found", 30)
    time.sleep(2)
    pid = bot.proc.pid
    mem = proc_fields(pid, "smaps_rollup", {"Rss", "Private_Dirty",
                                            "Private_Clean"})
    print("idle after first poll: Private_Dirty %d kB, Private_Clean %d kB, "
          "Rss %d kB" % (mem["Private_Dirty"], mem["Private_Clean"],
                         mem["Rss"]))
    idle_dirty = mem["Private_Dirty"]

    if idle_seconds > 0:
        print_idle_syscalls(bot, idle_seconds, "gateway reached directly")
    bot.stop()
    gateway.stop()
    store.stop()

    sandbox = e2e.Sandbox()
    proxy = e2e.HttpsProxy(sandbox)
    _, store, gateway, bot = run(
        [(200, fixture, 0)], sandbox=sandbox,
        env={"HTTP_PROXY": proxy.url(),
             "KORVAMESH_HOST": e2e.GATEWAY_NAME + ":8080"})
    bot.wait_line(r"No new free games found", 30)
    time.sleep(1)
    if idle_seconds > 0:
        print_idle_syscalls(bot, idle_seconds, "through an HTTPS proxy")
    bot.stop()
    gateway.stop()
    store.stop()
    proxy.stop()

    for target in (10_000_000, CAP_BYTES - 65536):
        reply = big_reply(target)
        _, store, gateway, bot = run([(200, reply, 0)])
        store.httpd.handle_error = lambda *args: None
        index, _ = bot.wait_line(POLL_END, 60)
        status = proc_fields(bot.proc.pid, "status", {"VmHWM", "VmRSS"})
        print("poll of a %.1f MB reply: VmHWM %d kB, VmRSS afterwards %d kB "
              "(%s)" % (len(reply) / 1e6, status["VmHWM"], status["VmRSS"],
                        bot.texts()[index]))
        bot.stop()
        gateway.stop()
        store.stop()

    print("hostile replies (idle Private_Dirty %d kB, two seconds after a "
          "poll of the real reply):" % idle_dirty)
    print("%-42s %10s %13s %10s  %s" % ("reply", "bytes", "VmHWM kB",
                                         "Dirty kB", "end of poll"))
    only = os.environ.get("ONLY")
    for what, make in HOSTILE_REPLIES:
        if only and only not in what:
            continue
        body = make()
        size = "endless" if body is ENDLESS else str(len(body))
        hwm, dirty, line = measure_hostile(what, body)
        del body
        print("%-42s %10s %13d %10s  %s" % (what, size, hwm,
                                           "%d (%+d)" % (dirty,
                                                         dirty - idle_dirty),
                                           line[:60]), flush=True)


if __name__ == "__main__":
    main()
