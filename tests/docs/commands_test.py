"""The commands README.md, CONTRIBUTING.md and the manual pages docs/*.md show in their shell code
blocks (and the ExecStart lines of their unit drop-ins) are ones the programs accept: every
option of tarvicd, tarvictl, tarvigrip, tarvic-runtime and tarvic-node is one the program's help
lists, every tarvictl command and subcommand exists, every script and repository path exists and
the scripts know the options given to them, and every build target named in BUILD_TARGET is one
the build defines. tarvicd's help is read in the sandbox, as every run of the daemon is."""

import os
import re
import shlex
import subprocess
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TARVI_BIN", "")
# The manual's pages are found, not listed, so that a new page is checked as soon as it exists.
DOCS = ("README.md", "CONTRIBUTING.md") + tuple(
    sorted("docs/" + f for f in os.listdir(os.path.join(SRC, "docs")) if f.endswith(".md")))
SEPARATORS = {"&&", "||", ";", "|", "&", "(", ")", "<", ">", ">>"}
# Top-level folders of the repository: a word starting with one of them is a path into it.
REPO_DIRS = ("api/", "bench/", "client/", "cmd/", "deploy/", "packaging/", "scripts/", "tests/",
             ".ci/")


def code_blocks(text):
    """(language, first line number, lines) of each fenced code block."""
    blocks, lang, start, lines = [], None, 0, []
    for n, line in enumerate(text.splitlines(), 1):
        fence = re.match(r"^\s*```(\w*)\s*$", line)
        if fence and lang is None:
            lang, start, lines = fence.group(1), n + 1, []
        elif fence:
            blocks.append((lang, start, lines))
            lang = None
        elif lang is not None:
            lines.append(line.strip())
    return blocks


def commands(doc):
    """(where, words) of each simple command of the document's shell blocks and drop-ins."""
    with open(os.path.join(SRC, doc)) as f:
        text = f.read()
    for lang, start, lines in code_blocks(text):
        if lang == "ini":
            lines = [l.split("=", 1)[1] if l.startswith("ExecStart=") else "" for l in lines]
        elif lang != "sh":
            continue
        # Continued lines are one command, found at its first line.
        joined, first = [], None
        for n, line in enumerate(lines):
            first = n if first is None else first
            if line.endswith("\\"):
                joined.append(line[:-1])
                continue
            yield from split_commands("%s:%d" % (doc, start + first), " ".join(joined + [line]))
            joined, first = [], None


