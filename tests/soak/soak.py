#!/usr/bin/env python3
"""Postings, expected copies and the verdict of a soak run of the list line

  /usr/bin/quorvenal -k -x list@example.org -r -A 'List-Id: <list.example.org>' \\
      -- /usr/sbin/sendmail -oi -f list-request list-redist

Usage:
  soak.py generate DIR COUNT SEED [--max-size BYTES]
      Write DIR/0001.eml ... and DIR/manifest.tsv, one line a posting:
      N <TAB> shape <TAB> size <TAB> message-id <TAB> loop (1 or 0).
  soak.py expect --model MODEL POSTING
      Write what the line hands the mailer for POSTING; for a posting that
      carries our own X-Loop write nothing and exit 3.
  soak.py verify --model MODEL --postings DIR --members DIR,DIR,... --calibration FILE
                 --mta exim|postfix|sendmail --queue-left K --tmp-left K
                 [--config NAME] [--bounces DIR[,DIR]] [--faults FILE]
                 [--log FILE] [--deferrals N] [--kills-may-bounce] [--report-only]
                 [--json FILE]
      Judge one run from the members' Maildirs. Exit 0 passed, 1 failed,
      99 when the input cannot be judged (--report-only: 0 unless 99).
      The calibration copy is a member's copy of a posting 0001 of any seed
      (its Message-ID names the seed); it teaches the MTA's header lines.
      --log is the MTA's log, where a kill is told that a bounce leaves out;
      --deferrals, how often the MTA deferred the list's pipe, is reported.
  soak.py selftest --model MODEL
      Check that verify passes a faithful run and catches damaged ones.

MODEL is tests/model_filter, the model of the filter as a command: what the
line does to each posting is its to say.
"""
import argparse
import json
import os
import random
import re
import shutil
import string
import subprocess
import sys
import tempfile

# The line's words after /usr/bin/quorvenal. What it does to a posting is
# the model's to say (tests/model_filter, --model): the judge has no rules
# of its own.
LINE = ["-k", "-x", "list@example.org", "-r", "-A", "List-Id: <list.example.org>",
        "--", "/usr/sbin/sendmail", "-oi", "-f", "list-request", "list-redist"]
MODEL = None

UNUSABLE = 99


class Unusable(Exception):
    pass


# ---------------------------------------------------------------- messages

def lines_of(data):
    """Lines with their "\\n"; a last line without one is kept as it is."""
    parts = data.split(b"\n")
    out = [p + b"\n" for p in parts[:-1]]
    if parts[-1]:
        out.append(parts[-1])
    return out


def split_message(data):
    """(header lines, body); body is None when no empty line ends the header."""
    lines, pos = [], 0
    while pos < len(data):
        end = data.find(b"\n", pos)
        if end < 0:
            lines.append(data[pos:])
            return lines, None
        line = data[pos:end + 1]
        if line == b"\n":
            return lines, data[end + 1:]
        lines.append(line)
        pos = end + 1
    return lines, None


def header_groups(lines, envelope=True):
    """(mbox "From " line or None, headers each as its list of lines)."""
    first = None
    if envelope and lines and lines[0].startswith(b"From "):
        first, lines = lines[0], lines[1:]
    groups = []
    for line in lines:
        if line[:1] in (b" ", b"\t") and groups:
            groups[-1].append(line)
        else:
            groups.append([line])
    return first, groups


def is_named(group, name):
    return group[0][:len(name) + 1].lower() == name.lower() + b":"


def value_of(group):
    """The value, continuation lines joined."""
    text = b"".join(group).replace(b"\n", b"")
    return text.split(b":", 1)[1] if b":" in text else b""


def name_of(group):
    line = group[0].rstrip(b"\n")
    return line.split(b":", 1)[0].strip().lower() if b":" in line else line


