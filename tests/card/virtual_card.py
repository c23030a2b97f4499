#!/usr/bin/env python3
"""A smart card for the vpcd virtual reader: a Java Card with an ISO 7816
applet that OpenSC's isoApplet driver and pkcs15-init profile drive.

    virtual_card.py serve --state DIR [--port PORT] [--log FILE]
    virtual_card.py init --state DIR --label LABEL --pin PIN --puk PUK

`serve` connects to vpcd at 127.0.0.1:PORT (default 35963, the first virtual
reader), which inserts the card, and runs until SIGTERM or SIGINT, which
removes it. The card keeps its files, keys and PIN retry counters in DIR
(state.json; of the PINs only salted hashes), so a card pulled and put back,
or served again, is the same card; a DIR without state is a blank card.
--log FILE appends one line per command (instruction, P1P2, status word,
milliseconds; never the data, which may hold a PIN).

`init` personalises the blank card served from DIR through OpenSC's
pkcs15-init (a PKCS#15 application, the user PIN and its PUK, the token
label), so that OpenSC's PKCS#11 module shows a token with that label. The PIN
and PUK reach pkcs15-init through its environment, not its command line. The
PUK must be 16 characters, as the card's profile asks.

What the card does: SELECT (MF, by file identifier, path, DF name, the
applet's AID), CREATE FILE, DELETE FILE, READ and UPDATE BINARY with the
security conditions of each file's FCP (tag 86: 00 always, 90 after the user
PIN, FF never), VERIFY (63 Cx while tries remain, 69 83 once blocked),
CHANGE REFERENCE DATA, RESET RETRY COUNTER with the PUK, MANAGE SECURITY
ENVIRONMENT, GENERATE ASYMMETRIC KEY PAIR (RSA 2048, e = 65537) and PERFORM
SECURITY OPERATION: COMPUTE DIGITAL SIGNATURE (PKCS #1 v1.5 padding of the
DigestInfo sent). A private key never leaves the card: no command reads it.
"""
import argparse
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

DEFAULT_PORT = 35963
FIRST_VPCD_PORT = 35963
# T=1 only, no historical bytes.
ATR = bytes.fromhex("3b80800101")
APPLET_AID = bytes.fromhex("f276a288bcfba69d34f31001")
# API version 00.06; features: a random number generator, no extended APDUs,
# no elliptic curves.
APPLET_SELECT_ANSWER = bytes([0x00, 0x06, 0x02])
ALG_RSA_GEN_2048 = 0xF3
ALG_RSA_PKCS1 = 0x11
PIN_REF, PUK_REF = 1, 2
PIN_TRIES, PUK_TRIES = 3, 3
MAX_KEY_REF = 15

SW_OK = b"\x90\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY = b"\x69\x82"
SW_BLOCKED = b"\x69\x83"
SW_CONDITIONS = b"\x69\x85"
SW_NO_CURRENT_EF = b"\x69\x86"
SW_WRONG_DATA = b"\x6a\x80"
SW_NOT_SUPPORTED = b"\x6a\x81"
SW_NOT_FOUND = b"\x6a\x82"
SW_NO_SPACE = b"\x6a\x84"
SW_WRONG_P1P2 = b"\x6a\x86"
SW_REF_NOT_FOUND = b"\x6a\x88"
SW_EXISTS = b"\x6a\x89"
SW_OFFSET = b"\x6b\x00"
SW_INS = b"\x6d\x00"
SW_CLA = b"\x6e\x00"

# Security condition bytes of the FCP's tag 86.
ALWAYS, WITH_PIN, NEVER = 0x00, 0x90, 0xFF
# Positions in the 8 bytes of tag 86 (the first is the access mode byte).
EF_READ, EF_UPDATE, EF_DELETE_SELF = 7, 6, 1
DF_DELETE_CHILD, DF_CREATE_EF, DF_CREATE_DF, DF_DELETE_SELF = 7, 6, 5, 1


def tlv(tag, value):
    tag_bytes = tag.to_bytes(2 if tag > 0xFF else 1, "big")
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return tag_bytes + length + value


