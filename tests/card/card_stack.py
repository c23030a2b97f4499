"""What the card tests share: the virtual card served into vpcd's first
reader, and waiting for OpenSC to see it. The tests run under
with-card-stack.sh, which starts pcscd; when it could not,
QR_CARD_UNAVAILABLE says why and skip_unless_available() exits with 77
(ctest: skipped)."""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VIRTUAL_CARD = os.path.join(HERE, "virtual_card.py")
OPENSC = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
PKCS11_TOOL = "pkcs11-tool"
LABEL = "qr-card"
# OpenSC shows a card with one PIN as the token label and the PIN's label.
TOKEN_LABEL = LABEL + " (User PIN)"
# Throwaway secrets of a card that lives only in a test's folder.
PIN = "60271934"
PUK = "7304918256473829"
# Long enough for a loaded machine and an ASan build; a step that hangs fails.
STEP_SECONDS = 90


def skip_unless_available():
    reason = os.environ.get("QR_CARD_UNAVAILABLE")
    if reason:
        print("skipped: " + reason)
        sys.exit(77)


class VirtualCard:
    """virtual_card.py serving one card folder into the reader of port."""

    def __init__(self, state_dir, port=35963):
        self.state = state_dir
        self.port = port
        self.log = state_dir + ".apdu.log"
        self.process = None

    def insert(self):
        assert self.process is None
        self.process = subprocess.Popen(
            [sys.executable, VIRTUAL_CARD, "serve", "--state", self.state,
             "--port", str(self.port), "--log", self.log])
        # The card writes its port once pcscd has asked for its ATR.
        deadline = time.monotonic() + STEP_SECONDS
        while not os.path.exists(os.path.join(self.state, "port")):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the virtual card did not reach the reader; pcscd says:\n"
                                   + pcscd_log())
            time.sleep(0.05)

    def remove(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=STEP_SECONDS)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process = None

    def personalise(self, label=LABEL, pin=PIN, puk=PUK):
        done = subprocess.run([sys.executable, VIRTUAL_CARD, "init", "--state", self.state,
                               "--label", label, "--pin", pin, "--puk", puk],
                              capture_output=True, text=True, timeout=STEP_SECONDS)
        if done.returncode != 0:
            raise RuntimeError("init failed: " + done.stderr)

    def apdus(self):
        """The log's lines so far: instruction, P1P2, status word, milliseconds."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split() for line in f]


def pcscd_log():
    try:
        with open(os.environ.get("QR_PCSCD_LOG", "")) as f:
            return f.read()[-4000:]
    except OSError:
        return "(no log)"


def pkcs11_tool(*args, pin=None, check=True):
    """pkcs11-tool on OpenSC's module; a PIN goes through its environment."""
    command = [PKCS11_TOOL, "--module", OPENSC] + list(args)
    env = dict(os.environ)
    if pin is not None:
        env["QR_CARD_TEST_PIN"] = pin
        command += ["--login", "--pin", "env:QR_CARD_TEST_PIN"]
    done = subprocess.run(command, env=env, capture_output=True, text=True,
                          timeout=STEP_SECONDS)
    if check and done.returncode != 0:
        raise RuntimeError("%s: %s%s" % (" ".join(args), done.stdout, done.stderr))
    return done


def wait_for_token(label=TOKEN_LABEL, present=True):
    """Until OpenSC lists (or no longer lists) a token of that label."""
    deadline = time.monotonic() + STEP_SECONDS
    while True:
        listed = ("token label        : " + label) in pkcs11_tool("-L", check=False).stdout
        if listed == present:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("OpenSC did not %s the token %s"
                               % ("see" if present else "lose", label))
        time.sleep(0.1)
