#!/usr/bin/env python3
"""A TCP relay that makes a link slow: every piece of data waits DELAY_MS in each direction, and
a new connection's first piece waits one round trip more (its handshake), as a link whose round
trip is twice DELAY_MS would. For kernels without netem.

    delay_relay.py LISTEN_ADDRESS LISTEN_PORT TARGET_ADDRESS TARGET_PORT DELAY_MS
"""

import asyncio
import sys
import time


async def carry(reader, writer, delay: float, first_extra: float) -> None:
    pending: asyncio.Queue = asyncio.Queue()

    async def receive() -> None:
        extra = first_extra
        while True:
            try:
                data = await reader.read(65536)
            except ConnectionError:
                data = b""
            pending.put_nowait((time.monotonic() + delay + extra, data))
            extra = 0.0
            if not data:
                return

    async def deliver() -> None:
        while True:
            due, data = await pending.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), deliver())
    except ConnectionError:
        pass


async def main() -> None:
    listen_address, listen_port, target_address, target_port, delay_ms = sys.argv[1:6]
    delay = int(delay_ms) / 1000.0

    async def relay(client_reader, client_writer) -> None:
        try:
            server_reader, server_writer = await asyncio.open_connection(target_address, int(target_port))
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                carry(client_reader, server_writer, delay, 2 * delay),
                carry(server_reader, client_writer, delay, 0.0),
            )
        finally:
            for writer in (client_writer, server_writer):
                writer.close()

    server = await asyncio.start_server(relay, listen_address, int(listen_port))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
