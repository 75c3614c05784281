#!/usr/bin/env python3
"""Bulk TCP transfer for the benchmark, directly or through a SOCKS5 proxy.

  bulk_transfer.py serve ADDRESS PORT
  bulk_transfer.py run ADDRESS PORT SECONDS STREAMS up|down [SOCKS_HOST:SOCKS_PORT]
  bulk_transfer.py ping ADDRESS PORT COUNT [SOCKS_HOST:SOCKS_PORT]

"run" prints the Gbit/s carried over all streams: bytes the client sent (up) or received (down).
"ping" prints the median microseconds of a connection's set-up (to its first answer) and of a
1 KB request answered by 1 KB, over COUNT connections of ten round trips each.
"""
import socket
import statistics
import struct
import sys
import threading
import time

CHUNK = 1 << 20


def serve(address, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(256)

    def handle(connection):
        with connection:
            mode = connection.recv(1)
            buffer = bytearray(CHUNK)
            try:
                if mode == b"U":
                    while connection.recv_into(buffer):
                        pass
                elif mode == b"R":
                    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    while True:
                        request = receive_exactly(connection, 1024)
                        if request is None:
                            break
                        connection.sendall(request)
                elif mode == b"D":
                    view = memoryview(buffer)
                    while True:
                        connection.sendall(view)
            except OSError:
                pass

    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection,), daemon=True).start()


def receive_exactly(connection, length):
    data = b""
    while len(data) < length:
        part = connection.recv(length - len(data))
        if not part:
            return None
        data += part
    return data


def ping(address, port, count, proxy):
    setups, trips = [], []
    request = bytes(1024)
    for _ in range(count):
        began = time.perf_counter()
        s = connect(address, port, proxy)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"R" + request)
        receive_exactly(s, 1024)
        setups.append(time.perf_counter() - began)
        for _ in range(10):
            began = time.perf_counter()
            s.sendall(request)
            receive_exactly(s, 1024)
            trips.append(time.perf_counter() - began)
        s.close()
    print("%.0f %.0f" % (statistics.median(setups) * 1e6, statistics.median(trips) * 1e6))


def connect(address, port, proxy):
    if proxy is None:
        return socket.create_connection((address, port), timeout=10)
    host, proxy_port = proxy.rsplit(":", 1)
    s = socket.create_connection((host, int(proxy_port)), timeout=10)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise OSError("SOCKS5 greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(address) + struct.pack("!H", port))
    reply = b""
    while len(reply) < 10:
        part = s.recv(10 - len(reply))
        if not part:
            raise OSError("SOCKS5 proxy closed")
        reply += part
    if reply[1] != 0:
        raise OSError("SOCKS5 CONNECT failed: %d" % reply[1])
    return s


def run(address, port, seconds, streams, direction, proxy):
    counts = [0] * streams
    start = threading.Barrier(streams + 1)
    sockets = [connect(address, port, proxy) for _ in range(streams)]

    def worker(index):
        s = sockets[index]
        s.settimeout(seconds + 10)
        s.sendall(b"U" if direction == "up" else b"D")
        buffer = bytearray(CHUNK)
        view = memoryview(buffer)
        start.wait()
        deadline = time.monotonic() + seconds
        carried = 0
        try:
            while time.monotonic() < deadline:
                carried += s.send(view) if direction == "up" else s.recv_into(buffer)
        except OSError:
            pass
        counts[index] = carried

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    start.wait()
    began = time.monotonic()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - began
    for s in sockets:
        s.close()
    print("%.2f" % (sum(counts) * 8 / elapsed / 1e9))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "ping":
        ping(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    else:
        run(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6],
            sys.argv[7] if len(sys.argv) > 7 else None)
