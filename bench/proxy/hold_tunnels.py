"""Idle tunnels for the proxy benchmark: a loopback target that accepts and holds connections, and N
CONNECT tunnels to it through a proxy, opened and then held without a byte in either direction.

Usage: hold_tunnels.py PROXY_PORT COUNT

Talks with the benchmark script line by line:
  stdout "open <tunnels> <accepted> <failed>"   once the tunnels are set up (accepted: seen by the target)
  stdin  "check"  ->  stdout "alive <n>"        tunnels still open on both ends
  stdin  "close" or end of input                closes everything and exits
"""

import asyncio
import sys

OPEN_AT_ONCE = 64        # CONNECTs in flight at a time, so that no listen backlog overflows
ANSWER_TIMEOUT_S = 20


class Target:
    """Accepts connections on a free loopback port and holds each until the peer closes it."""

    def __init__(self):
        self.accepted = 0
        self.open = 0
        self.server = None
        self.port = 0

    async def start(self):
        self.server = await asyncio.start_server(self._hold, "127.0.0.1", 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]

    async def _hold(self, reader, writer):
        self.accepted += 1
        self.open += 1
        try:
            while await reader.read(65536):
                pass
        except OSError:
            pass
        finally:
            self.open -= 1
            writer.close()


class Tunnel:
    """One CONNECT tunnel through the proxy; `watch` notes when the proxy side ends it."""

    def __init__(self):
        self.reader = None
        self.writer = None
        self.closed = False

    async def open(self, proxy_port, target_port):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", proxy_port)
        authority = f"127.0.0.1:{target_port}"
        self.writer.write(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
        await self.writer.drain()
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), ANSWER_TIMEOUT_S)
        status = head.split(b" ", 2)[1] if head.count(b" ") >= 1 else b""
        if status != b"200":
            raise ConnectionError(head.split(b"\r\n", 1)[0].decode(errors="replace"))

    async def watch(self):
        try:
            await self.reader.read(1)
        except OSError:
            pass
        self.closed = True

    def close(self):
        if self.writer is not None:
            self.writer.close()


async def open_tunnels(proxy_port, target_port, count):
    gate = asyncio.Semaphore(OPEN_AT_ONCE)
    tunnels, failed = [], 0

    async def one():
        nonlocal failed
        tunnel = Tunnel()
        async with gate:
            try:
                await tunnel.open(proxy_port, target_port)
            except (OSError, ConnectionError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                failed += 1
                tunnel.close()
                return
        tunnels.append(tunnel)

    await asyncio.gather(*(one() for _ in range(count)))
    return tunnels, failed


async def main(proxy_port, count):
    target = Target()
    await target.start()
    tunnels, failed = await open_tunnels(proxy_port, target.port, count)
    watchers = [asyncio.create_task(t.watch()) for t in tunnels]
    await asyncio.sleep(0.2)   # the last accepts reach the target
    print(f"open {len(tunnels)} {target.accepted} {failed}", flush=True)

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if line.strip() != "check":
            break
        alive = sum(1 for t in tunnels if not t.closed)
        print(f"alive {min(alive, target.open)}", flush=True)

    for t in tunnels:
        t.close()
    await asyncio.wait(watchers, timeout=5)
    for _ in range(50):   # the target sees each end before the loop stops
        if target.open == 0:
            break
        await asyncio.sleep(0.1)
    target.server.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
