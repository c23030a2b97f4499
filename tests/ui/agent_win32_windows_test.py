#!/usr/bin/env python3
"""One GENERATE through the Windows agent's own Win32 windows under wine,
driven from outside with xdotool as a user would: the reader dialog chosen
with Enter (the token's reader starts selected), the PIN typed into the PIN
dialog. The test's soft token module (the DLL) and the test RA in RA mode
stand on the other sides; the RA must receive a request with "Error" "0"
that verifies. While the RA holds its answer, the agent's memory is searched
for the PIN: the PIN dialog's edit control and everything after it must have
let go of it.

    agent_win32_windows_test.py WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll
Runs on the X display named by DISPLAY (./run windows-test starts one) in the
wine prefix named by WINEPREFIX; the settings file of that prefix is this
test's while it runs. Exit code 77 when xdotool or a display is missing.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RA_SERVER = os.path.join(HERE, "..", "ra", "test_ra_server.py")
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from find_in_memory import assert_no_pin_left  # noqa: E402

# The PIN of a token that lives in this test's folder, distinctive enough that
# a copy of it in memory cannot be chance.
PIN = "740395186226403817395062"
IDENTIFIER = "gui-pin-search-1"
STEP_SECONDS = 120


class AgentWin32WindowsTest(unittest.TestCase):
    wine = agent = tool = module = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-win32-windows-")
        self.dir = self.tmp.name
        self.processes = []
        self.env = dict(os.environ)
        self.env.pop("QR_UI", None)
        self.env["QR_SOFT_TOKEN_DIR"] = self.windows_path(self.path("token"))
        os.mkdir(self.path("token"))
        # The soft token is made, with its PIN, by the first program that
        # loads the module: the tool, so that the agent's environment has no
        # PIN in it.
        made = subprocess.run([self.wine, self.tool, "readers", "--module",
                               self.windows_path(self.module)],
                              env=dict(self.env, QR_SOFT_TOKEN_PIN=PIN), capture_output=True,
                              timeout=STEP_SECONDS)
        self.assertEqual(made.returncode, 0, made.stderr)

        self.release = self.path("release")
        ra = self.start([sys.executable, RA_SERVER, "--ra", self.path("ra"),
                         "--hold-until", self.release], stdout=subprocess.PIPE, text=True)
        ra.stdout.readline()
        base = ra.stdout.readline().strip()
        self.assertTrue(base.startswith("http://127.0.0.1:"), base)

        # The common application-data folder of the prefix.
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        self.settings = os.path.join(prefix, "drive_c", "ProgramData", "VELDANORIX", "veldan.ini")
        os.makedirs(os.path.dirname(self.settings), exist_ok=True)
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write("[CONFIG]\r\nURL_REQUEST=%sra/request\r\nURL_INSTALL=%sra/install\r\n"
                    "URL_INSTALL_STATUS=%sra/status\r\nPKCS11_MODULE=%s\r\n"
                    % (base, base, base, self.windows_path(self.module)))

    def tearDown(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        if os.path.exists(self.settings):
            os.remove(self.settings)
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    @staticmethod
    def windows_path(path):
        """The path as wine's programs see it: drive Z: is the root."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, env=self.env, **kwargs)
        self.processes.append(p)
        return p

    def xdotool(self, *args, stdin=None):
        done = subprocess.run(("xdotool",) + args, env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        self.assertEqual(done.returncode, 0, "xdotool %s: %s" % (args[0], done.stderr))
        return done.stdout

    def focus_window(self, title):
        """Waits for the visible window of that title and gives it the
        keyboard focus (with no window manager, X focus follows the pointer
        otherwise)."""
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name",
                              "^%s$" % title).split()[0]
        self.xdotool("windowfocus", "--sync", window)
        return window

    def test_generate_through_the_windows(self):
        with open(self.path("agent.err"), "w") as err:
            agent = self.start([self.wine, self.agent,
                                "vdn://GENERATE%7C%2FC%3DPL%2FO%3DFirma%2FCN%3DJan%20Nowak%7C"
                                + IDENTIFIER + "/"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        # The token's reader starts selected: Enter chooses it.
        self.focus_window("Wybierz czytnik kart")
        self.xdotool("key", "Return")
        # The PIN goes to xdotool on its standard input, not its command line.
        self.focus_window("Proszę podać kod PIN")
        self.xdotool("type", "--delay", "30", "--file", "-", stdin=PIN)
        self.xdotool("key", "Return")
        # wine became the Windows process: its ID is the agent's.
        assert_no_pin_left(self, agent.pid, self.path("ra", "ra-log.jsonl"), self.release, PIN,
                           IDENTIFIER, STEP_SECONDS)

        try:
            code = agent.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not end after the PIN dialog")
        with open(self.path("agent.err"), errors="replace") as f:
            errors = f.read()
        self.assertEqual(code, 0, errors)
        self.assertNotIn(PIN, errors)

        with open(self.path("ra", "ra-log.jsonl"), encoding="utf-8") as f:
            requests = [r for r in map(json.loads, f) if r["kind"] == "request"]
        self.assertEqual(len(requests), 1)
        r = requests[0]
        self.assertEqual((r["identifier"], r["error"], r["verified"]), (IDENTIFIER, "0", True), r)
        self.assertEqual(r["subject"], "CN=Jan Nowak,O=Firma,C=PL")


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: agent_win32_windows_test.py WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll")
    (AgentWin32WindowsTest.wine, AgentWin32WindowsTest.agent, AgentWin32WindowsTest.tool,
     AgentWin32WindowsTest.module) = sys.argv[1:5]
    if shutil.which("xdotool") is None or not os.environ.get("DISPLAY"):
        print("skipped: no xdotool or no DISPLAY")
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
