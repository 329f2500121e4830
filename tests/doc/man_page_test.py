# SPDX-License-Identifier: Apache-2.0
"""Checks the man page dbupdate(1): the page the build made from
doc/dbupdate.1.scd renders without a warning and keeps the job's exact
messages, and its source names everything an operator can set or meet that
the code defines: each command-line option,
each environment variable the job reads, each connection option with its
values and defaults, each bound the code sets, and each exit status.

Everything is read off the code, so a new option, variable or limit fails
this test until the page describes it:

- command-line options: the literals that `request_from` compares an argument
  with (src/dbupdate/command_line.cc);
- environment variables: the upper-case (and lower-case proxy) name literals
  of every source file that calls getenv;
- connection options: the names of `kOptions` and `kSslModes`
  (src/store/mysql/connection_options.cc) and the defaults of
  `ConnectionOptions` (connection_options.h);
- limits: every constant named `kMax...` or `k...Limit...`, and every
  non-zero member of a `...Limits` struct, in src/. Each must appear, in one
  of its usual spellings (65,535; 1 MiB; 30 s; 10 minutes), in the section
  that covers the folder it is defined in;
- exit statuses: the arguments of every exit call in src/, the statuses
  that `main` and `run` return, and the `k...Status` constants of
  src/dbupdate;
- the check (--check): the name of every line it prints (the `k...`
  texts of src/dbupdate/check.cc) and every fixed part of the texts it finds
  of its own (those given to `Finding` in src/store/table_questions.cc), in
  the section THE CHECK.

Run by CTest (tests/doc/CMakeLists.txt) with DBUPDATE_SOURCE_DIR set to the
source tree and DBUPDATE_MAN_PAGE to the built page.
"""

import os
import re
import shutil
import subprocess
import unittest

