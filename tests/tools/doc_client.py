#!/usr/bin/env python3
"""A remote-call client written from docs/protocol.md alone, against the built fileop-server.

    doc_client.py FILEOP_SERVER

Starts the server on a pipe of its own, finds the socket from the server's "listening on" line,
and speaks the protocol as the document describes it: the tags, the handshake maps, a
GetServerInfo call, an unknown call (an error record), QuitServer (the server answers, then
closes: a later write fails with a broken pipe). Exits 0 when every step matched the document.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import time


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def encode(value):
    if value is None:
        return struct.pack(">I", 0)
    if isinstance(value, bool):
        return struct.pack(">II", 2, 1 if value else 0)
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return struct.pack(">Ii", 1, value)
        return struct.pack(">Iq", 8, value)
    if isinstance(value, float):
        return struct.pack(">Id", 3, value)
    if isinstance(value, str):
        text = value.encode("utf-8")
        return struct.pack(">II", 4, len(text)) + pad(text)
    if isinstance(value, bytes):
        return struct.pack(">II", 5, len(value)) + pad(value)
    if isinstance(value, list):
        return struct.pack(">Ii", 6, len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, dict):
        return struct.pack(">Ii", 7, len(value)) + b"".join(
            encode(k) + encode(v) for k, v in value.items())
    raise TypeError(value)


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def take(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the stream")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def value(self, depth=0):
        (kind,) = struct.unpack(">I", self.take(4))
        if kind == 0:
            return None
        if kind == 1:
            return struct.unpack(">i", self.take(4))[0]
        if kind == 2:
            return struct.unpack(">I", self.take(4))[0] != 0
        if kind == 3:
            return struct.unpack(">d", self.take(8))[0]
        if kind in (4, 5):
            (length,) = struct.unpack(">I", self.take(4))
            data = self.take(length)
            self.take(-length % 4)
            return data.decode("utf-8") if kind == 4 else data
        if kind in (6, 7):
            (count,) = struct.unpack(">i", self.take(4))
            if count < 0 or depth >= 512:
                raise ValueError("bad count or nesting")
            if kind == 6:
                return [self.value(depth + 1) for _ in range(count)]
            result = {}
            for _ in range(count):
                key = self.value(depth + 1)
                item = self.value(depth + 1)
                result.setdefault(key, item)  # the first value of a repeated key wins
            return result
        if kind == 8:
            return struct.unpack(">q", self.take(8))[0]
        if kind == 9:
            return ("date", struct.unpack(">q", self.take(8))[0])
        raise ValueError("type id %d" % kind)


def check(condition, what):
    if not condition:
        print("doc_client: " + what, file=sys.stderr)
        sys.exit(1)


def main():
    pipe = "\\\\.\\pipe\\oxcore-doc-client-%d" % os.getpid()
    server = subprocess.Popen([sys.argv[1], "--pipe", pipe], stderr=subprocess.PIPE, text=True)
    line = server.stderr.readline()
    found = re.search(r" listening on \S+ \((/[^)]*)\)", line)
    check(found is not None, "no socket path in the listening line: " + line)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.connect(found.group(1))
    reader = Reader(sock)

    sock.sendall(b"OXNC" + struct.pack(">I", 300))
    check(reader.take(8) == b"OXNC" + struct.pack(">I", 300), "bad server tag")
    sock.sendall(encode({"version": 300, "protocol": 300,
                         "client-id": "doc_client-%d" % os.getpid(), "pid": os.getpid()}))
    hello = reader.value()
    check(isinstance(hello, dict) and hello.get("version") == 300 and hello.get("protocol") == 300
          and str(hello.get("server-id", "")).endswith("-%d" % server.pid), "handshake %r" % hello)

    sock.sendall(encode(["GetServerInfo", {}]))
    record = reader.value()
    check(isinstance(record, list) and record[0] == 0 and isinstance(record[1], dict),
          "result %r" % record)
    info = record[1]
    check(info.get("pid") == server.pid and info.get("version")
          and info.get("started", ("",))[0] == "date", "info %r" % info)

    sock.sendall(encode(["NoSuchCall", {"n": 5000000000, "x": 2.5, "b": b"\x01\x02\x03"}]))
    record = reader.value()
    check(record[0] == 1 and record[1].get("errReason") == "kUnknownCall", "error %r" % record)

    sock.sendall(encode(["QuitServer", {}]))
    record = reader.value()
    check(record[0] == 0, "QuitServer answer %r" % record)
    check(server.wait(30) == 0, "the server did not exit 0")
    try:
        for _ in range(3):
            sock.sendall(encode(None))
            time.sleep(0.05)
        check(False, "a write after QuitServer's answer succeeded")
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("doc_client: every step as protocol.md says")


if __name__ == "__main__":
    main()
