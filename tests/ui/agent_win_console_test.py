#!/usr/bin/env python3
"""The Windows agent's console front end on a real console under wine: the
agent runs on a pseudo-terminal, so wine gives it a console, and the texts go
through WriteConsoleW and the answers through ReadConsoleW. One GENERATE on
the test's soft token module (the DLL), whose PIN has Polish letters, against
the test RA in RA mode: the PIN must not be echoed, and must reach the token
as the same UTF-8 it was made with (the RA receives a request with "Error"
"0" that verifies).

    agent_win_console_test.py WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll
Runs in the wine prefix named by WINEPREFIX (see wine_agent.py).
"""
import os
import pty
import select
import termios
import time

from wine_agent import STEP_SECONDS, WineAgentCase, main

PIN = "Zażółć-gęślą-4711"
IDENTIFIER = "console-1"


class AgentWinConsoleTest(WineAgentCase):
    PIN = PIN
    # No display; the terminal's characters (and the environment's) are
    # UTF-8, as wine reads them.
    ENV = {"DISPLAY": None, "WAYLAND_DISPLAY": None, "QR_UI": "console", "LANG": "C.UTF-8",
           "LC_ALL": "C.UTF-8", "TERM": "xterm"}

    def test_generate_on_a_console(self):
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.execvpe(self.wine, [self.wine, self.agent,
                                      "vdn://GENERATE%7C%2FCN%3DJan%20Nowak%7C" + IDENTIFIER
                                      + "/"], self.env)
            finally:
                os._exit(127)
        shown = bytearray()

        def read_until(text, seconds=STEP_SECONDS):
            """What the console showed, until `text` (or its end)."""
            deadline = time.monotonic() + seconds
            while text.encode() not in shown and time.monotonic() < deadline:
                if select.select([terminal], [], [], 0.2)[0]:
                    try:
                        data = os.read(terminal, 4096)
                    except OSError:  # the agent ended and closed the terminal
                        break
                    if not data:
                        break
                    shown.extend(data)
            return shown.decode("utf-8", "replace")

        def type_line(text):
            """Types once wine's console reads the terminal raw: it does so
            when the program waits for input, and until then the terminal
            itself would echo what is typed and turn Enter into a line feed
            (a person does not type within milliseconds of the prompt)."""
            deadline = time.monotonic() + STEP_SECONDS
            while termios.tcgetattr(terminal)[3] & termios.ICANON:
                self.assertLess(time.monotonic(), deadline, "the console never read")
                time.sleep(0.05)
            os.write(terminal, text.encode("utf-8") + b"\r")

        try:
            self.assertIn("[token]", read_until("[token]"))
            type_line("1")
            self.assertIn("Kod PIN:", read_until("Kod PIN:"))
            type_line(PIN)
            read_until("\0")  # to the end
        finally:
            deadline = time.monotonic() + STEP_SECONDS
            while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.1)
            if done[0] == 0:
                os.kill(pid, 9)
                done = os.waitpid(pid, 0)
            os.close(terminal)
        text = shown.decode("utf-8", "replace")
        self.assertEqual(os.waitstatus_to_exitcode(done[1]), 0, text)
        for piece in (PIN, "gęślą", "4711"):
            self.assertNotIn(piece, text, "the PIN was echoed")
        self.assertIn("Zapis wniosku...", text)

        requests = self.requests()
        self.assertEqual(len(requests), 1, text)
        r = requests[0]
        self.assertEqual((r["identifier"], r["error"], r["verified"]), (IDENTIFIER, "0", True), r)


if __name__ == "__main__":
    main(AgentWinConsoleTest, "agent_win_console_test.py WINE AGENT.exe TOOL.exe SOFT_TOKEN.dll")
