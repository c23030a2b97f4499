#!/usr/bin/env python3
"""One GENERATE through the real agent's Qt windows under Xvfb, driven from
outside with xdotool as a user would: the reader dialog, the keyboard choice
of the token's item, the PIN typed into the PIN dialog. A SoftHSMv2 token and
the test RA in RA mode stand on the other sides; the RA must receive a request
with "Error" "0" that verifies, and while the RA holds its answer, the agent's
memory must hold no copy of the PIN.

A second case runs the GENERATE over a module that forwards to SoftHSMv2 and
keeps C_Login for 20 seconds: meanwhile the status window must repaint after
a resize; the pictures taken at 5 and 15 seconds are kept in SHOTS (default:
the working folder). QR_WINDOWS_TESTS, when set, names the cases to run.

    agent_windows_test.py AGENT TOOL FORWARDING_MODULE [SHOTS]
Exit code 77 when Xvfb, xdotool or SoftHSMv2 is missing (ctest: skipped).
"""
import ctypes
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
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from find_in_memory import assert_no_pin_left  # noqa: E402

LABEL = "qr-windows"
# The PIN of a token that lives only in this test's temporary folder,
# distinctive enough that a copy of it in memory cannot be chance.
PIN = "471150829361772485023916"
IDENTIFIER = "gui-pin-search-1"
# Long enough for a loaded machine and an ASan build; a step that hangs fails.
STEP_SECONDS = 90


class XImage(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int) for name in ("width", "height", "xoffset", "format")] + \
        [("data", ctypes.c_void_p)] + \
        [(name, ctypes.c_int) for name in ("byte_order", "bitmap_unit", "bitmap_bit_order",
                                            "bitmap_pad", "depth", "bytes_per_line",
                                            "bits_per_pixel")]


class X11:
    """The screen's pixels, through libX11 itself (no screenshot tool is
    installed)."""

    def __init__(self, display):
        x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + display)
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def grab(self, x, y, width, height, ppm_file):
        """The screen's pixels in that rectangle as (r, g, b) tuples, also
        written to ppm_file."""
        image = self.x.XGetImage(self.dpy, self.root, x, y, width, height, 0xFFFFFFFF, 2)
        if not image:
            raise RuntimeError("XGetImage failed")
        im = image.contents
        assert im.bits_per_pixel == 32, im.bits_per_pixel
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        pixels = []
        for row in range(im.height):
            line = raw[row * im.bytes_per_line:row * im.bytes_per_line + 4 * im.width]
            pixels.extend((line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), 4))
        self.x.XFree(im.data)
        self.x.XFree(image)
        with open(ppm_file, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (width, height))
            f.write(bytes(c for p in pixels for c in p))
        return pixels


