#!/usr/bin/env python3
"""The server's settings, read from the one list of them: the table of README.md's Configuration
section (variable, default, meaning). From it this writes the server's environment file, so the file
and the documentation cannot drift apart:

    packaging/settings.py server-env README.md OUT     write the environment file
    packaging/settings.py names README.md              print the variables, one a line

Every variable is in the file, commented out at its default, with its meaning above it; a required
variable without a default (WS_TOKEN) is present and empty, for the package to fill in. The file is
valid both as a systemd EnvironmentFile and as a POSIX shell script (`set -a; . server.env`).
"""
import re
import sys
import textwrap


def settings(readme_path):
    """(name, default cell, meaning) of every row of the Configuration table, in order."""
    lines = open(readme_path, encoding="utf-8").read().splitlines()
    try:
        start = lines.index("## Configuration")
    except ValueError:
        sys.exit(f"{readme_path}: no '## Configuration' section")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        m = re.match(r"^\| `([A-Z][A-Z0-9_]*)` \| (.*?) \| (.*) \|$", line)
        if m:
            rows.append((m.group(1), m.group(2), m.group(3)))
    if not rows:
        sys.exit(f"{readme_path}: the Configuration section has no table of variables")
    return rows


def literal_default(cell):
    """The default as the server reads it when the cell is one `literal`, else None."""
    m = re.fullmatch(r"`([^`]*)`", cell.strip())
    return m.group(1) if m else None


def plain(markdown):
    """Markdown of a table cell as plain comment text."""
    text = markdown.replace("`", "").replace("**", "").replace("\\|", "|")
    return re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)


def server_env(rows):
    out = [
        "# Environment of orvanta-server, read once at start by orvanta-server.service (or, without",
        "# systemd, by a shell: set -a; . /etc/orvanta/server.env; set +a). After a change:",
        "#   systemctl restart orvanta-server",
        "# Lines are NAME=value (a value with blanks in double quotes); a commented line shows the default",
        "# the server uses when the name is unset. Generated from the settings table of the README.",
        "",
    ]
    for name, default, meaning in rows:
        value = literal_default(default)
        comment = plain(meaning)
        if value is None and default not in ("empty", "none") and not default.startswith("none: required"):
            comment += f" Default: {plain(default)}."
        out += textwrap.wrap(comment, width=98, initial_indent="# ", subsequent_indent="# ",
                             break_long_words=False, break_on_hyphens=False)
        if default.startswith("none: required"):
            out.append(f"{name}=")
        else:
            v = value if value is not None else ""
            if re.search(r"[\s\"'$`\\]", v):
                sys.exit(f"default of {name} cannot be written to an environment file: {v!r}")
            out.append(f"#{name}={v}")
        out.append("")
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "server-env":
        text = server_env(settings(sys.argv[2]))
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write(text)
    elif len(sys.argv) == 3 and sys.argv[1] == "names":
        for name, _, _ in settings(sys.argv[2]):
            print(name)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
