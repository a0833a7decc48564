#!/usr/bin/python3
"""Measures the running bot against the local stand-in store and gateway.

- private memory of the idle bot after its first poll (Private_Dirty in
  /proc/PID/smaps_rollup) and its resident set;
- the peak resident set (VmHWM) of a bot whose first poll reads a reply of
  about 10 MB;
- the system calls of the idle bot over IDLE_SECONDS (default 60) between two
  polls, counted by strace -f -c; once with the gateway reached directly and
  once through an HTTPS proxy (stunnel4 in front of tinyproxy).

Usage: measure_bot.py BINARY   (runs itself in namespaces of its own, like the
end-to-end tests, whose harness it uses)
"""

import json
import os
import subprocess
import sys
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
    time.sleep(1)
    pid = bot.proc.pid
    mem = proc_fields(pid, "smaps_rollup", {"Rss", "Private_Dirty",
                                            "Private_Clean"})
    print("idle after first poll: Private_Dirty %d kB, Private_Clean %d kB, "
          "Rss %d kB" % (mem["Private_Dirty"], mem["Private_Clean"],
                         mem["Rss"]))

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
    print_idle_syscalls(bot, idle_seconds, "through an HTTPS proxy")
    bot.stop()
    gateway.stop()
    store.stop()
    proxy.stop()

    reply = big_reply(10_000_000)
    _, store, gateway, bot = run([(200, reply, 0)])
    bot.wait_line(r"No new free games found", 60)
    status = proc_fields(bot.proc.pid, "status", {"VmHWM", "VmRSS"})
    print("poll of a %.1f MB reply: VmHWM %d kB, VmRSS afterwards %d kB" %
          (len(reply) / 1e6, status["VmHWM"], status["VmRSS"]))
    bot.stop()
    gateway.stop()
    store.stop()


if __name__ == "__main__":
    main()
