#!/usr/bin/env python3
"""A small TDS 7.x and 8.0 server for the tests: logs clients in, runs a T-SQL subset, records what it got.

Usage: tds_server.py --port 0 --user U --password P [--allow-integrated] [--kerberos-keytab FILE]
                     [--windows-login DOMAIN\\USER ...] [--database NAME ...]
                     [--state FILE | --seed FILE] [--record FILE] [--stream-ms N] [--reply-delay-ms N]
                     [--encryption {not-supported,off,required} --tls-cert FILE --tls-key FILE]
                     [--tls-offer {current,tls1.0,rsa-key-exchange}] [--strict {off,offered,forced}]
                     [--fault {stall,drop}:{before,after}:N:TEXT]
The first line on stdout is "listening on 127.0.0.1:PORT".
"""

import argparse
import itertools
import json
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tds_integrated as integrated  # noqa: E402
import tds_protocol as tds  # noqa: E402
from tds_engine import Engine, Session  # noqa: E402
from tds_sql import Shutdown, SqlError, fold  # noqa: E402

PROGRAM_NAME = "Microsoft SQL Server"
PROGRAM_VERSION = (15, 0, 0x07, 0xD0)  # 15.0.2000
SERVER_VERSION_BYTES = bytes([15, 0, 0x07, 0xD0, 0, 0])
# SQL Server 2022, the first with TDS 8.0 (strict encryption).
PROGRAM_VERSION_2022 = (16, 0, 0x03, 0xE8)  # 16.0.1000
SERVER_VERSION_BYTES_2022 = bytes([16, 0, 0x03, 0xE8, 0, 0])
TLS_HANDSHAKE_RECORD = 0x16
# What a client sends (MS-TDS 2.2.3.1.1): SQL batch, pre-TDS 7 login, RPC, attention, bulk load,
# federated authentication token, transaction manager request, LOGIN7, SSPI, PRELOGIN.
CLIENT_PACKET_TYPES = frozenset((1, 2, 3, 6, 7, 8, 14, 16, 17, 18))
TDS8_ALPN = "tds/8.0"


class ClientGone(Exception):
    pass


class Attention(Exception):
    pass


