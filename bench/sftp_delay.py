#!/usr/bin/env python3
"""A TCP delay line on loopback: listens on 127.0.0.1:LISTEN and relays each
connection to 127.0.0.1:TARGET, holding every chunk of bytes for DELAY_MS in
each direction before passing it on (so the round trip grows by twice the
delay, with the bandwidth left alone). Stands in for a netem qdisc where the
kernel has none. Usage: sftp_delay.py LISTEN TARGET DELAY_MS"""
import asyncio
import sys
import time


async def pipe(reader, writer, delay):
    queue = asyncio.Queue()

    async def pump():
        while True:
            data = await reader.read(262144)
            await queue.put((time.monotonic() + delay, data))
            if not data:
                return

    async def drain():
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(pump(), drain())
    except (ConnectionError, OSError):
        writer.close()


async def main():
    listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000

    async def handle(r1, w1):
        r2, w2 = await asyncio.open_connection("127.0.0.1", target)
        await asyncio.gather(pipe(r1, w2, delay), pipe(r2, w1, delay))
        w1.close()
        w2.close()

    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()


asyncio.run(main())
