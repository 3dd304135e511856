#!/usr/bin/env python3
"""The phone's fingerprint sensor through the real program: each of the 8
variants picked by `boot --sensor` on a fresh data directory and kept
(variant, die seed, OTP) across a restart that asks for another; then on a
running phone, the sensor socket's mode, the bus driven as the application's
SPI controller does (registers, finger-detect mode), and the run socket's
sensor frames: wait (line low), touch (line raised), lift, drift, an
unknown op refused, with `tee-sim fp touch` and `fp lift`."""
import os
import signal
import socket
import stat
import struct
import tempfile

from cli_support import Run, check, phone_environment, tee_sim

SENSOR_MAGIC, VERSION, NOT_DELIVERED = 0x4E535354, 1, 0x100
TOUCH, LIFT, DRIFT, WAIT = 1, 2, 3, 4
VARIANTS = {"e": 7, "f": 8, "fn": 9, "g": 12, "h": 14, "j": 13, "k": 10, "l": 11}


def read_exact(conn, n):
    b = b""
    while len(b) < n:
        part = conn.recv(n - len(b))
        check(part, "the connection ended")
        b += part
    return b


def sensor_frame(conn, op, *args):
    words = list(args) + [0] * (4 - len(args))
    conn.sendall(struct.pack("<7I", SENSOR_MAGIC, VERSION, op, *words))
    magic, version, status, line = struct.unpack("<4I", read_exact(conn, 16))
    check((magic, version) == (SENSOR_MAGIC, VERSION), "sensor reply framing")
    return status, line


class Bus:
    """The sensor link as the application's controller speaks it: one
    exchange per transfer {1, n, bytes} answered with n bytes, a release {2, 0}."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.connect(path)

    def transaction(self, *parts):
        rx = b""
        for p in parts:
            self.s.sendall(struct.pack("<B3xI", 1, len(p)) + p)
            rx += read_exact(self.s, len(p))
        self.s.sendall(struct.pack("<B3xI", 2, 0))
        return rx

    def sync(self):
        """A release travels one way: a read after it has it done."""
        self.read_reg(0x0000)

    def write_regs(self, address, words):
        self.transaction(struct.pack(">BHH", 0xF0, address, len(words)) + b"".join(struct.pack(">H", w) for w in words))

    def read_reg(self, address):
        self.transaction(struct.pack(">BH", 0xF0, address))
        return struct.unpack(">H", self.transaction(b"\xf1", b"\0\0")[1:])[0]


def kept(data):
    return open(os.path.join(data, "sensor")).read()


def main():
    phone_environment()
    with tempfile.TemporaryDirectory(prefix="tee-sim-sensor-") as tmp:
        for name, chip_type in VARIANTS.items():
            data = os.path.join(tmp, "boot-" + name)
            rc, out = tee_sim(data, "boot", "--sensor", name)
            check(rc == 0 and "sensor %s (chip type %d)" % (name, chip_type) in out, "boot --sensor %s:\n%s" % (name, out))
            first = kept(data)
            check(first.startswith("variant %s\n" % name) and "die-seed " in first and "otp " in first, first)
            check(stat.S_IMODE(os.stat(os.path.join(data, "sensor")).st_mode) == 0o600, "sensor record mode")
            other = "g" if name != "g" else "h"
            rc, out = tee_sim(data, "boot", "--sensor", other)
            check(rc == 0 and "sensor %s (chip type %d)" % (name, chip_type) in out
                  and "keeps sensor %s" % name in out, "restart of %s:\n%s" % (name, out))
            check(kept(data) == first, "the sensor of %s changed across a restart" % name)
        rc, out = tee_sim(os.path.join(tmp, "bad"), "boot", "--sensor", "x")
        check(rc == 2, "boot --sensor x: exit %d" % rc)

        data = os.path.join(tmp, "run")
        run = Run(data)
        try:
            check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console())
            check("sensor h (chip type 14)" in run.console(), "default sensor:\n" + run.console())
            link = os.path.join(data, "fp-sensor.sock")
            check(stat.S_ISSOCK(os.stat(link).st_mode) and stat.S_IMODE(os.stat(link).st_mode) == 0o600,
                  "sensor socket mode")
            bus = Bus(link)
            check(bus.read_reg(0x0000) != 0xFFFF, "the chip does not answer on its bus")
            # Finger-detect thresholds between the bare die and a touch, then FDT.
            bus.write_regs(0x0082, [20 << 8])
            bus.write_regs(0x0084, [190 << 8] * 12)
            bus.transaction(b"\xc1")
            bus.sync()

            nw = socket.socket(socket.AF_UNIX)
            nw.connect(os.path.join(data, "tee-sim.sock"))
            check(sensor_frame(nw, WAIT, 50) == (0, 0), "the line is raised before any touch")
            rc, out = tee_sim(data, "fp", "touch", "--finger", "7", "--impression", "2", timeout=30)
            check(rc == 0 and "interrupt line: raised" in out, "fp touch:\n" + out)
            check(sensor_frame(nw, WAIT, 1000) == (0, 1), "wait after the touch")
            check(bus.read_reg(0x0126) & 0x2, "no finger-down status bit")
            rc, out = tee_sim(data, "fp", "lift", timeout=30)
            check(rc == 0 and "interrupt line:" in out, "fp lift:\n" + out)
            # Clearing the status drops the line; drift and lift are answered.
            bus.write_regs(0x0124, [0xFFFF])
            bus.sync()
            check(sensor_frame(nw, LIFT) == (0, 0), "lift after the clear")
            check(sensor_frame(nw, DRIFT, 40) == (0, 0), "drift")
            check(sensor_frame(nw, 9)[0] == NOT_DELIVERED, "an unknown sensor op is not refused")
            # The driver frames still work on the same connection after sensor frames.
            check(sensor_frame(nw, TOUCH, 7, 0, 3, 0)[0] == 0, "touch frame")
            nw.close()
            rc, out = tee_sim(data, "fp", "query", "--class", "1", "--id", "133", timeout=30)
            check(rc in (0, 1) and "tee-sim fp: the request failed" not in out, "fp query through run:\n" + out)
            run.proc.send_signal(signal.SIGINT)
            check(run.proc.wait(timeout=60) == 0, "run did not stop cleanly:\n" + run.console())
            check(not os.path.exists(link), "the sensor socket outlived the phone")
        finally:
            if run.up():
                run.proc.kill()
                run.proc.wait()
        print("sensor cli ok")


if __name__ == "__main__":
    main()
