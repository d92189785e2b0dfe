#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 whose answers, over all its connections together, flow at no more
than a given rate: a CDN throttled for the whole server, however many connections a client opens.

    throttle-proxy.py LISTEN_PORT TARGET_PORT BYTES_PER_SECOND
"""
import asyncio
import sys
import time


class Bucket:
    """Tokens for the bytes sent back, shared by every connection."""

    def __init__(self, rate):
        self.rate = rate
        self.burst = max(rate * 0.02, 65536.0)
        self.tokens = 0.0
        self.last = time.monotonic()
        self.lock = asyncio.Lock()

    async def take(self, count):
        async with self.lock:  # one connection at a time, in the order they asked
            while True:
                now = time.monotonic()
                self.tokens = min(self.tokens + (now - self.last) * self.rate, self.burst)
                self.last = now
                if self.tokens >= count:
                    self.tokens -= count
                    return
                await asyncio.sleep((count - self.tokens) / self.rate)


async def pipe(reader, writer, bucket):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if bucket:
                await bucket.take(len(data))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    listen_port, target_port, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    bucket = Bucket(rate)

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, None),
                             pipe(server_reader, client_writer, bucket))

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
