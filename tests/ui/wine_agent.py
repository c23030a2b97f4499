"""What the tests of the Windows agent under wine share: a soft token (the
DLL) in a folder of the test's own, made with the test's PIN; the test RA in
RA mode; the wine prefix's settings file naming both, which is the test's
while it runs (ctest's RESOURCE_LOCK wine_settings).

A test module subclasses WineAgentCase, sets PIN, and calls main() with its
usage line: the command line names WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RA_SERVER = os.path.join(HERE, "..", "ra", "test_ra_server.py")
STEP_SECONDS = 120


class WineAgentCase(unittest.TestCase):
    wine = agent = tool = module = None
    PIN = None
    # Changes to the environment of the test's programs, the tool that makes
    # the token among them: a value sets a variable, None removes it.
    ENV = {}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-wine-agent-")
        self.dir = self.tmp.name
        self.processes = []
        self.env = dict(os.environ)
        self.env.pop("QR_UI", None)
        for name, value in self.ENV.items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        os.mkdir(self.path("token"))
        self.env["QR_SOFT_TOKEN_DIR"] = self.windows_path(self.path("token"))
        # The soft token is made, with its PIN, by the first program that
        # loads the module: the tool, so that the agent's environment has no
        # PIN in it.
        made = subprocess.run([self.wine, self.tool, "readers", "--module",
                               self.windows_path(self.module)],
                              env=dict(self.env, QR_SOFT_TOKEN_PIN=self.PIN), capture_output=True,
                              timeout=STEP_SECONDS)
        self.assertEqual(made.returncode, 0, made.stderr)

        # The RA answers only while the release file exists: a test that
        # looks at the agent while it waits for an answer removes it first.
        self.release = self.path("release")
        open(self.release, "w").close()
        ra = self.start([sys.executable, RA_SERVER, "--ra", self.path("ra"),
                         "--hold-until", self.release], stdout=subprocess.PIPE, text=True)
        ra.stdout.readline()
        base = ra.stdout.readline().strip()
        self.assertTrue(base.startswith("http://127.0.0.1:"), base)
        self.ra_log = self.path("ra", "ra-log.jsonl")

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

    def requests(self):
        """The GENERATE requests the RA received."""
        with open(self.ra_log, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["kind"] == "request"]


def main(case, usage):
    """Runs the tests of `case` with the programs the command line names."""
    if len(sys.argv) != 5:
        sys.exit("usage: " + usage)
    case.wine, case.agent, case.tool, case.module = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