SOURCE_DIR = os.environ.get("DBUPDATE_SOURCE_DIR",
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(SOURCE_DIR, "doc", "dbupdate.1.scd")
SRC = os.path.join(SOURCE_DIR, "src")

# The page section that covers the bounds of each folder of src/.
SECTION_OF_FOLDER = {
    "config": "THE .ENV FILE",
    "store": ("CONNECTION OPTIONS", "THE TABLE"),
    "feed": "NETWORK",
    "console": "OUTPUT",
    "base": "OUTPUT",
    "dbupdate": None,  # anywhere on the page
    "metrics": None,  # the metrics step's file writer: SCHEDULING, whose code blocks hold "# " lines
}

# Constants whose names read as bounds but that an operator never meets;
# each must still exist, so that this list cannot go stale.
NOT_OPERATOR_LIMITS = {
    # The protocol's largest frame (2^24 - 1): how a long packet is split on
    # the wire, not a bound the job sets (kMaxKeptPayload is).
    "kMaxPacketPayload": "store/mysql/packet.h",
    # The index width of a decoded feed, out of reach below the 1 GiB body.
    "kMaxOffset": "feed/domain_feed.h",
    # The range of a double that the ETA's seconds are clamped to.
    "kLimit": "console/progress_line.cc",
}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def source_files():
    for folder, _, names in os.walk(SRC):
        for name in sorted(names):
            if name.endswith((".h", ".cc")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, SRC), read(path)


def plain_text(scd):
    """The page's words without scdoc's markup, white space folded."""
    text = re.sub(r"^;.*$", "", scd, flags=re.M)
    text = re.sub(r"\\(.)", r"\1", text.replace("*", ""))
    return re.sub(r"\s+", " ", text)


def sections(scd):
    """Top-level section name -> its source text (up to the next one)."""
    parts = re.split(r"^# (.+)$", scd, flags=re.M)
    return {parts[i].strip(): parts[i + 1] for i in range(1, len(parts), 2)}


def integer_value(expression):
    """The value of a C++ integer constant expression as the tree writes
    them: 65'535, 1 << 20, 64 * 1024, std::size_t{10} << 20, 0xFFFFFF."""
    text = expression.replace("'", "")
    text = re.sub(r"std::size_t\{([^}]*)\}", r"(\1)", text)
    if not re.fullmatch(r"[0-9a-fA-FxX<>*+() ]+", text):
        raise ValueError(f"not a plain integer expression: {expression!r}")
    return int(eval(text, {"__builtins__": {}}))  # digits and operators only


def spellings(value, unit):
    """The forms in which the page may write `value` (of `unit`: None for a
    count or a size, "s" or "ms" for a duration)."""
    if unit is None:
        forms = [str(value), f"{value:,}"]
        for size, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
            if value >= size and value % size == 0:
                forms.append(f"{value // size} {name}")
                break
        return forms
    ms = value * 1000 if unit == "s" else value
    forms = [f"{ms} ms"]
    if ms % 1000 == 0:
        s = ms // 1000
        forms += [str(s), f"{s:,}", f"{s} s", f"{s} seconds", f"{s} second"]
        if s % 60 == 0:
            forms += [f"{s // 60} minutes", f"{s // 60} minute"]
        if s % 3600 == 0:
            forms += [f"{s // 3600} hours", f"{s // 3600} hour"]
    return forms


def mentions(text, form):
    return re.search(r"(?<![\w.,])" + re.escape(form) + r"(?![\w]|[.,]\d)", text) is not None


def entry(section_text, head):
    """The paragraph of a definition list that starts with `head`."""
    match = re.search(r"^(?:[^\t\n]*, )?" + re.escape(head) + r".*?(?=\n\s*\n|\Z)", section_text,
                      flags=re.M | re.S)
    return match.group(0) if match else None


UNIT_OF_TYPE = {"seconds": "s", "milliseconds": "ms"}
LIMIT_CONSTANT = re.compile(
    r"constexpr\s+(?P<type>[\w:<>]+)\s+(?P<name>k(?:Max\w*|\w*Limit\w*))\s*"
    r"(?:=\s*(?P<expr>[^;]+)|\{(?P<braced>[^}]*)\});")
LIMITS_STRUCT = re.compile(r"struct\s+(?P<struct>\w*Limits)\s*\{(?P<body>.*?)\n\};", re.S)
MEMBER = re.compile(r"^\s*(?P<type>[\w:]+)\s+(?P<name>\w+)\s*(?:\{(?P<braced>[^}]*)\}|=\s*(?P<expr>[^;]+));",
                    re.M)


def environment_names(text):
    """The variable names that `text` looks up: literals given to getenv, or
    to a function of the same file that hands its parameter to getenv."""
    readers = {"getenv"}
    for m in re.finditer(r"\b(\w+)\(([^()]*const char\*[^()]*)\)\s*\{(.*?)\n\}", text, re.S):
        if re.search(r"getenv\(\s*[A-Za-z_]", m[3]):
            readers.add(m[1])
    names = set()
    for reader in readers:
        for arguments in re.findall(r"\b" + reader + r"\(([^()]*)\)", text):
            names |= set(re.findall(r'"([^"]+)"', arguments))
    return names


def unit_of(cpp_type):
    return UNIT_OF_TYPE.get(cpp_type.split("::")[-1])


def code_limits():
    """(where, name, value, unit) for every bound the code defines."""
    found = []
    for path, text in source_files():
        for m in LIMIT_CONSTANT.finditer(text):
            if m["name"] in NOT_OPERATOR_LIMITS:
                continue
            value = integer_value(m["expr"] if m["expr"] is not None else m["braced"])
            found.append((path, m["name"], value, unit_of(m["type"])))
        for s in LIMITS_STRUCT.finditer(text):
            for m in MEMBER.finditer(s["body"]):
                value = integer_value(m["braced"] if m["braced"] is not None else m["expr"])
                if value != 0:  # 0 is "none", the default that needs no number
                    found.append((path, f'{s["struct"]}::{m["name"]}', value, unit_of(m["type"])))
    return found


class RenderedPageTest(unittest.TestCase):
    def test_renders_without_warnings_and_keeps_the_exact_messages(self):
        man = shutil.which("man")
        if man is None:
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
        proc = subprocess.run([man, "--warnings", "-l", os.environ["DBUPDATE_MAN_PAGE"]], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.stderr.decode(errors="replace"), "")
        # Bold and underline come as overstrikes; strip them to compare text.
        text = re.sub(r".\x08", "", proc.stdout.decode("utf-8"))
        for message in ("Error loading .env file",
                        "Status code dbsize endpoint:  S",
                        "Status code:  S",
                        "Time until completion:  ELAPSED",
                        "Recent changes recieved and has been added to the database. Removed domains "
                        "deleted from database. Reorded domains.",
                        "DB_PASS='pa$5word'",
                        "250\u00b5s"):
            self.assertIn(message, text)


class ReferenceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scd = read(PAGE)
        cls.sections = sections(cls.scd)
        cls.text = {name: plain_text(body) for name, body in cls.sections.items()}
        cls.whole = plain_text(cls.scd)

    def section(self, name):
        self.assertIn(name, self.sections, f"the page has no section {name}")
        return self.sections[name]

    def test_names_every_command_line_option(self):
        code = read(os.path.join(SRC, "dbupdate", "command_line.cc"))
        options = set(re.findall(r'==\s*"(-[^"]*)"', code))
        self.assertGreaterEqual(options, {"--help", "-h", "--version"})
        for option in sorted(options):
            self.assertIn(f"*{option}*", self.section("OPTIONS"), f"OPTIONS does not describe {option}")

    def test_names_every_environment_variable_the_code_reads(self):
        names = set()
        for _, text in source_files():
            names |= environment_names(text)
        self.assertGreaterEqual(names, {"DB_USER", "DB_PASS", "DB_HOST", "DB_PORT", "DATABASE"})
        for name in sorted(names):
            self.assertIn(f"*{name}*", self.section("ENVIRONMENT"), f"ENVIRONMENT does not describe {name}")

    def test_names_every_connection_option_with_its_choices_and_defaults(self):
        code = read(os.path.join(SRC, "store", "mysql", "connection_options.cc"))
        header = read(os.path.join(SRC, "store", "mysql", "connection_options.h"))
        body = self.section("CONNECTION OPTIONS")
        table = re.search(r"kOptions = \{\{(.*?)\}\};", code, re.S).group(1)
        options = re.findall(r'\{"([a-z-]+)"', table)
        self.assertIn("ssl-mode", options)
        for option in options:
            self.assertIsNotNone(entry(body, f"*{option}="), f"CONNECTION OPTIONS has no entry for {option}")
        modes = re.findall(r'\{"([a-z-]+)", SslMode::', code)
        self.assertIn("verify-identity", modes)
        for mode in modes:
            self.assertIn(f"*{mode}*", entry(body, "*ssl-mode="), f"ssl-mode does not describe {mode}")
        defaults = re.findall(r"(?m)^\s+std::chrono::seconds ([a-z_]+)\{(\d+)\};", header)
        self.assertTrue(defaults)
        for member, seconds in defaults:
            option = member.replace("_", "-")
            self.assertIn(f"default {seconds}", plain_text(entry(body, f"*{option}=") or ""),
                          f"the entry of {option} does not give its default, {seconds}")
        for member, value in re.findall(r"bool (\w+) = (true|false);", header):
            option = member.replace("_", "-")
            described = plain_text(entry(body, f"*{option}=") or "")
            self.assertIn(value, described, f"the entry of {option} does not give its default, {value}")
            self.assertIn("default", described, f"the entry of {option} does not give its default, {value}")

    def test_gives_every_limit_in_the_section_of_its_part(self):
        limits = code_limits()
        self.assertGreaterEqual({name for _, name, _, _ in limits},
                                {"kDotenvLineLimit", "kMaxTimeLimit", "kMaxDepth", "RequestLimits::answer_idle"})
        for path, name, value, unit in limits:
            wanted = SECTION_OF_FOLDER[path.split(os.sep)[0]]
            places = [wanted] if isinstance(wanted, str) else list(wanted or ())
            for place in places:
                self.section(place)
            text = " ".join(self.text[place] for place in places) if places else self.whole
            forms = spellings(value, unit)
            with self.subTest(limit=name):
                self.assertTrue(any(mentions(text, form) for form in forms),
                                f"{name} ({path}) = {value}: none of {forms} in {places or 'the page'}")

    def test_the_ignored_constants_still_exist(self):
        for name, path in NOT_OPERATOR_LIMITS.items():
            self.assertRegex(read(os.path.join(SRC, path)), r"\b" + name + r"\b",
                             f"{name} is gone from {path}: drop it from NOT_OPERATOR_LIMITS")

    def test_describes_every_exit_status(self):
        statuses = set()
        for path, text in source_files():
            statuses |= {int(n) for n in re.findall(r"\b(?:_exit|_Exit|exit|quick_exit)\(\s*(\d+)\s*\)", text)}
            if path in (os.path.join("dbupdate", "main.cc"), os.path.join("dbupdate", "job_main.cc"),
                        os.path.join("dbupdate", "run.cc")):
                statuses |= {int(n) for n in re.findall(r"\breturn (\d+);", text)}
            if path.startswith("dbupdate" + os.sep):
                statuses |= {int(n) for n in re.findall(r"constexpr int k\w*Status = (\d+);", text)}
        self.assertGreaterEqual(statuses, {0, 1, 2})
        body = self.section("EXIT STATUS")
        for status in sorted(statuses):
            self.assertRegex(body, rf"(?m)^\*{status}\*$", f"EXIT STATUS does not describe status {status}")

    def test_the_check_section_names_each_line_and_its_own_texts(self):
        body = plain_text(self.section("THE CHECK"))
        labels = re.findall(r'constexpr std::string_view k\w+ = "([^"]+)";',
                            read(os.path.join(SRC, "dbupdate", "check.cc")))
        self.assertIn("rights on phish", labels)
        judged = read(os.path.join(SRC, "store", "table_questions.cc"))
        texts = set()
        for finding in re.findall(r"Finding\{Finding::Level::\w+,(.*?)\};", judged, re.S):
            texts |= {t for t in re.findall(r'"([^"]*)"', finding) if len(t.strip(" ',;")) > 3}
        self.assertIn("no database selected: DATABASE is empty", texts)
        for text in labels + sorted(texts):
            self.assertIn(text.strip(), body, f"THE CHECK does not give {text!r}")

    def test_no_line_starts_with_a_dot(self):
        # scdoc drops such a dot, and roff then takes the line for a request
        # and drops it whole: a word or a sentence would vanish unseen.
        for number, line in enumerate(self.scd.splitlines(), 1):
            if line.startswith(".") and not line.startswith(". "):
                self.fail(f"dbupdate.1.scd:{number} starts with a dot: {line!r}")


if __name__ == "__main__":
    unittest.main()
