#!/usr/bin/env python3
"""fp-eval end to end: a pulse written by fpgen-tool read back through the
heart-beat detection, gestures through the navigation, and the errors of
bad options and bad input."""
import csv
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

FP_EVAL = sys.argv[1]
FPGEN = sys.argv[2]


def run(*args):
    return subprocess.run([FP_EVAL, *args], capture_output=True, text=True, timeout=120)


class HeartbeatCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.csv = os.path.join(self.dir.name, "hb.csv")

    def tearDown(self):
        self.dir.cleanup()

    def test_generated_pulse_reads_back_its_rate(self):
        subprocess.run([FPGEN, "heartbeat", "--out", self.csv, "--bpm", "72", "--seconds", "20", "--seed", "3"],
                       check=True)
        out = run("heartbeat", "--in", self.csv)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[0], "HBD_v_1.0.9, 1000 samples")
        rows = list(csv.DictReader(io.StringIO("\n".join(lines[1:]))))
        self.assertEqual([int(r["second"]) for r in rows], list(range(1, 21)))
        last = rows[-1]
        # 72 a minute is 41.7 samples a beat; the detection counts both end samples.
        self.assertLessEqual(abs(int(last["rate"]) - 3000 / (50 * 60 / 72 + 1)), 3)
        self.assertEqual(last["warning"], "2")
        self.assertEqual((rows[0]["rate"], rows[0]["warning"]), ("0", "1"))
        beats = sum(int(r["beats"]) for r in rows[4:])
        self.assertLessEqual(abs(beats - 16 * 72 / 60), 3)

    def test_symmetric_wave_is_irregular(self):
        subprocess.run([FPGEN, "heartbeat", "--out", self.csv, "--seconds", "20", "--symmetric"], check=True)
        out = run("heartbeat", "--in", self.csv)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.splitlines()[-1].endswith(",4," + out.stdout.splitlines()[-1].split(",")[-1]))

    def test_bad_input(self):
        with open(self.csv, "w") as f:
            f.write("index,value\n0,2000\n1,70000\n")
        out = run("heartbeat", "--in", self.csv)
        self.assertEqual(out.returncode, 2)
        self.assertIn("line 3", out.stderr)
        out = run("heartbeat", "--in", os.path.join(self.dir.name, "missing.csv"))
        self.assertEqual(out.returncode, 1)
        self.assertIn("cannot open", out.stderr)
        self.assertEqual(run("heartbeat").returncode, 2)
        self.assertEqual(run("heartbeat", "--help").returncode, 0)
        gen = subprocess.run([FPGEN, "heartbeat", "--help"], capture_output=True, text=True)
        self.assertEqual(gen.returncode, 0)
        self.assertIn("--symmetric", gen.stdout)


class NavigateCommand(unittest.TestCase):
    def test_gestures(self):
        for args, code in ((["--gesture", "tap"], "PV_NAV_CLICK"),
                           (["--gesture", "press", "--mode", "7", "--chip", "10"], "PV_NAV_HEAVY"),
                           (["--chip", "7", "--direction", "east"], "PV_NAV_DOWN"),
                           (["--chip", "11", "--direction", "west", "--speed", "2"], "PV_NAV_LEFT")):
            out = run("navigate", *args)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("gesture: %s (expected %s)" % (code, code), out.stdout, args)
            frames = [l for l in out.stdout.splitlines() if l.startswith("frame ")]
            self.assertTrue(frames[-1].endswith(code), frames[-1])

    def test_no_navigation_mode_fails_by_name(self):
        out = run("navigate", "--mode", "0")
        self.assertEqual(out.returncode, 1)
        self.assertIn("PV_ERROR_BAD_PARAMS", out.stderr)

    def test_bad_options(self):
        for args in (["--chip", "6"], ["--gesture", "wave"], ["--speed", "9"], ["--bogus", "1"], ["--seed"]):
            out = run("navigate", *args)
            self.assertEqual(out.returncode, 2, args)
            self.assertIn("fp-eval navigate:", out.stderr)
        self.assertEqual(run("navigate", "--help").returncode, 0)
        self.assertEqual(run("--help").returncode, 0)
        self.assertEqual(run("nothing").returncode, 2)


class AccuracyCommand(unittest.TestCase):
    def test_reads_a_written_dataset(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([FPGEN, "dataset", "--out", d, "--chip", "10", "--fingers", "5", "--impressions", "3",
                            "--seed", "4"], check=True, capture_output=True)
            out = run("accuracy", "--dataset", d, "--workers", "2", "--safe-classes", "2")
            self.assertEqual(out.returncode, 0, out.stderr)
            lines = out.stdout.splitlines()
            self.assertEqual(lines[0], "chip 10 (80 x 80), 5 fingers, 15 frames, 1 groups of 5, 2 workers")
            self.assertRegex(out.stdout, r"failure to enrol: \d+ of 5 fingers")
            self.assertIn("FRR at FAR <= 2e-05:", out.stdout)

    def test_every_finger_of_a_group_can_match(self):
        # Each enrolment runs in a process of its own; every finger must still
        # get an id of its own, or a group's list takes only one of its five
        # records and the genuine probes of the other four cannot match.
        out = run("accuracy", "--chip", "11", "--fingers", "10", "--impressions", "16", "--workers", "4",
                  "--safe-classes", "2")
        self.assertEqual(out.returncode, 0, out.stderr)
        m = re.search(r"score >=  1: FAR \S+ \((\d+) of (\d+)\)  FRR \S+ \((\d+) of (\d+)\)", out.stdout)
        self.assertIsNotNone(m, out.stdout)
        accepted, impostors, rejected, genuine = map(int, m.groups())
        self.assertEqual(accepted, 0)
        self.assertGreaterEqual(genuine, 60)
        # Measured 0 of 68; with one record per group at least 4 in 5 fail.
        self.assertLessEqual(rejected / genuine, 0.10, out.stdout)

    def test_bad_options(self):
        for args in (["--chip", "6"], ["--safe-classes", "2,9"], ["--fingers", "2"], ["--bogus", "1"],
                     ["--dataset", "/nonexistent"]):
            out = run("accuracy", *args)
            self.assertEqual(out.returncode, 2, args)
            self.assertIn("fp-eval accuracy:", out.stderr)
        self.assertEqual(run("accuracy", "--help").returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
