#!/usr/bin/env python3
"""kvbtool end to end: the real binary, as the phone runs it, under the
normal-world file root in a temporary data directory, with its properties in
that directory's store. openssl makes the provisioned blobs and checks what
the tool exports; md5sum and base64 check the identity and the signature.

Arguments: kvbtool, the LD_PRELOAD value of the file root, tee-sim, the
directory of the golden texts."""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

KVBTOOL, PRELOAD, TEE_SIM, GOLDEN = sys.argv[1:5]

STATUS_START = "#####################################CHECK_KVB_STATUS_START#################################\n"
STATUS_END = "#####################################CHECK_KVB_STATUS_END###################################\n"
EXPORT_END = "#####################################EXPORT_CERT_END##########################################\n"
CID = "/sys/class/mmc_host/mmc0/mmc0:0001/cid"


def slurp_text(path):
    with open(path) as f:
        return f.read()


def golden(name):
    return slurp_text(os.path.join(GOLDEN, name))


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout


def pem_of_size(pem, size):
    """The same key as a PEM text of size bytes: line breaks inside the
    Base64 body taken out (the reader skips them), or blank lines added
    after the footer."""
    lines = pem.rstrip(b"\n").split(b"\n")
    head, body, foot = lines[0], lines[1:-1], lines[-1]
    text = head + b"\n" + b"\n".join(body) + b"\n" + foot + b"\n"
    cut = max(0, len(text) - size)
    assert cut < len(body)
    joined = b"".join(body[:cut + 1]) + b"".join(b"\n" + line for line in body[cut + 1:])
    text = head + b"\n" + joined + b"\n" + foot + b"\n"
    return text + b"\n" * (size - len(text))


