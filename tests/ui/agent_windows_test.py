#!/usr/bin/env python3
"""One GENERATE through the real agent's Qt windows under Xvfb, driven from
outside with xdotool as a user would: the reader dialog, the keyboard choice
of the token's item, the PIN typed into the PIN dialog. A SoftHSMv2 token and
the test RA in RA mode stand on the other sides; the RA must receive a request
with "Error" "0" that verifies.

    agent_windows_test.py AGENT TOOL
Exit code 77 when Xvfb, xdotool or SoftHSMv2 is missing (ctest: skipped).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
HERE = os.path.dirname(os.path.abspath(__file__))
RA_SERVER = os.path.join(HERE, "..", "ra", "test_ra_server.py")
LABEL = "qr-windows"
# The PIN of a token that lives only in this test's temporary folder.
PIN = "4711"
# Long enough for a loaded machine and an ASan build; a step that hangs fails.
STEP_SECONDS = 90


class AgentWindowsTest(unittest.TestCase):
    agent = tool = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-windows-")
        self.dir = self.tmp.name
        self.processes = []
        env = dict(os.environ)
        for name in ("QR_UI", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"):
            env.pop(name, None)
        self.env = env

        # The token.
        os.mkdir(self.path("tokens"))
        with open(self.path("softhsm2.conf"), "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % self.path("tokens"))
        env["SOFTHSM2_CONF"] = self.path("softhsm2.conf")
        # softhsm2-util takes the PINs only as arguments; this token dies with the test.
        self.run_quietly(["softhsm2-util", "--init-token", "--free", "--label", LABEL,
                          "--pin", PIN, "--so-pin", "5678"])
        readers = json.loads(self.run_quietly([self.tool, "readers", "--module", SOFTHSM]))
        self.slot = next(s["index"] for s in readers["slots"] if s["label"] == LABEL)

        # The RA and the agent's settings.
        ra = self.start([sys.executable, RA_SERVER, "--ra", self.path("ra")],
                        stdout=subprocess.PIPE, text=True)
        ra.stdout.readline()
        base = ra.stdout.readline().strip()
        self.assertTrue(base.startswith("http://127.0.0.1:"), base)
        os.makedirs(self.path("xdg", "VELDANORIX"))
        with open(self.path("xdg", "VELDANORIX", "veldan.ini"), "w") as f:
            f.write("[CONFIG]\nURL_REQUEST=%sra/request\nURL_INSTALL=%sra/install\n"
                    "URL_INSTALL_STATUS=%sra/status\nPKCS11_MODULE=%s\n"
                    % (base, base, base, SOFTHSM))
        env["XDG_CONFIG_DIRS"] = self.path("xdg")

        # The X server; it writes its display number once it takes connections.
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                    "-screen", "0", "1024x768x24"],
                   pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        env["DISPLAY"] = ":" + number

    def tearDown(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, env=self.env, **kwargs)
        self.processes.append(p)
        return p

    def run_quietly(self, args):
        done = subprocess.run(args, env=self.env, capture_output=True, text=True,
                              timeout=STEP_SECONDS)
        self.assertEqual(done.returncode, 0, "%s: %s" % (args[0], done.stderr))
        return done.stdout

    def xdotool(self, *args, stdin=None):
        done = subprocess.run(("xdotool",) + args, env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        self.assertEqual(done.returncode, 0, "xdotool %s: %s" % (args[0], done.stderr))
        return done.stdout

    def focus_window(self, title):
        """Waits for the visible window of that title and gives it the
        keyboard focus (there is no window manager to do it)."""
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name",
                              "^%s$" % title).split()[0]
        self.xdotool("windowfocus", "--sync", window)
        return window

    def test_generate_through_the_windows(self):
        # Under ASan, Qt's X11 platform leaves a libdbus buffer for the life
        # of the process: not the agent's.
        with open(self.path("lsan.supp"), "w") as f:
            f.write("leak:libdbus-1.so\n")
        agent_env = dict(self.env, LSAN_OPTIONS="suppressions=" + self.path("lsan.supp"))
        with open(self.path("agent.err"), "w") as err:
            agent = subprocess.Popen(
                [self.agent, "vdn://GENERATE%7C%2FC%3DPL%2FO%3DFirma%2FCN%3DJan%20Nowak%7Cgui-1/"],
                env=agent_env, stdin=subprocess.DEVNULL, stderr=err)
        self.processes.append(agent)

        # The list has the focus when the dialog opens, the first reader with
        # a token selected: Home goes to the first item, Right to the next
        # (selecting it), Space selects the current one, Return presses the
        # button.
        self.focus_window("Wybierz czytnik kart")
        self.xdotool("key", "--delay", "50", "Home", *(["Right"] * self.slot), "space", "Return")

        # The PIN goes to xdotool on its standard input, not its command line.
        self.focus_window("Proszę podać kod PIN")
        self.xdotool("type", "--delay", "20", "--file", "-", stdin=PIN)
        self.xdotool("key", "Return")

        try:
            code = agent.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not end after the PIN dialog")
        with open(self.path("agent.err")) as f:
            errors = f.read()
        self.assertEqual(code, 0, errors)

        with open(self.path("ra", "ra-log.jsonl"), encoding="utf-8") as f:
            requests = [r for r in map(json.loads, f) if r["kind"] == "request"]
        self.assertEqual(len(requests), 1)
        r = requests[0]
        self.assertEqual((r["identifier"], r["error"], r["verified"]), ("gui-1", "0", True), r)
        self.assertEqual(r["subject"], "CN=Jan Nowak,O=Firma,C=PL")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: agent_windows_test.py AGENT TOOL")
    AgentWindowsTest.agent, AgentWindowsTest.tool = sys.argv[1:3]
    missing = [t for t in ("Xvfb", "xdotool", "softhsm2-util") if shutil.which(t) is None]
    if missing or not os.path.exists(SOFTHSM):
        print("skipped: missing " + " ".join(missing or [SOFTHSM]))
        sys.exit(77)
    unittest.main(argv=sys.argv[:1])
