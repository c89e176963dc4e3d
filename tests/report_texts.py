#!/usr/bin/env python3
"""usage: report_texts.py SOURCE_DIR

Prints, one a line, the fixed texts of the reports korvun can write on standard
error: every string literal of main.cpp, cli/ and edge/ that holds two words in a row,
with its escapes decoded and its edge blanks and punctuation trimmed. Literals that
never reach a report are listed in NOT_REPORTS with the reason. A literal split by
`+` into pieces yields each piece, so each must appear as written."""

import pathlib
import re
import sys

# Literals with two words that are no report text, by the reason they are not.
NOT_REPORTS = {
    # The option listing's usage texts (cli/command_options.cpp), printed as a listing.
    "Korvun Edge SDK Client ID URN (required)", "OIDC Identity Token",
    "Server Workload Host (required)", "Server Workload Port (required)",
    "Output Format (env)", "Credential Names to retrieve (comma separated)",
    # Names of OpenSSL lookup methods, never shown.
    "certificate bundle by subject", "hashed certificate directory",
    # A programming error in the option table, thrown before any command line is read.
    "flag redefined:",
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

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
TWO_WORDS = re.compile(r"[A-Za-z(]\w*\s+[A-Za-z(<']")
COMMENT = re.compile(r"//[^\n]*")
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def decode(literal):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), literal)


def sources(top):
    yield top / "main.cpp"
    for folder in ("cli", "edge"):
        yield from sorted((top / folder).rglob("*.cpp"))
        yield from sorted((top / folder).rglob("*.h"))


def report_texts(top):
    texts = set()
    for path in sources(top):
        code = COMMENT.sub("", path.read_text())
        for match in LITERAL.finditer(code):
            # Kept whole: a trimmed text must still be found as written.
            text = decode(match.group(1))
            for line in text.split("\n"):
                line = line.strip(" :;,-\"")
                if TWO_WORDS.search(line) and line not in NOT_REPORTS:
                    texts.add(line)
    return sorted(texts)


if __name__ == "__main__":
    for text in report_texts(pathlib.Path(sys.argv[1])):
        print(text)
