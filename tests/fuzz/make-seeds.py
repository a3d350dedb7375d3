#!/usr/bin/env python3
"""Writes the hand-made seed corpus of filter_fuzz into corpus/.

Each seed is a run prefix (see filter_fuzz.cpp) followed by a message.
Findings kept as regression cases are not made here: they are committed
as the fuzzer wrote them, and this script leaves them alone (a seed taken
out of it is removed by hand).
"""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


VERSION = 2
DMARC = {"enforced": 0, "not-enforced": 1, "unanswered": 2}
KINDS = {"-A": 0, "-a": 1, "-I": 2}


def seed(name, msg, reply_to=False, xloop=None, sizes=(), buf=64, stalls=0,
         keep_signed=False, watch=False, words=(), bound=0, dmarc="enforced"):
    """words: (option, word) pairs; bound: -k's bound in units of 32 bytes;
    dmarc: what the From domain's policy lookup answers."""
    flags = (1 if reply_to else 0) | (4 if keep_signed else 0) | (8 if watch else 0)
    value = b""
    if xloop is not None:
        flags |= 2
        value = xloop
    assert len(value) < 64 and len(sizes) < 8 and len(words) < 8 and bound < 256
    flags |= len(words) << 4
    prefix = bytes([VERSION, flags, len(value)]) + value
    for option, word in words:
        assert len(word) < 64
        prefix += bytes([KINDS[option] | len(word) << 2]) + word
    prefix += bytes([bound, DMARC[dmarc], len(sizes)]) + bytes(s - 1 for s in sizes)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(prefix + bytes([buf - 1, stalls]) + msg)


os.makedirs(HERE, exist_ok=True)
seed("road-of-one-message",
     b"Received: from alpha\n\tby beta\nSubject: hello\nX-Loop: foo\nReply-To: owner\n"
     b"Precedence: list\n\nReceived: in the body\n",
     reply_to=True, xloop=b"foo", sizes=(3, 17), buf=9, stalls=0x5a)
seed("crlf",
     b"Return-Path: <a@b>\r\nReceived: from x\r\n by y\r\nSubject: crlf\r\nReply-To: r@s\r\n"
     b"\r\nbody line\r\nReceived: kept\r\n\r\n",
     xloop=b"list@example.org", sizes=(1, 2), buf=2)
seed("zero-bytes",
     b"Rec\0eived: kept\nSubject: a\0b\nSender:\0gone\n\0Received: kept too\nX-Loop\0: kept\n"
     b"\nbody\0\0with zeros\n\0",
     xloop=b"l\0ignored", sizes=(5,), buf=7)
seed("long-removed-line",
     b"Received: " + b"r" * 5000 + b"\n\t" + b"c" * 300 + b"\nSubject: after\n\nbody\n",
     sizes=(200, 13, 256), buf=256)
seed("long-kept-line-4095",
     b"X-Long: " + b"k" * 4087 + b"\nSubject: still a header\n\n" + b"b" * 3000 + b"\n",
     sizes=(255, 1), buf=128)
seed("continuations",
     b" leading white space\nErrors-To: e\n\tcont tab\n cont space\nSubject: kept\n"
     b" kept continuation\nSender: s\n\nbody\n",
     sizes=(18, 19), buf=18)
seed("no-blank-line", b"Subject: never ends\nReceived: x\n more\nSender",
     reply_to=True, xloop=b"", sizes=(4,), buf=3)
seed("lone-cr", b"Subject: a\r\n\rX-Not-Blank\n\r\r\nSender: gone\r\n\r\nbody\n\r",
     xloop=b"v", sizes=(1,), buf=1)
seed("xloop-value-with-lf", b"X-Loop: old\nSubject: s\n\nbody\n",
     xloop=b"a\nReceived: b", sizes=(2,), buf=5)
seed("empty", b"")
seed("names-and-cases",
     b"RECEIVED: upper\nsender: lower\nReceived : space\nSender-Name: kept\nX-Loop-Check: 1\n"
     b"Reply-To-All: x\nReturn-Receipt-To: rr\nReturn-Receipt-To\nPRECEDENCE: junk\n\n",
     reply_to=True, xloop=b"list", sizes=(7, 11), buf=4)
seed("blank-line-while-dropping", b"Received: x\n\tmore\n\nReceived: body\n\tstill body\n",
     sizes=(6,), buf=12)
seed("body-in-stalled-one-byte-reads",
     b"Received: x\nSubject: stalls\n\n" + b"".join(b"line %03d\n" % i for i in range(200)),
     sizes=(1, 1, 2), buf=16, stalls=0xff)