class Recorder:
    """Appends one JSON line per event with a single write, so tests see it at once."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644) if path else None

    def write(self, event, **fields):
        if self.fd is None:
            return
        fields["event"] = event
        self._append(json.dumps(fields))

    def batch(self, conn, text):
        # The hot path: only the text needs JSON escaping.
        if self.fd is not None:
            self._append('{"conn": %d, "text": %s, "event": "batch"}' % (conn, json.dumps(text)))

    def _append(self, line):
        data = (line + "\n").encode("utf-8")
        with self.lock:
            os.write(self.fd, data)


def log(text):
    sys.stderr.write("tds_server: %s\n" % text)
    sys.stderr.flush()


class Connection:
    """One client: reads its requests, answers with token streams."""

    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        self.spid = 50 + number
        self.rbuf = bytearray()
        self.minor = 4
        self.packet_size = tds.DEFAULT_PACKET
        self.packet_id = 1
        self.out = bytearray()
        self.replying = False  # the current reply's first packet went out
        self.pending_done = None
        self.depth = 0  # procedures running: their statements end in DONEINPROC
        self.session = None
        self.login = None
        self.tls = None  # while set, the bytes on the socket are TLS records
        self.tls_in = self.tls_out = None
        self.login_encrypted = self.session_encrypted = False

    # ------------------------------------------------------------ reading

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ClientGone()
        if self.tls is None:
            self.rbuf += chunk
            return
        self.tls_in.write(chunk)
        try:
            while True:
                self.rbuf += self.tls.read(65536)
        except ssl.SSLWantReadError:
            pass  # the rest of the record is still on its way
        except ssl.SSLZeroReturnError:
            raise ClientGone()
        except ssl.SSLError as e:
            raise tds.ProtocolError("TLS: %s" % e)

    def _write(self, data):
        if self.tls is not None:
            self.tls.write(data)
            data = self.tls_out.read()
        self.sock.sendall(data)

    def _packet_ready(self):
        # A first byte that starts no client packet (a TLS record sent to a server without
        # TDS 8.0, say) ends the connection at once, without waiting for a length it never meant.
        if self.rbuf and self.rbuf[0] not in CLIENT_PACKET_TYPES:
            raise tds.ProtocolError("packet type 0x%02x" % self.rbuf[0])
        if len(self.rbuf) < 8:
            return False
        length = struct.unpack_from(">H", self.rbuf, 2)[0]
        if length < 8 or length > tds.MAX_PACKET + 1:
            raise tds.ProtocolError("packet length %d" % length)
        return len(self.rbuf) >= length

    def _take_packet(self):
        kind, status, length = self.rbuf[0], self.rbuf[1], struct.unpack_from(">H", self.rbuf, 2)[0]
        payload = bytes(self.rbuf[8:length])
        del self.rbuf[:length]
        return kind, status, payload

    def read_message(self):
        """A whole request: packets up to the one marked end-of-message."""
        parts, first = [], None
        while True:
            while not self._packet_ready():
                self._fill()
            kind, status, payload = self._take_packet()
            if kind == tds.PKT_ATTENTION and first is None:
                return kind, b""
            if first is None:
                first = kind
            elif kind != first:
                raise tds.ProtocolError("packet type %d inside a message of type %d" % (kind, first))
            parts.append(payload)
            if status & tds.STATUS_EOM:
                return first, b"".join(parts)

    def wait(self, seconds):
        """WAITFOR: sleeps, but answers an attention or a vanished client at once.

        With --stream-ms N it streams instead, as a server running a long loop of statements
        does: every N milliseconds a packet full of DONEINPROC tokens goes out."""
        deadline = self.server.clock() + seconds
        interval = self.server.stream_ms / 1000.0
        next_packet = self.server.clock()
        while True:
            if interval > 0 and self.server.clock() >= next_packet:
                self._stream_packet()
                next_packet += interval
            if self._packet_ready():
                if self.rbuf[0] == tds.PKT_ATTENTION:
                    self._take_packet()
                    raise Attention()
                raise tds.ProtocolError("request while a batch runs")
            remaining = deadline - self.server.clock()
            if remaining <= 0:
                return
            if self.server.stopping.is_set():
                raise ClientGone()
            pause = min(remaining, 0.2)
            if interval > 0:
                pause = max(0.0, min(pause, next_packet - self.server.clock()))
            ready, _, _ = select.select([self.sock], [], [], pause)
            if ready:
                self._fill()

    def _stream_packet(self):
        before = self.packet_id
        while self.packet_id == before:  # _emit sends the packet once it is full
            self._emit(tds.done(tds.DONE_MORE, 0, 0, self.minor, token=0xFF))

    # ------------------------------------------------------------ writing

    def _emit(self, token):
        if self.pending_done is not None:
            status, cmd, count, kind = self.pending_done
            self.pending_done = None
            self.out += tds.done(status | tds.DONE_MORE, cmd, count, self.minor, kind)
        self.out += token
        # Like SQL Server's output buffer, a packet goes out as soon as it is full; the rest
        # waits for the batch's end or a flush.
        if len(self.out) >= self.packet_size - 8:
            self._send(final=False)

    def _send(self, final, kind=tds.PKT_REPLY, partial=False):
        """Sends the buffered bytes in packets of the negotiated size; only whole ones unless final
        or partial (a flush: the last packet is short and does not end the message)."""
        if not self.replying and self.server.reply_delay > 0:
            time.sleep(self.server.reply_delay)  # a server that far away: the whole reply arrives that late
        self.replying = not final
        room, data = self.packet_size - 8, self.out
        end = len(data) if final or partial else len(data) - len(data) % room
        chunks, pos = [], 0
        while pos < end or (final and not chunks):
            piece = data[pos:min(pos + room, end)]
            pos += len(piece)
            status = tds.STATUS_EOM if final and pos >= end else 0
            chunks.append(tds.HEADER.pack(kind, status, len(piece) + 8, self.spid, self.packet_id, 0))
            chunks.append(bytes(piece))
            self.packet_id = (self.packet_id + 1) & 0xFF
        del self.out[:end]
        self._write(b"".join(chunks))

    def flush(self):
        """RAISERROR ... WITH NOWAIT: what is buffered goes out now, in a packet that does not end
        the message."""
        if self.out:
            self._send(final=False, partial=True)

    def _done(self, status, cmd, count, token=tds.TOKEN_DONE):
        self._emit(b"")
        self.pending_done = (status, cmd, count, token)

    def finish(self, extra_status=0):
        if self.pending_done is not None:
            status, cmd, count, token = self.pending_done
            self.pending_done = None
            self.out += tds.done(status | extra_status, cmd, count, self.minor, token)
        else:
            self.out += tds.done(extra_status, 0, 0, self.minor)
        self._send(final=True)

    def acknowledge_attention(self):
        """Ends a cut batch: what it had produced still goes out (the last statement's DONE with
        DONE_MORE, as more follows), then the acknowledgement, a DONE with DONE_ATTN alone."""
        self._emit(b"")
        self.out += tds.done(tds.DONE_ATTN, 0, 0, self.minor)
        self._send(final=True)

    # Output interface used by the engine.
    def error(self, number, cls, text, state, line):
        self._emit(tds.message(True, number, state, cls, text, self.server.name, "", line, self.minor))

    def info(self, number, cls, text, state, line):
        self._emit(tds.message(False, number, state, cls, text, self.server.name, "", line, self.minor))

    def done_error(self):
        self.done(0, error=True)

    def done(self, cmd, count=None, error=False, result=False):
        """Ends a statement: DONE in a batch, DONEINPROC inside a procedure; count is for DONE_COUNT."""
        nocount = self.session is not None and self.session.options.get("NOCOUNT")
        if self.depth and nocount and not result and not error:
            return  # NOCOUNT keeps a procedure's statements without results quiet
        status = (tds.DONE_ERROR if error else 0) | (tds.DONE_COUNT if count is not None and not nocount else 0)
        self._done(status, cmd, count or 0, tds.TOKEN_DONEINPROC if self.depth else tds.TOKEN_DONE)

    def proc_enter(self):
        self.depth += 1

    def proc_exit(self, value):
        """The outermost procedure ends in its return code and a DONEPROC; a nested one is a statement."""
        self.depth -= 1
        if self.depth:
            self.done(tds.CMD_EXECUTE)
            return
        self._emit(tds.return_status(value))
        self._done(0, tds.CMD_EXECUTE, 0, tds.TOKEN_DONEPROC)

    def result(self, columns, rows):
        self._emit(tds.colmetadata(columns, self.minor))
        for values in rows:
            self._emit(tds.row(columns, values))

    def env_database(self, new, old):
        self._emit(tds.envchange(1, new, old))

    def env_language(self, name):
        self._emit(tds.envchange(2, name, ""))

    def env_transaction(self, begin, rollback=False):
        if self.minor < 2:
            return
        descriptor = struct.pack("<Q", self.spid << 32 | 1)
        if begin:
            self._emit(tds.envchange_bytes(8, descriptor, b""))
        else:
            self._emit(tds.envchange_bytes(10 if rollback else 9, b"", descriptor))

    # ------------------------------------------------------------ login

    def do_login(self):
        strict = self.server.strict
        if strict != "off" and self._first_byte() == TLS_HANDSHAKE_RECORD:
            kind, payload = self._tds8_prelogin()
        elif strict == "forced":
            # Force Strict Encryption: a TDS 7.x client's clear PRELOGIN is no TLS handshake, and
            # the server ends the connection without a word.
            self.server.recorder.write("prelogin", conn=self.number, client_encryption=None,
                                       server_encryption=None, follows=tds.REFUSED, tds8=False)
            return False
        else:
            kind, payload = self._tds7_prelogin()
            if kind is None:
                return False
        return self._login(kind, payload)

    def _first_byte(self):
        while not self.rbuf:
            self._fill()
        return self.rbuf[0]

    def _tds8_prelogin(self):
        """TDS 8.0: the TLS handshake on the bare socket, from the client's first byte; the
        PRELOGIN exchange inside it. Returns the message after it."""
        self.tls_in, self.tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.strict_context.wrap_bio(self.tls_in, self.tls_out, server_side=True)
        first = bytes(self.rbuf[:8])
        self.tls_in.write(bytes(self.rbuf))
        self.rbuf.clear()
        while True:
            try:
                tls.do_handshake()
                finished = True
            except ssl.SSLWantReadError:
                finished = False
            except ssl.SSLError as e:
                alert = self.tls_out.read()
                if alert:
                    self.sock.sendall(alert)
                raise tds.ProtocolError("TLS handshake: %s" % e)
            records = self.tls_out.read()
            if records:
                self.sock.sendall(records)
            if finished:
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ClientGone()
            self.tls_in.write(chunk)
        self.tls = tls
        # The client's first records may have come with its Finished.
        try:
            while True:
                self.rbuf += tls.read(65536)
        except ssl.SSLWantReadError:
            pass
        self.login_encrypted = self.session_encrypted = True
        self.server.recorder.write("tls", conn=self.number, first_bytes=first.hex(),
                                   alpn=tls.selected_alpn_protocol(), protocol=tls.version())
        kind, payload = self.read_message()
        if kind != tds.PKT_PRELOGIN:
            raise tds.ProtocolError("expected PRELOGIN inside TLS, got packet type %d" % kind)
        options = tds.parse_prelogin(payload)
        raw = options.get(tds.PRELOGIN_ENCRYPTION, b"")
        client = raw[0] if raw else None
        # The session is encrypted already: the ENCRYPTION option negotiates nothing more.
        self.server.recorder.write("prelogin", conn=self.number, client_encryption=client,
                                   server_encryption=tds.ENCRYPT_ON, follows=tds.WHOLE_SESSION,
                                   tds8=True)
        self.out += tds.prelogin_reply(SERVER_VERSION_BYTES_2022, tds.ENCRYPT_ON)
        self._send(final=True)
        return self.read_message()

    def _tds7_prelogin(self):
        """TDS 7.x: PRELOGIN in clear, TLS inside PRELOGIN packets if negotiated. Returns the
        message after it, or (None, None) when the server refuses the client."""
        kind, payload = self.read_message()
        if kind == tds.PKT_PRELOGIN:
            follows = self._prelogin(payload)
            if follows == tds.REFUSED:
                return None, None
            if follows != tds.PLAIN:
                self._tls_handshake()
            kind, payload = self.read_message()
            if follows == tds.LOGIN_ONLY:
                self.tls = None  # only the login went through TLS; the rest is in clear
        elif self.server.encryption == "required":
            self.server.recorder.write("prelogin", conn=self.number, client_encryption=None,
                                       server_encryption=None, follows=tds.REFUSED)
            return None, None  # a login that skipped PRELOGIN never negotiated encryption
        return kind, payload

    def _login(self, kind, payload):
        if kind != tds.PKT_LOGIN7:
            raise tds.ProtocolError("expected a LOGIN7 record, got packet type %d" % kind)
        login = tds.parse_login7(payload)
        label, self.minor, ack = tds.tds_version(login["raw_version"])
        user = login["user"]
        refusal, verified, last_token = None, False, b""
        if login["integrated"]:
            user, verified, last_token, refusal = self._integrated(login["sspi"])
        elif fold(user) != fold(self.server.user) or login["password"] != self.server.password:
            refusal = (18456, "Login failed for user '%s'." % user)
        database = login["database"] or "master"
        db = self.server.engine.database(database)
        self.server.recorder.write(
            "login", conn=self.number, user=user, password_sent=bool(login["password"]),
            integrated=login["integrated"], verified=verified,
            mechanism=integrated.mechanism(login["sspi"]) if login["integrated"] else None,
            database=login["database"], tds_version=label,
            lcid=login["lcid"], app=login["app"], host=login["host"], library=login["library"],
            server=login["server"], language=login["language"], packet_size=login["packet_size"],
            login_encrypted=self.login_encrypted, session_encrypted=self.session_encrypted,
            accepted=refusal is None and db is not None)
        if refusal is None and db is None:
            self.error(911, 16, "Database '%s' does not exist. Make sure that the name is entered correctly." % database, 1, 1)
            refusal = (18456, "Login failed for user '%s'." % user)
        if refusal is not None:
            self.error(refusal[0], 14, refusal[1], 1, 1)
            self.finish(tds.DONE_ERROR)
            return False
        self._accept(login, ack, user, db.name, last_token)
        return True

    def _integrated(self, sspi):
        """(user, verified, last token for the client, refusal) of an integrated login."""
        if not self.server.allow_integrated:
            return "", False, b"", integrated.UNTRUSTED
        if integrated.mechanism(sspi) == "ntlm":
            return self._ntlm_exchange(), False, b"", None
        acceptor = self.server.acceptor
        try:
            if acceptor is None:
                raise integrated.Refused(integrated.HANDSHAKE_FAILED, "no keytab to verify a Kerberos login with")
            principal, last = acceptor.accept(sspi, self._sspi_leg)
        except integrated.Refused as e:
            number, text = e.logged
            self.server.recorder.write("errorlog", conn=self.number, number=number, severity=20, state=14,
                                       text="%s [CLIENT: %s]" % (text, self.sock.getpeername()[0]),
                                       detail=e.detail)
            log("connection %d: %d: %s" % (self.number, number, e.detail))
            return "", False, b"", integrated.UNTRUSTED
        user = integrated.windows_name(principal)
        logins = self.server.windows_logins
        if logins is not None and fold(user) not in logins:
            return user, True, b"", (18456, "Login failed for user '%s'." % user)
        return user, True, last, None

    def _sspi_leg(self, token):
        """Sends the server's token of an unfinished exchange and returns the client's answer."""
        self.out += tds.sspi_token(token)
        self._send(final=True)
        kind, payload = self.read_message()
        if kind != tds.PKT_SSPI:
            raise tds.ProtocolError("expected an SSPI message, got packet type %d" % kind)
        return payload

    def _prelogin(self, payload):
        options = tds.parse_prelogin(payload)
        # A client that names no encryption value is taken as one that cannot encrypt.
        raw = options.get(tds.PRELOGIN_ENCRYPTION, bytes([tds.ENCRYPT_NOT_SUP]))
        client = raw[0] if raw else tds.ENCRYPT_NOT_SUP
        answer, follows = tds.negotiate_encryption(self.server.encryption, client)
        self.server.recorder.write("prelogin", conn=self.number, client_encryption=client,
                                   server_encryption=answer, follows=follows)
        self.out += tds.prelogin_reply(self.server.version_bytes, answer)
        self._send(final=True)
        self.login_encrypted = follows in (tds.LOGIN_ONLY, tds.WHOLE_SESSION)
        self.session_encrypted = follows == tds.WHOLE_SESSION
        return follows

    def _tls_handshake(self):
        """Runs the TLS handshake with its records carried in PRELOGIN packets both ways; from
        then on TLS records go straight on the socket."""
        self.tls_in, self.tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.server.tls_context.wrap_bio(self.tls_in, self.tls_out, server_side=True)
        while True:
            try:
                tls.do_handshake()
                finished = True
            except ssl.SSLWantReadError:
                finished = False
            except ssl.SSLError as e:
                # The fatal alert that says why goes to the client first, as any TLS server sends it.
                alert = self.tls_out.read()
                if alert:
                    self.out += alert
                    self._send(final=True, kind=tds.PKT_PRELOGIN)
                raise tds.ProtocolError("TLS handshake: %s" % e)
            records = self.tls_out.read()
            if records:
                self.out += records
                self._send(final=True, kind=tds.PKT_PRELOGIN)
            if finished:
                break
            kind, payload = self.read_message()
            if kind != tds.PKT_PRELOGIN:
                raise tds.ProtocolError("packet type %d during the TLS handshake" % kind)
            self.tls_in.write(payload)
        self.tls = tls

    def _ntlm_exchange(self):
        """NTLM as modelled: the answer is read for its user name only, nothing is verified."""
        self.out += tds.sspi_token(tds.ntlm_challenge())
        self._send(final=True)
        kind, payload = self.read_message()
        if kind != tds.PKT_SSPI:
            raise tds.ProtocolError("expected the NTLM answer, got packet type %d" % kind)
        domain, name = tds.ntlm_user(payload)
        return "%s\\%s" % (domain, name) if domain else name

    def _accept(self, login, ack, user, database, last_token=b""):
        requested = login["packet_size"]
        size = tds.DEFAULT_PACKET if requested == 0 else max(512, min(requested, tds.MAX_PACKET))
        self.session = Session(self.spid, user, database)
        if last_token:  # the security exchange's last leg (mutual authentication) goes with the login's answer
            self._emit(tds.sspi_token(last_token))
        self._emit(tds.envchange(1, database, "master"))
        self.info(5701, 0, "Changed database context to '%s'." % database, 2, 1)
        if self.minor >= 1:
            self._emit(tds.envchange_bytes(7, tds.COLLATION, b""))
        self._emit(tds.envchange(2, "us_english", ""))
        self.info(5703, 0, "Changed language setting to us_english.", 1, 1)
        self._emit(tds.loginack(ack, PROGRAM_NAME, self.server.program_version))
        self._emit(tds.envchange(4, str(size), str(tds.DEFAULT_PACKET)))
        self.finish()
        self.packet_size = size

    # ------------------------------------------------------------ requests

    def serve(self):
        if not self.do_login():
            return
        while True:
            kind, payload = self.read_message()
            if kind == tds.PKT_SQL_BATCH:
                self.run_batch(self._batch_text(payload))
            elif kind == tds.PKT_ATTENTION:
                # The batch had ended: nothing to cancel, the attention is acknowledged on its own.
                self.server.recorder.write("attention", conn=self.number, at=time.time(), cut=False)
                self.finish(tds.DONE_ATTN)
            elif kind == tds.PKT_RPC:
                self.server.recorder.write("rpc", conn=self.number)
                self.error(2812, 16, "Remote procedure calls are not supported by this server.", 62, 1)
                self.done_error()
                self.finish()
            else:
                raise tds.ProtocolError("unexpected packet type %d" % kind)

    def _batch_text(self, payload):
        start = 0
        if self.minor >= 2:  # ALL_HEADERS
            if len(payload) < 4:
                raise tds.ProtocolError("SQL batch without its headers")
            start = struct.unpack_from("<I", payload, 0)[0]
            if start < 4 or start > len(payload):
                raise tds.ProtocolError("SQL batch headers of %d bytes" % start)
        if (len(payload) - start) % 2:
            raise tds.ProtocolError("SQL batch text of an odd byte count")
        return payload[start:].decode("utf-16-le", "surrogatepass")

    def run_batch(self, text):
        self.server.recorder.batch(self.number, text)
        fault = self.server.fault_for(text)
        if fault is not None and fault.when == "before":
            self._fail(fault)
        engine = self.server.engine
        self.depth = 0
        try:
            engine.run_batch(self.session, text, self)
        except Attention:
            self.server.recorder.write("attention", conn=self.number, at=time.time(), cut=True)
            self.acknowledge_attention()
            return
        except SqlError:  # severity 20 and more: the server ends the connection
            self.pending_done = None
            self.finish(tds.DONE_ERROR | tds.DONE_SRVERROR)
            raise ClientGone()
        except Shutdown:
            self.finish()
            self.server.request_shutdown()
            raise ClientGone()
        finally:
            if engine.dirty:
                self.server.save_state()
        if fault is not None:
            self.out.clear()  # the batch ran, its reply never leaves
            self.pending_done = None
            self._fail(fault)
        self.finish()

    def _fail(self, fault):
        """The host or the link fails at this batch: a stalled server answers nothing more on this
        connection (not even an attention) until the client goes; a dropped link ends it."""
        self.server.recorder.write("fault", conn=self.number, action=fault.action, when=fault.when,
                                   at=time.time())
        if fault.action == "drop":
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            raise ClientGone()
        # What arrives meanwhile is read and left unanswered; an attention among it is recorded.
        self.rbuf.clear()
        while not self.server.stopping.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            self._fill()
            while self._packet_ready():
                kind, _, _ = self._take_packet()
                if kind == tds.PKT_ATTENTION:
                    self.server.recorder.write("attention", conn=self.number, at=time.time(),
                                               cut=False, unanswered=True)
        raise ClientGone()


class Fault:
    """--fault ACTION:WHEN:N:TEXT: the Nth batch holding TEXT (any case; "=TEXT": the whole batch)
    stalls the server or drops the link, before the batch runs or after it ran with its reply not
    sent. Once per server."""

    def __init__(self, spec):
        parts = spec.split(":", 3)
        if len(parts) != 4 or parts[0] not in ("stall", "drop") or parts[1] not in ("before", "after"):
            raise ValueError("--fault needs {stall,drop}:{before,after}:N:TEXT")
        self.action, self.when, self.left, self.text = parts[0], parts[1], int(parts[2]), parts[3].lower()

    def matches(self, text):
        """TEXT within the batch; with a leading "=", the whole batch, blanks around it aside."""
        if self.text.startswith("="):
            return text.strip().lower() == self.text[1:].strip()
        return self.text in text.lower()


def offer_tls(context, offer):
    """What the server's TLS offers, as Windows' TLS settings (Schannel) can restrict it: an old
    server with TLS 1.0 alone, or one whose cipher suites all use RSA key exchange."""
    if offer == "tls1.0":
        with warnings.catch_warnings():  # Python calls TLS 1.0 deprecated; such servers exist
            warnings.simplefilter("ignore", DeprecationWarning)
            context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    elif offer == "rsa-key-exchange":
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers("kRSA:!aNULL")


def tls_context(args, maximum):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = maximum
    offer_tls(context, args.tls_offer)
    try:
        context.load_cert_chain(args.tls_cert, args.tls_key)
    except ssl.SSLError as e:
        if "KEY_TOO_SMALL" not in str(e):
            raise
        # Windows' TLS installs an RSA-1024 certificate that OpenSSL's default level refuses.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.load_cert_chain(args.tls_cert, args.tls_key)
    return context


class Server:
    def __init__(self, args):
        self.fault = Fault(args.fault) if args.fault else None
        self.fault_lock = threading.Lock()
        self.user, self.password = args.user, args.password
        self.encryption = args.encryption
        self.tls_context = self.strict_context = None
        if args.encryption != "not-supported":
            # SQL Server has no TLS 1.3 under TDS 7.x (2022 has it under TDS 8.0 only).
            self.tls_context = tls_context(args, ssl.TLSVersion.TLSv1_2)
        # TDS 8.0 comes with SQL Server 2022, which then reports its own version.
        self.strict = args.strict
        if args.strict != "off":
            self.strict_context = tls_context(args, ssl.TLSVersion.TLSv1_3)
            self.strict_context.set_alpn_protocols([TDS8_ALPN])
        self.program_version = PROGRAM_VERSION_2022 if args.strict != "off" else PROGRAM_VERSION
        self.version_bytes = SERVER_VERSION_BYTES_2022 if args.strict != "off" else SERVER_VERSION_BYTES
        self.allow_integrated = args.allow_integrated or bool(args.kerberos_keytab)
        self.acceptor = integrated.KerberosAcceptor(args.kerberos_keytab) if args.kerberos_keytab else None
        # The Windows logins created on the server; None: every verified account has one.
        self.windows_logins = {fold(n) for n in args.windows_login} if args.windows_login else None
        self.stream_ms = args.stream_ms
        self.reply_delay = args.reply_delay_ms / 1000.0
        self.name = "QUILLMARK-TDS"
        self.engine = Engine(args.database or ["master", "dbVantorel"], args.state, self.name)
        if args.seed:
            self.engine.load(args.seed)
        self.recorder = Recorder(args.record)
        self.stopping = threading.Event()
        self.save_lock = threading.Lock()
        self.connections = {}
        self.conn_lock = threading.Lock()
        self.counter = itertools.count(1)
        self.clock = __import__("time").monotonic
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(64)
        self.listener.settimeout(0.25)

    def fault_for(self, text):
        """The fault this batch meets, once, or None."""
        if self.fault is None:
            return None
        with self.fault_lock:
            if self.fault is None or not self.fault.matches(text):
                return None
            self.fault.left -= 1
            if self.fault.left > 0:
                return None
            fault, self.fault = self.fault, None
            return fault

    @property
    def port(self):
        return self.listener.getsockname()[1]

    def serve_forever(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            number = next(self.counter)
            with self.conn_lock:
                self.connections[number] = sock
            threading.Thread(target=self._run, args=(sock, number), daemon=True).start()
        self.listener.close()
        self._close_all()
        self.save_state()

    def _run(self, sock, number):
        conn = Connection(self, sock, number)
        try:
            conn.serve()
        except ClientGone:
            pass
        except tds.ProtocolError as e:
            log("connection %d: malformed request: %s" % (number, e))
        except OSError as e:
            if not self.stopping.is_set():
                log("connection %d: %s" % (number, e))
        except Exception as e:  # a fault of ours must not take the other clients down
            log("connection %d: internal error: %r" % (number, e))
        finally:
            if conn.session is not None:
                self.engine.end_session(conn.session)
                if self.engine.dirty:
                    self.save_state()
            self.recorder.write("disconnect", conn=number)
            with self.conn_lock:
                self.connections.pop(number, None)
            try:
                sock.close()
            except OSError:
                pass

    def save_state(self):
        with self.save_lock:
            try:
                self.engine.save()
            except OSError as e:
                log("cannot write the state file: %s" % e)

    def request_shutdown(self):
        self.stopping.set()
        self._close_all()

    def _close_all(self):
        with self.conn_lock:
            socks = list(self.connections.values())
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="quillmark")
    parser.add_argument("--password", default="")
    parser.add_argument("--allow-integrated", action="store_true")
    parser.add_argument("--kerberos-keytab",
                        help="verifies Kerberos logins with this keytab (the service account's keys); implies "
                             "--allow-integrated")
    parser.add_argument("--windows-login", action="append",
                        help="a Windows login the server has (DOMAIN\\user); without any, every verified account")
    parser.add_argument("--database", action="append")
    parser.add_argument("--state")
    parser.add_argument("--seed", help="starts from this state file and never writes it back")
    parser.add_argument("--record")
    parser.add_argument("--stream-ms", type=int, default=0,
                        help="WAITFOR streams a packet of DONEINPROC tokens every N ms")
    parser.add_argument("--reply-delay-ms", type=int, default=0,
                        help="every reply (login included) leaves N ms after its request, as from a distant server")
    parser.add_argument("--encryption", choices=tds.ENCRYPTION_SETTINGS, default="not-supported",
                        help="not-supported: no certificate; off: encryption offered, login-only by default; "
                             "required: the whole session encrypted, clients that cannot are refused")
    parser.add_argument("--tls-cert", help="PEM certificate, with --encryption off or required")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--tls-offer", choices=("current", "tls1.0", "rsa-key-exchange"), default="current",
                        help="current: TLS 1.2 with the usual suites; tls1.0: TLS 1.0 alone; "
                             "rsa-key-exchange: TLS 1.2 with RSA key exchange alone")
    parser.add_argument("--strict", choices=("off", "offered", "forced"), default="off",
                        help="off: SQL Server 2019, no TDS 8.0; offered: SQL Server 2022, a client may start "
                             "with TLS (TDS 8.0, ALPN tds/8.0) or with PRELOGIN in clear; forced: Force Strict "
                             "Encryption, a client that starts with PRELOGIN is disconnected")
    parser.add_argument("--fault", help="ACTION:WHEN:N:TEXT: the Nth batch holding TEXT stalls the server "
                                        "(stall) or drops the link (drop), before it runs or after it ran")
    args = parser.parse_args(argv)
    if args.encryption != "not-supported" and not (args.tls_cert and args.tls_key):
        parser.error("--encryption %s needs --tls-cert and --tls-key" % args.encryption)
    if args.strict != "off" and not (args.tls_cert and args.tls_key):
        parser.error("--strict %s needs --tls-cert and --tls-key" % args.strict)
    server = Server(args)
    signal.signal(signal.SIGTERM, lambda *_: server.stopping.set())
    print("listening on 127.0.0.1:%d" % server.port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        server.stopping.set()
        server.save_state()
    return 0


if __name__ == "__main__":
    sys.exit(main())