def parse_tlvs(data):
    """The one-byte-tag TLVs of data as a dict (later tags win)."""
    out, i = {}, 0
    while i + 2 <= len(data):
        tag = data[i]
        n = data[i + 1]
        i += 2
        if n == 0x81:
            n = data[i]
            i += 1
        elif n == 0x82:
            n = int.from_bytes(data[i:i + 2], "big")
            i += 2
        out[tag] = data[i:i + n]
        i += n
    return out


class CardError(Exception):
    def __init__(self, sw):
        super().__init__(sw.hex())
        self.sw = sw


class Card:
    """The card's persistent memory (state.json in the state folder) and its
    volatile state (selected files, verified PIN, security environment),
    which a reset or power-off clears."""

    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.state_file = os.path.join(state_dir, "state.json")
        if os.path.exists(self.state_file):
            with open(self.state_file) as f:
                self.mem = json.load(f)
        else:
            self.mem = {
                "files": {"3f00": {"type": "DF", "fid": "3f00", "name": "", "sec": ""}},
                "pins": {},
                "keys": {},
            }
            self.save()
        self.key_cache = {}
        self.reset()

    def save(self):
        fd, tmp = tempfile.mkstemp(dir=self.state_dir, prefix=".state-")
        with os.fdopen(fd, "w") as f:
            json.dump(self.mem, f)
        os.replace(tmp, self.state_file)

    def reset(self):
        self.current_df = "3f00"
        self.current_ef = None
        self.verified = set()
        self.env = {}
        self.pending = b""  # what GET RESPONSE hands out next
        self.chain = None  # (instruction, data so far) of a command chain

    # --- files -------------------------------------------------------------

    def file(self, path):
        return self.mem["files"].get(path)

    def parent(self, path):
        return path[:-4] if len(path) > 4 else path

    def allowed(self, sec_hex, position):
        if not sec_hex:
            return True
        condition = bytes.fromhex(sec_hex)[position]
        if condition == ALWAYS:
            return True
        if condition == WITH_PIN:
            # A blank card has no PIN yet: its personalisation may do anything.
            return str(PIN_REF) not in self.mem["pins"] or PIN_REF in self.verified
        return False

    def require(self, sec_hex, position):
        if not self.allowed(sec_hex, position):
            raise CardError(SW_SECURITY)

    def fcp(self, path):
        f = self.file(path)
        body = b""
        if f["type"] == "DF":
            body += tlv(0x82, b"\x38")
        else:
            body += tlv(0x80, len(bytes.fromhex(f["data"])).to_bytes(2, "big"))
            body += tlv(0x82, b"\x01")
        body += tlv(0x83, bytes.fromhex(f["fid"]))
        if f.get("name"):
            body += tlv(0x84, bytes.fromhex(f["name"]))
        if f.get("sec"):
            body += tlv(0x86, bytes.fromhex(f["sec"]))
        return tlv(0x62, body)

    def select_path(self, path):
        f = self.file(path)
        if f is None:
            raise CardError(SW_NOT_FOUND)
        if f["type"] == "DF":
            self.current_df, self.current_ef = path, None
        else:
            self.current_df, self.current_ef = self.parent(path), path
        return path

    def find_fid(self, fid):
        """A file identifier as ISO resolves it from the current DF: a child,
        the DF itself, its parent or a sibling."""
        fid = fid.hex()
        if fid == "3f00":
            return "3f00"
        df = self.current_df
        for candidate in (df + fid, df if df.endswith(fid) else None,
                          self.parent(df) if self.parent(df).endswith(fid) else None,
                          self.parent(df) + fid):
            if candidate and candidate in self.mem["files"]:
                return candidate
        raise CardError(SW_NOT_FOUND)

    def cmd_select(self, p1, p2, data):
        if p1 == 0x04:
            if data == APPLET_AID or APPLET_AID.startswith(data) and data:
                self.select_path("3f00")
                return APPLET_SELECT_ANSWER
            names = [p for p, f in self.mem["files"].items() if f.get("name") == data.hex()]
            if not names:
                raise CardError(SW_NOT_FOUND)
            path = self.select_path(names[0])
        elif p1 == 0x00:
            path = self.select_path("3f00" if not data else self.find_fid(data))
        elif p1 in (0x01, 0x02):
            path = self.current_df + data.hex()
            f = self.file(path)
            if f is None or (f["type"] == "DF") != (p1 == 0x01):
                raise CardError(SW_NOT_FOUND)
            self.select_path(path)
        elif p1 == 0x03:
            path = self.select_path(self.parent(self.current_df))
        elif p1 in (0x08, 0x09):
            if len(data) % 2 or not data:
                raise CardError(SW_WRONG_DATA)
            base = "3f00" if p1 == 0x08 else self.current_df
            path = base + data.hex()
            if p1 == 0x08 and data[:2] == b"\x3f\x00":
                path = data.hex()
            path = self.select_path(path)
        else:
            raise CardError(SW_WRONG_P1P2)
        if p2 & 0x0C == 0x0C:
            return b""
        return self.fcp(path)

    def cmd_create(self, data):
        outer = parse_tlvs(data)
        fcp = parse_tlvs(outer.get(0x62) or outer.get(0x6F) or b"")
        if 0x83 not in fcp or len(fcp[0x83]) != 2:
            raise CardError(SW_WRONG_DATA)
        is_df = bool(fcp.get(0x82)) and fcp[0x82][0] & 0x38 == 0x38
        parent = self.file(self.current_df)
        self.require(parent.get("sec"), DF_CREATE_DF if is_df else DF_CREATE_EF)
        path = self.current_df + fcp[0x83].hex()
        if path in self.mem["files"] or fcp[0x83] == b"\x3f\x00":
            raise CardError(SW_EXISTS)
        sec = fcp.get(0x86, b"")
        if sec and (len(sec) != 8 or sec[0] != 0xFF):
            raise CardError(SW_WRONG_DATA)
        entry = {"type": "DF" if is_df else "EF", "fid": fcp[0x83].hex(),
                 "name": fcp.get(0x84, b"").hex(), "sec": sec.hex()}
        if not is_df:
            size = int.from_bytes(fcp.get(0x80) or fcp.get(0x81) or b"\x00", "big")
            if size > 0x7FFF:
                raise CardError(SW_NO_SPACE)
            entry["data"] = "00" * size
        self.mem["files"][path] = entry
        self.save()
        self.select_path(path)
        return b""

    def cmd_delete(self, data):
        path = self.current_df + data.hex() if data else (self.current_ef or self.current_df)
        f = self.file(path)
        if f is None:
            raise CardError(SW_NOT_FOUND)
        if path == "3f00":
            raise CardError(SW_CONDITIONS)
        own = DF_DELETE_SELF if f["type"] == "DF" else EF_DELETE_SELF
        if not (self.allowed(f.get("sec"), own) or
                self.allowed(self.file(self.parent(path)).get("sec"), DF_DELETE_CHILD)):
            raise CardError(SW_SECURITY)
        for p in [p for p in self.mem["files"] if p.startswith(path)]:
            del self.mem["files"][p]
        self.save()
        self.current_df, self.current_ef = self.parent(path), None
        return b""

    def current_ef_entry(self):
        if self.current_ef is None:
            raise CardError(SW_NO_CURRENT_EF)
        return self.file(self.current_ef)

    def cmd_read_binary(self, p1, p2, le):
        if p1 & 0x80:
            raise CardError(SW_NOT_SUPPORTED)
        f = self.current_ef_entry()
        self.require(f.get("sec"), EF_READ)
        content = bytes.fromhex(f["data"])
        offset = (p1 << 8) | p2
        if offset >= len(content):
            raise CardError(SW_OFFSET)
        return content[offset:offset + (le or 256)]

    def cmd_update_binary(self, p1, p2, data):
        if p1 & 0x80:
            raise CardError(SW_NOT_SUPPORTED)
        f = self.current_ef_entry()
        self.require(f.get("sec"), EF_UPDATE)
        content = bytearray.fromhex(f["data"])
        offset = (p1 << 8) | p2
        if offset + len(data) > len(content):
            raise CardError(SW_NO_SPACE)
        content[offset:offset + len(data)] = data
        f["data"] = content.hex()
        self.save()
        return b""

    # --- PINs --------------------------------------------------------------

    @staticmethod
    def unpadded(value):
        return value.rstrip(b"\x00")

    def pin_entry(self, ref):
        if ref not in (PIN_REF, PUK_REF):
            raise CardError(SW_REF_NOT_FOUND)
        return self.mem["pins"].get(str(ref))

    def check_pin(self, ref, value):
        """Counts a try of PIN ref; a right value restores the tries."""
        entry = self.pin_entry(ref)
        if entry is None:
            raise CardError(SW_REF_NOT_FOUND)
        if entry["tries"] == 0:
            raise CardError(SW_BLOCKED)
        if hmac.compare_digest(self.pin_hash(entry["salt"], value), entry["hash"]):
            entry["tries"] = entry["max"]
            self.save()
            return
        entry["tries"] -= 1
        self.save()
        self.verified.discard(ref)
        raise CardError(bytes([0x63, 0xC0 | entry["tries"]]))

    def cmd_verify(self, p1, p2, data):
        if p1 != 0x00:
            raise CardError(SW_WRONG_P1P2)
        entry = self.pin_entry(p2)
        if entry is None:
            raise CardError(SW_REF_NOT_FOUND)
        if not data:
            if entry["tries"] == 0:
                raise CardError(SW_BLOCKED)
            if p2 in self.verified:
                return b""
            raise CardError(bytes([0x63, 0xC0 | entry["tries"]]))
        self.check_pin(p2, data)
        self.verified.add(p2)
        return b""

    @classmethod
    def pin_hash(cls, salt, value):
        return hashlib.sha256(bytes.fromhex(salt) + cls.unpadded(value)).hexdigest()

    def set_pin(self, ref, value):
        if not 4 <= len(self.unpadded(value)) <= 16:
            raise CardError(SW_WRONG_DATA)
        tries = PIN_TRIES if ref == PIN_REF else PUK_TRIES
        # The state folder keeps a salted hash of a PIN, never the PIN.
        salt = os.urandom(16).hex()
        self.mem["pins"][str(ref)] = {"salt": salt, "hash": self.pin_hash(salt, value),
                                      "tries": tries, "max": tries}
        self.save()

    def cmd_change_reference_data(self, p1, p2, data):
        entry = self.pin_entry(p2)
        if p1 == 0x01:
            # Setting a PIN without the old one: only while the card is being
            # personalised, never over a PIN set.
            if entry is not None:
                raise CardError(SW_CONDITIONS)
            self.set_pin(p2, data)
            return b""
        if p1 != 0x00 or entry is None:
            raise CardError(SW_WRONG_P1P2 if p1 != 0x00 else SW_REF_NOT_FOUND)
        # Old and new, each padded to 16 bytes by the driver.
        if len(data) != 32:
            raise CardError(SW_WRONG_LENGTH)
        self.check_pin(p2, data[:16])
        self.set_pin(p2, data[16:])
        return b""

    def cmd_reset_retry_counter(self, p1, p2, data):
        if p2 != PIN_REF or self.pin_entry(PIN_REF) is None:
            raise CardError(SW_REF_NOT_FOUND)
        if p1 == 0x00:
            puk, new_pin = data[:16], data[16:]
        elif p1 == 0x01:
            puk, new_pin = data, None
        else:
            raise CardError(SW_WRONG_P1P2)
        self.check_pin(PUK_REF, puk)
        if new_pin:
            self.set_pin(PIN_REF, new_pin)
        else:
            entry = self.mem["pins"][str(PIN_REF)]
            entry["tries"] = entry["max"]
            self.save()
        return b""

    def need_pin(self):
        if str(PIN_REF) in self.mem["pins"] and PIN_REF not in self.verified:
            raise CardError(SW_SECURITY)

    # --- keys --------------------------------------------------------------

    def cmd_mse(self, p1, p2, data):
        if p1 != 0x41 or p2 not in (0x00, 0xB6, 0xB8):
            raise CardError(SW_WRONG_P1P2)
        fields = parse_tlvs(data)
        env = {"template": p2}
        if 0x80 in fields:
            env["alg"] = fields[0x80][0]
        ref = fields.get(0x84) or fields.get(0x83)
        if ref is not None:
            if len(ref) != 1 or ref[0] > MAX_KEY_REF:
                raise CardError(SW_REF_NOT_FOUND)
            env["key"] = ref[0]
        self.env = env
        return b""

    def cmd_generate(self, p1, p2):
        if (p1, p2) != (0x42, 0x00):
            raise CardError(SW_WRONG_P1P2)
        self.need_pin()
        if self.env.get("template") != 0x00 or "key" not in self.env:
            raise CardError(SW_CONDITIONS)
        if self.env.get("alg") != ALG_RSA_GEN_2048:
            raise CardError(SW_NOT_SUPPORTED)
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.mem["keys"][str(self.env["key"])] = key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()).decode()
        self.save()
        n = key.public_key().public_numbers().n.to_bytes(256, "big")
        return tlv(0x7F49, tlv(0x81, n) + tlv(0x82, b"\x01\x00\x01"))

    def cmd_sign(self, p1, p2, data):
        if (p1, p2) != (0x9E, 0x9A):
            raise CardError(SW_WRONG_P1P2)
        self.need_pin()
        if self.env.get("template") != 0xB6 or self.env.get("alg") != ALG_RSA_PKCS1:
            raise CardError(SW_CONDITIONS)
        numbers = self.private_numbers(self.env.get("key"))
        size = (numbers.public_numbers.n.bit_length() + 7) // 8
        # PKCS #1 v1.5 signature padding (block type 1) of what was sent.
        if len(data) > size - 11:
            raise CardError(SW_WRONG_LENGTH)
        block = b"\x00\x01" + b"\xff" * (size - 3 - len(data)) + b"\x00" + data
        m = int.from_bytes(block, "big")
        # The private operation by the Chinese remainder theorem.
        s1 = pow(m, numbers.dmp1, numbers.p)
        s2 = pow(m, numbers.dmq1, numbers.q)
        s = s2 + numbers.q * ((numbers.iqmp * (s1 - s2)) % numbers.p)
        return s.to_bytes(size, "big")

    def private_numbers(self, ref):
        pem = self.mem["keys"].get(str(ref))
        if pem is None:
            raise CardError(SW_REF_NOT_FOUND)
        cached = self.key_cache.get(ref)
        if cached is None or cached[0] != pem:
            key = serialization.load_pem_private_key(pem.encode(), password=None)
            cached = self.key_cache[ref] = (pem, key.private_numbers())
        return cached[1]

    # --- the APDU ----------------------------------------------------------

    def process(self, apdu):
        """One command APDU in, the response APDU out."""
        if len(apdu) < 4:
            return SW_WRONG_LENGTH
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        data, le = b"", 0
        if len(body) == 1:
            le = body[0] or 256
        elif len(body) > 1:
            lc = body[0]
            if lc == 0 or len(body) not in (1 + lc, 2 + lc):
                return SW_WRONG_LENGTH  # no extended lengths on this card
            data = body[1:1 + lc]
            if len(body) == 2 + lc:
                le = body[-1] or 256
        if cla & ~0x10 & 0xFF != 0x00:
            return SW_CLA
        try:
            if ins == 0xC0:
                if not self.pending:
                    raise CardError(SW_CONDITIONS)
                return self.respond(self.pending, le)
            self.pending = b""
            chain, self.chain = self.chain, None
            if chain and chain[0] == ins:
                data = chain[1] + data
            if cla & 0x10:
                self.chain = (ins, data)
                return SW_OK
            return self.respond(self.dispatch(ins, p1, p2, data, le), le)
        except CardError as e:
            return e.sw

    def respond(self, out, le):
        chunk, self.pending = out[:le or 256], out[le or 256:]
        if self.pending:
            return chunk + bytes([0x61, min(len(self.pending), 256) & 0xFF])
        return chunk + SW_OK

    def dispatch(self, ins, p1, p2, data, le):
        if ins == 0xA4:
            return self.cmd_select(p1, p2, data)
        if ins == 0xB0:
            return self.cmd_read_binary(p1, p2, le)
        if ins == 0xD6:
            return self.cmd_update_binary(p1, p2, data)
        if ins == 0xE0:
            return self.cmd_create(data)
        if ins == 0xE4:
            return self.cmd_delete(data)
        if ins == 0x20:
            return self.cmd_verify(p1, p2, data)
        if ins == 0x24:
            return self.cmd_change_reference_data(p1, p2, data)
        if ins == 0x2C:
            return self.cmd_reset_retry_counter(p1, p2, data)
        if ins == 0x22:
            return self.cmd_mse(p1, p2, data)
        if ins == 0x46:
            return self.cmd_generate(p1, p2)
        if ins == 0x2A:
            return self.cmd_sign(p1, p2, data)
        if ins == 0x84:
            return os.urandom(le or 8)
        raise CardError(SW_INS)


