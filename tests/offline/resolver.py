#!/usr/bin/env python3
"""A name server for the tests that answers every question "no such name" and writes each
name it was asked for to a log, one line each: the tests' own names live in /etc/hosts (or
are localhost, answered with the loopback addresses), so every line is a name some program
tried to look up outside this machine. The machine's own name (gethostname) is answered the
same way but not written down.

    resolver.py LOG [ADDRESS]     listens on ADDRESS (127.0.0.1) port 53, UDP and TCP

Prints "ready" once it listens. It ends with the process that started it."""
import ctypes
import os
import signal
import socket
import struct
import sys
import threading


def question(packet):
    """The first question's name and type, or None when the packet is not a query."""
    if len(packet) < 12:
        return None
    pos, labels = 12, []
    while pos < len(packet):
        n = packet[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(packet) or len(labels) > 127:
            return None
        labels.append(packet[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(packet):
        return None
    qtype = struct.unpack(">H", packet[pos:pos + 2])[0]
    return ".".join(labels).lower(), qtype, pos + 4


def answer(packet):
    """The reply, and the name and type asked for when it was a name outside this machine."""
    q = question(packet)
    if q is None:
        return None, None
    name, qtype, end = q
    ident, flags = struct.unpack(">HH", packet[:4])
    # A response with the query's opcode and recursion flag, recursion available.
    flags = 0x8000 | (flags & 0x7900) | 0x0080
    head = packet[12:end]
    # localhost and the names under it are this machine's by definition (where /etc/hosts
    # lacks them, as on a bare system): the loopback addresses, nothing recorded.
    if name == "localhost" or name.endswith(".localhost"):
        data = {1: socket.inet_pton(socket.AF_INET, "127.0.0.1"), 28: socket.inet_pton(socket.AF_INET6, "::1")}.get(qtype)
        if data is None:
            return struct.pack(">HHHHHH", ident, flags, 1, 0, 0, 0) + head, None
        record = struct.pack(">HHHIH", 0xC00C, qtype, 1, 0, len(data)) + data
        return struct.pack(">HHHHHH", ident, flags, 1, 1, 0, 0) + head + record, None
    # Every other name: no such name. This machine's own name is not recorded: a system whose
    # /etc/hosts lacks it (a bare debootstrap) sends it here when sudo or git's guess of an
    # e-mail address looks it up.
    nxdomain = struct.pack(">HHHHHH", ident, flags | 3, 1, 0, 0, 0) + head
    if name == OWN_NAME:
        return nxdomain, None
    return nxdomain, (name, qtype)


OWN_NAME = socket.gethostname().lower().rstrip(".")


TYPES = {1: "A", 28: "AAAA", 5: "CNAME", 12: "PTR", 15: "MX", 16: "TXT", 33: "SRV", 65: "HTTPS"}
lock = threading.Lock()


def record(log, asked):
    name, qtype = asked
    with lock, open(log, "a") as f:
        f.write(f"{name} {TYPES.get(qtype, qtype)}\n")


def serve_udp(sock, log):
    while True:
        packet, peer = sock.recvfrom(4096)
        reply, asked = answer(packet)
        if reply:
            if asked:
                record(log, asked)
            sock.sendto(reply, peer)


def serve_tcp_client(conn, log):
    with conn:
        conn.settimeout(5)
        try:
            while True:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    return
                packet = conn.recv(struct.unpack(">H", head)[0], socket.MSG_WAITALL)
                reply, asked = answer(packet)
                if not reply:
                    return
                if asked:
                    record(log, asked)
                conn.sendall(struct.pack(">H", len(reply)) + reply)
        except OSError:
            return


def serve_tcp(sock, log):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn, log), daemon=True).start()


def main():
    log = sys.argv[1]
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    # PR_SET_PDEATHSIG: gone with whoever started it, even when that is killed.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
    if os.getppid() == 1:
        return
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, 53))
    tcp.listen(64)
    threading.Thread(target=serve_tcp, args=(tcp, log), daemon=True).start()
    print("ready", flush=True)
    serve_udp(udp, log)


if __name__ == "__main__":
    main()
