#!/usr/bin/python3
"""kavro shell on a real pseudo-terminal, from a script and from a pipe; the
time-stamped trace lines of kavro -v and kavro-sim -v; kavro watch --json.

Usage: shell_test.py KAVRO KAVRO_SIM"""

import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

KAVRO = SIM = ""
DEADLINE = 60  # seconds: generous, for a loaded machine; never a measure

# "09:30:17.005 +0.4 ms  TX: 02 30 30": the stamp, then the frame.
STAMP = r"\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d ms  "
HEX = r"[0-9A-F]{2}(?: [0-9A-F]{2})*"


class Terminal:
    """kavro on the slave side of a pseudo-terminal that is its controlling
    terminal, so that Ctrl-C is the terminal's interrupt."""

    def __init__(self, args):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(
            [KAVRO, *args], stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.seen = b""  # everything read so far
        self.unread = b""

    def expect(self, text):
        """Reads until text has appeared; returns what came up to its end."""
        want = text.encode()
        end = time.monotonic() + DEADLINE
        while want not in self.unread:
            if time.monotonic() > end:
                raise AssertionError(f"no {text!r} within {DEADLINE} s; got {self.seen!r}")
            ready, _, _ = select.select([self.master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the terminal closed before {text!r}; got {self.seen!r}")
                self.seen += chunk
                self.unread += chunk
        at = self.unread.index(want) + len(want)
        got, self.unread = self.unread[:at], self.unread[at:]
        return got.decode(errors="replace")

    def type(self, keys):
        os.write(self.master, keys.encode())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        os.close(self.master)


def run(args, stdin=""):
    return subprocess.run([KAVRO, *args], input=stdin, capture_output=True, text=True,
                          timeout=DEADLINE)


class ShellOnTerminal(unittest.TestCase):
    def test_editing_history_interrupts_and_quit(self):
        t = Terminal(["shell"])
        try:
            t.expect("kavro> ")
            # A command name completed: "sta" TAB is "state".
            t.type("sta\t\r")
            self.assertIn("card at the front", t.expect("kavro> "))
            # A choice word completed; the unit keeps the card it took.
            t.type("capture b\t\r")
            self.assertIn("capture back: KV_OK", t.expect("kavro> "))
            # The up arrow recalls the last line: the enable runs twice.
            t.type("enable 1\r")
            t.expect("kavro> ")
            t.type("\x1b[A\r")
            self.assertIn("enable: KV_OK", t.expect("kavro> "))
            self.assertEqual(t.seen.count(b"enable: KV_OK"), 2)
            # Ctrl-C at the prompt clears the line; the shell goes on.
            t.type("stat\x03")
            t.expect("kavro> ")
            t.type("version\r")
            t.expect("kavro> ")
            self.assertNotIn(b"unknown command", t.seen)
            # Ctrl-C ends a watch and the shell goes on, its unit the same.
            t.type("watch --interval 50\r")
            t.expect("card inside")
            t.type("\x03")
            t.expect("kavro> ")
            t.type("state\r")
            self.assertIn("card inside", t.expect("kavro> "))
            t.type("quit\r")
            self.assertEqual(t.proc.wait(timeout=DEADLINE), 0)
        finally:
            t.close()

    def test_end_of_input_ends_it(self):
        t = Terminal(["shell"])
        try:
            t.expect("kavro> ")
            t.type("\x04")
            self.assertEqual(t.proc.wait(timeout=DEADLINE), 0)
        finally:
            t.close()


class ShellScript(unittest.TestCase):
    def script(self, lines):
        f = tempfile.NamedTemporaryFile("w", suffix=".kavro", delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write("\n".join(lines) + "\n")
        f.close()
        return f.name

    def test_a_card_cycle_on_the_built_in_unit(self):
        r = run(["shell", "--script", self.script(
            ["# take the card in and give it back", "capture back", "state", "",
             "eject front", "state"])])
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = [l for l in r.stdout.splitlines() if l.startswith("kavro> ")]
        self.assertEqual(shown, ["kavro> capture back", "kavro> state", "kavro> eject front",
                                 "kavro> state"])
        data = re.findall(r"data: (.*)", r.stdout)
        self.assertEqual(data, ["32 31 30 30 33 30", "31 31 30 30 33 30"])
        words = re.findall(r"simulated unit: ([^,]*)", r.stdout)
        self.assertEqual(words, ["card inside", "card at the front"])

    def test_statuses_and_where_it_stops(self):
        refusing = ["--sim-fault", "negative=E", "shell"]
        cases = [
            # (name, arguments before the script, lines, exit status, lines run)
            ("all well", ["shell"], ["state", "enable 1"], 0, 2),
            ("usage error stops", ["shell"], ["state", "staet", "state"], 64, 2),
            ("usage error, keep going", ["shell", "--keep-going"], ["state", "staet", "state"],
             64, 3),
            ("refusal stops", refusing, ["state", "state"], 1, 1),
            ("refusal, keep going", [*refusing, "--keep-going"], ["state", "state"], 1, 2),
            ("worst of the lines", [*refusing, "--keep-going"], ["state", "staet", "state"], 64,
             3),
            ("no shell in a shell", ["shell"], ["shell"], 64, 1),
            ("no other ports", ["shell", "--keep-going"], ["ports", "scan", "state"], 64, 3),
            ("quit ends it", ["shell"], ["state", "quit", "staet"], 0, 2),
        ]
        for name, args, lines, status, ran in cases:
            with self.subTest(name):
                r = run([*args, "--script", self.script(lines)])
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(r.stdout.count("kavro> "), ran, r.stdout)
        r = run(["shell", "--script", self.script(["staet"])])
        self.assertIn("did you mean 'state'?", r.stderr)

    def test_hostile_script_files(self):
        cases = [
            # (name, file, exit status, what stderr says)
            ("endless line", "/dev/zero", 64, "longer than 4096"),
            ("directory", "/", 2, "a directory"),
            ("missing", "/nonexistent/script", 2, "No such file"),
            ("a NUL in a line", self.script(["sta\0te"]), 64, "control character 0x00"),
            ("an escape in a line", self.script(["state\x1b[A"]), 64, "control character 0x1B"),
        ]
        for name, path, status, said in cases:
            with self.subTest(name):
                r = run(["shell", "--script", path])
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertNotIn("state: ", r.stdout)


class ShellOnPipe(unittest.TestCase):
    def test_plain_lines_without_prompt(self):
        r = run(["shell"], "state\ncapture back\n-v state\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("kavro> ", r.stdout)
        self.assertEqual(re.findall(r"simulated unit: ([^,]*)", r.stdout),
                         ["card at the front", "card inside"])
        self.assertEqual(len(re.findall(rf"^  {STAMP}(TX|RX): {HEX}$", r.stdout, re.M)), 4)

    def test_usage_errors_as_json_when_the_shell_has_json(self):
        r = run(["--json", "shell"], "staet\n")
        self.assertEqual(r.returncode, 64, r.stderr)
        j = json.loads(r.stdout)
        self.assertEqual((j["result"], j["name"]), (None, "usage"))
        self.assertIn("did you mean 'state'?", j["message"])

    def test_interrupt_ends_a_watch_and_the_next_line_runs(self):
        p = subprocess.Popen([KAVRO, "shell"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        try:
            p.stdin.write("watch --interval 50\nstate\n")
            p.stdin.flush()
            self.assertIn("card at the front", p.stdout.readline())
            p.send_signal(signal.SIGINT)
            p.stdin.close()
            rest = p.stdout.read()
            self.assertEqual(p.wait(timeout=DEADLINE), 0)
            self.assertIn("state: KV_OK", rest)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stdout.close()


class StampedTraces(unittest.TestCase):
    def test_tool_trace_lines(self):
        cases = [
            # (name, arguments, exit status)
            ("asked for", ["-v", "state"], 0),
            ("on a refusal", ["--sim-fault", "negative=E", "state"], 1),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                r = run(args)
                self.assertEqual(r.returncode, status, r.stderr)
                out = r.stdout if status == 0 else r.stdout + r.stderr
                lines = re.findall(rf"^  ({STAMP}(TX|RX): {HEX})$", out, re.M)
                self.assertEqual(len(lines), 4, out)
                # The frame sent is stamped with the command's start.
                self.assertRegex(lines[0][0], r" \+0\.0 ms  TX: 02 ")

    def test_simulator_lines(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "unit")
            sim = subprocess.Popen([SIM, "-q", "-v", "-l", link], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(sim.stdout.readline().strip(), link)
                r = run(["-p", link, "state"])
                self.assertEqual(r.returncode, 0, r.stderr)
            finally:
                sim.send_signal(signal.SIGTERM)
                _, log = sim.communicate(timeout=DEADLINE)
        lines = re.findall(rf"^{STAMP}(rx|tx): {HEX}$", log, re.M)
        self.assertEqual(lines, ["rx", "tx", "rx", "tx"], log)
        self.assertRegex(log, r"(?m)^\d\d:\d\d:\d\d\.\d{3} \+0\.0 ms  rx: 02 ")


class WatchJson(unittest.TestCase):
    def test_json_lines_wherever_the_option_stands(self):
        faults = ["--sim-fault", "bad-bcc", "--sim-fault", "none", "--sim-fault", "card=none"]
        for name, args in [("before", ["--json", "watch"]), ("after", ["watch", "--json"])]:
            with self.subTest(name):
                p = subprocess.Popen([KAVRO, *faults, *args, "--interval", "50"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
                try:
                    events, states = [], []
                    end = time.monotonic() + DEADLINE
                    # One object a line, each there as soon as it is printed.
                    while len(set(states)) < 2 and time.monotonic() < end:
                        line = p.stdout.readline()
                        if not line:
                            break
                        j = json.loads(line)
                        if "event" in j:
                            events.append(j["event"])
                        else:
                            states.append(j["data"])
                    self.assertEqual(events[:2], ["no state", "answers again"])
                    self.assertEqual(states[:2], ["313130303330", "303130303330"])
                    p.send_signal(signal.SIGINT)
                    self.assertEqual(p.wait(timeout=DEADLINE), 0)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.wait()
                    p.stdout.close()


if __name__ == "__main__":
    KAVRO, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