def split_commands(where, line):
    """The simple commands of one shell line."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words = []
    for word in list(lexer) + [";"]:
        if word in SEPARATORS:
            if words:
                yield where, words
            words = []
        else:
            words.append(word)


def run(*argv):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    return p.stdout + p.stderr


class Programs:
    """The help texts of the programs, read once each."""

    def __init__(self):
        self.cache = {}

    def help(self, *argv):
        if argv not in self.cache:
            if argv[0] == "tarvicd":
                if os.geteuid() != 0:
                    raise unittest.SkipTest("tarvicd runs only in the sandbox, which needs root")
                self.cache[argv] = run(os.path.join(SRC, "tests/e2e/sandbox.sh"),
                                       os.path.join(BIN, "tarvicd"), "--help")
            elif argv[0] == "tarvic-node":
                self.cache[argv] = run("sh", os.path.join(SRC, "packaging/image/tarvic-node"),
                                       "--help")
            elif argv[0] == "tarvic-runtime":
                self.cache[argv] = run(os.path.join(BIN, "tarvic-runtime"), "--tarvic-help")
            elif argv[0] == "tarvigrip":
                self.cache[argv] = run(os.path.join(BIN, "tarvigrip"), "-help")
            else:
                self.cache[argv] = run(os.path.join(BIN, argv[0]), *argv[1:], "--help")
        return self.cache[argv]


def option_names(helptext):
    """Options a help text lists, each with whether it takes a value."""
    found = {}
    for m in re.finditer(r"(?<![\w-])(--?[a-z][\w-]*)(?:[ =](value|string|[A-Z]+)\b)?", helptext):
        found[m.group(1)] = found.get(m.group(1), False) or bool(m.group(2))
    return found


def unknown_options(words, helptext, dashes_free=False):
    """The options among words that the help text does not list."""
    listed = option_names(helptext)
    names = {n.lstrip("-") for n in listed} if dashes_free else set(listed)
    bad = []
    for w in words:
        if w.startswith("-") and w != "-" and w != "--":
            name = w.split("=", 1)[0]
            if (name.lstrip("-") if dashes_free else name) not in names:
                bad.append(w)
    return bad


class CommandsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not BIN or not os.path.exists(os.path.join(BIN, "tarvictl")):
            raise unittest.SkipTest("programs not built (TARVI_BIN)")
        cls.programs = Programs()
        cls.commands = [c for doc in DOCS for c in commands(doc)]
        build = os.path.dirname(BIN)
        cls.targets = set(re.findall(r"^\.\.\. (\S+)|^(\S+): ", run(
            "cmake", "--build", build, "--target", "help"), re.M))
        cls.targets = {a or b for a, b in cls.targets}

    def check_tarvictl(self, args):
        """Global options, then a command, a subcommand and their options."""
        level = ("tarvictl",)
        helptext = self.programs.help(*level)
        words = list(args)
        while words:
            w = words.pop(0)
            if w.startswith("-"):
                listed = option_names(helptext)
                name = w.split("=", 1)[0]
                self.assertIn(name, listed, "%s is no option of %s" % (w, " ".join(level)))
                if listed[name] and "=" not in w and words:
                    words.pop(0)
                continue
            if "COMMANDS:" not in helptext:
                continue  # an argument
            listed = re.findall(r"^   (\w+)", helptext.split("COMMANDS:", 1)[1], re.M)
            self.assertIn(w, listed, "%s is no command of %s" % (w, " ".join(level)))
            level += (w,)
            helptext = self.programs.help(*level)

    def check(self, words):
        # Assignments and wrappers before the command.
        while words and re.match(r"^[A-Z_]+=", words[0]):
            name, value = words.pop(0).split("=", 1)
            if name == "BUILD_TARGET":
                for target in value.split():
                    self.assertIn(target, self.targets, "no build target " + target)
        if words and words[0] == "kubectl" and "--" in words:
            words = words[words.index("--") + 1:]
        for w in words:
            if w.startswith(REPO_DIRS) and "/" in w:
                self.assertTrue(os.path.exists(os.path.join(SRC, w)), "no such path: " + w)
        if not words:
            return
        prog = os.path.basename(words[0])
        args = words[1:]
        if prog in ("sh", "bash") and args and args[0].startswith(REPO_DIRS):
            script = args[0]
            if os.path.basename(script) == "tarvic-node":
                prog, args = "tarvic-node", args[1:]
            else:
                with open(os.path.join(SRC, script)) as f:
                    body = f.read()
                for w in args[1:]:
                    if w.startswith("-"):
                        self.assertIn(w.split("=", 1)[0], body, "%s does not know %s" % (script, w))
                return
        if prog == "tarvictl":
            self.check_tarvictl(args)
        elif prog == "tarvic-node":
            self.assertIn(args[0], ("install", "uninstall"))
            self.assertEqual(unknown_options(args[1:], self.programs.help(prog)), [])
        elif prog == "tarvigrip":
            self.assertEqual(unknown_options(args, self.programs.help(prog), True), [])
        elif prog == "tarvic-runtime":
            own = [w for w in args if w.startswith("--tarvic-")]
            self.assertEqual(unknown_options(own, self.programs.help(prog)), [])
        elif prog == "tarvicd":
            self.assertEqual(unknown_options(args, self.programs.help(prog)), [])

    def test_every_shown_command_is_accepted(self):
        self.assertTrue(self.commands)
        for where, words in self.commands:
            with self.subTest(where=where, command=" ".join(words)):
                self.check(list(words))

    def test_readme_commands_and_ci_run_the_same_test_command(self):
        # The newcomer's two commands, one after the other, wherever the README shows them.
        readme = [" ".join(w) for _, w in commands("README.md")]
        pairs = [readme[i:i + 2] for i in range(len(readme) - 1)]
        self.assertIn(["bash scripts/run.sh", "bash scripts/test.sh"], pairs)
        with open(os.path.join(SRC, ".ci/run")) as f:
            self.assertRegex(f.read(), r"(?m)^exec bash scripts/test\.sh$")

    def test_checker_refuses_what_the_programs_do_not_accept(self):
        rows = [
            ("tarvictl", ["tarvictl", "isolation", "status", "--colour"]),
            ("tarvictl", ["tarvictl", "isolation", "show"]),
            ("tarvictl", ["tarvictl", "--socket", "x", "isolation", "list"]),
            ("tarvic-node", ["sh", "packaging/image/tarvic-node", "install", "--force"]),
            ("tarvicd", ["/usr/bin/tarvicd", "--metrics", "127.0.0.1:9464"]),
            ("script", ["bash", "scripts/setup.sh", "--all"]),
            ("path", ["kubectl", "apply", "-f", "deploy/kubernetes/none.yaml"]),
            ("target", ["BUILD_TARGET=programz", "bash", "scripts/build.sh"]),
        ]
        for name, words in rows:
            with self.subTest(name, command=" ".join(words)):
                with self.assertRaises(AssertionError):
                    self.check(words)


if __name__ == "__main__":
    unittest.main(verbosity=2)
