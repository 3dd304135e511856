#!/usr/bin/env python3
"""The running phone under faults and load, end to end through `tee-sim run`
and the real programs. One scenario per run, named by the second argument:

  leak   2,000 driver requests from 8 persistent clients keep every program's
         descriptor and dataspace counts flat, and the keymaster still signs
"""
import os
import subprocess
import sys
import tempfile

from cli_support import Run, check, phone_environment

LOAD = os.environ.get("TEE_SIM_LOAD", "")


def start(data, *extra, env=None):
    run = Run(data, *extra, env=env)
    check(run.wait_for("serving normal-world clients on", 100), "run did not serve:\n" + run.console()[-3000:])
    return run


def stop(run):
    if run.up():
        run.proc.terminate()
        try:
            run.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            run.proc.kill()
            run.proc.wait()


def load(data, *args, timeout=600):
    r = subprocess.run([LOAD, "--data", data, *args], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def scenario_leak(tmp):
    data = os.path.join(tmp, "data")
    run = start(data)
    try:
        rc, out = load(data, "--clients", "8", "--requests", "2000", "--gk-every", "1000")
        print(out)
        check(rc == 0 and "load ok" in out, "load: " + out + run.console()[-2000:])
    finally:
        stop(run)


SCENARIOS = {"leak": scenario_leak}


def main():
    phone_environment()
    name = sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="tee-sim-faults-") as tmp:
        SCENARIOS[name](tmp)
    print("phone faults %s ok" % name)


main()
