"""Every relative link in the README and docs/ names a file that exists, and every file in docs/
is reachable from the README: a moved section must stay one link away."""
import os
import re
import sys

root = sys.argv[1]
link = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")
failures = []
reached = set()
pages = ["README.md"] + [os.path.join("docs", f) for f in sorted(os.listdir(os.path.join(root, "docs")))
                         if f.endswith(".md")]
for page in pages:
    text = open(os.path.join(root, page), encoding="utf-8").read()
    for target in link.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path = os.path.normpath(os.path.join(os.path.dirname(page), target))
        if not os.path.exists(os.path.join(root, path)):
            failures.append(f"{page}: link to {target}: no such file")
        if page == "README.md":
            reached.add(path)
for page in pages[1:]:
    if page not in reached:
        failures.append(f"{page}: not linked from README.md")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