class Phone:
    """A data directory: its normal-world files and its property store."""

    def __init__(self, root):
        self.root = root
        for d in ("fs/data/kvb/tee_00", "fs/data/local/tmp", "fs/vendor/etc/kvb", "properties"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

    def fs(self, path):
        return os.path.join(self.root, "fs", path.lstrip("/"))

    def put(self, path, data, mode=0o644):
        p = self.fs(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        os.chmod(p, mode)

    def read(self, path):
        with open(self.fs(path), "rb") as f:
            return f.read()

    def prop(self, key):
        try:
            with open(os.path.join(self.root, "properties", key)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def set_prop(self, key, value):
        p = os.path.join(self.root, "properties", key)
        if value is None:
            if os.path.exists(p):
                os.unlink(p)
            return
        with open(p, "w") as f:
            f.write(value)

    def env(self):
        env = dict(os.environ, TEE_DATA_DIR=self.root, LD_PRELOAD=PRELOAD)
        return env

    def kvbtool(self, *args, timeout=60):
        r = subprocess.run([KVBTOOL, *args], env=self.env(), capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def start(self, *args):
        return subprocess.Popen([KVBTOOL, *args], env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)


class Blobs:
    """An RSA-2048 key and the three blobs, enciphered by openssl."""

    def __init__(self, tmp):
        self.key = os.urandom(16).hex()
        self.iv = os.urandom(16).hex()
        key_file = os.path.join(tmp, "kvb.key")
        pem = openssl("genrsa", "-traditional", "2048")
        assert len(pem) <= 1679, len(pem)
        self.prikey_pem = pem
        with open(key_file, "wb") as f:
            f.write(pem)
        self.pub_pem = openssl("rsa", "-in", key_file, "-pubout")
        assert len(self.pub_pem) == 451, len(self.pub_pem)
        self.config = (b"kvb.config.version=1\n" * 23)[:470]
        self.pub_file = os.path.join(tmp, "pub.pem")
        with open(self.pub_file, "wb") as f:
            f.write(self.pub_pem)

    def enc(self, data, key=None):
        return openssl("enc", "-aes-128-cbc", "-K", key or self.key, "-iv", self.iv, data=data)

    def install(self, phone, key=None, settings=None):
        phone.put("/vendor/etc/kvb/pubkey.bin", self.enc(self.pub_pem, key))
        phone.put("/vendor/etc/kvb/prikey.bin", self.enc(self.prikey_pem, key))
        phone.put("/vendor/etc/kvb/config.bin", self.enc(self.config, key))
        phone.put("/vendor/etc/kvbtool.conf", settings if settings is not None else (
            "# provisioning of this test phone\n"
            "kvb.aes.key=%s\nkvb.aes.iv=%s\n"
            "kvb.pubkey.blob=/vendor/etc/kvb/pubkey.bin\n"
            "kvb.prikey.blob=/vendor/etc/kvb/prikey.bin\n"
            "kvb.config.blob=/vendor/etc/kvb/config.bin\n" % (self.key, self.iv)))


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kvbtool-")
        self.phone = Phone(os.path.join(self.tmp, "phone"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def initialised(self, uuid="0123456789abcdef0123456789abcdef"):
        self.phone.set_prop("sivrel.vesk.init", "INIT_OK")
        self.phone.set_prop("sivrel.vesk.kvb.init", "INIT_END")
        self.phone.set_prop("sivrel.vesk.kvb.uuid", uuid)

    def check_marker(self, path, word):
        self.assertEqual(self.phone.read(path), word.encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.phone.fs(path)).st_mode), 0o644)


class FrontEnd(Case):
    def test_help_is_the_golden_text(self):
        for args in (["help"], ["-h"], ["-h", "-t", "x"]):
            rc, out, _ = self.phone.kvbtool(*args)
            self.assertEqual((rc, out), (0, golden("help.txt")), args)

    def test_exit_statuses_of_the_front_end(self):
        hint = "Try 'kvbtool <-h|help>' for more information\n"
        for args, rc_expected, out_expected in (
                ([], 2, hint),
                (["nosuch"], 3, hint),
                (["nosuch", "-t", "kvb"], 3, hint),
                ([""], 2, ""),
        ):
            rc, out, _ = self.phone.kvbtool(*args)
            self.assertEqual((rc, out), (rc_expected, out_expected), args)

    def test_aliases_usage_and_ignored_options(self):
        version = "vesk_daemon Version: V3.4.4 \nvesk_agent Version: v2.3.10 \n"
        self.assertEqual(self.phone.kvbtool("-v")[:2], (0, version))
        self.assertEqual(self.phone.kvbtool("version", "-x", "-t")[:2], (0, version))
        # Usage only: the export's status check does not run.
        self.assertEqual(self.phone.kvbtool("export", "-h")[:2], (0, golden("export-usage.txt")))
        self.assertEqual(self.phone.kvbtool("startload", "-h")[:2], (0, ""))
        self.assertIsNone(self.phone.prop("sivrel.vesk.kvb.init"))
        # "--help" takes the next argument with it.
        self.assertEqual(self.phone.kvbtool("-v", "--help", "x")[:2], (0, "Usage: kvbtool  [version|-v] \n"))
        rc, out, _ = self.phone.kvbtool("test", "-q", "-t")
        self.assertEqual((rc, out), (0, "res_data.status:1\n"))


class SimpleCommands(Case):
    UPDATE_START = "#####################################UPDATE START##########################################\n"
    UPDATE_END = "#####################################UPDATE END##########################################\n"
    SIGN_END = "#####################################SIGNATURE_CERT_END##########################################\n"

    def test_update(self):
        self.phone.put("/data/local/tmp/cert.pem", "CERT")
        self.phone.put("/data/local/tmp/empty", "")
        usage = subprocess.run([KVBTOOL, "update", "-h"], capture_output=True, text=True).stdout
        fail = "UPDATE FAILD!\nERROR_CODE:0x0001\n"
        for args, rc, out in (
                (["-t", "tee1", "-p", "rootcert"], 1, self.UPDATE_START + "update data empty \n"),
                (["-t", "tee1", "-p", "ek", "-i", ""], 2, self.UPDATE_START + "The <-i|--in> cannot be empty\n"),
                (["-t", "tee1", "-p", "ek", "-s", ""], 2, self.UPDATE_START + "The <-i|--in> cannot be empty\n"),
                (["-t", "tee2", "-p", "signcert", "-i", "/data/local/tmp/none"], 3,
                 self.UPDATE_START + "\"/data/local/tmp/none\" is not exist\n"),
                (["-t", "tee2", "-p", "signcert", "-i", "/data/local/tmp/empty"], 3,
                 self.UPDATE_START + "ERROR: cannot be empty .\n"),
                (["-t", "tee2", "-p", "signcert", "-i", "/data/local/tmp/cert.pem"], 1,
                 self.UPDATE_START + fail + self.UPDATE_END),
                (["-t", "tee0", "-p", "rootcert", "-s", "text"], 1, self.UPDATE_START + fail + self.UPDATE_END),
                (["-t", "tee-1", "-p", "rootcert", "-s", "text"], 3, self.UPDATE_START + usage + self.UPDATE_END),
                (["-t", "teex", "-p", "rootcert", "-s", "text"], 3, self.UPDATE_START + usage + self.UPDATE_END),
                (["-t", "tee1", "-p", "uuid", "-s", "text"], 3, self.UPDATE_START + usage + self.UPDATE_END),
                (["-p", "ek", "-s", "text"], 3, self.UPDATE_START + usage + self.UPDATE_END),
        ):
            self.assertEqual(self.phone.kvbtool("update", *args)[:2], (rc, out), args)

    def test_reset_unlock_sign(self):
        start = "#####################################RESET_START########################################\n"
        end = "#####################################RESET_END##########################################\n"
        failed = "RESET FAILD!\nERROR_CODE:0x0001\n"
        self.phone.put("/data/local/tmp/sig", "signature")
        self.phone.put("/data/local/tmp/empty", "")
        for args, rc, out in (
                ([], 1, "The uuid signFile is empty Warning: Only eng image can be successful\n" + start + failed + end),
                (["-i", "/data/local/tmp/sig"], 1, start + failed + end),
                (["-i", "/data/local/tmp/none"], 3, "/data/local/tmp/none is not exist\n"),
                (["-i", "/data/local/tmp/empty"], 3, "ERROR: cannot be empty .\n"),
        ):
            self.assertEqual(self.phone.kvbtool("reset", *args)[:2], (rc, out), args)

        self.assertEqual(self.phone.kvbtool("unlock")[:2], (0, (
            "#####################################UNLOCH_START#################################\n"
            "unlock success!\n"
            "#####################################UNLOCH_START###################################\n")))

        usage = subprocess.run([KVBTOOL, "sign", "-h"], capture_output=True, text=True).stdout
        self.assertTrue(usage.startswith("Usage: kvbtool  sign <-options> <args> \n"))
        one = "SIGNATURE FAILD!\nERROR_CODE:0x0001\n"
        for args, rc, out in (
                (["-t", "kvb"], 1, one * 4 + self.SIGN_END),
                (["-t", "tee3", "-p", "pubkey"], 1, one + self.SIGN_END),
                (["-t", "kvb", "-p", "config"], 3, usage + self.SIGN_END),
                (["-t", "tee"], 3, usage + self.SIGN_END),
                ([], 3, usage + self.SIGN_END),
        ):
            self.assertEqual(self.phone.kvbtool("sign", *args)[:2], (rc, out), args)

    def test_checkrpmb_marker(self):
        rc, out, _ = self.phone.kvbtool("checkrpmb")
        self.assertEqual(rc, 1)
        self.assertEqual(out, "#####################################CHECK_RPMB_START#################################\n"
                              "access rpmb failed\nERROR_CODE:0x0001\n"
                              "#####################################CHECK_RPMB_END###################################\n")
        self.check_marker("/data/local/tmp/check_rpmb_FAILED", "FAILED")
        # A stale marker of any length is replaced whole.
        self.phone.put("/data/local/tmp/check_rpmb_FAILED", "SOMETHING LONGER", 0o600)
        self.phone.kvbtool("checkrpmb")
        self.check_marker("/data/local/tmp/check_rpmb_FAILED", "FAILED")

    def test_marker_through_a_symbolic_link_is_refused(self):
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.chmod(victim, 0o600)
        os.symlink(victim, self.phone.fs("/data/local/tmp/check_rpmb_FAILED"))
        rc, out, _ = self.phone.kvbtool("checkrpmb")
        self.assertEqual(rc, 1)
        self.assertIn('Write "/data/local/tmp/check_rpmb_FAILED" failed!\n', out)
        self.assertEqual(slurp_text(victim), "keep")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)


class Status(Case):
    def test_check_kvb_status_and_initcheck_over_the_property_values(self):
        not_yet = "TEE Initialization is not yet executed , please wait.\n"
        failed = "CHECK_KVB_STATUS FAILD!\nERROR_CODE:0x%04x\n"
        done = "The init operation is already executed!\n"
        odd91 = "x" * 91
        # (sivrel.vesk.init, sivrel.vesk.kvb.init) -> (check_kvb_status, initcheck) as (exit, body)
        for tee, kvb, status, initcheck in (
                (None, None, (1, not_yet), (1, not_yet)),
                ("", "INIT_END", (1, not_yet), (1, not_yet)),
                ("BOOTING", "INIT_END", (1, "TEE is initialized , please wait.\n"),
                 (1, "TEE is initialized , please wait.\n")),
                ("INIT_OK", None, (1, "Get KVB_INIT_PROPERTY ERROR.\n" + failed % 1),
                 (1, "KVB_INIT_PROPERTY() settings are not supported.\n" + failed % 1)),
                ("INIT_OK", "", (1, "Get KVB_INIT_PROPERTY ERROR.\n" + failed % 1),
                 (1, "KVB_INIT_PROPERTY() settings are not supported.\n" + failed % 1)),
                ("INIT_OK", "INIT_START", (13, "Initialization is not yet executed , please wait.\n" + failed % 0xff03),
                 (13, "Initialization is not yet executed , please wait.\n" + failed % 0xff03)),
                ("INIT_OK", "INIT_END", (0, done), (0, done)),
                ("INIT_OK", odd91, (1, "KVB_INIT_PROPERTY(%s) settings are not supported.\n" % odd91 + failed % 1),
                 (1, "KVB_INIT_PROPERTY(%s) settings are not supported.\n" % odd91 + failed % 1)),
                # A value of 92 bytes is none the store could hold: unset.
                ("INIT_OK", "y" * 92, (1, "Get KVB_INIT_PROPERTY ERROR.\n" + failed % 1),
                 (1, "KVB_INIT_PROPERTY() settings are not supported.\n" + failed % 1)),
        ):
            self.phone.set_prop("sivrel.vesk.init", tee)
            self.phone.set_prop("sivrel.vesk.kvb.init", kvb)
            for cmd, (rc, body), marker in (("check_kvb_status", status, "/data/local/tmp/kvbtool_SUCCESS"),
                                             ("initcheck", initcheck, "/data/kvb/tee_00/kvbtool_SUCCESS")):
                for m in ("/data/local/tmp/kvbtool_SUCCESS", "/data/kvb/tee_00/kvbtool_SUCCESS",
                          "/data/kvb/tee_00/kvbtool_FAILED"):
                    if os.path.exists(self.phone.fs(m)):
                        os.unlink(self.phone.fs(m))
                got = self.phone.kvbtool(cmd)[:2]
                self.assertEqual(got, (rc, STATUS_START + body + STATUS_END), (cmd, tee, kvb))
                if rc == 0:
                    self.check_marker(marker, "SUCCESS")
                else:
                    self.assertFalse(os.path.exists(self.phone.fs(marker)), (cmd, tee, kvb))

    def test_init_with_the_fixed_statuses_is_already_done(self):
        rc, out, _ = self.phone.kvbtool("init", "-i", "/data/kvb/tee_00")
        self.assertEqual(rc, 0)
        self.assertEqual(out, (
            "#######################################KVB_INIT_START#########################################\n"
            "---------------------------------------check Init-------------------------------------------\n"
            "UNLOCK SUCCESS!\n"
            "The init operation is already executed!\n"
            "#######################################KVB_INIT_END###########################################\n"))


class Startload(Case):
    def test_identity_lock_and_log(self):
        cid = bytes.fromhex("0123456789abcdef0123456789abcdef").hex().encode() + b"\n"
        rid = bytes(range(0x10, 0x20))
        self.phone.put("/proc/rid", rid)
        # A FIFO for the cid holds the run while the test looks at it.
        os.makedirs(os.path.dirname(self.phone.fs(CID)), exist_ok=True)
        os.mkfifo(self.phone.fs(CID))
        run = self.phone.start("startload")
        self.addCleanup(run.kill)
        lock = self.phone.fs("/data/kvb/tee_00/kvb_startload.lock")
        deadline = time.time() + 30
        while self.phone.prop("sivrel.vesk.kvb.init") != "INIT_START" and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.phone.prop("sivrel.vesk.kvb.init"), "INIT_START")
        self.assertTrue(os.path.exists(lock))
        # A second run while the first holds the lock is refused.
        rc, out, _ = self.phone.kvbtool("startload")
        self.assertEqual(rc, 13)
        self.assertEqual(out, "ERROR: startload is already running "
                              "(/data/kvb/tee_00/kvb_startload.lock is locked).\n")
        self.assertTrue(os.path.exists(lock))
        # Without blocking: the writer's open waits only while the run is alive.
        fd = None
        while fd is None and run.poll() is None and time.time() < deadline:
            try:
                fd = os.open(self.phone.fs(CID), os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.02)
        self.assertIsNotNone(fd, "the run never opened the cid")
        os.write(fd, cid)
        os.close(fd)
        out, _ = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 0, out)
        self.assertEqual(self.phone.prop("sivrel.vesk.kvb.init"), "INIT_END")
        self.assertFalse(os.path.exists(lock))
        md5sum = subprocess.run(["md5sum"], input=cid[:32] + rid, capture_output=True, check=True).stdout.split()[0]
        self.assertEqual(self.phone.prop("sivrel.vesk.kvb.uuid"), md5sum.decode())
        log = self.phone.read("/data/kvb/tee_00/kvbtool_start_load.log").decode()
        self.assertEqual(log, out)
        self.assertIn("The init operation is already executed!\n", log)
        self.assertEqual(stat.S_IMODE(os.stat(self.phone.fs("/data/kvb/tee_00/kvbtool_start_load.log")).st_mode),
                         0o644)
        # The next run starts a new log.
        os.unlink(self.phone.fs(CID))
        self.phone.put(CID, cid)
        self.assertEqual(self.phone.kvbtool("startload")[0], 0)
        self.assertEqual(self.phone.read("/data/kvb/tee_00/kvbtool_start_load.log").decode(), log)

    def test_missing_and_short_identity_files(self):
        for cid, rid, lines in (
                (None, None, "result1 errno=2\nresult2 errno=2\n"),
                (b"0123456789", None, "result2 errno=2\n"),
                (None, b"short", "result1 errno=2\n"),
        ):
            for path, data in ((CID, cid), ("/proc/rid", rid)):
                if os.path.exists(self.phone.fs(path)):
                    os.unlink(self.phone.fs(path))
                if data is not None:
                    self.phone.put(path, data)
            rc, out, _ = self.phone.kvbtool("startload")
            self.assertEqual(rc, 0)
            self.assertTrue(out.startswith(lines), out)
            ids = (cid or b"").ljust(32, b"\0") + (rid or b"").ljust(16, b"\0")
            self.assertEqual(self.phone.prop("sivrel.vesk.kvb.uuid"), hashlib.md5(ids).hexdigest())
        # Both missing: the digest of 48 NUL bytes, as md5sum gives it.
        os.unlink(self.phone.fs("/proc/rid"))
        self.phone.kvbtool("startload")
        md5sum = subprocess.run(["md5sum"], input=bytes(48), capture_output=True, check=True).stdout.split()[0]
        self.assertEqual(self.phone.prop("sivrel.vesk.kvb.uuid"), md5sum.decode())


class Export(Case):
    def setUp(self):
        super().setUp()
        self.blobs = Blobs(self.tmp)
        self.blobs.install(self.phone)
        self.initialised()
        os.makedirs(self.phone.fs("/data/local/tmp/out"))

    def check_pubkey_file(self, path, uuid):
        data = self.phone.read(path)
        self.assertEqual(data[:451], self.blobs.pub_pem)
        got = os.path.join(self.tmp, "got.pem")
        with open(got, "wb") as f:
            f.write(subprocess.run(["head", "-c", "451", self.phone.fs(path)], capture_output=True,
                                   check=True).stdout)
        openssl("pkey", "-pubin", "-in", got, "-noout")
        sig = subprocess.run(["base64", "-d"], input=data[451:], capture_output=True, check=True).stdout
        self.assertEqual(len(sig), 256)
        sig_file = os.path.join(self.tmp, "sig.bin")
        with open(sig_file, "wb") as f:
            f.write(sig)
        recovered = openssl("pkeyutl", "-verifyrecover", "-pubin", "-inkey", got, "-in", sig_file,
                            "-pkeyopt", "rsa_padding_mode:pkcs1")
        self.assertEqual(recovered, uuid.encode())

    def test_export_all_into_a_directory(self):
        uuid = "8c1b2f0e6a3d4c5b9e7f00112233aabb"
        self.phone.set_prop("sivrel.vesk.kvb.uuid", uuid)
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-o", "/data/local/tmp/out")
        # rootcert and signcert are never served, so a whole export fails.
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(os.listdir(self.phone.fs("/data/local/tmp/out"))), ["0.uuid", "1.pubkey", "4.config"])
        self.assertEqual(out.count("EXPORT FAILD!\nERROR_CODE:0xff0b\n"), 2)
        self.assertIn("Save: /data/local/tmp/out/0.uuid\ndatalen: 32\n", out)
        self.assertIn("Save: /data/local/tmp/out/1.pubkey\ndatalen: %d\n" % (451 + 344), out)
        self.assertIn("Save: /data/local/tmp/out/4.config\ndatalen: 480\n", out)
        self.assertTrue(out.endswith(EXPORT_END))
        self.assertEqual(self.phone.read("/data/local/tmp/out/0.uuid"), uuid.encode())
        self.check_pubkey_file("/data/local/tmp/out/1.pubkey", uuid)
        blob = self.phone.fs("/vendor/etc/kvb/config.bin")
        clear = openssl("enc", "-d", "-aes-128-cbc", "-nopad", "-K", self.blobs.key, "-iv", self.blobs.iv, "-in", blob)
        self.assertEqual(len(clear), 480)
        self.assertEqual(self.phone.read("/data/local/tmp/out/4.config"), clear)
        for name in ("0.uuid", "1.pubkey", "4.config"):
            self.assertEqual(stat.S_IMODE(os.stat(self.phone.fs("/data/local/tmp/out/" + name)).st_mode), 0o644)

    def test_private_keys_of_every_size_up_to_1679_bytes(self):
        uuid = "00112233445566778899aabbccddeeff"
        self.phone.set_prop("sivrel.vesk.kvb.uuid", uuid)
        pem = self.blobs.prikey_pem
        for size in range(1675, 1680):
            self.blobs.prikey_pem = pem_of_size(pem, size)
            self.assertEqual(len(self.blobs.prikey_pem), size)
            self.assertEqual(len(self.blobs.enc(self.blobs.prikey_pem)), 1680)
            self.blobs.install(self.phone)
            rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-p", "pubkey", "-o", "/data/local/tmp/k.pub")
            self.assertEqual(rc, 0, out)
            self.check_pubkey_file("/data/local/tmp/k.pub", uuid)

    def test_single_properties_and_refusals(self):
        status_ok = STATUS_START + "The init operation is already executed!\n" + STATUS_END
        # Without -o: a hex dump of the uuid's 32 bytes.
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-p", "uuid")
        self.assertEqual(rc, 0)
        self.assertEqual(out, status_ok + "datalen: 32 \ndata:\n"
                         "0000000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
                         "0000010: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n" + EXPORT_END)
        rc, out, _ = self.phone.kvbtool("export", "-t", "tee1", "-p", "uuid", "-o", "/data/local/tmp/u")
        self.assertEqual((rc, out), (1, status_ok + "EXPORT FAILD!\nERROR_CODE:0xff0b\n" + EXPORT_END))
        self.assertFalse(os.path.exists(self.phone.fs("/data/local/tmp/u")))
        usage = golden("export-usage.txt")
        self.assertEqual(self.phone.kvbtool("export", "-t", "kvb", "-p", "ek")[:2], (3, status_ok + usage + EXPORT_END))
        self.assertEqual(self.phone.kvbtool("export", "-t", "kvm")[:2], (3, status_ok + usage + EXPORT_END))
        self.assertEqual(self.phone.kvbtool("export")[:2], (3, status_ok + usage))
        # An empty identity writes no file.
        self.phone.set_prop("sivrel.vesk.kvb.uuid", "")
        self.assertEqual(self.phone.kvbtool("export", "-t", "kvb", "-p", "uuid", "-o", "/data/local/tmp/u")[0], 0)
        self.assertFalse(os.path.exists(self.phone.fs("/data/local/tmp/u")))
        # While a start-load runs, nothing is exported.
        self.phone.set_prop("sivrel.vesk.kvb.init", "INIT_START")
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-o", "/data/local/tmp/out")
        self.assertEqual(rc, 13)
        self.assertTrue(out.endswith(STATUS_END + "rpmb is not ok!\n" + EXPORT_END), out)
        self.assertEqual(os.listdir(self.phone.fs("/data/local/tmp/out")), [])

    def test_bad_blobs_and_settings(self):
        wrong_key = os.urandom(16).hex()
        junk = bytes(range(256)) * 4
        for name, setup, lines in (
                ("wrong key", lambda: self.blobs.install(self.phone, key=wrong_key),
                 ["pk_parse_key returned", "EXPORT FAILD!\n"]),
                ("short pubkey blob", lambda: self.phone.put("/vendor/etc/kvb/pubkey.bin", bytes(463)),
                 ['ERROR: blob "/vendor/etc/kvb/pubkey.bin" is not 464 bytes.\n', "decrypt pubkey failed\n",
                  "EXPORT FAILD!\n"]),
                ("long prikey blob", lambda: self.phone.put("/vendor/etc/kvb/prikey.bin", bytes(1696)),
                 ['ERROR: blob "/vendor/etc/kvb/prikey.bin" is not 1680 bytes.\n', "decrypt prikey failed\n",
                  "EXPORT FAILD!\n"]),
                ("junk settings", lambda: self.phone.put("/vendor/etc/kvbtool.conf", junk),
                 ['ERROR: settings "/vendor/etc/kvbtool.conf" have no AES key and IV.\n', "decrypt pubkey failed\n",
                  "EXPORT FAILD!\n"]),
                ("no settings", lambda: os.unlink(self.phone.fs("/vendor/etc/kvbtool.conf")),
                 ["decrypt pubkey failed\n", "EXPORT FAILD!\n"]),
        ):
            self.blobs.install(self.phone)
            setup()
            rc, out, err = self.phone.kvbtool("export", "-t", "kvb", "-p", "pubkey", "-o", "/data/local/tmp/k")
            self.assertEqual(rc, 1, name)
            pos = 0
            for line in lines:
                found = out.find(line, pos)
                self.assertGreaterEqual(found, 0, "%s: %r not in %r" % (name, line, out))
                pos = found
            self.assertFalse(os.path.exists(self.phone.fs("/data/local/tmp/k")), name)
            self.assertNotIn("ERROR: AddressSanitizer", err)
        # A wrong key deciphers the configuration to other bytes, which
        # cannot be told from right ones: it is exported as it comes out.
        self.blobs.install(self.phone, key=wrong_key)
        self.assertEqual(self.phone.kvbtool("export", "-t", "kvb", "-p", "config", "-o", "/data/local/tmp/c")[0], 0)
        self.assertEqual(len(self.phone.read("/data/local/tmp/c")), 480)
        self.phone.put("/vendor/etc/kvb/config.bin", bytes(10))
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-p", "config")
        self.assertEqual(rc, 1)
        self.assertIn("decrypt config file failed, ERROR_CODE:0xffffffff\n", out)

    def test_output_file_through_a_symbolic_link_is_refused(self):
        victim = os.path.join(self.tmp, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, self.phone.fs("/data/local/tmp/u"))
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-p", "uuid", "-o", "/data/local/tmp/u")
        self.assertEqual(rc, 1)
        self.assertIn('Write "/data/local/tmp/u" failed!\n', out)
        self.assertEqual(slurp_text(victim), "keep")