class AgentWindowsTest(unittest.TestCase):
    agent = tool = forwarding = None
    shots = "."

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

        # The RA and the agent's settings. The RA answers only while the
        # release file exists: a test that looks at the agent while it waits
        # for an answer removes it first.
        self.release = self.path("release")
        open(self.release, "w").close()
        ra = self.start([sys.executable, RA_SERVER, "--ra", self.path("ra"),
                         "--hold-until", self.release], stdout=subprocess.PIPE, text=True)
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

    def start_agent(self, link, **extra_env):
        # Under ASan, Qt's X11 platform leaves a libdbus buffer for the life
        # of the process: not the agent's.
        with open(self.path("lsan.supp"), "w") as f:
            f.write("leak:libdbus-1.so\n")
        agent_env = dict(self.env, LSAN_OPTIONS="suppressions=" + self.path("lsan.supp"),
                         **extra_env)
        with open(self.path("agent.err"), "w") as err:
            agent = subprocess.Popen([self.agent, link], env=agent_env,
                                     stdin=subprocess.DEVNULL, stderr=err)
        self.processes.append(agent)
        return agent

    def choose_token_reader(self):
        # The list has the focus when the dialog opens, the first reader with
        # a token selected: Home goes to the first item, Right to the next
        # (selecting it), Space selects the current one, Return presses the
        # button.
        self.focus_window("Wybierz czytnik kart")
        self.xdotool("key", "--delay", "50", "Home", *(["Right"] * self.slot), "space", "Return")

    def enter_pin(self):
        # The PIN goes to xdotool on its standard input, not its command line.
        self.focus_window("Proszę podać kod PIN")
        self.xdotool("type", "--delay", "20", "--file", "-", stdin=PIN)
        self.xdotool("key", "Return")

    def use_module(self, module):
        path = self.path("xdg", "VELDANORIX", "veldan.ini")
        with open(path) as f:
            text = f.read().replace("PKCS11_MODULE=" + SOFTHSM, "PKCS11_MODULE=" + module)
        with open(path, "w") as f:
            f.write(text)

    def test_status_window_stays_alive_while_the_token_works(self):
        self.use_module(self.forwarding)
        calls = self.path("calls.log")
        agent = self.start_agent("vdn://GENERATE%7C%2FCN%3DSlow%7Cgui-2/",
                                 QR_FWD_MODULE=SOFTHSM, QR_FWD_LOGIN_DELAY_MS="20000",
                                 QR_FWD_LOG=calls)
        status = self.xdotool("search", "--sync", "--onlyvisible", "--name",
                              "^Quorvel Riza - Proszę czekać$").split()[0]
        self.choose_token_reader()
        self.enter_pin()
        pressed = time.monotonic()
        x11 = X11(self.env["DISPLAY"])
        try:
            for second, size in ((5, (560, 240)), (15, (480, 200))):
                time.sleep(max(0, pressed + second - time.monotonic()))
                # A resize needs the windows' thread to lay out and paint
                # the window again, and a blocked login used to hold it.
                self.xdotool("windowsize", "--sync", status, *map(str, size))
                time.sleep(1)
                geometry = dict(line.split("=") for line in
                                self.xdotool("getwindowgeometry", "--shell", status).split())
                self.assertEqual((int(geometry["WIDTH"]), int(geometry["HEIGHT"])), size)
                shot = os.path.join(self.shots, "status-window-login-%ds.ppm" % second)
                pixels = x11.grab(int(geometry["X"]), int(geometry["Y"]), *size, shot)
                # Painted: mostly the window's light background, with the
                # texts in dark; unpainted parts of a grown window are black.
                light = sum(1 for p in pixels if min(p) > 200)
                self.assertGreater(light / len(pixels), 0.9, "the window is not painted: " + shot)
                self.assertLess(time.monotonic() - pressed, 19.5, "the login ended too soon")
        finally:
            x11.close()

        try:
            code = agent.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not end after the login")
        with open(self.path("agent.err")) as f:
            self.assertEqual(code, 0, f.read())
        with open(self.path("ra", "ra-log.jsonl"), encoding="utf-8") as f:
            requests = [r for r in map(json.loads, f) if r["kind"] == "request"]
        self.assertEqual([(r["identifier"], r["error"]) for r in requests], [("gui-2", "0")])
        # Every Cryptoki call came from one thread, not the windows' (the
        # process's first thread, whose id is the process id).
        with open(calls) as f:
            threads = {line.rsplit("thread=", 1)[1].strip() for line in f}
        self.assertEqual(len(threads), 1, threads)
        self.assertNotEqual(threads, {str(agent.pid)})

    def test_generate_through_the_windows(self):
        os.remove(self.release)
        agent = self.start_agent(
            "vdn://GENERATE%7C%2FC%3DPL%2FO%3DFirma%2FCN%3DJan%20Nowak%7C" + IDENTIFIER + "/")
        self.choose_token_reader()

        # The PIN goes to xdotool on its standard input, not its command line.
        self.enter_pin()
        assert_no_pin_left(self, agent.pid, self.path("ra", "ra-log.jsonl"), self.release, PIN,
                           IDENTIFIER, STEP_SECONDS)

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
        self.assertEqual((r["identifier"], r["error"], r["verified"]), (IDENTIFIER, "0", True), r)
        self.assertEqual(r["subject"], "CN=Jan Nowak,O=Firma,C=PL")


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        sys.exit("usage: agent_windows_test.py AGENT TOOL FORWARDING_MODULE [SHOTS]")
    AgentWindowsTest.agent, AgentWindowsTest.tool, AgentWindowsTest.forwarding = sys.argv[1:4]
    if len(sys.argv) == 5:
        AgentWindowsTest.shots = sys.argv[4]
    missing = [t for t in ("Xvfb", "xdotool", "softhsm2-util") if shutil.which(t) is None]
    if missing or not os.path.exists(SOFTHSM):
        print("skipped: missing " + " ".join(missing or [SOFTHSM]))
        sys.exit(77)
    unittest.main(argv=sys.argv[:1] + os.environ.get("QR_WINDOWS_TESTS", "").split())
