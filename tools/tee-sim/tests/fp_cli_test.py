#!/usr/bin/env python3
"""`tee-sim fp` against a phone played by this script on DIR/tee-sim.sock:
every request the client sends is unpacked here with struct (the driver
frame, the command header, the data and the payload fields), and the reply
the script makes is what the client must print and exit by. Then usage
errors (exit 2) and the OTP copy kept between two `fp init`s."""
import os
import socket
import stat
import struct
import sys
import tempfile
import threading

from cli_support import check, tee_sim

MAGIC, VERSION = 0x52445354, 1
FP_DRIVER = 100
PREFIX, HEAD = 16, 56


def read_exact(conn, n):
    b = b""
    while len(b) < n:
        part = conn.recv(n - len(b))
        if not part:
            raise EOFError
        b += part
    return b


class FakePhone:
    """Answers each driver request with reply(header, data) -> (header, data)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(4)
        self.reply = None
        self.seen = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            try:
                while True:
                    magic, version, driver, length_word, reply_bytes, n = struct.unpack(
                        "<6I", read_exact(conn, 24))
                    req = read_exact(conn, n)
                    header = struct.unpack("<4I", req[:16])
                    data = req[16:]
                    self.seen.append(dict(magic=magic, version=version, driver=driver, length_word=length_word,
                                          header=header, data=data))
                    rh, rd = self.reply(header, data)
                    buf = struct.pack("<4I", *rh) + rd
                    buf = buf[:reply_bytes]
                    conn.sendall(struct.pack("<5I", MAGIC, VERSION, 0, rh[3], len(buf)) + buf)
            except EOFError:
                conn.close()


def payload(data):
    return data[PREFIX:]


def head(mode, operation, result, queue, reset=0):
    return struct.pack("<B3xIII10I", reset, mode, operation, result, *queue)


def main_reply(result, fields=b"", mode=3, operation=7, queue=tuple(range(1, 11))):
    """A main command's reply: the request's prefix, the head, then fields."""

    def make(header, data):
        body = bytearray(data)
        body[PREFIX:PREFIX + HEAD] = head(mode, operation, result, queue)
        body[PREFIX + HEAD:PREFIX + HEAD + len(fields)] = fields
        return header, bytes(body)

    return make


def main():
    with tempfile.TemporaryDirectory(prefix="tee-sim-fp-") as tmp:
        data_dir = os.path.join(tmp, "data")
        os.makedirs(data_dir)
        phone = FakePhone(os.path.join(data_dir, "tee-sim.sock"))
        token = os.path.join(tmp, "token")
        token_bytes = bytes(range(1, 70))
        with open(token, "wb") as f:
            f.write(token_bytes)
        version_text = b"Kavro-F-Series_V1.0.09.170215\0"

        def identify(header, data):
            d = bytearray(134)
            struct.pack_into("<I", d, 0, 0)
            d[4:34] = version_text
            d[69:76] = b"KV0514\0"
            return header, bytes(d)

        def version(header, data):
            return (header[0], header[1], 2017052212, header[3]), data

        def share_back(header, data):
            d = bytearray(data)
            d[PREFIX:PREFIX + 1024] = b"\x55" * 1024
            return header, bytes(d)

        # (args, reply, exit code, checks on the request, text the output carries)
        cases = [
            (["query", "--class", "1", "--id", "133"], version, 0,
             lambda s: s["header"] == (1, 133, 0, 134) and s["length_word"] == 150 and s["data"] == bytes(134),
             ["version: 2017052212"]),
            (["query", "--class", "2", "--id", "150"], identify, 0,
             lambda s: s["header"] == (2, 150, 0, 134),
             ["version text: Kavro-F-Series_V1.0.09.170215", "model: KV0514"]),
            (["user", "--command", "104"], share_back, 0,
             lambda s: s["header"][2:] == (2, 1046) and struct.unpack_from("<I", s["data"])[0] == 104
             and payload(s["data"])[:1024] == b"\xaa" * 1024 and payload(s["data"])[1024:] == bytes(6),
             ["1024 bytes of 0x55 back"]),
            (["pre-enroll"], main_reply(0, struct.pack("<Q", 0x1122334455667788)), 0,
             lambda s: s["header"] == (0, 0, 1, 80) and s["length_word"] == 96
             and struct.unpack_from("<I", s["data"])[0] == 1006 and s["data"][4:] == bytes(76),
             ["mode: 3 ", "operation: 7 ", "result: 0 PV_SUCCESS", "queue: 1 2 3 4 5 6 7 8 9 10",
              "challenge: %d" % 0x1122334455667788]),
            (["enroll", "--group", "5", "--token", token], main_reply(1056), 1,
             lambda s: struct.unpack_from("<I", s["data"])[0] == 1007 and s["header"][3] == 150
             and struct.unpack_from("<IxxxxB", payload(s["data"]), 56) == (5, 0)
             and payload(s["data"])[65:134] == token_bytes,
             ["result: 1056 PV_ERROR_UNTRUSTED_ENROLL"]),
            (["authenticate", "--group", "2", "--operation-id", "0x1122334455667788", "--screen", "off"],
             main_reply(0), 0,
             lambda s: struct.unpack_from("<IIQI", payload(s["data"]), 56) == (2, 0, 0x1122334455667788, 0),
             ["result: 0 PV_SUCCESS"]),
            (["authenticate", "--group", "2", "--operation-id", "9"], main_reply(0), 0,
             lambda s: struct.unpack_from("<I", payload(s["data"]), 72)[0] == 0xFFFFFFFF, []),
            (["remove", "--group", "3"], main_reply(0, struct.pack("<II", 3, 0) +
                                                     struct.pack("<10I", 7, *[0] * 9) + struct.pack("<10I", 3, *[0] * 9)), 0,
             lambda s: struct.unpack_from("<II", payload(s["data"]), 56) == (3, 0) and s["header"][3] == 160,
             ["removed: group 3 finger 7"]),
            (["enumerate"], main_reply(1083), 1, lambda s: struct.unpack_from("<I", s["data"])[0] == 1015,
             ["result: 1083 PV_ERROR_NO_GROUP_ID", "count: 0"]),
            (["screen", "on"], main_reply(0), 0, lambda s: struct.unpack_from("<I", s["data"])[0] == 1017, []),
            (["esd-check"], main_reply(0, b"\x01\x00"), 0, lambda s: struct.unpack_from("<I", s["data"])[0] == 1019,
             ["re-initialise: 1 0"]),
            (["send", "--category", "1", "--command", "1067", "--length", "71"], main_reply(1068), 1,
             lambda s: s["header"] == (0, 0, 1, 71) and len(s["data"]) == 71 and s["length_word"] == 87, []),
            (["send", "--category", "7", "--command", "0", "--class", "1", "--id", "131"],
             lambda h, d: (h, d), 0, lambda s: s["header"] == (1, 131, 7, 16), ["header: class 1 id 131 category 7"]),
            # A reply whose data length passes what came back is refused.
            (["auth-id"], lambda h, d: ((h[0], h[1], h[2], 0x7FFF0), d), 1, lambda s: True, ["malformed reply"]),
        ]
        for args, reply, want_rc, request_ok, texts in cases:
            phone.reply = reply
            before = len(phone.seen)
            rc, out = tee_sim(data_dir, "fp", *args, timeout=30)
            check(rc == want_rc, "%s: exit %d, want %d:\n%s" % (args, rc, want_rc, out))
            check(len(phone.seen) == before + 1, "%s: %d requests" % (args, len(phone.seen) - before))
            s = phone.seen[-1]
            check(s["magic"] == MAGIC and s["driver"] == FP_DRIVER and s["length_word"] == 16 + len(s["data"])
                  and s["header"][3] == len(s["data"]), "%s: driver frame %r" % (args, s["header"]))
            check(request_ok(s), "%s: request %r" % (args, s["data"][:160]))
            for t in texts:
                check(t in out, "%s: '%s' missing from:\n%s" % (args, t, out))

        # fp init: DETECT_SENSOR, INIT (the OTP copy is kept), INIT_FINISHED;
        # the next init sends the kept copy.
        otp = bytes(range(0x40, 0x60))

        def init(header, data):
            cmd = struct.unpack_from("<I", data)[0]
            fields = b""
            if cmd == 1001:
                fields = bytearray(72)
                struct.pack_into("<4I", fields, 4, 64, 80, 0, 0)
                fields[36:68] = otp
                struct.pack_into("<I", fields, 68, 32)
            if cmd == 1005:
                fields = struct.pack("<H", 270)
            return main_reply(0, bytes(fields))(header, data)

        phone.reply = init
        for round_ in range(2):
            before = len(phone.seen)
            rc, out = tee_sim(data_dir, "fp", "init", timeout=30)
            check(rc == 0, "init: exit %d:\n%s" % (rc, out))
            sent = phone.seen[before:]
            check([struct.unpack_from("<I", s["data"])[0] for s in sent] == [1000, 1001, 1005],
                  "init sent %r" % [s["data"][:4] for s in sent])
            p = payload(sent[1]["data"])
            want = (otp, 32) if round_ == 1 else (bytes(32), 0)
            check((p[92:124], struct.unpack_from("<I", p, 124)[0]) == want, "init round %d sent OTP %r" % (round_, p[92:128]))
            check("orientation: 270" in out and "geometry: 64 80 0 0" in out, out)
            kept = os.path.join(data_dir, "nw", "fp_hal_otp")
            check(open(kept, "rb").read() == otp and stat.S_IMODE(os.stat(kept).st_mode) == 0o600, "kept OTP copy")

        # Usage errors: exit 2, nothing sent.
        before = len(phone.seen)
        for args in (["fp"], ["fp", "nosuch"], ["fp", "user", "--command", "105"], ["fp", "save", "--group", "1"],
                     ["fp", "screen", "dim"], ["fp", "query", "--class", "x", "--id", "1"],
                     ["fp", "enroll", "--group", "1", "--token", token, "--version", "256"],
                     ["fp", "send", "--category", "1", "--command", "1", "--class", "1"]):
            rc, out = tee_sim(data_dir, *args, timeout=30)
            check(rc == 2, "%s: exit %d, want 2:\n%s" % (args, rc, out))
        check(len(phone.seen) == before, "a usage error sent a request")
        rc, out = tee_sim(data_dir, "fp", "enroll", "--help")
        check(rc == 0 and "--token FILE" in out, "fp enroll --help:\n" + out)
        print("fp cli ok")


if __name__ == "__main__":
    main()
