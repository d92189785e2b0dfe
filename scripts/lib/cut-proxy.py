#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 in front of an HTTP server that breaks the first answer to a request
whose line holds MARKER once AT bytes of its body went through: "cut" closes the connection
there, as a dropped line does; "stall" sends nothing more and keeps the connection open, as a
server that stops sending does. Later requests pass.

    cut-proxy.py LISTEN_PORT TARGET_PORT MARKER AT cut|stall LOG

LOG gets one line per answer to a request holding MARKER, "body <bytes sent on>" when it ends,
and "broken <unix time>" when the answer is broken.
"""
import asyncio
import sys
import time


class Proxy:
    def __init__(self, target_port, marker, at, mode, log):
        self.target_port = target_port
        self.marker = marker
        self.at = at
        self.mode = mode
        self.log = log
        self.broken = False

    def note(self, line):
        with open(self.log, "a") as out:
            out.write(line + "\n")

    async def handle(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                        self.target_port)
        except OSError:
            client_writer.close()
            return
        # One request at a time on a connection: the answer after a marked request is its own.
        watched = []

        async def upstream():
            try:
                while data := await client_reader.read(65536):
                    if self.marker in data:
                        watched.append(True)
                    server_writer.write(data)
                    await server_writer.drain()
            except ConnectionError:
                pass
            finally:
                server_writer.close()
                client_writer.close()

        async def downstream():
            head, body, length = b"", 0, -1
            try:
                while data := await server_reader.read(65536):
                    if not watched:
                        client_writer.write(data)
                        await client_writer.drain()
                        continue
                    if length < 0:
                        head += data
                        end = head.find(b"\r\n\r\n")
                        if end < 0:
                            client_writer.write(data)
                            await client_writer.drain()
                            continue
                        length = 0
                        for line in head[:end].split(b"\r\n")[1:]:
                            name, _, value = line.partition(b":")
                            if name.strip().lower() == b"content-length":
                                length = int(value)
                        start = len(data) - (len(head) - end - 4)
                    else:
                        start = 0
                    part = data[start:]
                    if not self.broken and body + len(part) >= self.at:
                        self.broken = True
                        client_writer.write(data[:start + self.at - body])
                        await client_writer.drain()
                        body = self.at
                        self.note("body %d" % body)
                        self.note("broken %.6f" % time.time())
                        if self.mode == "cut":
                            break
                        await asyncio.Event().wait()  # until the client gives up
                    client_writer.write(data)
                    await client_writer.drain()
                    body += len(part)
                    if body >= length:
                        self.note("body %d" % body)
                        watched.clear()
                        head, body, length = b"", 0, -1
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                client_writer.close()
                server_writer.close()

        tasks = [asyncio.ensure_future(upstream()), asyncio.ensure_future(downstream())]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for task in tasks:
            task.cancel()


async def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    proxy = Proxy(target_port, sys.argv[3].encode(), int(sys.argv[4]), sys.argv[5], sys.argv[6])
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", listen_port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
