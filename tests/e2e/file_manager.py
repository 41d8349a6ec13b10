"""A stand-in file manager on the test session bus: it owns org.freedesktop.FileManager1, records the
addresses of every ShowItems call and answers it, as a desktop's file manager would.

Plain D-Bus over the bus socket (little-endian, just the message forms it needs), so the tests need no
D-Bus binding for Python.
"""

import os
import socket
import struct
import threading

NAME = "org.freedesktop.FileManager1"
CALL, RETURN, ERROR, SIGNAL = 1, 2, 3, 4
PATH, INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL, DESTINATION, SENDER, SIGNATURE = range(1, 9)


def _pad(buf, n):
    buf += b"\0" * (-len(buf) % n)


def _put(buf, sig, value):
    """Appends one value of a basic type at its alignment (offsets count from the message start)."""
    if sig in "so":
        _pad(buf, 4)
        data = value.encode()
        buf += struct.pack("<I", len(data)) + data + b"\0"
    elif sig == "g":
        buf += bytes([len(value)]) + value.encode() + b"\0"
    elif sig == "u":
        _pad(buf, 4)
        buf += struct.pack("<I", value)
    else:
        raise ValueError(sig)


def message(kind, serial, fields, body_sig="", body=()):
    """One message: fields is [(code, sig, value)], body the values of body_sig (basic types only)."""
    if body_sig:
        fields = fields + [(SIGNATURE, "g", body_sig)]
    head = bytearray(struct.pack("<cBBBII", b"l", kind, 0, 1, 0, serial)) + b"\0\0\0\0"
    start = len(head)
    for code, sig, value in fields:
        _pad(head, 8)
        head += bytes([code]) + bytes([1]) + sig.encode() + b"\0"
        _put(head, sig, value)
    struct.pack_into("<I", head, 12, len(head) - start)
    _pad(head, 8)
    # The body's alignment counts from its own start, which is 8-aligned.
    out = bytearray()
    for sig, value in zip(body_sig, body):
        _put(out, sig, value)
    struct.pack_into("<I", head, 4, len(out))
    return bytes(head + out)


class _Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def align(self, n):
        self.pos += -self.pos % n

    def u32(self):
        self.align(4)
        v = struct.unpack_from("<I", self.data, self.pos)[0]
        self.pos += 4
        return v

    def string(self):
        n = self.u32()
        s = self.data[self.pos:self.pos + n].decode(errors="replace")
        self.pos += n + 1
        return s

    def signature(self):
        n = self.data[self.pos]
        s = self.data[self.pos + 1:self.pos + 1 + n].decode()
        self.pos += n + 2
        return s


def _parse(data):
    """(kind, serial, {code: value}, body bytes) of one whole message."""
    kind, body_len, serial, fields_len = data[1], *struct.unpack_from("<III", data, 4)
    r = _Reader(data, 16)
    fields = {}
    while r.pos < 16 + fields_len:
        r.align(8)
        code = data[r.pos]
        r.pos += 1
        sig = r.signature()
        fields[code] = r.string() if sig in "so" else r.u32() if sig == "u" else r.signature()
    r.align(8)
    return kind, serial, fields, data[r.pos:r.pos + body_len]


class FileManager:
    """Owns the file manager's name on the bus at `address` ("unix:path=...") until close()."""

    def __init__(self, address):
        self.shown = []  # the address lists of the ShowItems calls, in order
        self._serial = 0
        self._lock = threading.Condition()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(address.split("=", 1)[1])
        self.sock.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
        if not self._line().startswith(b"OK "):
            raise RuntimeError("the session bus refused the file manager")
        self.sock.sendall(b"BEGIN\r\n")
        bus = [(PATH, "o", "/org/freedesktop/DBus"), (INTERFACE, "s", "org.freedesktop.DBus"),
               (DESTINATION, "s", "org.freedesktop.DBus")]
        self._send(CALL, bus + [(MEMBER, "s", "Hello")])
        self._send(CALL, bus + [(MEMBER, "s", "RequestName")], "su", (NAME, 4))  # DO_NOT_QUEUE
        self._owned = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()
        if not self._owned.wait(5):
            raise RuntimeError("the file manager did not get its name")

    def _line(self):
        out = b""
        while not out.endswith(b"\r\n"):
            out += self.sock.recv(1)
        return out

    def _send(self, kind, fields, body_sig="", body=()):
        self._serial += 1
        self.sock.sendall(message(kind, self._serial, fields, body_sig, body))

    def _recv(self):
        head = self._exact(16)
        body_len, fields_len = struct.unpack_from("<I", head, 4)[0], struct.unpack_from("<I", head, 12)[0]
        rest = fields_len + (-(16 + fields_len) % 8) + body_len
        return _parse(head + self._exact(rest))

    def _exact(self, n):
        data = b""
        while len(data) < n:
            got = self.sock.recv(n - len(data))
            if not got:
                raise EOFError
            data += got
        return data

    def _serve(self):
        try:
            while True:
                kind, serial, fields, body = self._recv()
                if kind == SIGNAL and fields.get(MEMBER) == "NameAcquired":
                    self._owned.set()
                if kind != CALL:
                    continue
                reply = [(REPLY_SERIAL, "u", serial), (DESTINATION, "s", fields.get(SENDER, ""))]
                if fields.get(MEMBER) == "ShowItems" and fields.get(SIGNATURE) == "ass":
                    r = _Reader(body)
                    end = r.u32()
                    end += r.pos
                    uris = []
                    while r.pos < end:
                        uris.append(r.string())
                    with self._lock:
                        self.shown.append(uris)
                        self._lock.notify_all()
                    self._send(RETURN, reply)
                else:
                    self._send(ERROR, reply + [(ERROR_NAME, "s", "org.freedesktop.DBus.Error.UnknownMethod")])
        except (OSError, EOFError):
            pass

    def wait_shown(self, count, timeout=10):
        with self._lock:
            self._lock.wait_for(lambda: len(self.shown) >= count, timeout)
            return list(self.shown)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
