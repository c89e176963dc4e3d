#!/usr/bin/env python3
"""usage: troubleshooting_test.py SOURCE_DIR [--list]

Fails unless every fixed text of the reports korvun can write on standard error
appears in docs/troubleshooting.md, and every text of the reports
its stages make (main.cpp, cli/, edge/korvun.cpp, edge/authenticate.cpp) in the
DIAGNOSTICS section of the manual page as man renders it, so that a report added
without a row there fails. The texts are read from the code: every string literal of
main.cpp, cli/ and edge/ that holds two words in a row, its escapes decoded and its
edge blanks and punctuation trimmed; a report made of several literals joined with
`+` yields each of them. Literals that never reach a report are listed in
NOT_REPORTS with the reason. The library's own error texts that its public operations
replace before a caller sees them are listed in REPLACED, and the guide's report
column must not list them, so that a library program's user looks up only texts the
library returns. Blanks and line breaks count as one blank. --list prints the texts
instead."""

import pathlib
import re
import subprocess
import sys

# Literals with two words that are no report text, by the reason they are not.
NOT_REPORTS = {
    # The option listing's usage texts (cli/command_options.cpp), printed as a listing.
    "Korvun Edge SDK Client ID URN (required)", "OIDC Identity Token",
    "Server Workload Host (required)", "Server Workload Port (required)",
    "Output Format (env)", "Credential Names to retrieve (comma separated)",
    # Names of OpenSSL lookup methods, never shown.
    "certificate bundle by subject", "hashed certificate directory",
    # A PEM block's label that the trust bundle's reader looks for (edge/internal/pem.cpp).
    "X509 CERTIFICATE",
    # A Result used against its contract (edge/error.h): a program's own bug, which ends
    # the process; korvun checks every Result before it uses it.
    "edge::Result::value() called on an error", "edge::Result::error() called on a value",
    # Programming errors in the option table, thrown before any command line is read.
    "flag redefined", "flag named",
    # Reason phrases of HTTP statuses: they follow the status number in a report
    # ("github token service answered 404 Not Found …"), the row names the status.
    "No Content", "Moved Permanently", "See Other", "Not Modified", "Temporary Redirect",
    "Permanent Redirect", "Bad Request", "Not Found", "Method Not Allowed",
    "Request Timeout", "Too Many Requests", "Internal Server Error", "Not Implemented",
    "Bad Gateway", "Service Unavailable", "Gateway Timeout", "Payment Required",
    "Precondition Failed", "Unprocessable Entity", "Proxy Authentication Required",
    "Partial Content", "Found", "Forbidden", "Unauthorized", "Conflict", "Gone",
    "Length Required", "Payload Too Large", "URI Too Long", "Unsupported Media Type",
    "Upgrade Required", "Created", "Accepted", "Continue", "Switching Protocols",
    "Not Acceptable", "Request Header Fields Too Large", "HTTP Version Not Supported",
    "Misdirected Request", "Expectation Failed", "Range Not Satisfiable",
    "Too Early", "Locked", "Failed Dependency", "Reset Content", "Multi-Status",
    "Non-Authoritative Information", "Use Proxy", "Network Authentication Required",
    "Insufficient Storage", "Loop Detected", "Not Extended", "Variant Also Negotiates",
    "Unavailable For Legal Reasons", "Precondition Required", "Processing", "Early Hints",
    "Already Reported", "IM Used", "Multiple Choices", "Im A Teapot", "I'm a teapot",
}

# Errors of internal helpers that the public operation calling them replaces with its
# own text, by the operation that replaces them.
REPLACED = {
    # NewClientConfig reports "invalid Korvun Client ID value" instead (edge/korvun.cpp).
    "invalid KORVUN_CLIENT_ID format",
}

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
TWO_WORDS = re.compile(r"[A-Za-z(]\w*\s+[A-Za-z(<']")
COMMENT = re.compile(r"//[^\n]*")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def decode(literal):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), literal)


def all_sources(top):
    yield top / "main.cpp"
    for folder in ("cli", "edge"):
        yield from sorted((top / folder).rglob("*.cpp"))
        yield from sorted((top / folder).rglob("*.h"))


def stage_sources(top):
    yield top / "main.cpp"
    yield from sorted((top / "cli").glob("*.cpp"))
    yield top / "edge" / "korvun.cpp"
    yield top / "edge" / "authenticate.cpp"


def report_texts(paths):
    texts = set()
    for path in paths:
        code = COMMENT.sub("", path.read_text())
        for match in LITERAL.finditer(code):
            for line in decode(match.group(1)).split("\n"):
                line = line.strip(" :;,-\"")
                if TWO_WORDS.search(line) and line not in NOT_REPORTS | REPLACED:
                    texts.add(line)
    return sorted(texts)


def blanks_as_one(text):
    return re.sub(r"\s+", " ", text)


def rendered_manual(page):
    """The manual page as man shows it, in plain ASCII and without line breaks."""
    return subprocess.run(["man", "-l", str(page)], check=True, capture_output=True, text=True,
                          env={"LC_ALL": "C", "MANPAGER": "cat", "MANWIDTH": "200",
                               "PATH": "/usr/bin:/bin"}).stdout


def missing_texts(texts, document, where):
    missing = [text for text in texts if blanks_as_one(text) not in document]
    for text in missing:
        print(f"{where}: no entry shows the report text \"{text}\"")
    print(f"{where}: {len(texts) - len(missing)} of {len(texts)} report texts listed")
    return bool(missing) or not document


def listed_replaced_texts(guide_path):
    """The texts of REPLACED that a row's report column of the guide names."""
    listed = []
    for row in guide_path.read_text().splitlines():
        if row.startswith("| `"):
            report_column = row.split(" | ")[0]
            listed += [text for text in REPLACED if f"`{text}`" in report_column]
    for text in listed:
        print(f"{guide_path.name}: a row lists \"{text}\", which the library never returns")
    return listed


def main():
    top = pathlib.Path(sys.argv[1])
    texts = report_texts(all_sources(top))
    if sys.argv[2:] == ["--list"]:
        print("\n".join(texts))
        return 0
    guide = blanks_as_one((top / "docs" / "troubleshooting.md").read_text())
    manual = blanks_as_one(rendered_manual(top / "doc" / "korvun.1"))
    diagnostics = manual.partition(" DIAGNOSTICS ")[2].partition(" ENVIRONMENT ")[0]
    failed = missing_texts(texts, guide, "docs/troubleshooting.md")
    failed |= missing_texts(report_texts(stage_sources(top)), diagnostics,
                            "doc/korvun.1, DIAGNOSTICS")
    failed |= bool(listed_replaced_texts(top / "docs" / "troubleshooting.md"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
