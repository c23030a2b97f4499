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
wine prefix named by WINEPREFIX (see wine_agent.py). Exit code 77 when
xdotool or a display is missing.
"""
import os
import shutil
import subprocess
import sys

from wine_agent import STEP_SECONDS, WineAgentCase, main

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from find_in_memory import assert_no_pin_left  # noqa: E402

# The PIN of a token that lives in this test's folder, distinctive enough that
# a copy of it in memory cannot be chance.
PIN = "740395186226403817395062"
IDENTIFIER = "gui-pin-search-1"


class AgentWin32WindowsTest(WineAgentCase):
    PIN = PIN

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
        os.remove(self.release)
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
        assert_no_pin_left(self, agent.pid, self.ra_log, self.release, PIN, IDENTIFIER,
                           STEP_SECONDS)

        try:
            code = agent.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not end after the PIN dialog")
        with open(self.path("agent.err"), errors="replace") as f:
            errors = f.read()
        self.assertEqual(code, 0, errors)
        self.assertNotIn(PIN, errors)

        requests = self.requests()
        self.assertEqual(len(requests), 1)
        r = requests[0]
        self.assertEqual((r["identifier"], r["error"], r["verified"]), (IDENTIFIER, "0", True), r)
        self.assertEqual(r["subject"], "CN=Jan Nowak,O=Firma,C=PL")


if __name__ == "__main__":
    if shutil.which("xdotool") is None or not os.environ.get("DISPLAY"):
        print("skipped: no xdotool or no DISPLAY")
        sys.exit(77)
    main(AgentWin32WindowsTest,
         "agent_win32_windows_test.py WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll")