# --- vpcd ------------------------------------------------------------------

def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        # vpcd writes the length and the payload separately: without a quick
        # acknowledgement each command waits for the delayed ACK timer.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        part = sock.recv(n - len(buf))
        if not part:
            raise ConnectionError("vpcd closed the connection")
        buf += part
    return buf


def send_message(sock, payload):
    sock.sendall(struct.pack(">H", len(payload)) + payload)


def connect(port):
    deadline = time.monotonic() + 30
    while True:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError("no vpcd reader at 127.0.0.1:%d" % port)
            time.sleep(0.1)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def run_card(sock, card, port_file, port, log):
    """Answers vpcd until it closes the connection."""
    while True:
        (length,) = struct.unpack(">H", read_exact(sock, 2))
        payload = read_exact(sock, length)
        if length == 1:
            code = payload[0]
            if code in (0, 1, 2):  # power off, power on, reset
                card.reset()
            elif code == 4:
                send_message(sock, ATR)
                if not os.path.exists(port_file):
                    # pcscd has seen the card: `init` may now reach it.
                    with open(port_file, "w") as f:
                        f.write("%d\n" % port)
            continue
        started = time.monotonic()
        answer = card.process(payload)
        send_message(sock, answer)
        if log:
            log.write("%02x %02x%02x %s %.2f\n" % (payload[1], payload[2], payload[3],
                                                  answer[-2:].hex(),
                                                  (time.monotonic() - started) * 1000))