class ThroughThePhone(Case):
    def test_boot_startload_status_and_export(self):
        data = self.phone.root
        shutil.rmtree(data)  # tee-sim makes the data directory itself
        env = dict(os.environ, L4H_TIME_SCALE="1")
        env.pop("LD_PRELOAD", None)
        env.pop("TEE_DEVICE_SECRET", None)
        r = subprocess.run([TEE_SIM, "boot", "--data", data], env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.phone.prop("sivrel.vesk.init"), "INIT_OK")
        cid = self.phone.read(CID)
        self.assertRegex(cid.decode(), r"^[0-9a-f]{32}\n$")
        rid = self.phone.read("/proc/rid")
        self.assertEqual(len(rid), 16)

        self.phone = Phone(data)
        self.assertEqual(self.phone.kvbtool("startload")[0], 0)
        self.assertEqual(self.phone.prop("sivrel.vesk.kvb.uuid"), hashlib.md5(cid[:32] + rid).hexdigest())
        rc, out, _ = self.phone.kvbtool("check_kvb_status")
        self.assertEqual(rc, 0)
        self.assertIn("The init operation is already executed!\n", out)
        self.check_marker("/data/local/tmp/kvbtool_SUCCESS", "SUCCESS")

        blobs = Blobs(self.tmp)
        blobs.install(self.phone)
        os.makedirs(self.phone.fs("/data/local/tmp/out"))
        rc, out, _ = self.phone.kvbtool("export", "-t", "kvb", "-o", "/data/local/tmp/out")
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(os.listdir(self.phone.fs("/data/local/tmp/out"))), ["0.uuid", "1.pubkey", "4.config"])
        self.assertEqual(out.count("ERROR_CODE:0xff0b\n"), 2)
        self.assertEqual(self.phone.read("/data/local/tmp/out/0.uuid").decode(), self.phone.prop("sivrel.vesk.kvb.uuid"))

        # A second boot forgets the properties and marks the TEE up again;
        # a second phone is another device.
        r = subprocess.run([TEE_SIM, "boot", "--data", data], env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(data, "properties"))), ["sivrel.vesk.init"])
        self.assertEqual(self.phone.read(CID), cid)
        # `run` boots the same way: properties forgotten, the TEE marked.
        self.phone.set_prop("sivrel.vesk.kvb.init", "INIT_END")
        run = subprocess.Popen([TEE_SIM, "run", "--data", data], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        self.addCleanup(run.kill)
        console = ""
        for line in run.stdout:
            console += line
            if "serving normal-world clients on" in line:
                break
        self.assertEqual(sorted(os.listdir(os.path.join(data, "properties"))), ["sivrel.vesk.init"], console)
        self.assertEqual(self.phone.prop("sivrel.vesk.init"), "INIT_OK")
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0)

        # A boot that fails leaves the TEE unmarked: here the crypto engine
        # service cannot start (on the fast clock, so that the gate gives up
        # soon).
        with open(os.path.join(os.path.dirname(TEE_SIM), "phone.json")) as f:
            config = json.load(f)
        for program in config["programs"]:
            if program["name"] == "crypto_service":
                program["executable"] = "/bin/false"
        broken = os.path.join(self.tmp, "broken.json")
        with open(broken, "w") as f:
            json.dump(config, f)
        r = subprocess.run([TEE_SIM, "boot", "--data", data, "--config", broken],
                           env=dict(env, L4H_TIME_SCALE="0.2"), capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIsNone(self.phone.prop("sivrel.vesk.init"))
        other = os.path.join(self.tmp, "other")
        r = subprocess.run([TEE_SIM, "boot", "--data", other], env=env, capture_output=True, text=True, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(other, "fs", CID.lstrip("/")), "rb") as f:
            self.assertNotEqual(f.read(), cid)


if __name__ == "__main__":
    # Further arguments name the test classes or cases to run.
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
