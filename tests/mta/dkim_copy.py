"""Signs the posting as Gmail signs it and judges the members' copies,
with dkimpy and the case's own key pair, never DNS.

Usage: /usr/bin/python3 -I dkim_copy.py sign DIR POSTING SIGNED
       /usr/bin/python3 -I dkim_copy.py verify DIR VERDICT COPY...

sign    makes a key pair in DIR (its private key and the key record a
        verifier would find in DNS) and writes SIGNED: POSTING with a
        DKIM-Signature of d=example.org, the poster's domain, below the
        trace fields on top (Return-Path, Received: the way to the list,
        which the poster's provider never sees), over what is under them,
        with Gmail's h= (dkim_table.py's signer table: Sender when present,
        Reply-To always), relaxed/relaxed; SIGNED must verify.
verify  prints dkimpy's verdict on each COPY, a file as the MTA wrote it,
        with the key of DIR: "pass", "headers" (the body hash holds but a
        signed header changed), "body" (the body hash fails) or "none" (no
        signature); exits 0 when each is VERDICT, 1 otherwise.
Exits 99 when the test's own set-up fails.
"""

import os
import sys

# The signer table, from ../dkim/dkim_table.py wherever the two are put.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dkim"))

import dkim  # noqa: E402
from dkim_table import SIGNERS, FrameworkFailure, Keys, parse, sign, unparse  # noqa: E402

DOMAIN = "example.org"
SIGNER = next(s for s in SIGNERS if s.name == "gmail")
TRACE = ("return-path", "received")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lookup_in(directory):
    """dkimpy's DNS hook: the key records of DIR, by name."""
    records = {}
    with open(os.path.join(directory, "keys")) as f:
        for line in f:
            name, record = line.rstrip("\n").split(" ", 1)
            records[name] = record.encode()
    return lambda name, timeout=5: records.get(name.decode().rstrip("."))


def verdict(message, lookup):
    if b"dkim-signature" not in [name.encode() for name, _ in parse(message)[1]]:
        return "none"
    try:
        return "pass" if dkim.DKIM(message).verify(dnsfunc=lookup) else "headers"
    except dkim.ValidationError as e:
        if "body hash mismatch" in str(e):
            return "body"
        raise FrameworkFailure(f"dkimpy: {e}")


def sign_posting(directory, posting, signed):
    keys = Keys(directory)
    _, fields, body = parse(read(posting))
    top = 0
    while top < len(fields) and fields[top][0] in TRACE:
        top += 1
    trace = b"".join(raw for _, raw in fields[:top])
    message = trace + sign(unparse(b"", fields[top:], body, b"\n"), SIGNER, DOMAIN, keys,
                           b"\n", directory)
    got = verdict(message, lookup_in(directory))
    if got != "pass":
        raise FrameworkFailure(f"the signed posting does not verify: {got}")
    with open(signed, "wb") as f:
        f.write(message)
    return 0


def verify(directory, wanted, copies):
    lookup = lookup_in(directory)
    status = 0
    for copy in copies:
        got = verdict(read(copy), lookup)
        print(f"{copy}: {got}")
        if got != wanted:
            status = 1
    return status


def main(args):
    if len(args) == 4 and args[0] == "sign":
        return sign_posting(*args[1:])
    if len(args) >= 4 and args[0] == "verify" and args[2] in ("pass", "headers", "body", "none"):
        return verify(args[1], args[2], args[3:])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 99


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except FrameworkFailure as e:
        print(f"ERROR: {e}", file=sys.stderr)
        sys.exit(99)