def serve(args):
    os.makedirs(args.state, exist_ok=True)
    card = Card(args.state)
    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    log = open(args.log, "a", buffering=1) if args.log else None
    port_file = os.path.join(args.state, "port")
    try:
        # vpcd listens once pcscd has loaded it; when pcscd goes, the card
        # waits for the reader to come back as a card in a drawer would.
        while True:
            sock = connect(args.port)
            try:
                run_card(sock, card, port_file, args.port, log)
            except ConnectionError:
                card.reset()
            finally:
                sock.close()  # vpcd sees the card removed
    except (KeyboardInterrupt, TimeoutError) as e:
        if not stop["now"]:
            sys.stderr.write("virtual_card.py: %s\n" % (e or "no vpcd reader to connect to"))
            return 1
    finally:
        if os.path.exists(port_file):
            os.remove(port_file)
        if log:
            log.close()
    return 0


def init(args):
    # pkcs15-init's profile for this card wants a 16-character PUK.
    if len(args.puk) != 16:
        sys.exit("virtual_card.py: the PUK must be 16 characters")
    try:
        with open(os.path.join(args.state, "port")) as f:
            port = int(f.read())
    except OSError:
        sys.exit("virtual_card.py: no card is being served from " + args.state)
    reader = "Virtual PCD 00 %02d" % (port - FIRST_VPCD_PORT)
    # The card's one PIN is the profile's "so-pin" (reference 1), its PUK the
    # "so-puk"; they reach pkcs15-init through its environment.
    env = dict(os.environ, QR_CARD_PIN=args.pin, QR_CARD_PUK=args.puk)
    done = subprocess.run(["pkcs15-init", "--reader", reader, "--create-pkcs15",
                           "--label", args.label, "--so-pin", "env:QR_CARD_PIN",
                           "--so-puk", "env:QR_CARD_PUK"],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("serve", help="insert the card into vpcd's reader until stopped")
    s.add_argument("--state", required=True)
    s.add_argument("--port", type=int, default=DEFAULT_PORT)
    s.add_argument("--log")
    i = commands.add_parser("init", help="personalise the served blank card with pkcs15-init")
    i.add_argument("--state", required=True)
    i.add_argument("--label", required=True)
    i.add_argument("--pin", required=True)
    i.add_argument("--puk", required=True)
    args = parser.parse_args()
    return serve(args) if args.command == "serve" else init(args)


if __name__ == "__main__":
    sys.exit(main())
