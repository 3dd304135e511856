#!/usr/bin/env python3
"""The host log sink under a program that only links liblog: preloaded and
linked, every priority reaches stderr and the capture file as
"priority tag message" lines, byte for byte."""
import os
import subprocess
import sys
import tempfile
import unittest

PROBE, LINKED_PROBE, PRELOAD = sys.argv[1:4]

EXPECTED_HEAD = ("2 probe verbose 2\n"
                 "3 probe debug three\n"
                 "4 probe info\n"
                 "6 probe [a.c:7/f] open file  failed  :filename x \n\n\n"
                 # liblog formats a record into 1024 bytes.
                 "5 probe " + "L" * 1023 + "\n")


class LogSink(unittest.TestCase):
    def run_probe(self, exe, preload):
        with tempfile.TemporaryDirectory() as tmp:
            capture = os.path.join(tmp, "log.txt")
            env = dict(os.environ, ANDROID_LOG_FILE=capture)
            env.pop("LD_PRELOAD", None)
            if preload:
                env["LD_PRELOAD"] = preload
            r = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            text = open(capture).read()
            self.assertEqual(os.stat(capture).st_mode & 0o777, 0o600)
            return r.stderr, text

    def check(self, stderr, text):
        for out in (stderr, text):
            self.assertTrue(out.startswith(EXPECTED_HEAD), out[:300])
            rest = out[len(EXPECTED_HEAD):].splitlines()
            # Whole records only: no line of one thread cut into another's.
            self.assertEqual(sorted(rest),
                             sorted(["4 %s thread record %d" % (t, i) for t in ("one", "two") for i in range(50)]))

    def test_preloaded(self):
        self.check(*self.run_probe(PROBE, PRELOAD))

    def test_linked(self):
        self.check(*self.run_probe(LINKED_PROBE, None))

    def test_appends_across_runs(self):
        with tempfile.TemporaryDirectory() as tmp:
            capture = os.path.join(tmp, "log.txt")
            env = dict(os.environ, ANDROID_LOG_FILE=capture, LD_PRELOAD=PRELOAD)
            for _ in range(2):
                subprocess.run([PROBE], env=env, capture_output=True, check=True, timeout=30)
            self.assertEqual(open(capture).read().count("4 probe info\n"), 2)

    def test_without_sink_nothing_below_info(self):
        # What the sink exists for: liblog alone drops verbose and debug.
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        r = subprocess.run([PROBE], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotIn("verbose 2", r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
