"""TDS 7.x wire format: packets, the login records and the server's tokens."""

import datetime
import struct

# Packet types.
PKT_SQL_BATCH = 1
PKT_PRE_TDS7_LOGIN = 2
PKT_RPC = 3
PKT_REPLY = 4
PKT_ATTENTION = 6
PKT_LOGIN7 = 16
PKT_SSPI = 17
PKT_PRELOGIN = 18

STATUS_EOM = 0x01
HEADER = struct.Struct(">BBHHBB")
MAX_PACKET = 32767
DEFAULT_PACKET = 4096

# DONE status bits.
DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20
DONE_SRVERROR = 0x100

# DONE CurCmd values as SQL Server sends them.
CMD_SELECT = 0xC1
CMD_INSERT = 0xC3
CMD_DELETE = 0xC4
CMD_UPDATE = 0xC5
CMD_EXECUTE = 0xE0

TOKEN_DONE = 0xFD
TOKEN_DONEPROC = 0xFE
TOKEN_DONEINPROC = 0xFF

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case- and width-insensitive, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
VARCHAR_CODEC = "cp1252"

# TDS version a client asks for (LOGIN7, read little-endian) -> (label, LOGINACK bytes).
_VERSIONS = {
    0x70: ("7.0", 0x07000000),
    0x71: ("7.1", 0x07010000),
    0x72: ("7.2", 0x72090002),
    0x73: ("7.3", 0x730B0003),
    0x74: ("7.4", 0x74000004),
}


class ProtocolError(Exception):
    """The peer sent something that is not TDS as a client speaks it."""


def tds_version(raw):
    """Maps the LOGIN7 TDSVersion field to (label, minor 0..4, LOGINACK value)."""
    top = raw >> 24
    if top == 0x07:  # 7.0 and 7.1 are also written 0x0700_0000 / 0x0701_0000
        top = 0x70 + ((raw >> 16) & 0xFF)
    if top > 0x74:
        top = 0x74
    if top not in _VERSIONS:
        raise ProtocolError("unsupported TDS version 0x%08x" % raw)
    label, ack = _VERSIONS[top]
    return label, top - 0x70, ack


# ---------------------------------------------------------------- encoding helpers


def ucs2(text):
    return text.encode("utf-16-le", "surrogatepass")


