#!/usr/bin/env python3
"""The agent on a smart card in a reader: the real agent (console front end,
and one GENERATE through the Qt windows) on OpenSC's PKCS#11 module, pcscd,
vpcd's virtual readers and the virtual card, against the test RA.

    agent_card_test.py AGENT [unittest arguments]

Run under with-card-stack.sh (exit code 77, skipped, when it could not start
pcscd). Each flow prints its time and the card's commands on standard output.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from card_stack import (OPENSC, PIN, STEP_SECONDS, TOKEN_LABEL, VirtualCard,  # noqa: E402
                        pkcs11_tool, skip_unless_available, wait_for_token)

RA_SERVER = os.path.join(HERE, "..", "ra", "test_ra_server.py")
AGENT = None
WRONG_PIN = "11119999"
LOCKED_MESSAGE = "Kod PIN jest zablokowany."


class ConsoleAgent:
    """The agent with its console front end, answered line by line as its
    standard error asks."""

    def __init__(self, link, env):
        self.started = time.monotonic()
        self.process = subprocess.Popen([AGENT, link], env=env, stdin=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.err = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.process.stderr.read1(4096), b""):
            with self.lock:
                self.err += chunk

    def text(self):
        with self.lock:
            return self.err.decode("utf-8", "replace")

    def wait_for(self, text, count=1):
        deadline = time.monotonic() + STEP_SECONDS
        while self.text().count(text) < count:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the agent did not show %r:\n%s" % (text, self.text()))
            time.sleep(0.05)

    def answer(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        """The exit code and the seconds since the start; fails on a hang."""
        try:
            code = self.process.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError("the agent hangs:\n" + self.text())
        finally:
            self.close()
        return code, time.monotonic() - self.started

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.reader.join()
        self.process.stderr.close()


class CardAgentTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qr-card-agent-")
        self.addCleanup(self.tmp.cleanup)
        self.processes = []
        self.addCleanup(self.stop_processes)
        self.card = VirtualCard(self.path("card"))
        self.addCleanup(self.card.remove)
        env = dict(os.environ)
        for name in ("QR_UI", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"):
            env.pop(name, None)
        self.env = env

        ra = self.start([sys.executable, RA_SERVER, "--ra", self.path("ra")],
                        stdout=subprocess.PIPE, text=True)
        ra.stdout.readline()
        base = ra.stdout.readline().strip()
        self.assertTrue(base.startswith("http://127.0.0.1:"), base)
        os.makedirs(self.path("xdg", "VELDANORIX"))
        with open(self.path("xdg", "VELDANORIX", "veldan.ini"), "w") as f:
            f.write("[CONFIG]\nURL_REQUEST=%sra/request\nURL_INSTALL=%sra/install\n"
                    "URL_INSTALL_STATUS=%sra/status\nPKCS11_MODULE=%s\n"
                    % (base, base, base, OPENSC))
        env["XDG_CONFIG_DIRS"] = self.path("xdg")

    def add_settings(self, lines):
        with open(self.path("xdg", "VELDANORIX", "veldan.ini"), "a") as f:
            f.write(lines)

    def stop_processes(self):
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

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def start(self, args, **kwargs):
        kwargs.setdefault("env", self.env)
        p = subprocess.Popen(args, **kwargs)
        self.processes.append(p)
        return p

    def personalised_card(self):
        self.card.insert()
        self.card.personalise()
        wait_for_token()

    def console_agent(self, link):
        agent = ConsoleAgent(link, dict(self.env, QR_UI="console"))
        self.addCleanup(agent.close)
        return agent

    def run_flow(self, name, link, pin=PIN):
        """One flow that chooses the card's reader (the first) and gives the
        PIN; prints its time and the card's commands."""
        apdus_before = len(self.card.apdus())
        agent = self.console_agent(link)
        agent.wait_for("Wybierz czytnik kart")
        agent.wait_for("[token]")
        agent.answer("1")
        agent.wait_for("Kod PIN: ")
        agent.answer(pin)
        code, seconds = agent.finish()
        self.assertEqual(code, 0, agent.text())
        apdus = self.card.apdus()[apdus_before:]
        card_ms = sum(float(a[3]) for a in apdus)
        print("%s: %.2f s, %d APDUs, %.0f ms in the card (%.2f ms per APDU)"
              % (name, seconds, len(apdus), card_ms, card_ms / max(len(apdus), 1)))
        return agent.text()

    def run_with_the_card_pulled_at_the_pin(self, link):
        """One flow on the card's reader whose card leaves it while the PIN
        prompt waits; the PIN is given once the card is gone."""
        agent = self.console_agent(link)
        agent.wait_for("[token]")
        agent.answer("1")
        agent.wait_for("Kod PIN: ")
        self.card.remove()
        wait_for_token(present=False)
        agent.answer(PIN)
        code, seconds = agent.finish()
        self.assertEqual(code, 0, agent.text())
        return agent, seconds

    def ra_log(self, kind=None):
        path = self.path("ra", "ra-log.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        return [r for r in records if kind is None or r["kind"] == kind]

    @staticmethod
    def messages(err):
        """The console's lines that are neither status, dialog nor listing."""
        skip = ("Wybór dostawcy kryptograficznego...", "Generowanie wniosku certyfikacyjnego...",
                "Zapis wniosku...", "Pobranie certyfikatu...", "Zapis certyfikatu...",
                "Zapisanie statusu certyfikatu...", "Wybierz czytnik kart", "Kod PIN: ")
        return [line for line in err.splitlines()
                if line not in skip and not (line[:1].isdigit() and ". " in line)]


class ConsoleFlows(CardAgentTest):
    def test_generate_then_install(self):
        self.personalised_card()
        identifier = "Karta Łukasza 7"
        raw = "Karta%20%C5%81ukasza%207"
        key_id = identifier.encode().hex()
        err = self.run_flow("GENERATE", "vdn://GENERATE%7C%2FC%3DPL%2FCN%3DJan%20Nowak%7C"
                            + raw + "/")
        self.assertIn("1. Virtual PCD 00 00", err)
        self.assertIn("Token:" + TOKEN_LABEL + " [token]", err)
        [request] = self.ra_log("request")
        self.assertEqual((request["identifier"], request["error"], request["verified"]),
                         (identifier, "0", True), request)
        self.assertEqual(request["subject"], "CN=Jan Nowak,C=PL")

        # The key pair is on the card under the identifier, and the request
        # carries its public key.
        objects = pkcs11_tool("-O", pin=PIN).stdout
        for kind in ("Private Key Object; RSA", "Public Key Object; RSA 2048 bits"):
            self.assertEqual(objects.count(kind), 1, objects)
        self.assertEqual(objects.count("ID:         " + key_id), 2, objects)
        pkcs11_tool("--read-object", "--type", "pubkey", "--id", key_id,
                    "-o", self.path("pub.der"))
        with open(self.path("pub.der"), "rb") as f:
            card_key = serialization.load_der_public_key(f.read()).public_numbers()
        with open(self.path("ra", request["csr"]), "rb") as f:
            csr = x509.load_pem_x509_csr(f.read())
        self.assertEqual(csr.public_key().public_numbers(), card_key)

        err = self.run_flow("INSTALL", "vdn://INSTALL%7C%7C" + raw + "/")
        self.assertEqual([(r["kind"], r.get("status"), r.get("error"))
                          for r in self.ra_log()[1:]],
                         [("fetch", "0", None), ("status", None, "0")], err)
        # Beside its key, read back through OpenSC by another process.
        pkcs11_tool("--read-object", "--type", "cert", "--id", key_id,
                    "-o", self.path("cert.der"))
        with open(self.path("ra", request["cert"]), "rb") as f:
            issued = x509.load_pem_x509_certificate(f.read())
        with open(self.path("cert.der"), "rb") as f:
            self.assertEqual(f.read(), issued.public_bytes(serialization.Encoding.DER))
        self.assertEqual(issued.public_key().public_numbers(), card_key)

    def test_wrong_pins_down_to_the_lock(self):
        self.personalised_card()
        self.run_flow("GENERATE", "vdn://GENERATE%7C%2FCN%3DPrzed%7Cbefore-1/")
        link = "vdn://GENERATE%7C%2FCN%3DZly%20PIN%7Cpin-1/"
        outputs = []
        for pin in (WRONG_PIN, WRONG_PIN, WRONG_PIN, PIN):
            outputs.append(self.run_flow("GENERATE with a wrong PIN", link, pin))
        codes = [r["error"] for r in self.ra_log("request")[1:]]
        # 160 CKR_PIN_INCORRECT while the card counts, 164 CKR_PIN_LOCKED once
        # it has blocked the PIN, even for the right one.
        # OpenSC's driver for this card asks it for no PIN status, so a new
        # process sees no count-low, final-try or locked flag and the agent
        # has no warning to show before the prompt.
        self.assertEqual(codes, ["160", "160", "160", "164"], outputs)
        self.assertEqual(pkcs11_tool("-O").stdout.count("Public Key Object"), 1)

        # INSTALL on the locked card tells the user, and the RA.
        err = self.run_flow("INSTALL on a locked card", "vdn://INSTALL%7C%7Cbefore-1/")
        print("INSTALL on a locked card shows: %s" % self.messages(err))
        last = self.ra_log()[-1]
        self.assertEqual((last["kind"], last["id"], last["error"]), ("status", "before-1", "164"))
        self.assertTrue(self.messages(err), err)

    def test_card_pulled_while_the_pin_prompt_waits(self):
        self.personalised_card()
        self.run_flow("GENERATE", "vdn://GENERATE%7C%2FCN%3DX%7Cpulled-1/")
        for operation, link in (("GENERATE", "vdn://GENERATE%7C%2FCN%3DX%7Cpulled-2/"),
                                ("INSTALL", "vdn://INSTALL%7C%7Cpulled-1/")):
            if not self.card.process:
                self.card.insert()
                wait_for_token()
            agent, seconds = self.run_with_the_card_pulled_at_the_pin(link)
            print("%s with the card pulled: %.2f s, shows %s"
                  % (operation, seconds, self.messages(agent.text())))
            last = self.ra_log()[-1]
            self.assertEqual(last["kind"], "request" if operation == "GENERATE" else "status")
            # The session opens on the slot OpenSC still holds for present;
            # seeing the card gone, OpenSC closes it and answers the login
            # with CKR_SESSION_HANDLE_INVALID: the token's own code.
            self.assertEqual(last["error"], "179", agent.text())
            if operation == "INSTALL":
                self.assertTrue(self.messages(agent.text()), agent.text())

    def test_plain_words_for_a_wrong_pin_and_a_pulled_card(self):
        self.add_settings("PLAIN_WORDS=1\n")
        self.personalised_card()
        self.run_flow("GENERATE", "vdn://GENERATE%7C%2FCN%3DSlowa%7Cwords-1/")
        link = "vdn://INSTALL%7C%7Cwords-1/"
        err = self.run_flow("INSTALL with a wrong PIN", link, WRONG_PIN)
        self.assertEqual(self.messages(err),
                         ["Błędny kod PIN. PKCS#11 error CKR_PIN_INCORRECT in function C_Login"])
        self.assertEqual(self.ra_log()[-1]["error"], "160")

        # The session lost because the card left its reader is said as that.
        agent, _ = self.run_with_the_card_pulled_at_the_pin(link)
        self.assertEqual(self.messages(agent.text()),
                         ["Karta została wyjęta z czytnika. PKCS#11 error "
                          "CKR_SESSION_HANDLE_INVALID in function C_Login"])
        self.assertEqual(self.ra_log()[-1]["error"], "179")

    def test_a_reader_without_a_card(self):
        agent = self.console_agent("vdn://GENERATE%7C%2FCN%3DPusty%7Cempty-1/")
        agent.wait_for("2. Virtual PCD 00 01")
        self.assertNotIn("[token]", agent.text())
        agent.answer("1")
        agent.wait_for("Kod PIN: ")
        agent.answer(PIN)
        code, _ = agent.finish()
        self.assertEqual(code, 0, agent.text())
        [request] = self.ra_log("request")
        # CKR_TOKEN_NOT_PRESENT, the token's code for an empty reader.
        self.assertEqual(request["error"], "224", agent.text())

    def test_a_card_put_in_while_the_reader_dialog_waits(self):
        self.personalised_card()
        self.card.remove()
        wait_for_token(present=False)
        agent = self.console_agent("vdn://GENERATE%7C%2FCN%3DPozniej%7Clate-1/")
        agent.wait_for("2. Virtual PCD 00 01")
        self.assertNotIn("[token]", agent.text())
        self.card.insert()
        # The dialog lists the readers again once the card is in.
        agent.wait_for("[token]")
        self.assertEqual(agent.text().count("Wybierz czytnik kart"), 2, agent.text())
        agent.answer("1")
        agent.wait_for("Kod PIN: ")
        agent.answer(PIN)
        code, _ = agent.finish()
        self.assertEqual(code, 0, agent.text())
        [request] = self.ra_log("request")
        self.assertEqual((request["error"], request["verified"]), ("0", True), agent.text())

    def test_pin_retry_asks_again_until_the_card_locks(self):
        """PIN_RETRY=1: a wrong PIN, then the right one in the same run, makes
        the request; then wrong PINs are asked again until the card answers
        the last try with CKR_PIN_LOCKED."""
        self.add_settings("PIN_RETRY=1\n")
        self.personalised_card()
        wrong = "Błędny kod PIN."
        prompt = "Kod PIN: "
        # OpenSC learns the tries left from the card's answer to a wrong PIN
        # and reports the last one as CKF_USER_PIN_FINAL_TRY, which the
        # agent reads anew before each prompt; the third wrong PIN locks the
        # card, which its flags then say (CKF_USER_PIN_LOCKED): the run ends
        # with 164 without a fourth prompt.
        final_try = "Uwaga: to ostatnia próba przed zablokowaniem karty."
        runs = ((("GENERATE", "vdn://GENERATE%7C%2FCN%3DPonownie%7Cretry-1/"),
                 (WRONG_PIN, PIN), [prompt, wrong, prompt], "0"),
                (("GENERATE", "vdn://GENERATE%7C%2FCN%3DPonownie%7Cretry-2/"),
                 (WRONG_PIN, WRONG_PIN, WRONG_PIN),
                 [prompt, wrong, prompt, wrong, final_try, prompt], "164"))
        for (name, link), pins, shown, code in runs:
            agent = self.console_agent(link)
            agent.wait_for("[token]")
            agent.answer("1")
            for i, pin in enumerate(pins):
                agent.wait_for("Kod PIN: ", i + 1)
                agent.answer(pin)
                if i + 1 < len(pins):
                    agent.wait_for(wrong, i + 1)
            exit_code, seconds = agent.finish()
            self.assertEqual(exit_code, 0, agent.text())
            print("%s with PIN_RETRY and PINs %s: %.2f s, shows %s"
                  % (name, ["wrong" if p != PIN else "right" for p in pins], seconds,
                     self.messages(agent.text())))
            lines = agent.text().splitlines()
            self.assertEqual(lines[lines.index(prompt):-1], shown, agent.text())
            last = self.ra_log("request")[-1]
            self.assertEqual((last["id"], last["error"]), (link.split("%7C")[-1][:-1], code))
            if code == "0":
                self.assertTrue(last["verified"], last)

    def test_wait_for_card_keeps_the_reader_dialog(self):
        """WAIT_FOR_CARD=1: an empty reader chosen is refused and the list
        asked again; the card put in is marked, and its reader is taken."""
        self.add_settings("WAIT_FOR_CARD=1\n")
        self.personalised_card()
        self.card.remove()
        wait_for_token(present=False)
        refused = "W wybranym czytniku nie ma karty."
        agent = self.console_agent("vdn://GENERATE%7C%2FCN%3DCzekam%7Cwait-1/")
        agent.wait_for("2. Virtual PCD 00 01")
        agent.answer("1")
        agent.wait_for(refused)
        self.card.insert()
        agent.wait_for("[token]")
        agent.answer("2")
        agent.wait_for(refused, 2)
        agent.answer("1")
        agent.wait_for("Kod PIN: ")
        self.assertEqual(agent.text().count("Kod PIN: "), 1, agent.text())
        agent.answer(PIN)
        code, seconds = agent.finish()
        self.assertEqual(code, 0, agent.text())
        print("GENERATE with WAIT_FOR_CARD, two empty readers chosen first: %.2f s, shows %s"
              % (seconds, self.messages(agent.text())))
        [request] = self.ra_log("request")
        self.assertEqual((request["error"], request["verified"]), ("0", True), agent.text())


class QtWindows(CardAgentTest):
    def xdotool(self, *args, stdin=None):
        done = subprocess.run(("xdotool",) + args, env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        self.assertEqual(done.returncode, 0, "xdotool %s: %s" % (args[0], done.stderr))
        return done.stdout

    def focus_window(self, title):
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name",
                              "^%s$" % title).split()[0]
        self.xdotool("windowfocus", "--sync", window)

    def test_generate_through_the_windows(self):
        if shutil.which("Xvfb") is None or shutil.which("xdotool") is None:
            self.skipTest("Xvfb and xdotool are needed")
        self.personalised_card()
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                    "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                   stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number
        # Under ASan, Qt's X11 platform leaves a libdbus buffer for the life
        # of the process: not the agent's.
        with open(self.path("lsan.supp"), "w") as f:
            f.write("leak:libdbus-1.so\n")
        started = time.monotonic()
        with open(self.path("agent.err"), "w") as err:
            agent = self.start([AGENT, "vdn://GENERATE%7C%2FCN%3DOkna%7Cwindows-1/"],
                               stdin=subprocess.DEVNULL, stderr=err,
                               env=dict(self.env, LSAN_OPTIONS="suppressions="
                                        + self.path("lsan.supp")))
        # The dialog opens with the first reader holding a token selected.
        self.focus_window("Wybierz czytnik kart")
        self.xdotool("key", "Return")
        self.focus_window("Proszę podać kod PIN")
        self.xdotool("type", "--delay", "20", "--file", "-", stdin=PIN)
        self.xdotool("key", "Return")
        try:
            code = agent.wait(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not end after the PIN dialog")
        print("GENERATE through the windows: %.2f s" % (time.monotonic() - started))
        with open(self.path("agent.err")) as f:
            self.assertEqual(code, 0, f.read())
        [request] = self.ra_log("request")
        self.assertEqual((request["identifier"], request["error"], request["verified"]),
                         ("windows-1", "0", True), request)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: agent_card_test.py AGENT [unittest arguments]")
    AGENT = sys.argv[1]
    skip_unless_available()
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
