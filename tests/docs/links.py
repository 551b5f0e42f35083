"""Every relative link in the README and docs/ names a file that exists, and every anchor one
names (`page.md#section`, `#section`) a heading on that page; every file in docs/ is reachable
from the README: a moved section must stay one link away."""
import os
import re
import sys

root = sys.argv[1]
link = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]*))?\)")
failures = []
reached = set()
pages = ["README.md"] + [os.path.join("docs", f) for f in sorted(os.listdir(os.path.join(root, "docs")))
                         if f.endswith(".md")]


def anchors(path):
    # GitHub's ids: the heading's text lower-cased, punctuation dropped, spaces made hyphens,
    # "-1", "-2" after a repeat. Lines in fenced blocks are code, not headings.
    ids, seen, fenced = set(), {}, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        m = None if fenced else re.match(r"#{1,6} +(.*?)\s*#*\s*$", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            ids.add(slug if n == 0 else f"{slug}-{n}")
    return ids


for page in pages:
    text = open(os.path.join(root, page), encoding="utf-8").read()
    for target, anchor in link.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path = os.path.normpath(os.path.join(os.path.dirname(page), target)) if target else page
        full = os.path.join(root, path)
        if not os.path.exists(full):
            failures.append(f"{page}: link to {target}: no such file")
            continue
        if anchor and path.endswith(".md") and anchor not in anchors(full):
            failures.append(f"{page}: link to {target}#{anchor}: no such heading in {path}")
        if page == "README.md":
            reached.add(path)
for page in pages[1:]:
    if page not in reached:
        failures.append(f"{page}: not linked from README.md")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
