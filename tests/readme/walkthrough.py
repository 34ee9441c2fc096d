#!/usr/bin/env python3
"""Runs the README's walk-through block in a fresh directory and checks each command's exit code.

Usage: walkthrough.py README TEVUCTL

The block is the first ```sh fence after the heading "## A first walk-through". Each logical
line (a line and the lines its trailing backslashes continue) is one command; a comment
"# exit N" after it states the exit code it must give, and 0 is expected otherwise; a comment
'# prints "TEXT"' states a line its standard output must hold exactly (the output is still shown).
The commands run in one bash process, in order, so variables set by one are seen by the next.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile


def block(readme):
    text = open(readme, encoding="utf-8").read()
    start = text.index("\n## A first walk-through\n")
    fence = text.index("```sh\n", start) + len("```sh\n")
    return text[fence:text.index("```\n", fence)]


def commands(body):
    pending, first = "", 0
    for number, line in enumerate(body.splitlines(), 1):
        if not pending:
            first = number
            if not line.strip() or line.lstrip().startswith("#"):
                continue
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        yield first, pending + line
        pending = ""


def expected(command):
    m = re.search(r"#\s*exit (\d+)", command)
    return int(m.group(1)) if m else 0


def printed(command):
    m = re.search(r'#\s*prints "(.*)"\s*$', command)
    return m.group(1) if m else None


def script(body):
    out = ["set -u", 'printed=$(mktemp)', 'trap \'rm -f "$printed"\' EXIT']
    for number, command in commands(body):
        want = expected(command)
        where = shlex.quote("README walk-through line %d:" % number)
        line = printed(command)
        if line is None:
            out.append(command)
            out.append("rc=$?")
        else:
            # The closing brace on a line of its own, after the command's comment.
            out.append("{ %s\n} >\"$printed\"" % command)
            out.append('rc=$?; cat "$printed"')
        out.append('if [ "$rc" -ne %d ]; then echo %s "exit $rc, want %d" >&2; exit 1; fi'
                   % (want, where, want))
        if line is not None:
            out.append('if ! grep -qxF -- %s "$printed"; then echo %s %s >&2; exit 1; fi'
                       % (shlex.quote(line), where, shlex.quote("no output line reads: " + line)))
    out.append("echo walk-through: every command exited as stated")
    return "\n".join(out) + "\n"


def main():
    readme, tevuctl = sys.argv[1], os.path.abspath(sys.argv[2])
    body = block(readme)
    with tempfile.TemporaryDirectory(prefix="tevu-readme-") as work:
        bindir = os.path.join(work, "bin")
        os.mkdir(bindir)
        os.symlink(tevuctl, os.path.join(bindir, "tevuctl"))
        run = os.path.join(work, "run")
        os.mkdir(run)
        env = dict(os.environ)
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
        env["src"] = os.path.dirname(os.path.abspath(readme))
        done = subprocess.run(["bash", "-c", script(body)], cwd=run, env=env)
        return done.returncode


if __name__ == "__main__":
    sys.exit(main())
