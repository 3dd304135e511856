"""What the tee-sim command-line tests share: the program under test (the
script's first argument), the check that ends a test with its reason, the
environment a phone runs in here, a scratch directory and one tee-sim
command on a data directory."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TEE_SIM = sys.argv[1]


def check(cond, what):
    if not cond:
        print("FAILED:", what)
        sys.exit(1)


def phone_environment():
    """Real-time IPC time-outs and the development device secret, as the
    other whole-phone tests run."""
    os.environ["L4H_TIME_SCALE"] = "1"
    os.environ.pop("TEE_DEVICE_SECRET", None)


def scratch_dir(prefix):
    """A fresh directory under the system's temporary one, removed with all
    it holds when the test ends, passed or failed."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def tee_sim(data, *args, timeout=120):
    """`tee-sim ARGS --data DATA`: its exit code and all it printed."""
    r = subprocess.run([TEE_SIM, *args, "--data", data], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


class Run:
    """`tee-sim run --data D`, its console collected as it comes."""

    def __init__(self, data, *extra, env=None):
        self.proc = subprocess.Popen([TEE_SIM, "run", "--data", data, *extra], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, timeout, since=0):
        """True once `text` is in the console after its first `since`
        characters (the secure log reaches it a little after the request)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            if text in self.console()[since:]:
                return True
            time.sleep(0.1)
        return text in self.console()[since:]

    def up(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGINT, as a user stops it; waits until the phone is down."""
        if self.up():
            self.proc.send_signal(2)
            self.proc.wait(timeout=60)