def b_varchar(text):
    data = ucs2(text)
    return struct.pack("<B", len(data) // 2) + data


def us_varchar(text):
    data = ucs2(text)
    return struct.pack("<H", len(data) // 2) + data


def envchange(kind, new, old):
    body = struct.pack("<B", kind) + b_varchar(new) + b_varchar(old)
    return b"\xe3" + struct.pack("<H", len(body)) + body


def envchange_bytes(kind, new, old):
    body = struct.pack("<BB", kind, len(new)) + new + struct.pack("<B", len(old)) + old
    return b"\xe3" + struct.pack("<H", len(body)) + body


def message(is_error, number, state, cls, text, server, proc, line, minor):
    """An ERROR (0xAA) or INFO (0xAB) token."""
    body = (struct.pack("<IBB", number, state, cls) + us_varchar(text) + b_varchar(server) +
            b_varchar(proc) + (struct.pack("<I", line) if minor >= 2 else struct.pack("<H", line)))
    return (b"\xaa" if is_error else b"\xab") + struct.pack("<H", len(body)) + body


def done(status, cmd, count, minor, token=0xFD):
    fmt = "<BHHQ" if minor >= 2 else "<BHHI"
    return struct.pack(fmt, token, status, cmd, count)


def return_status(value):
    """A RETURNSTATUS (0x79) token: a procedure's return code."""
    return struct.pack("<Bi", 0x79, value)


def loginack(ack_version, prog_name, prog_version):
    body = struct.pack("<B", 1) + struct.pack(">I", ack_version) + b_varchar(prog_name) + bytes(prog_version)
    return b"\xad" + struct.pack("<H", len(body)) + body


def sspi_token(data):
    return b"\xed" + struct.pack("<H", len(data)) + data


# ---------------------------------------------------------------- result sets

# Column kinds and how SQL Server describes them.
INT, VARCHAR, NVARCHAR, DATETIME = "int", "varchar", "nvarchar", "datetime"
_EPOCH = datetime.datetime(1900, 1, 1)


def _type_info(kind, length, nullable, minor):
    if kind == INT:
        return b"\x26\x04" if nullable else b"\x38"
    if kind == DATETIME:
        return b"\x6f\x08" if nullable else b"\x3d"
    code = 0xA7 if kind == VARCHAR else 0xE7
    size = length if kind == VARCHAR else length * 2
    return struct.pack("<BH", code, max(1, min(size, 8000))) + (COLLATION if minor >= 1 else b"")


_colmetadata_cache = {}


def colmetadata(columns, minor):
    """columns: sequence of (name, kind, length, nullable, identity)."""
    key = (tuple(columns), minor)
    hit = _colmetadata_cache.get(key)
    if hit is None:
        if len(_colmetadata_cache) > 256:
            _colmetadata_cache.clear()
        hit = _colmetadata_cache[key] = _encode_colmetadata(columns, minor)
    return hit


def _encode_colmetadata(columns, minor):
    out = [b"\x81", struct.pack("<H", len(columns))]
    user_type = "<IH" if minor >= 2 else "<HH"
    for name, kind, length, nullable, identity in columns:
        flags = (0x01 if nullable else 0) | 0x08 | (0x10 if identity else 0)
        out.append(struct.pack(user_type, 0, flags))
        out.append(_type_info(kind, length, nullable, minor))
        out.append(b_varchar(name))
    return b"".join(out)


def datetime_parts(value):
    delta = value - _EPOCH
    ticks = round((delta.seconds + delta.microseconds / 1e6) * 300)
    days = delta.days
    if ticks >= 300 * 86400:
        days, ticks = days + 1, 0
    return days, ticks


def row(columns, values):
    out = [b"\xd1"]
    for (name, kind, length, nullable, identity), value in zip(columns, values):
        if kind == INT:
            if value is None:
                out.append(b"\x00")
            else:
                out.append((b"\x04" if nullable else b"") + struct.pack("<i", value))
        elif kind == DATETIME:
            if value is None:
                out.append(b"\x00")
            else:
                out.append((b"\x08" if nullable else b"") + struct.pack("<iI", *datetime_parts(value)))
        elif value is None:
            out.append(b"\xff\xff")
        else:
            data = value.encode(VARCHAR_CODEC, "replace") if kind == VARCHAR else ucs2(value)
            out.append(struct.pack("<H", len(data)) + data)
    return b"".join(out)


# ---------------------------------------------------------------- client records


def _read_ucs2(data, offset, chars):
    end = offset + chars * 2
    if chars and (offset < 0 or end > len(data)):
        raise ProtocolError("login field outside the record")
    return data[offset:end].decode("utf-16-le", "surrogatepass")


def decode_password(raw):
    """LOGIN7 passwords have each byte's nibbles swapped and then XORed with 0xA5."""
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return bytes(out).decode("utf-16-le", "replace")


def parse_login7(data):
    if len(data) < 86:
        raise ProtocolError("LOGIN7 record too short (%d bytes)" % len(data))
    (length, version, packet_size, _prog, pid, _conn, _of1, of2, _tf, _of3, _tz,
     lcid) = struct.unpack_from("<IIIIIIBBBBiI", data, 0)
    if length > len(data):
        raise ProtocolError("LOGIN7 length %d beyond the %d bytes received" % (length, len(data)))
    fields = struct.unpack_from("<" + "HH" * 9, data, 36)
    names = ["host", "user", "password", "app", "server", "_ext", "library", "language", "database"]
    login = {"raw_version": version, "packet_size": packet_size, "client_pid": pid, "lcid": lcid}
    for i, name in enumerate(names):
        offset, count = fields[2 * i], fields[2 * i + 1]
        if name == "_ext":
            continue
        if name == "password":
            end = offset + count * 2
            if count and end > len(data):
                raise ProtocolError("password outside the record")
            login["password"] = decode_password(data[offset:end])
        else:
            login[name] = _read_ucs2(data, offset, count)
    sspi_offset, sspi_len = struct.unpack_from("<HH", data, 78)
    if sspi_len == 0xFFFF and len(data) >= 94:
        sspi_len = struct.unpack_from("<I", data, 90)[0]
    if sspi_len and sspi_offset + sspi_len > len(data):
        raise ProtocolError("SSPI data outside the record")
    login["sspi"] = bytes(data[sspi_offset:sspi_offset + sspi_len])
    login["integrated"] = bool(of2 & 0x80)
    return login


def parse_prelogin(data):
    """Returns {option: bytes}; raises ProtocolError on a malformed option table."""
    options, pos = {}, 0
    while True:
        if pos >= len(data):
            raise ProtocolError("PRELOGIN option table not terminated")
        kind = data[pos]
        if kind == 0xFF:
            return options
        if pos + 5 > len(data):
            raise ProtocolError("PRELOGIN option truncated")
        offset, size = struct.unpack_from(">HH", data, pos + 1)
        if offset + size > len(data):
            raise ProtocolError("PRELOGIN option outside the packet")
        options[kind] = bytes(data[offset:offset + size])
        pos += 5


# PRELOGIN ENCRYPTION values.
ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3
PRELOGIN_ENCRYPTION = 1

# What follows the PRELOGIN exchange.
PLAIN, LOGIN_ONLY, WHOLE_SESSION, REFUSED = "none", "login", "session", "refused"

# The server's setting (SQL Server: no certificate, a certificate, Force Encryption) ->
# client's value -> (value answered, what follows).
_NEGOTIATION = {
    "not-supported": {ENCRYPT_OFF: (ENCRYPT_NOT_SUP, PLAIN), ENCRYPT_ON: (ENCRYPT_NOT_SUP, REFUSED),
                      ENCRYPT_NOT_SUP: (ENCRYPT_NOT_SUP, PLAIN), ENCRYPT_REQ: (ENCRYPT_NOT_SUP, REFUSED)},
    "off": {ENCRYPT_OFF: (ENCRYPT_OFF, LOGIN_ONLY), ENCRYPT_ON: (ENCRYPT_ON, WHOLE_SESSION),
            ENCRYPT_NOT_SUP: (ENCRYPT_NOT_SUP, PLAIN), ENCRYPT_REQ: (ENCRYPT_ON, WHOLE_SESSION)},
    "required": {ENCRYPT_OFF: (ENCRYPT_REQ, WHOLE_SESSION), ENCRYPT_ON: (ENCRYPT_ON, WHOLE_SESSION),
                 ENCRYPT_NOT_SUP: (ENCRYPT_REQ, REFUSED), ENCRYPT_REQ: (ENCRYPT_ON, WHOLE_SESSION)},
}
ENCRYPTION_SETTINGS = tuple(_NEGOTIATION)


def negotiate_encryption(setting, client):
    """(ENCRYPTION value to answer, what follows) for the client's PRELOGIN value."""
    if client not in _NEGOTIATION[setting]:
        raise ProtocolError("PRELOGIN encryption value 0x%02x" % client)
    return _NEGOTIATION[setting][client]


def prelogin_reply(version_bytes, encryption=ENCRYPT_NOT_SUP):
    opts = [(0, version_bytes), (1, bytes([encryption])), (2, b"\x00"), (3, b""), (4, b"\x00")]
    offset = len(opts) * 5 + 1
    table, payload = bytearray(), bytearray()
    for kind, value in opts:
        table += struct.pack(">BHH", kind, offset + len(payload), len(value))
        payload += value
    return bytes(table) + b"\xff" + bytes(payload)


# ---------------------------------------------------------------- NTLM (integrated login)

NTLM_SIGNATURE = b"NTLMSSP\x00"


def ntlm_challenge():
    """A type-2 message the client can answer; the answer itself is not verified."""
    target = ucs2("QUILLMARK")
    info = b"\x00\x00\x00\x00"  # MsvAvEOL
    flags = 0x00000001 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00800000 | 0x00080000
    head_len = 48
    head = (NTLM_SIGNATURE + struct.pack("<I", 2) +
            struct.pack("<HHI", len(target), len(target), head_len) + struct.pack("<I", flags) +
            bytes(range(1, 9)) + bytes(8) +
            struct.pack("<HHI", len(info), len(info), head_len + len(target)))
    return head + target + info


def ntlm_user(auth):
    """(domain, user) from a type-3 message."""
    if len(auth) < 52 or not auth.startswith(NTLM_SIGNATURE) or struct.unpack_from("<I", auth, 8)[0] != 3:
        raise ProtocolError("not an NTLM authenticate message")

    def field(at):
        size, _max, offset = struct.unpack_from("<HHI", auth, at)
        if offset + size > len(auth):
            raise ProtocolError("NTLM field outside the message")
        return auth[offset:offset + size].decode("utf-16-le", "replace")

    return field(28), field(36)
