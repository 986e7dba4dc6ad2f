"""Every relative link of README.md, CONTRIBUTING.md and the manual pages docs/*.md leads somewhere:
the file exists, and a #fragment names a heading of the page it points into, as GitHub makes
heading anchors. Needs nothing built."""

import os
import re
import unittest

SRC = os.environ.get("TARVI_SRC", os.path.join(os.path.dirname(__file__), "..", ".."))
# A link or image; its text may run over lines.
LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def documents():
    """The documents checked, as paths relative to SRC."""
    docs = ["README.md", "CONTRIBUTING.md"]
    docs += sorted("docs/" + f for f in os.listdir(os.path.join(SRC, "docs")) if f.endswith(".md"))
    return docs


def prose(text):
    """The text with fenced code blocks and inline code spans blanked, line breaks kept, so that
    what looks like a link there is not taken for one."""
    lines, fenced = [], False
    for line in text.splitlines():
        if re.match(r"^\s*```", line):
            fenced = not fenced
            lines.append("")
        else:
            lines.append("" if fenced else line)
    return re.sub(r"`[^`]*`", lambda m: re.sub(r"[^\n]", " ", m.group(0)), "\n".join(lines))


def links(text):
    """(line number, target) of each link of a Markdown text."""
    body = prose(text)
    return [(body.count("\n", 0, m.start()) + 1, m.group(2)) for m in LINK.finditer(body)]


def slug(heading):
    """GitHub's anchor of a heading's text: markup dropped, lower case, punctuation but hyphens
    removed, blanks made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    """The anchors of a Markdown file's headings, repeated ones numbered as GitHub does."""
    with open(path) as f:
        text = f.read()
    seen, out = {}, set()
    fenced = False
    for line in text.splitlines():
        if re.match(r"^\s*```", line):
            fenced = not fenced
            continue
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if fenced or not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else "%s-%d" % (base, n))
    return out


def broken_links(text, path):
    """(line, target, why) of each relative link of the text of the file at path that leads
    nowhere."""
    bad = []
    for n, target in links(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue  # http:, https:, mailto:
        file_part, _, fragment = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part \
            else path
        if not os.path.exists(dest):
            bad.append((n, target, "no such file"))
        elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
            bad.append((n, target, "no such heading"))
    return bad


class LinksTest(unittest.TestCase):

    def test_every_relative_link_resolves(self):
        for doc in documents():
            with self.subTest(doc=doc):
                path = os.path.join(SRC, doc)
                with open(path) as f:
                    self.assertEqual(broken_links(f.read(), path), [])

    def test_checker_finds_what_is_broken(self):
        self.assertEqual(slug("Roll out: a canary first"), "roll-out-a-canary-first")
        self.assertEqual(slug("(a) One Docker host, from the .deb"),
                         "a-one-docker-host-from-the-deb")
        self.assertEqual(slug("The `SHARE` column"), "the-share-column")
        readme = os.path.join(SRC, "README.md")
        text = ("[a](docs/none.md) [b](#nowhere) [c](docs/kubernetes.md#nowhere)\n"
                "[d over\ntwo lines](#elsewhere) `[e](#in-code)` [f](#manual)\n"
                "[g](docs/kubernetes.md#what-the-nodes-need) [h](https://example.org/#x)\n"
                "```sh\n[i](#in-a-block)\n```\n")
        self.assertEqual(broken_links(text, readme), [
            (1, "docs/none.md", "no such file"),
            (1, "#nowhere", "no such heading"),
            (1, "docs/kubernetes.md#nowhere", "no such heading"),
            (2, "#elsewhere", "no such heading"),
        ])

    def test_manual_is_one_click_from_the_readme(self):
        with open(os.path.join(SRC, "README.md")) as f:
            text = f.read()
        linked = {os.path.normpath(target.partition("#")[0]) for _, target in links(text)}
        for doc in documents():
            if doc.startswith("docs/"):
                self.assertIn(doc, linked, "the README does not link " + doc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