seed("body-in-short-writes-after-eagain",
     b"Subject: w\n\n" + b"b" * 5000 + b"\nReceived: body\n",
     sizes=(3, 200, 1), buf=256, stalls=0x0f)

# The list's own headers, -k and the loop watch.
LIST_WORDS = (("-A", b"List-Id: <list.example.org>"),
              ("-a", b"List-Help: <mailto:list-request@example.org>"),
              ("-I", b"List-Unsubscribe-Post: List-Unsubscribe=One-Click"),
              ("-I", b"Reply-To: list@example.org"),
              ("-a", b"List-Post: <mailto:list@example.org>"),
              ("-I", b"Mail-Followup-To:"))
seed("list-headers",
     b"Received: x\nList-Help: <old>\nreply-to: a\nLIST-UNSUBSCRIBE-POST: y\n\tmore\n"
     b"Subject: s\n\nList-Id: body\n",
     xloop=b"list@example.org", words=LIST_WORDS, sizes=(5, 22, 23), buf=21)
seed("list-headers-crlf-never-ends",
     b"Subject: s\r\nList-Post: <old>\r\nMail-Followup-To: z\r\n",
     words=LIST_WORDS, sizes=(1,), buf=3)
SIGNED = (b"From alice@example.com Tue Dec 22 10:15:42 2026\n"
          b"Received: from mx\n\tby lists\nSender: alice@example.com\n"
          b"DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s;\n"
          b"\th=From : To : Subj\r\n ect : Sender : List-Id : list-id : reply-to; bh=x=;\n"
          b"\tb=abc==\n"
          b"ARC-Message-Signature: i=1; a=rsa-sha256; h=from:to:sender:sender:precedence;\n"
          b"From: Alice <alice@example.com>\nTo: list@example.org\nSubject: hi\n"
          b"Reply-To: alice@example.com\nSender: second@example.com\nPrecedence: list\n"
          b"X-Loop: list@example.org\n\nbody\n")
seed("keep-signed", SIGNED, keep_signed=True, reply_to=True, xloop=b"list@example.org",
     words=LIST_WORDS, sizes=(7, 60), buf=33)
seed("keep-signed-hand-off", SIGNED, keep_signed=True, watch=True, xloop=b"list@example.org",
     words=LIST_WORDS[:2], sizes=(2,), buf=5, stalls=0x21)
seed("keep-signed-beyond-the-bound", SIGNED, keep_signed=True, xloop=b"list@example.org",
     words=LIST_WORDS[:1], bound=4, sizes=(31, 200), buf=64)
seed("keep-signed-never-ends", SIGNED[:SIGNED.index(b"\n\nbody")] + b"\n", keep_signed=True,
     words=LIST_WORDS[:3], bound=20)
seed("keep-signed-not-enforced", SIGNED, keep_signed=True, reply_to=True,
     xloop=b"list@example.org", words=LIST_WORDS, sizes=(9,), buf=40, dmarc="not-enforced")
seed("keep-signed-unanswered", SIGNED, keep_signed=True, xloop=b"list@example.org",
     words=LIST_WORDS[:4], sizes=(3, 64), buf=7, dmarc="unanswered")
seed("keep-signed-white-space-at-the-top",
     SIGNED[:SIGNED.index(b"\n") + 1] + b" evil\n" + SIGNED[SIGNED.index(b"\n") + 1:],
     keep_signed=True, watch=True, xloop=b"list@example.org", sizes=(4,), buf=9)
seed("keep-signed-unaligned-and-arc-instances",
     b"DKIM-Signature: v=1; a=r; d=other.example; s=s; bh=x=; b=y=; h=from:sender\n"
     b"ARC-Message-Signature: i=1; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:reply-to\n"
     b"ARC-Message-Signature: i=2; a=r; d=example.com; s=s; bh=x=; b=y=; h=from:sender\n"
     b"From: a@mail.example.com\nSender: s\nReply-To: r\n\nbody\n",
     keep_signed=True, reply_to=True, sizes=(50,), buf=20, dmarc="not-enforced")
seed("keep-signed-many-names",
     b"DKIM-Signature: h=" + b":".join(b"n%d" % i for i in range(520)) + b"\nN1: a\n"
     b"Received: r\n\nbody\n", keep_signed=True, sizes=(100,), buf=256)
seed("loop-watch",
     b"Subject: s\r\nX-Loop:\r\n  LIST@example.org \t\r\nX-Loop-Check: list@example.org\r\n"
     b"\r\nX-Loop: list@example.org\r\n",
     watch=True, xloop=b" list@example.org", sizes=(1, 3), buf=2)
seed("loop-watch-others", b"X-Loop: other\nx-loop: list@example.org.evil\n\n",
     watch=True, xloop=b"list@example.org", sizes=(9,), buf=9)
