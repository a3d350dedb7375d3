"""Signs the posting as one of dkim_table.py's signers signs it and
judges the members' copies, with dkimpy (and libopendkim, where the shim
that gives it the key is there) and the case's own key pair, never DNS.

Usage: /usr/bin/python3 -I dkim_copy.py sign DIR POSTING SIGNED [SIGNER]
       /usr/bin/python3 -I dkim_copy.py verify DIR VERDICT COPY...

sign    makes a key pair in DIR (its private key and the key record a
        verifier would find in DNS) and writes SIGNED: POSTING with a
        DKIM-Signature of d=example.org, the poster's domain, below the
        trace fields on top (Return-Path, Received: the way to the list,
        which the poster's provider never sees), over what is under them,
        with the h= of SIGNER in dkim_table.py's signer table: gmail (the
        default: Sender when present, Reply-To always, relaxed/relaxed) or
        exim (every name of Exim's default list once, the absent list
        fields among them); SIGNED must verify.
verify  prints dkimpy's verdict on each COPY, a file as the MTA wrote it,
        with the key of DIR: "pass", "headers" (the body hash holds but a
        signed header changed), "body" (the body hash fails) or "none" (no
        signature); exits 0 when each is VERDICT, 1 otherwise. VERDICT
        "dmarc" is "pass" of a signature whose d= is the From domain, as
        DMARC counts one; libopendkim must pass it too where the
        environment's QUORVENAL_TESTMSG_SHIM names the shim of
        opendkim-testmsg (tests/dkim/testmsg_shim.c).
Exits 99 when the test's own set-up fails.
"""

import os
import re
import sys
from types import SimpleNamespace

# The signer table, from ../dkim/dkim_table.py wherever the two are put.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dkim"))

import dkim  # noqa: E402
from dkim_table import (SIGNERS, TESTMSG, FrameworkFailure, Keys, libopendkim_verdicts,  # noqa: E402
                        parse, sign, tags, unparse)

DOMAIN = "example.org"
TRACE = ("return-path", "received")
VERDICTS = ("pass", "headers", "body", "none", "dmarc")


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


def dmarc_verdict(message, directory, lookup):
    """"dmarc" where the one signature is of the From domain and passes,
    by dkimpy and, where its shim is there, by libopendkim; else what
    dkimpy says, or "unaligned"."""
    got = verdict(message, lookup)
    fields = parse(message)[1]
    signature = [raw for name, raw in fields if name == "dkim-signature"]
    from_field = [raw for name, raw in fields if name == "from"]
    if got != "pass" or len(signature) != 1 or len(from_field) != 1:
        return got
    m = re.search(rb"@([A-Za-z0-9.-]+)>?\s*$", from_field[0])
    if not m or tags(signature[0])[b"d"].lower() != m.group(1).lower():
        return "unaligned"
    shim = os.environ.get("QUORVENAL_TESTMSG_SHIM", "")
    if shim and os.path.exists(shim) and os.path.exists(TESTMSG):
        keys = SimpleNamespace(file=os.path.join(directory, "keys"))
        if not all(libopendkim_verdicts(message, keys, shim, directory).values()):
            return "libopendkim fails it"
    else:
        print("(no opendkim-testmsg and its shim here: dkimpy alone judges)")
    return "dmarc"


def sign_posting(directory, posting, signed, signer="gmail"):
    keys = Keys(directory)
    chosen = next((s for s in SIGNERS if s.name == signer), None)
    if chosen is None:
        raise FrameworkFailure(f"no signer {signer} in dkim_table.py")
    _, fields, body = parse(read(posting))
    top = 0
    while top < len(fields) and fields[top][0] in TRACE:
        top += 1
    trace = b"".join(raw for _, raw in fields[:top])
    message = trace + sign(unparse(b"", fields[top:], body, b"\n"), chosen, DOMAIN, keys,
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
        message = read(copy)
        got = dmarc_verdict(message, directory, lookup) if wanted == "dmarc" else verdict(
            message, lookup)
        print(f"{copy}: {got}")
        if got != wanted:
            status = 1
    return status


def main(args):
    if len(args) in (4, 5) and args[0] == "sign":
        return sign_posting(*args[1:])
    if len(args) >= 4 and args[0] == "verify" and args[2] in VERDICTS:
        return verify(args[1], args[2], args[3:])
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 99


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except FrameworkFailure as e:
        print(f"ERROR: {e}", file=sys.stderr)
        sys.exit(99)
