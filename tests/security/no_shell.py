#!/usr/bin/env python3
"""No source file starts a shell: no system(), popen(), "sh -c" or /bin/sh in the C and C++
sources, no shell=True, os.system, os.popen or subprocess's getoutput in the Python helpers.
Comments are left out, so a comment may say why not. Prints each place found; exits 1 if any.

  no_shell.py SOURCE_DIR
"""
import os
import re
import sys

DIRS = ["download", "serial", "platform", "board", "tests", "fuzz", "bench", "scripts", "image"]
SKIP_DIRS = {"build", "build-asan", "build-fuzz", "__pycache__", ".git"}

C_SHELL = re.compile(r"\b(system|popen|wordexp)\s*\(|\b(ba)?sh\s+-c\b|/bin/(ba)?sh\b")
PY_SHELL = re.compile(r"shell\s*=\s*True|\bos\.(system|popen)\s*\(|\bsubprocess\.(getoutput|getstatusoutput)\s*\(")

# Strings are matched too, and kept, so that "//" or "#" inside one does not start a comment.
C_COMMENT = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)
PY_COMMENT = re.compile(r'"""(?:\\.|[^\\])*?"""|\'\'\'(?:\\.|[^\\])*?\'\'\'|"(?:\\.|[^"\\\n])*"|'
                        r"'(?:\\.|[^'\\\n])*'|#[^\n]*")


def without_comments(text, comment):
    # A comment becomes as many newlines as it spans, so the line numbers stay right.
    def blank(m):
        s = m.group(0)
        return s if s[0] in "\"'" else "\n" * s.count("\n")
    return comment.sub(blank, text)


def findings(path, text):
    if path.endswith((".c", ".cpp", ".h", ".S")):
        pattern, comment = C_SHELL, C_COMMENT
    elif path.endswith(".py"):
        pattern, comment = PY_SHELL, PY_COMMENT
    else:
        return []
    code = without_comments(text, comment)
    return [(n, line.strip()) for n, line in enumerate(code.split("\n"), 1) if pattern.search(line)]


def sources(root):
    me = os.path.abspath(__file__)
    for d in DIRS:
        for base, dirs, files in os.walk(os.path.join(root, d)):
            dirs[:] = [x for x in dirs if x not in SKIP_DIRS]
            for f in sorted(files):
                path = os.path.join(base, f)
                if os.path.abspath(path) != me:  # its own patterns and samples
                    yield path


def self_check():
    """The patterns still catch what they are for, and leave comments alone."""
    c = ('int f() { return system("ls"); }\n// system("x") is never called\n'
         'const char *u = "rfc2217://h:1"; FILE *p = popen("a", "r");\n/* a\n system("b") */ execl("/bin/sh");\n')
    py = 'subprocess.run(cmd, shell=True)\n# shell=True is not used\nx = "#"; os.system("x")\n'
    assert [n for n, _ in findings("x.cpp", c)] == [1, 3, 5], findings("x.cpp", c)
    assert [n for n, _ in findings("x.py", py)] == [1, 3], findings("x.py", py)


def main():
    self_check()
    root = sys.argv[1]
    found = 0
    checked = 0
    for path in sources(root):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        checked += 1
        for n, line in findings(path, text):
            found += 1
            print(f"{os.path.relpath(path, root)}:{n}: starts a shell: {line}")
    print(f"{checked} files looked at, {found} places that start a shell")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
