"""A stand-in for the chat server's bot gateway, built on python3-websockets.

Run it with Debian's Python, which has the websockets package:

    /usr/bin/python3 tests/servers/gateway_peer.py [--port N]

It serves ws://127.0.0.1:N/ws/bot (any query, so any token) to one client at a
time. --port 0, the default, picks a free port. Everything it reports goes to
standard output, one line per event, flushed at once:

    listening N          first line: the port it serves on
    connected "TARGET"   a client finished the handshake; TARGET is the
                         request target as sent, e.g. "/ws/bot?token=abc"
    "TEXT"               one text message received, as a JSON string in
                         UTF-8 (only '"', '\\' and control characters
                         escaped)
    binary N             one binary message of N bytes received
    pong "DATA"          the answer to our ping arrived, with its payload
    closed CODE "REASON" the connection ended; CODE is the close status the
                         client sent (1006 when it sent none). After a close
                         that the peer started, this comes once the client
                         ends the TCP connection, or one second later.

Lines that start with a quotation mark are messages; every other line starts
with one of the words above.

Commands on standard input, one per line, act on the current client:

    ping [DATA]          send a ping carrying DATA (may be empty)
    send TEXT            send TEXT as a text message
    sendbig N            send a text message of N bytes ("x" repeated)
    close CODE [REASON]  start the closing handshake with CODE and REASON
    quit                 stop serving and exit

End of input stops it too. It never speaks to anything but 127.0.0.1.
"""

import argparse
import asyncio
import json
import sys

import websockets


# Messages are printed as UTF-8 whatever the locale says.
sys.stdout.reconfigure(encoding="utf-8")


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.client = None
        self.done = asyncio.Event()

    async def handle(self, ws, path=None):
        target = path if path is not None else ws.path
        # websockets keeps the request line's non-ASCII bytes as surrogates.
        target = target.encode("ascii", "surrogateescape").decode(
            "utf-8", "replace")
        if not target.startswith("/ws/bot"):
            await ws.close(1008, "unknown path")
            return
        self.client = ws
        report("connected " + json.dumps(target, ensure_ascii=False))
        try:
            async for message in ws:
                if isinstance(message, str):
                    report(json.dumps(message, ensure_ascii=False))
                else:
                    report("binary %d" % len(message))
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.client is ws:
                self.client = None
            code = ws.close_code if ws.close_code is not None else 1006
            report("closed %d %s" % (code, json.dumps(ws.close_reason or "")))

    async def ping(self, ws, data):
        try:
            waiter = await ws.ping(data.encode())
            await waiter
            report("pong " + json.dumps(data))
        except websockets.ConnectionClosed:
            pass

    async def command(self, line):
        verb, _, rest = line.partition(" ")
        if verb == "quit":
            self.done.set()
            return
        ws = self.client
        if ws is None:
            report("error no client")
            return
        if verb == "ping":
            asyncio.ensure_future(self.ping(ws, rest))
        elif verb == "send":
            await ws.send(rest)
        elif verb == "sendbig":
            await ws.send("x" * int(rest))
        elif verb == "close":
            code, _, reason = rest.partition(" ")
            asyncio.ensure_future(ws.close(int(code), reason))
        else:
            report("error unknown command " + json.dumps(verb))

    async def read_commands(self):
        loop = asyncio.get_running_loop()
        while not self.done.is_set():
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                self.done.set()
                return
            line = line.rstrip("\n")
            if line:
                await self.command(line)


async def main():
    parser = argparse.ArgumentParser(description="bot gateway stand-in")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    peer = Peer()
    # No size limit on incoming messages, no compression, no keep-alive pings
    # of its own: the client's behaviour alone shows on the wire. After a
    # closing handshake it waits one second for the client to end the TCP
    # connection (the bot never does) before it drops it.
    async with websockets.serve(peer.handle, "127.0.0.1", args.port,
                                max_size=None, compression=None,
                                ping_interval=None,
                                close_timeout=1) as server:
        port = server.sockets[0].getsockname()[1]
        report("listening %d" % port)
        asyncio.ensure_future(peer.read_commands())
        await peer.done.wait()


if __name__ == "__main__":
    asyncio.run(main())