def run_model(data):
    """(what the line hands the mailer for DATA, the lines it adds), as the
    model says; None for a posting it drops as a loop."""
    fd, added = tempfile.mkstemp(prefix="soak-added.")
    os.close(fd)
    try:
        p = subprocess.run([MODEL, "--added", added] + LINE, input=data,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ours = read(added)
    finally:
        os.unlink(added)
    if p.returncode == 3:
        return None
    if p.returncode != 0:
        raise Unusable("model_filter exits %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return p.stdout, ours


def filtered(data):
    """(the line's added lines, what follows them) as handed to the mailer,
    or None for a posting that has been through our list already."""
    out = run_model(data)
    if out is None:
        return None
    copy, ours = out
    # An envelope line stays above them, and a header block beyond -k's
    # bound gets them at its end: postings the judge does not take.
    if not copy.startswith(ours):
        raise Unusable("the model's copy does not begin with the list's lines")
    return lines_of(ours), copy[len(ours):]


# ------------------------------------------------- what the MTA does to it

def final_newline(msg):
    return msg if msg.endswith(b"\n") else msg + b"\n"


def pipe_suffix(msg):
    return msg + b"\n"


def fold_long_lines(msg):
    """sendmail's submission breaks lines longer than 2040 bytes."""
    out = []
    for line in lines_of(msg):
        text = line.rstrip(b"\n")
        nl = line[len(text):]
        if len(text) <= 2040:
            out.append(line)
            continue
        out.append(text[:2039] + b"!\n")
        rest = text[2039:]
        while len(rest) > 2047:
            out.append(b" " + rest[:2047] + b"!\n")
            rest = rest[2047:]
        out.append(b" " + rest + nl)
    return b"".join(out)


MTA_CHANGES = {
    "exim": (final_newline, pipe_suffix),
    "postfix": (final_newline,),
    "sendmail": (final_newline, fold_long_lines),
}


def as_delivered(msg, mta):
    for change in MTA_CHANGES[mta]:
        msg = change(msg)
    return msg


# --------------------------------------------------------------- postings

SHAPES = ("plain", "trace", "reply_and_loops", "signed", "relayed",
          "long_header", "long_body", "mbox_body", "no_final_newline",
          "headers_only", "eight_bit", "large", "loop")
DATE = "Sun, 03 Jan 2027 09:30:00 +0000"
WORDS = ("the list soak mail posting members relay queue filter header body "
         "line copy delivery bounce signature trace loop alias pipe spool "
         "archive digest owner request reply thread quoted morning note "
         "again later before after about every one two three").split()
PRINTABLE = string.ascii_letters + string.digits + string.punctuation + " "
UNDOTTED = PRINTABLE.replace(".", "")
MIB = 1024 * 1024


def text_lines(rng, size, width=72):
    out, total = [], 0
    while total < size:
        n = rng.randint(20, width)
        line = " ".join(rng.choice(WORDS) for _ in range(n // 5 + 1))[:n].rstrip()
        out.append(line + "\n")
        total += len(line) + 1
    return "".join(out)


def received(rng, hop):
    pieces = ["Received: from relay%d.example.net (relay%d.example.net [192.0.2.%d])"
              % (hop, hop, hop),
              "by mx.example.org (Soak) with ESMTP id %08X" % rng.getrandbits(32),
              "for <list@example.org>;", DATE]
    cuts = sorted(rng.sample(range(1, 4), rng.randint(1, 3)))
    bounds = [0] + cuts + [4]
    lines = [" ".join(pieces[a:b]) for a, b in zip(bounds, bounds[1:])]
    return lines[0] + "\n" + "".join(rng.choice(("\t", "    ")) + l + "\n"
                                     for l in lines[1:])


def b64ish(rng, n):
    chars = string.ascii_letters + string.digits + "+/"
    return "".join(rng.choice(chars) for _ in range(n))


def make_posting(n, seed, rng, max_size, large_seen):
    shape = SHAPES[(n - 1) % len(SHAPES)]
    mid = "<soak.%d.%d@example.org>" % (n, seed)
    subject = "soak %d %s: %s" % (n, shape, " ".join(rng.sample(WORDS, 4)))
    top, extra, body = "", "", None
    if shape == "trace":
        top = "Return-Path: <poster@example.org>\n" + received(rng, 1) + received(rng, 2)
        subject += "\n\t" + " ".join(rng.sample(WORDS, 5))
        extra = ("Errors-To: poster@example.org\n"
                 "Return-Receipt-To: poster@example.org\n"
                 "Precedence: list\n"
                 "Sender: poster@example.org\n"
                 "X-Trace: %s\n %s\n" % (b64ish(rng, 20), b64ish(rng, 30)))
    elif shape == "reply_and_loops":
        extra = ("Reply-To: poster@example.org\n"
                 "Reply-To-All: poster@example.org\n"
                 "X-Loop: other@example.net\n"
                 "X-Loop-Check: 1\n")
    elif shape == "signed":
        top = received(rng, 3)
        extra = ("DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=soak;\n"
                 "\tc=relaxed/relaxed; h=from:to:subject:date:\n"
                 "\tmessage-id:sender:reply-to;\n"
                 "\tbh=%s=;\n\tb=%s\n\t %s\n\t %s\n"
                 % (b64ish(rng, 43), b64ish(rng, 70), b64ish(rng, 70), b64ish(rng, 60))
                 + "Sender: poster@example.org\n"
                 "Reply-To: poster@example.org\n")
    elif shape == "relayed":
        extra = "List-Id: <other.example.net>\n"
    elif shape == "long_header":
        extra = "X-Long: %s\n" % "".join(rng.choice(PRINTABLE) for _ in
                                         range(rng.randint(1500, 1900) - 8))
    elif shape == "long_body":
        lines = ["".join(rng.choice(PRINTABLE) for _ in range(rng.randint(1, 998)))
                 for _ in range(rng.randint(4, 10))]
        # No dot in the long line: sendmail's submission, folding it, now
        # and then doubles a dot around byte 2047 (seen with cat in
        # quorvenal's place), by a rule not pinned down here.
        lines.insert(rng.randint(0, len(lines)), "".join(
            rng.choice(UNDOTTED) for _ in range(rng.randint(3000, 6000))))
        lines.append("x" * 998)
        body = "\n".join(lines) + "\n"
    elif shape == "mbox_body":
        body = ("From the archive, a line an mbox would quote.\n"
                ">From one already quoted.\n.\n..\n\n\n"
                "From here on, text.\n" + text_lines(rng, 200) + "Received: x\n")
    elif shape == "headers_only":
        body = ""
    elif shape == "eight_bit":
        extra = ("MIME-Version: 1.0\n"
                 "Content-Type: text/plain; charset=utf-8\n"
                 "Content-Transfer-Encoding: 8bit\n")
    elif shape == "loop":
        extra = "X-Loop: List@Example.ORG \n"
    head = (top + "Message-ID: %s\n" % mid + "From: Poster <poster@example.org>\n"
            "To: list@example.org\nSubject: %s\nDate: %s\n" % (subject, DATE) + extra)
    head = head.encode() + b"\n"
    if body is not None:
        data = head + body.encode()
    elif shape == "eight_bit":
        data = head + ("Grüße aus Köln: naïve café, Ωμέγα, 日本語のテキスト.\n"
                       + text_lines(rng, 300)).encode()
        for _ in range(rng.randint(3, 8)):
            data += bytes(rng.choice((rng.randint(0x80, 0xff), rng.randint(0x20, 0x7e)))
                          for _ in range(rng.randint(10, 200))) + b"\n"
    elif shape == "large":
        size = 5 * MIB if large_seen % 4 == 3 else MIB
        size = max(min(size, max_size) - len(head), 1)
        parts, total = [], 0
        while total < size:
            n = min(rng.randint(1, 998), size - total)
            parts.append("".join(rng.choices(PRINTABLE, k=n - 1)) + "\n" if n > 1 else "\n")
            total += n
        data = head + "".join(parts).encode()
    else:
        data = head + text_lines(rng, max(rng.randint(200, 4096) - len(head), 40)).encode()
        if shape == "no_final_newline":
            data = data.rstrip(b"\n")
    return shape, mid, data


def generate(directory, count, seed, max_size):
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    manifest, large_seen = [], 0
    for n in range(1, count + 1):
        shape, mid, data = make_posting(n, seed, rng, max_size, large_seen)
        large_seen += shape == "large"
        with open(os.path.join(directory, "%04d.eml" % n), "wb") as f:
            f.write(data)
        manifest.append("%d\t%s\t%d\t%s\t%d\n" % (n, shape, len(data), mid, shape == "loop"))
    with open(os.path.join(directory, "manifest.tsv"), "w") as f:
        f.writelines(manifest)


# ----------------------------------------------------------------- verify

def message_id(copy):
    lines, _ = split_message(copy)
    _, groups = header_groups(lines)
    for g in groups:
        if is_named(g, b"message-id"):
            return value_of(g).strip().decode("latin-1")
    return None


def take_groups(data, k):
    """The first k headers of data and what follows them."""
    groups, pos = [], 0
    while pos < len(data):
        end = data.find(b"\n", pos)
        end = len(data) if end < 0 else end + 1
        line = data[pos:end]
        if line[:1] in (b" ", b"\t") and groups:
            groups[-1].append(line)
        elif len(groups) == k or line == b"\n":
            break
        else:
            groups.append([line])
        pos = end
    return groups, data[pos:]


def learn_layout(calibration, mta):
    """Names of the MTA's lines above and below our added ones, from a copy
    of posting 0001 of any seed: the seed in its Message-ID makes it again."""
    m = re.fullmatch(r"<soak\.1\.(\d+)@example\.org>", message_id(calibration) or "")
    if not m:
        raise Unusable("calibration copy is not of a posting 0001")
    seed = int(m.group(1))
    shape, _, data = make_posting(1, seed, random.Random(seed), 5 * MIB, 0)
    if shape != "plain":
        raise Unusable("posting 0001 is not a plain one")
    added, rest = filtered(data)
    r = as_delivered(rest, mta)
    if not calibration.endswith(r) or not calibration[:len(calibration) - len(r)].endswith(b"\n"):
        raise Unusable("calibration copy does not end with posting 0001 as filtered")
    _, groups = header_groups(lines_of(calibration[:len(calibration) - len(r)]), envelope=False)
    for i in range(len(groups) - len(added) + 1):
        if all(groups[i + j] == [a] for j, a in enumerate(added)):
            names = [name_of(g) for g in groups]
            return names[:i], names[i + len(added):]
    raise Unusable("calibration copy lacks the added lines")


def expected(posting, mta):
    """Our added lines and what must follow them in each copy: the posting
    as filtered, as the MTA delivers it. Made when judged, not held: a full
    run's postings come to hundreds of megabytes."""
    added, rest = filtered(read(posting["path"]))
    return added, as_delivered(rest, mta)


def classify(copy, want_copy, layout):
    """("clean", "truncated" or "corrupt"; where a copy that is not clean
    departs from WANT_COPY, expected()'s)."""
    before, after = layout
    added, r = want_copy
    want = before + [name_of([a]) for a in added] + after
    groups, rest = take_groups(copy, len(want))
    got = [name_of(g) for g in groups]
    if got != want:
        return "corrupt", "its top headers are %s, not %s" % (
            b", ".join(got).decode("latin-1"), b", ".join(want).decode("latin-1"))
    for j, a in enumerate(added):
        if groups[len(before) + j] != [a]:
            return "corrupt", "%r in place of %r" % (b"".join(groups[len(before) + j]), a)
    if rest == r:
        return "clean", ""
    at = next((i for i in range(min(len(rest), len(r))) if rest[i] != r[i]), min(len(rest), len(r)))
    why = "%d bytes below the top headers where %d are due; the first difference at byte %d " \
        "(line %d): %r, not %r" % (len(rest), len(r), at, r.count(b"\n", 0, at) + 1,
                                   rest[at:at + 40], r[at:at + 40])
    if len(rest) < len(r) and r.startswith(rest):
        return "truncated", why
    got, _ = split_message(rest)
    full, _ = split_message(r)
    if got and len(got) < len(full) and got[:-1] == full[:len(got) - 1] \
            and full[len(got) - 1].startswith(got[-1].rstrip(b"\n")):
        return "truncated", why      # the header block cut, then closed by the MTA
    return "corrupt", why


def maildir_files(d):
    out = []
    for sub in ("new", "cur"):
        p = os.path.join(d, sub)
        if os.path.isdir(p):
            out += [os.path.join(p, f) for f in sorted(os.listdir(p))
                    if not f.startswith(".") and os.path.isfile(os.path.join(p, f))]
    if not os.path.isdir(d):
        print("verify: %s: no such Maildir" % d, file=sys.stderr)
    return out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def load_postings(directory):
    path = os.path.join(directory, "manifest.tsv")
    if not os.path.isfile(path):
        raise Unusable("%s: no manifest" % path)
    postings = {}
    for line in open(path):
        f = line.rstrip("\n").split("\t")
        if len(f) != 5 or not f[0].isdigit() or f[4] not in ("0", "1"):
            raise Unusable("manifest: bad line %r" % line)
        n = int(f[0])
        eml = os.path.join(directory, "%04d.eml" % n)
        if not os.path.isfile(eml):
            raise Unusable("%s: missing" % eml)
        data = read(eml)
        if message_id(data) != f[3]:
            raise Unusable("%s: Message-ID is not the manifest's" % eml)
        loop = filtered(data) is None
        if loop != (f[4] == "1"):
            raise Unusable("%s: loop column disagrees with the posting" % eml)
        postings[f[3]] = {"n": n, "shape": f[1], "id": f[3], "loop": loop, "path": eml}
    if not postings:
        raise Unusable("no postings")
    return postings


def read_faults(path):
    counts = {k: 0 for k in ("kill", "readerror", "nospace", "refused")}
    if path and os.path.exists(path):
        for line in open(path):
            f = line.split()
            if not f:
                continue
            if len(f) != 2 or not f[0].isdigit() or f[1] not in counts:
                raise Unusable("faults: bad line %r" % line)
            counts[f[1]] += 1
    return counts


KILLED = re.compile(rb"signal 9\b|\bkilled\b|status 137\b", re.I)
QUEUE_ID = re.compile(rb"\bid ([0-9A-Za-z-]{6,})")


def killed(bounce, log_lines):
    """The bounce says the pipe was killed, or the MTA's log does, on a line
    of the queue ID that the bounced message's Received names (Exim's
    bounce says no more than "local delivery failed")."""
    if KILLED.search(bounce):
        return True
    ids = set(QUEUE_ID.findall(bounce))
    return any(KILLED.search(line) and any(i in line for i in ids) for line in log_lines)


def judge(a):
    postings = load_postings(a.postings)
    if not os.path.isfile(a.calibration):
        raise Unusable("%s: no calibration copy" % a.calibration)
    layout = learn_layout(read(a.calibration), a.mta)
    members = [d for d in a.members.split(",") if d]
    bounce_files = [f for d in (a.bounces or "").split(",") if d for f in maildir_files(d)]
    bounces = [read(f) for f in bounce_files]
    log_lines = read(a.log).splitlines() if a.log else []

    c = {"postings": len(postings), "loop_postings": sum(p["loop"] for p in postings.values()),
         "members": len(members), "faults": read_faults(a.faults),
         "copies_clean": 0, "copies_expected": 0, "delivered": 0,
         "lost": 0, "lost_kill": 0, "lost_other": 0, "lost_unreported": 0,
         "duplicated": 0, "partial": 0, "truncated": 0, "corrupt": 0,
         "unidentified": 0, "loops_handed_on": 0, "bounces": len(bounces),
         "queue_left": a.queue_left, "tmp_left": a.tmp_left, "deferrals": a.deferrals,
         "notes": []}
    # Paths, not contents: a full run's copies come to gigabytes.
    copies = {mid: [[] for _ in members] for mid in postings}
    for m, d in enumerate(members):
        for f in maildir_files(d):
            mid = message_id(read(f))
            if mid not in postings:
                c["unidentified"] += 1
                continue
            copies[mid][m].append(f)

    passed = failed = 0
    for mid, p in sorted(postings.items(), key=lambda kv: kv[1]["n"]):
        per = copies[mid]
        if p["loop"]:
            handed = sum(len(x) for x in per)
            c["loops_handed_on"] += handed
            passed, failed = passed + (handed == 0), failed + (handed != 0)
            continue
        c["copies_expected"] += len(members)
        kinds = []
        want_copy = expected(p, a.mta)
        for m, cs in enumerate(per):
            for x in cs:
                k, why = classify(read(x), want_copy, layout)
                kinds.append(k)
                c["copies_clean" if k == "clean" else k] += 1
                if k != "clean" and len(c["notes"]) < 10:
                    c["notes"].append("posting %d (%s), member %d: %s: %s"
                                      % (p["n"], p["shape"], m + 1, k, why))
        ok = False
        if any(len(x) > 1 for x in per):
            c["duplicated"] += 1
        elif all(not x for x in per):
            c["lost"] += 1
            named = [b for b in bounces if p["id"].strip("<>").encode() in b]
            reason = ("unreported" if not named else
                      "kill" if any(killed(b, log_lines) for b in named) else "other")
            c["lost_" + reason] += 1
            ok = reason == "kill" and a.kills_may_bounce
        elif any(not x for x in per):
            c["partial"] += 1
        elif all(k == "clean" for k in kinds):
            c["delivered"] += 1
            ok = True
        passed, failed = passed + ok, failed + (not ok)
    failed += c["unidentified"]
    c["passed"], c["failed"] = passed, failed
    c["pass"] = failed == 0 and a.queue_left == 0 and a.tmp_left == 0
    return c


def report(name, c):
    f = c["faults"]
    rows = [
        ("postings", "%d (%d loop)" % (c["postings"], c["loop_postings"])),
        ("members", c["members"]),
        ("runs faulted", "kill %d, readerror %d, nospace %d, refused %d"
         % (f["kill"], f["readerror"], f["nospace"], f["refused"])),
        ("copies clean", "%d/%d" % (c["copies_clean"], c["copies_expected"])),
        ("deferrals of the pipe", c["deferrals"]),
        ("delivered", c["delivered"]),
        ("lost", "%d (kill %d, other %d, unreported %d)"
         % (c["lost"], c["lost_kill"], c["lost_other"], c["lost_unreported"])),
        ("duplicated", c["duplicated"]),
        ("partial", c["partial"]),
        ("truncated copies", c["truncated"]),
        ("corrupt copies", c["corrupt"]),
        ("unidentified copies", c["unidentified"]),
        ("loops handed on", c["loops_handed_on"]),
        ("bounces and notices", c["bounces"]),
        ("queue left", c["queue_left"]),
        ("temporary files left", c["tmp_left"]),
    ]
    out = [name]
    out += ["  %-22s %s" % (k, v) for k, v in rows]
    out += ["  " + note for note in c["notes"]]
    out.append("%s: %d passed, %d failed" % (name, c["passed"], c["failed"]))
    return "\n".join(out) + "\n"


def verify(a):
    try:
        c = judge(a)
    except (Unusable, OSError) as e:
        print("verify: %s" % e, file=sys.stderr)
        return UNUSABLE
    sys.stdout.write(report(a.config or a.mta, c))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(c, f, indent=1, sort_keys=True)
            f.write("\n")
    return 0 if a.report_only or c["pass"] else 1


# --------------------------------------------------------------- selftest

# The lines the line adds to a posting that signs none of them.
ADDED_LIST_ID = b"List-Id: <list.example.org>\n"
ADDED_X_LOOP = b"X-Loop: list@example.org\n"
ADDED_PRECEDENCE = b"Precedence: bulk\n"


def selftest():
    me = [sys.executable, os.path.abspath(__file__)]
    model = ["--model", MODEL]
    results = []

    def case(name, ok, detail=""):
        results.append(ok)
        print("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail and not ok else ""), flush=True)

    # What the judge expects of the line, from the model, on messages
    # written out by hand: the line's words reach the model, and its edges
    # are the judge's (an h= in more than one tag, a blank before a
    # signature's colon).
    rules = [
        ("dropped headers and continuations",
         b"Received: a\n\tb\nReceived : kept\nSubject: s\nSENDER: x\nReply-To-All: y\n"
         b"X-Loop-Check: 1\nErrors-To: e\n  more\nPrecedence: list\n\nbody",
         ADDED_LIST_ID + ADDED_X_LOOP + ADDED_PRECEDENCE
         + b"Received : kept\nSubject: s\n\nbody"),
        ("envelope line stays first",
         b"From poster@example.org Sun Jan  3 09:30:00 2027\nSubject: s\n\n",
         b"From poster@example.org Sun Jan  3 09:30:00 2027\n" + ADDED_LIST_ID
         + ADDED_X_LOOP + ADDED_PRECEDENCE + b"Subject: s\n\n"),
        # A signature counts where a verifier can count it: well formed
        # (for DKIM, v=1, a, b, bh, d, s and h naming From; for ARC, the
        # highest instance i). With no From domain to align with, and
        # nobody to ask for a policy, those signatures win.
        ("signature keeps the bottom-most it covers",
         b"Sender: a\nSender: b\nSender: c\nReply-To: r\nDKIM-Signature: v=1; a=r; d=e; s=s;"
         b" bh=x; h=Sender:\n\tsen der:from; b=x\nARC-Message-Signature: i=1; a=r; d=e; s=s;"
         b" bh=x; h = reply-to ; b=y\n\n",
         ADDED_LIST_ID + ADDED_X_LOOP + ADDED_PRECEDENCE
         + b"Sender: b\nSender: c\nReply-To: r\nDKIM-Signature: v=1; a=r; d=e; s=s;"
         b" bh=x; h=Sender:\n\tsen der:from; b=x\nARC-Message-Signature: i=1; a=r; d=e; s=s;"
         b" bh=x; h = reply-to ; b=y\n\n"),
        ("a signature a verifier fails counts for nothing",
         b"Sender: a\nDKIM-Signature: h=from:sender; b=x\n\nb\n",
         ADDED_LIST_ID + ADDED_X_LOOP + ADDED_PRECEDENCE
         + b"DKIM-Signature: h=from:sender; b=x\n\nb\n"),
        ("a signature with a blank before its colon",
         b"Sender: a\nDKIM-Signature : v=1; a=r; d=e; s=s; bh=x; h=from:sender; b=x\n\nb\n",
         ADDED_LIST_ID + ADDED_X_LOOP + ADDED_PRECEDENCE
         + b"Sender: a\nDKIM-Signature : v=1; a=r; d=e; s=s; bh=x; h=from:sender; b=x\n\nb\n"),
        ("signed absence of List-Id, and Precedence added all the same",
         b"List-Id: <a>\nDKIM-Signature: v=1; a=r; d=e; s=s; bh=x; h=from:list-id:list-id:"
         b"precedence; b=x\n\nb\n",
         ADDED_X_LOOP + ADDED_PRECEDENCE + b"List-Id: <a>\nDKIM-Signature: v=1; a=r; d=e; s=s;"
         b" bh=x; h=from:list-id:list-id:precedence; b=x\n\nb\n"),
        ("other list's X-Loop removed, not a loop",
         b"X-Loop: list@example.org.uk\n\n", ADDED_LIST_ID + ADDED_X_LOOP
         + ADDED_PRECEDENCE + b"\n"),
        ("folded own X-Loop is a loop", b"x-loop:\n  LIST@example.org \n\nb\n", None),
    ]
    for name, msg, want in rules:
        out = run_model(msg)
        got = None if out is None else out[0]
        case("rule: " + name, got == want, repr(got))
    folded = fold_long_lines(b"a" * 6000 + b"\n")
    case("sendmail folds 6000 bytes into 2039, 2047 and 1914",
         [len(l) for l in lines_of(folded)] == [2041, 2050, 1916] and
         folded.replace(b"!\n ", b"") == b"a" * 6000 + b"\n")

    tmp = tempfile.mkdtemp(prefix="soak-selftest.")
    try:
        posts = os.path.join(tmp, "postings")
        gen = subprocess.run(me + ["generate", posts, "26", "5", "--max-size", "100000"])
        manifest = [l.rstrip("\n").split("\t") for l in open(os.path.join(posts, "manifest.tsv"))]
        case("generate writes every shape", gen.returncode == 0 and
             sorted({m[1] for m in manifest}) == sorted(SHAPES) and len(manifest) == 26)
        again = os.path.join(tmp, "again")
        subprocess.run(me + ["generate", again, "26", "5", "--max-size", "100000"])
        case("generate is deterministic", all(
            read(os.path.join(posts, f)) == read(os.path.join(again, f))
            for f in os.listdir(posts)))
        loops = {int(m[0]) for m in manifest if m[4] == "1"}
        loop_n = min(loops)
        ex = subprocess.run(me + ["expect"] + model + [os.path.join(posts, "%04d.eml" % loop_n)],
                            capture_output=True)
        case("expect drops a loop posting", ex.returncode == 3 and ex.stdout == b"")
        ex = subprocess.run(me + ["expect"] + model + [os.path.join(posts, "0004.eml")], capture_output=True)
        case("expect keeps the signed Sender and Reply-To", ex.returncode == 0 and
             b"\nSender: poster@example.org\n" in ex.stdout and
             b"\nReply-To: poster@example.org\n" in ex.stdout and b"Received:" not in ex.stdout
             and ex.stdout.startswith(ADDED_LIST_ID + ADDED_X_LOOP + ADDED_PRECEDENCE))

        rng = random.Random(1)
        members = 3

        def mta_lines(m, extra):
            tail = "".join("\t(hop %d)\n" % i for i in range(extra))
            return ("Return-Path: <list-request@example.org>\n"
                    "Delivered-To: member%d@example.org\n"
                    "Received: by mx.example.org (Soak, from userid 100)\n"
                    "\tid %08X; %s\n%s" % (m, rng.getrandbits(32), DATE, tail)).encode()

        def copy_of(n, m, mta):
            added, rest = filtered(read(os.path.join(posts, "%04d.eml" % n)))
            return (mta_lines(m, (n + m) % 3) + b"".join(added)
                    + b"X-Original-To: list@example.org\n" + as_delivered(rest, mta))

        def faithful(mta):
            return {(n, m): [copy_of(n, m, mta)] for n in range(1, 27) if n not in loops
                    for m in range(members)}

        def run(copies, mta="sendmail", extra=(), bounces=(), calibration=None):
            d = tempfile.mkdtemp(dir=tmp)
            dirs = [os.path.join(d, "m%d" % m) for m in range(members)]
            for x in dirs:
                for sub in ("new", "cur", "tmp"):
                    os.makedirs(os.path.join(x, sub))
            for (n, m), cs in copies.items():
                for i, data in enumerate(cs):
                    sub, suffix = ("cur", ":2,S") if n % 2 else ("new", "")
                    with open(os.path.join(dirs[m], sub, "%d.%d.%d.soak%s" % (n, m, i, suffix)), "wb") as f:
                        f.write(data)
            bdir = os.path.join(d, "bounces")
            os.makedirs(os.path.join(bdir, "new"))
            for i, b in enumerate(bounces):
                with open(os.path.join(bdir, "new", "%d.bounce" % i), "wb") as f:
                    f.write(b)
            cal = os.path.join(d, "calibration")
            with open(cal, "wb") as f:
                f.write(calibration if calibration is not None else copy_of(1, 1, mta))
            js = os.path.join(d, "counts.json")
            args = ["verify"] + model + ["--postings", posts, "--config", "selftest", "--mta", mta,
                    "--members", ",".join(dirs), "--bounces", bdir, "--calibration", cal,
                    "--queue-left", "0", "--tmp-left", "0", "--json", js]
            p = subprocess.run(me + args + list(extra), capture_output=True, text=True)
            counts = json.load(open(js)) if os.path.exists(js) else {}
            return p.returncode, counts, p.stdout + p.stderr

        def expect_run(name, copies, want_rc, want, **kw):
            rc, counts, out = run(copies, **kw)
            wrong = {k: counts.get(k) for k, v in want.items() if counts.get(k) != v}
            case(name, rc == want_rc and not wrong,
                 "exit %d, %s\n%s" % (rc, wrong, out))

        for mta in ("exim", "postfix", "sendmail"):
            expect_run("faithful run passes under " + mta, faithful(mta), 0,
                       {"delivered": 24, "copies_clean": 72, "failed": 0, "passed": 26}, mta=mta)

        def damaged(n, m, fn):
            copies = faithful("sendmail")
            copies[(n, m)] = fn(copies[(n, m)])
            return copies

        def flip(cs):
            d = bytearray(cs[0])
            d[-2] ^= 1
            return [bytes(d)]

        expect_run("flipped body byte: corrupt", damaged(3, 0, flip), 1,
                   {"corrupt": 1, "delivered": 23, "failed": 1})
        expect_run("body cut short: truncated", damaged(2, 1, lambda cs: [cs[0][:-10]]), 1,
                   {"truncated": 1, "failed": 1})
        expect_run("header cut after Message-ID: truncated", damaged(
            9, 1, lambda cs: [cs[0][:cs[0].index(b"\nFrom: ") + 1]]), 1,
            {"truncated": 1, "failed": 1})
        expect_run("header cut before Message-ID: unidentified", damaged(
            4, 2, lambda cs: [cs[0][:cs[0].index(b"\nMessage-ID:") + 1]]), 1,
            {"unidentified": 1, "partial": 1, "failed": 2})
        expect_run("copy twice: duplicated", damaged(5, 0, lambda cs: cs * 2), 1,
                   {"duplicated": 1, "failed": 1})
        expect_run("one member without a copy: partial", damaged(6, 1, lambda cs: []), 1,
                   {"partial": 1, "failed": 1})
        expect_run("added line changed: corrupt", damaged(7, 0, lambda cs: [
            cs[0].replace(b"X-Loop: list@example.org", b"X-Loop: list@example.orh", 1)]), 1,
            {"corrupt": 1, "failed": 1})
        expect_run("MTA line missing: corrupt", damaged(8, 2, lambda cs: [
            cs[0].replace(b"X-Original-To: list@example.org\n", b"", 1)]), 1,
            {"corrupt": 1, "failed": 1})
        loop_copy = mta_lines(0, 0) + read(os.path.join(posts, "%04d.eml" % loop_n))
        copies = faithful("sendmail")
        copies[(loop_n, 0)] = [loop_copy]
        expect_run("loop posting delivered: handed on", copies, 1,
                   {"loops_handed_on": 1, "failed": 1})

        lost = faithful("sendmail")
        for m in range(members):
            del lost[(10, m)]
        mid = next(m[3] for m in manifest if m[0] == "10")
        killed = ("Subject: Mail delivery failed\n\npipe to |/usr/bin/quorvenal "
                  "killed by signal 9\n\nMessage-ID: %s\n" % mid).encode()
        other = ("Subject: Undelivered\n\nstatus 75\n\nMessage-ID: %s\n" % mid).encode()
        expect_run("lost, no bounce: unreported", lost, 1,
                   {"lost": 1, "lost_unreported": 1, "failed": 1})
        expect_run("lost, killed, kills may not bounce", lost, 1,
                   {"lost": 1, "lost_kill": 1, "bounces": 1}, bounces=[killed])
        expect_run("lost, killed, kills may bounce: passes", lost, 0,
                   {"lost": 1, "lost_kill": 1, "failed": 0},
                   bounces=[killed], extra=["--kills-may-bounce"])
        expect_run("lost, other bounce, kills may bounce: fails", lost, 1,
                   {"lost_other": 1, "failed": 1}, bounces=[other], extra=["--kills-may-bounce"])
        expect_run("queue left fails the run", faithful("sendmail"), 1,
                   {"failed": 0, "queue_left": 1}, extra=["--queue-left", "1"])
        expect_run("temporary files left fail the run", faithful("sendmail"), 1,
                   {"failed": 0, "tmp_left": 2}, extra=["--tmp-left", "2"])
        expect_run("report only: exit 0 on a failing run", damaged(3, 0, flip), 0,
                   {"corrupt": 1}, extra=["--report-only"])
        faults = os.path.join(tmp, "faults.log")
        with open(faults, "w") as f:
            f.write("101 kill\n102 nospace\n103 kill\n104 refused\n")
        expect_run("faults counted by kind", faithful("sendmail"), 0,
                   {"faults": {"kill": 2, "readerror": 0, "nospace": 1, "refused": 1}},
                   extra=["--faults", faults])
        with open(faults, "a") as f:
            f.write("105 hiccup\n")
        rc, _, _ = run(faithful("sendmail"), extra=["--faults", faults])
        case("unknown fault kind: unusable", rc == UNUSABLE, "exit %d" % rc)
        rc, _, _ = run(faithful("sendmail"), calibration=copy_of(2, 1, "sendmail"))
        case("calibration of another posting: unusable", rc == UNUSABLE, "exit %d" % rc)
        other_seed = os.path.join(tmp, "calibration")
        subprocess.run(me + ["generate", other_seed, "1", "77"])
        added, rest = filtered(read(os.path.join(other_seed, "0001.eml")))
        cal = (mta_lines(1, 2) + b"".join(added)
               + b"X-Original-To: list@example.org\n" + as_delivered(rest, "sendmail"))
        expect_run("calibration from postings of another seed", faithful("sendmail"), 0,
                   {"delivered": 24, "failed": 0}, calibration=cal)
        expect_run("calibration with an MTA line fewer: all corrupt", faithful("sendmail"), 1,
                   {"delivered": 0, "corrupt": 72}, calibration=cal.replace(
                       b"X-Original-To: list@example.org\n", b""))
        rc, _, _ = run(faithful("sendmail"), calibration=cal[:-3] + b"x\n")
        case("calibration with a changed body: unusable", rc == UNUSABLE, "exit %d" % rc)
        rc, _, _ = run(faithful("sendmail"), calibration=copy_of(1, 1, "sendmail")
                       .replace(ADDED_X_LOOP, b""))
        case("calibration without added lines: unusable", rc == UNUSABLE, "exit %d" % rc)
        rc, _, _ = run(faithful("postfix"), mta="sendmail",
                       calibration=copy_of(1, 1, "sendmail"))
        case("copies of another MTA's changes: fail", rc == 1, "exit %d" % rc)
        rc, _, out = run(faithful("sendmail"), extra=["--model", "/bin/false"])
        case("a model that fails: unusable", rc == UNUSABLE and "model_filter exits 1" in out,
             "exit %d: %s" % (rc, out))
    finally:
        shutil.rmtree(tmp)
    print("selftest: %d of %d cases behave" % (sum(results), len(results)))
    return 0 if all(results) else 1


# ------------------------------------------------------------------- main

def main(argv):
    ap = argparse.ArgumentParser(prog="soak.py", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("dir")
    g.add_argument("count", type=int)
    g.add_argument("seed", type=int)
    g.add_argument("--max-size", type=int, default=5 * MIB)
    e = sub.add_parser("expect")
    e.add_argument("--model", required=True)
    e.add_argument("posting")
    v = sub.add_parser("verify")
    v.error = lambda msg: (v.print_usage(sys.stderr),
                           print("soak.py verify: %s" % msg, file=sys.stderr),
                           sys.exit(UNUSABLE))
    v.add_argument("--model", required=True)
    v.add_argument("--postings", required=True)
    v.add_argument("--config")
    v.add_argument("--members", required=True)
    v.add_argument("--bounces")
    v.add_argument("--calibration", required=True)
    v.add_argument("--mta", required=True, choices=sorted(MTA_CHANGES))
    v.add_argument("--queue-left", type=int, required=True)
    v.add_argument("--tmp-left", type=int, required=True)
    v.add_argument("--faults")
    v.add_argument("--log")
    v.add_argument("--deferrals", type=int, default=0)
    v.add_argument("--kills-may-bounce", action="store_true")
    v.add_argument("--report-only", action="store_true")
    v.add_argument("--json")
    t = sub.add_parser("selftest")
    t.add_argument("--model", required=True)
    a = ap.parse_args(argv)
    global MODEL
    MODEL = getattr(a, "model", None)
    if a.cmd == "generate":
        generate(a.dir, a.count, a.seed, a.max_size)
        return 0
    if a.cmd == "expect":
        try:
            out = run_model(read(a.posting))
        except (Unusable, OSError) as e:
            print("soak.py expect: %s" % e, file=sys.stderr)
            return 2
        if out is None:
            return 3
        sys.stdout.buffer.write(out[0])
        return 0
    if a.cmd == "verify":
        return verify(a)
    return selftest()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
