#!/usr/bin/env python3
"""A man in the middle for the tests: relays every connection to a TDS server, byte for byte,
except that it rewrites the ENCRYPTION option of the client's PRELOGIN (ENCRYPT_ON -> ENCRYPT_OFF
by default), as an attacker on the network can.

With --delay-ms N every byte is held N/2 ms on its way in each direction, in order: a link of N ms
round trip (a server across a VPN), for the benchmarks.

With --drop-at-handshake it passes the PRELOGIN exchange and then ends the connection as soon as
the client starts its TLS handshake: a link dropped during the TLS pre-login; --reset-at-handshake
ends it there with a reset instead.

With --capture DIR it changes nothing and writes what each connection N carried to DIR/N.client
(from the client) and DIR/N.server (from the server), as a capture of the wire would show it.

Usage: tds_relay.py --target-port N [--encryption-value V] [--delay-ms N]
                    [--drop-at-handshake | --reset-at-handshake] [--capture DIR]
The first line on stdout is "listening on 127.0.0.1:PORT".
"""

import argparse
import itertools
import os
import socket
import struct
import sys
import threading
import time
import queue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tds_protocol as tds  # noqa: E402


def read_exactly(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return bytes(data)


def rewrite_prelogin(packet, value):
    """The packet with its ENCRYPTION option set to `value`; other packets as they are."""
    if packet[0] != tds.PKT_PRELOGIN:
        return packet
    out = bytearray(packet)
    pos = 8
    while pos < len(out) and out[pos] != 0xFF:
        kind, offset, length = struct.unpack_from(">BHH", out, pos)
        if kind == tds.PRELOGIN_ENCRYPTION and length >= 1:
            out[8 + offset] = value
        pos += 5
    return bytes(out)


def pump(source, sink, capture=None):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if capture is not None:
                capture.write(data)
                capture.flush()
            sink.sendall(data)
    except OSError:
        pass
    for s in (sink, source):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def delayed_pump(source, sink, delay):
    """pump(), each chunk sent `delay` seconds after it arrived."""
    chunks = queue.Queue()

    def send():
        while True:
            due, data = chunks.get()
            if data is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                sink.sendall(data)
            except OSError:
                break
        for s in (sink, source):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            chunks.put((time.monotonic() + delay, data))
    except OSError:
        pass
    chunks.put((time.monotonic() + delay, None))
    sender.join()


def relay(client, target_port, value, drop, delay_ms=0):
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    try:
        header = read_exactly(client, 8)
        length = struct.unpack_from(">H", header, 2)[0]
        first = header + read_exactly(client, max(0, length - 8))
        server.sendall(rewrite_prelogin(first, value))
        if drop:
            header = read_exactly(server, 8)
            length = struct.unpack_from(">H", header, 2)[0]
            client.sendall(header + read_exactly(server, max(0, length - 8)))
            read_exactly(client, 1)
            if drop == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raise EOFError()
            # What the client sent is taken first, so the connection ends with a FIN: a link
            # that went down, not one reset.
            client.settimeout(0.2)
            try:
                while client.recv(65536):
                    pass
            except OSError:
                pass
            client.shutdown(socket.SHUT_RDWR)
            raise EOFError()
    except (EOFError, OSError):
        client.close()
        server.close()
        return
    if delay_ms > 0:
        # Each chunk goes out when it is due, not when the peer's acknowledgement comes back.
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        delay = delay_ms / 2000.0
        threading.Thread(target=delayed_pump, args=(server, client, delay), daemon=True).start()
        delayed_pump(client, server, delay)
        return
    threading.Thread(target=pump, args=(server, client), daemon=True).start()
    pump(client, server)


def capture_relay(client, target_port, folder, number):
    try:
        server = socket.create_connection(("127.0.0.1", target_port))
    except OSError:
        client.close()
        return
    base = os.path.join(folder, str(number))
    with open(base + ".client", "wb") as sent, open(base + ".server", "wb") as received:
        back = threading.Thread(target=pump, args=(server, client, received), daemon=True)
        back.start()
        pump(client, server, sent)
        back.join(5)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--encryption-value", type=int, default=tds.ENCRYPT_OFF)
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--drop-at-handshake", dest="drop", action="store_const", const="close")
    parser.add_argument("--reset-at-handshake", dest="drop", action="store_const", const="reset")
    parser.add_argument("--capture", help="relays unchanged, writing each connection's bytes here")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    numbers = itertools.count(1)
    while True:
        client, _ = listener.accept()
        if args.capture:
            threading.Thread(target=capture_relay,
                             args=(client, args.target_port, args.capture, next(numbers)),
                             daemon=True).start()
            continue
        threading.Thread(target=relay, args=(client, args.target_port, args.encryption_value,
                                                 args.drop, args.delay_ms),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
