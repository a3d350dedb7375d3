"""Which DKIM and ARC signatures of a posting survive quorvenal, and when
it looks up the From domain's DMARC policy.

Usage: /usr/bin/python3 -I dkim_table.py QUORVENAL TESTMSG_SHIM WITH_DNS

Each posting of POSTINGS is signed the way each signer of SIGNERS signs
(its h= list, canonicalisation, l=), carried to the list (Received,
Return-Path, the MTA's envelope line), run through QUORVENAL with the
options of each row of ROWS in each of its columns of COLUMNS, and
verified by two verifiers: dkimpy, in this process, and libopendkim, one
opendkim-testmsg per message with TESTMSG_SHIM preloaded (the key from a
file, a verdict per signature; see testmsg_shim.c). A third judge is the
comparison of what each signature covers before and after: the instances
of its h= names that a verifier picks, from the bottom of the header
block up (RFC 6376, 5.4.2), the signature itself and the body. A
signature breaks through
  -name  a signed instance of that header disappeared,
  +name  one appeared where the signature signed its absence,
  ~name  the instance a verifier picks is another one or changed,
  body   the body changed,
  envelope  the envelope line is no longer first, as it was.
For every signature the three must agree, and the result must be the
one its row pins for that column.

A column is the DMARC policy that the postings' From domains publish
(p=reject, p=quarantine, p=none, no record, a server that never answers),
or a signature under test made by a domain not aligned with From. Its
zone is served by the tests' own DNS server, in private namespaces
(WITH_DNS, tests/dns/with_dns), where this file run as
  dkim_table.py --runner JOBS RESULTS
runs quorvenal and takes from the server's log the queries each run
made; nothing asks this machine's DNS, and the verifiers get the run's
one key pair from the table. Each run's queries must be those its row
pins: none where no signature that counts is in the way of the rules,
else one lookup of the From domain's policy. The list's lines must be
there (Precedence and X-Loop always, those of -A, -a and -I unless the
signatures won), and with -k a signature that counts may break only by
Precedence and X-Loop, unless the policy let the rules win. A row
without -k runs in one column (it asks nothing, whatever the policy); a
run in the silent column waits out the lookup's 5 s deadline, so that
column runs a few cells only, each in namespaces of its own, all at once
and beside the rest.

Exit status: 0 when every cell is as pinned, 1 when one is not (the
program's fault, or a change to look at), 77 when with_dns cannot have
its namespaces (no root), 99 when the test's own set-up fails (a
signature that does not verify before quorvenal, a verifier that says
nothing, a runner that breaks).
"""

import base64
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import dkim
import dkim.util

TESTMSG = "/usr/sbin/opendkim-testmsg"
OPENSSL = "/usr/bin/openssl"
LIST = "members@lists.example.org"
ENV = {"PATH": "/usr/bin:/bin"}


class FrameworkFailure(Exception):
    pass


# ---------------------------------------------------------------------------
# Signers: which header fields each one names in h=, given the names of the
# fields present when it signs (lower case, top to bottom, one per
# instance). Each list is the signer's default as its documentation or its
# source states it, or, for the big mailbox providers, which publish none,
# as their signatures in public list archives show it.
# ---------------------------------------------------------------------------


def present_of(names):
    """Each present instance of these names, once: what most signers do."""
    names = set(names)
    return lambda present: [n for n in present if n in names]


def with_tail(names, tail):
    """Present instances of names, then the fixed tail every signature of
    that signer carries, signing those fields once more (or their
    absence)."""
    return lambda present: present_of(names)(present) + list(tail)


def fixed(names):
    """The same list whatever is present: absent names signed as absent."""
    return lambda present: list(names)


# Gmail (d=gmail.com s=20230601), as its signatures on vger.kernel.org
# and lists.openembedded.org show it, 2023-2025: the fields present of this
# set, then always from:to:cc:subject:date:message-id:reply-to, e.g.
# "h=content-transfer-encoding:mime-version:references:in-reply-to
#  :message-id:date:subject:cc:to:from:sender:from:to:cc:subject:date
#  :message-id:reply-to" (Sender only when present).
GMAIL = with_tail(
    ["from", "sender", "reply-to", "to", "cc", "subject", "date", "message-id", "in-reply-to",
     "references", "mime-version", "content-transfer-encoding", "content-language",
     "user-agent"],
    ["from", "to", "cc", "subject", "date", "message-id", "reply-to"])

# Yahoo (d=yahoo.com s=s2048), as its signatures in the same archives show
# it, 2022-2026: the fields present of this set, then from:subject:reply-to,
# e.g. "h=From:To:Cc:Subject:Date:In-Reply-To:References:From:Subject:Reply-To"
# (the latest ones also sign Content-Type twice, a field no row touches).
YAHOO = with_tail(
    ["from", "reply-to", "to", "cc", "subject", "date", "in-reply-to", "references"],
    ["from", "subject", "reply-to"])

# Microsoft 365 (d=*.onmicrosoft.com and customer domains, s=selector1/2):
# one fixed list on every signature, 2018-2025, "h=From:Date:Subject:
# Message-ID:Content-Type:MIME-Version:X-MS-Exchange-SenderADCheck".
M365 = fixed(["from", "date", "subject", "message-id", "content-type", "mime-version",
              "x-ms-exchange-senderadcheck"])

# Amazon SES Easy DKIM (d=amazonses.com s=224i4yxa5dv7c2xz3womw6peuasteono),
# c=relaxed/simple and one fixed list, "h=Subject:From:To:Cc:Date:
# Mime-Version:Content-Type:Content-Transfer-Encoding:In-Reply-To:
# References:Message-Id:Feedback-ID".
SES = fixed(["subject", "from", "to", "cc", "date", "mime-version", "content-type",
             "content-transfer-encoding", "in-reply-to", "references", "message-id",
             "feedback-id"])

# OpenDKIM as Debian ships it: SignHeaders unset signs the headers that
# RFC 6376 (5.4.1) says should be signed (opendkim.conf(5)), the list
# dkim_should_signhdrs in libopendkim/dkim.c, each present instance;
# Debian's /etc/opendkim.conf sets "OversignHeaders From", one From more;
# Canonicalization defaults to simple (opendkim.conf(5)).
OPENDKIM = with_tail(
    ["from", "reply-to", "subject", "date", "to", "cc", "resent-date", "resent-from",
     "resent-sender", "resent-to", "resent-cc", "in-reply-to", "references", "list-id",
     "list-help", "list-unsubscribe", "list-subscribe", "list-post", "list-owner",
     "list-archive"],
    ["from"])

# rspamd's dkim_signing module, default sign_headers since 1.9.3
# (https://rspamd.com/doc/modules/dkim_signing.html, "Default sign_headers";
# default_sign_headers in src/plugins/dkim_check.c): a plain name is signed
# as often as it is present, (o) once more even when absent, (x) once more
# only when present.
RSPAMD_SIGN_HEADERS = (
    "(o)from:(x)sender:(o)reply-to:(o)subject:(x)date:(x)message-id:"
    "(o)to:(o)cc:(x)mime-version:(x)content-type:(x)content-transfer-encoding:"
    "resent-to:resent-cc:resent-from:resent-sender:resent-message-id:"
    "(x)in-reply-to:(x)references:list-id:list-help:list-owner:list-unsubscribe:"
    "list-unsubscribe-post:list-subscribe:list-post:(x)openpgp:(x)autocrypt")


def RSPAMD(present):
    h = []
    for entry in RSPAMD_SIGN_HEADERS.split(":"):
        mode, name = (entry[1], entry[3:]) if entry.startswith("(") else ("", entry)
        n = present.count(name)
        h += [name] * (n + 1 if mode == "o" or (mode == "x" and n) else n)
    return h


# Exim's smtp transport with dkim_sign_headers unset: "the header names
# listed in RFC4871 will be used, whether or not each header is present in
# the message" (Exim's manual, DKIM chapter), PDKIM_DEFAULT_SIGN_HEADERS
# in src/src/miscmods/pdkim/pdkim.h; dkim_canon defaults to relaxed. As
# Debian 12's Exim 4.96 writes h= when it is run so: each name once, first
# those present, from the bottom of the header block up (a name present
# twice is signed once, its bottom field), then the absent ones in the
# list's order, signing their absence.
EXIM_SIGN_HEADERS = [
    "from", "sender", "reply-to", "subject", "date", "message-id", "to", "cc", "mime-version",
    "content-type", "content-transfer-encoding", "content-id", "content-description",
    "resent-date", "resent-from", "resent-sender", "resent-to", "resent-cc",
    "resent-message-id", "in-reply-to", "references", "list-id", "list-help",
    "list-unsubscribe", "list-subscribe", "list-post", "list-owner", "list-archive"]


def EXIM(present):
    bottom_up = dict.fromkeys(n for n in reversed(present) if n in EXIM_SIGN_HEADERS)
    return list(bottom_up) + [n for n in EXIM_SIGN_HEADERS if n not in bottom_up]


# No product's default: the strictest a signer can be (OpenDKIM's
# OversignHeaders and AlwaysSignHeaders, Exim's "+" prefix): every field
# present but those RFC 6376 says not to sign, one more of each, and the
# absence of every field a list adds.
LIST_FIELDS = ["list-id", "list-help", "list-unsubscribe", "list-unsubscribe-post",
               "list-subscribe", "list-post", "list-owner", "list-archive", "precedence",
               "x-loop", "reply-to", "sender"]


def STRICT(present):
    should_not = {n.decode() for n in dkim.DKIM.SHOULD_NOT}
    signed = [n for n in present if n not in should_not]
    once_more = list(dict.fromkeys(signed))
    return signed + once_more + [n for n in LIST_FIELDS if n not in signed]


@dataclass(frozen=True)
class Signer:
    name: str  # also the selector, by which a signature is told apart
    canon: tuple = ("relaxed", "relaxed")
    headers: object = None  # present names -> h= names; None: dkimpy's own default
    length: bool = False
    testmsg: bool = False  # signed by libopendkim itself


SIGNERS = [
    Signer("gmail", headers=GMAIL),
    Signer("yahoo", headers=YAHOO),
    Signer("m365", headers=M365),
    Signer("ses", ("relaxed", "simple"), SES),
    Signer("opendkim", ("simple", "simple"), OPENDKIM),
    # libopendkim with no header list signs every field present, Received
    # among them (its dkim_options documentation: DKIM_OPTS_SIGNHDRS unset,
    # and for DKIM_OPTS_SKIPHDRS "the default is to skip no headers"), as
    # any program built on it without a list does: opendkim-testmsg's own
    # signing mode (relaxed/simple, rsa-sha1).
    Signer("libopendkim", ("relaxed", "simple"), testmsg=True),
    Signer("rspamd", headers=RSPAMD),
    Signer("exim", headers=EXIM),
    # dkimpy's DKIM.sign() defaults (dkim/__init__.py, default_sign_headers:
    # the present fields of DKIM.SHOULD, RFC 6376's list with Sender,
    # Message-ID and the MIME fields, and From once more; relaxed/simple),
    # once as they are and once with l= (dkimsign --length).
    Signer("dkimpy", ("relaxed", "simple")),
    Signer("dkimpy-l", ("relaxed", "simple"), length=True),
    Signer("strict", headers=STRICT),
]

# The author's own signature on a posting relayed by another list, and the
# ARC set of a forwarder (dkimpy's arc_sign, its default h=).
AUTHOR = Signer("author", headers=GMAIL)
ARC_DOMAIN = "alumni.example.edu"
ARC_SRV_ID = "mx.alumni.example.edu"


# ---------------------------------------------------------------------------
# Postings: the header block as the signer sees it and the body (written
# with LF; CR LF postings are converted), what another list or a forwarder
# adds before the signature under test or after it, and what the way to
# the list adds on top (Received, Return-Path, the envelope line).
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Posting:
    name: str
    domain: str  # d= of the signature under test (in the unaligned column, UNALIGNED_DOMAIN)
    signed: str  # header block and body when the signature is made
    delivery: str  # fields added on the way to the list, top first
    envelope: str = ""  # the MTA's "From sender date" line, first on the pipe
    crlf: bool = False
    # Relayed by another list: the author signs "signed" (d=author_domain),
    # the other list adds relay_top on top and relay_bottom at the bottom,
    # and the signature under test is its MTA's.
    author_domain: str = ""
    relay_top: str = ""
    relay_bottom: str = ""
    # Forwarded: the forwarder adds forward_top and seals an ARC set.
    forward_top: str = ""


PLAIN = """\
Received: from [192.0.2.10] (helo=[192.168.1.20])
\tby smtp.example.com with esmtpsa (TLS1.3) id 1tUfXp-0001aB-0x
\tfor members@lists.example.org; Mon, 06 Jan 2025 09:14:02 +0000
MIME-Version: 1.0
From: Alice Example <alice@example.com>
Date: Mon, 6 Jan 2025 10:14:01 +0100
Message-ID: <CAE7c1Xq2=aL9@mail.example.com>
Subject: Meeting notes for Thursday
To: members@lists.example.org
Content-Type: text/plain; charset="UTF-8"

Hello all,

the notes from Thursday are below.  Room 4 is booked again for next week.

From the treasurer: dues are unchanged.
--
Alice
"""

REPLY = """\
Received: from [203.0.113.20] (unknown [203.0.113.20])
\tby mail.example.net (Postfix) with ESMTPSA id 4Yq2Hn0kQbz1;
\tMon,  6 Jan 2025 11:02:40 +0000 (UTC)
Message-ID: <5e1f0c2a-77b3-4c1e-9a0d-2f6b1c3d4e5f@example.net>
Date: Mon, 6 Jan 2025 12:02:38 +0100
MIME-Version: 1.0
User-Agent: Mozilla Thunderbird
Subject: Re: Meeting notes for Thursday
To: members@lists.example.org
Cc: Alice Example <alice@example.com>
References: <CAE7c1Xq2=aL9@mail.example.com>
 <CAE7c1Xq2=aL8@mail.example.com>
In-Reply-To: <CAE7c1Xq2=aL9@mail.example.com>
Reply-To: Bob Example <bob@home.example.net>
From: Bob Example <bob@example.net>
Content-Type: text/plain; charset=UTF-8; format=flowed
Content-Transfer-Encoding: quoted-printable

On 06.01.25 10:14, Alice Example wrote:
> the notes from Thursday are below.

Thanks, Alice.  Could we move to room 5?  It has the projector that work=
s.

Bob
"""

REPLY_DELIVERY = """\
Return-Path: <bob@example.net>
Delivered-To: members@lists.example.org
Received: from mail.example.net (mail.example.net [198.51.100.8])
\tby mx.lists.example.org (Postfix) with ESMTPS id 7B2C1A0042
\tfor <members@lists.example.org>; Mon,  6 Jan 2025 11:02:41 +0000 (UTC)
"""

SENDER = """\
Received: from AM0PR01MB5201.eurprd01.prod.exchangelabs.com
 ([fe80::3c8a:1f2b:9d4e:77a1]) by AM0PR01MB5201.eurprd01.prod.exchangelabs.com
 ([fe80::3c8a:1f2b:9d4e:77a1%5]) with mapi id 15.20.8314.015; Tue, 7 Jan 2025
 08:30:12 +0000
From: Dana Director <dana@example.com>
Sender: Sam Assistant <sam@example.com>
To: "members@lists.example.org" <members@lists.example.org>
Subject: Budget for the spring meeting
Thread-Topic: Budget for the spring meeting
Thread-Index: AdtgxBq0Yr2nVt9TQ0mPq1kz8Wf1Ag==
Date: Tue, 7 Jan 2025 08:30:12 +0000
Message-ID: <AM0PR01MB52011B2C3D4E5F@AM0PR01MB5201.eurprd01.prod.exchangelabs.com>
Accept-Language: en-GB, en-US
Content-Language: en-GB
X-MS-Has-Attach:
Content-Type: multipart/alternative;
\tboundary="_000_AM0PR01MB52011B2C3D4E5F_"
MIME-Version: 1.0
X-MS-Exchange-SenderADCheck: 1

--_000_AM0PR01MB52011B2C3D4E5F_
Content-Type: text/plain; charset="us-ascii"

Dear members,

the budget for the spring meeting is attached to the minutes.

Dana
(sent by Sam on Dana's behalf)

--_000_AM0PR01MB52011B2C3D4E5F_
Content-Type: text/html; charset="us-ascii"

<html><body><p>Dear members,</p><p>the budget for the spring meeting is
attached to the minutes.</p><p>Dana<br>(sent by Sam on Dana's behalf)</p>
</body></html>

--_000_AM0PR01MB52011B2C3D4E5F_--

"""

ROBOT = """\
Received: by ci.example.com (Postfix, from userid 1001)
\tid 9A1B2C3D4E; Wed,  8 Jan 2025 03:00:01 +0000 (UTC)
From: CI Robot <ci@example.com>
To: members@lists.example.org
Subject: [nightly] build 2025-01-08: 2 failures
Date: Wed,  8 Jan 2025 03:00:01 +0000 (UTC)
Message-ID: <20250108030001.9A1B2C3D4E@ci.example.com>
Precedence: bulk
Auto-Submitted: auto-generated
X-Loop: ci@example.com
Errors-To: ci-owner@example.com
MIME-Version: 1.0
Content-Type: text/plain; charset=us-ascii

Nightly build of 2025-01-08, revision 4f2a9c1:

  test_parser ............ FAILED
  test_network ........... FAILED
  312 other tests ........ ok

Full log: https://ci.example.com/nightly/2025-01-08/
"""

RELAYED = """\
Received: by smtp.example.org with SMTP id 5b1f17b1804b1-436;
        Thu, 09 Jan 2025 14:20:11 -0800 (PST)
MIME-Version: 1.0
From: Carol Example <carol@example.org>
Date: Thu, 9 Jan 2025 23:20:09 +0100
Message-ID: <CAF9xYz+Qk1=b7@mail.example.org>
Subject: Call for talks: spring meeting
To: other@lists.example.net
Content-Type: text/plain; charset="UTF-8"

Dear all,

the call for talks of the spring meeting is open until 15 February.
Please forward it to anyone who might be interested.

Carol
"""

# Mailman 2.1 adds these at the bottom of the header block.
MAILMAN_FIELDS = """\
X-BeenThere: other@lists.example.net
X-Mailman-Version: 2.1.29
Precedence: list
List-Id: Other list <other.lists.example.net>
List-Unsubscribe: <https://lists.example.net/mailman/options/other>,
 <mailto:other-request@lists.example.net?subject=unsubscribe>
List-Archive: <https://lists.example.net/pipermail/other/>
List-Post: <mailto:other@lists.example.net>
List-Help: <mailto:other-request@lists.example.net?subject=help>
List-Subscribe: <https://lists.example.net/mailman/listinfo/other>,
 <mailto:other-request@lists.example.net?subject=subscribe>
Errors-To: other-bounces@lists.example.net
Sender: "Other" <other-bounces@lists.example.net>
"""

FORWARDED = """\
Received: from [198.51.100.77] (helo=[10.0.0.3])
\tby smtp.example.com with esmtpsa (TLS1.3) id 1tWq1c-0007Kd-3e;
\tFri, 10 Jan 2025 16:45:00 +0000
From: Erin Example <erin@example.com>
To: members@alumni.example.edu
Subject: Photos from the reunion
Date: Fri, 10 Jan 2025 17:44:58 +0100
Message-ID: <d41d8cd9-8f00-3204-a980-0998ecf8427e@example.com>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

Hi everyone,

the photos from Saturday are in the shared album, with the café's
group picture at the top.

Erin
"""

POSTINGS = [
    # A new thread, delivered by Exim's address_pipe with its envelope line.
    Posting("plain", "example.com", PLAIN,
            "Return-Path: <alice@example.com>\n"
            "Received: from smtp.example.com ([198.51.100.5])\n"
            "\tby mx.lists.example.org with esmtps (TLS1.3) id 1tUfXq-0004Xz-2b\n"
            "\tfor members@lists.example.org; Mon, 06 Jan 2025 09:14:03 +0000\n",
            envelope="From alice@example.com Mon Jan 06 09:14:03 2025\n"),
    # A reply with Cc, Reply-To, References, quoted-printable, by Postfix.
    Posting("reply", "example.net", REPLY, REPLY_DELIVERY),
    Posting("reply-crlf", "example.net", REPLY, REPLY_DELIVERY, crlf=True),
    # Sent on someone's behalf (Sender), multipart, from Microsoft 365.
    Posting("sender", "example.com", SENDER,
            "Return-Path: <sam@example.com>\n"
            "Delivered-To: members@lists.example.org\n"
            "Received: from EUR01-DB5-obe.outbound.protection.outlook.com\n"
            " (mail-db5eur01on2101.outbound.protection.outlook.com [40.107.15.101])\n"
            "\tby mx.lists.example.org (Postfix) with ESMTPS id 1C2D3E4F50;\n"
            "\tTue,  7 Jan 2025 08:30:14 +0000 (UTC)\n"),
    # A robot's report with its own Precedence, X-Loop and Errors-To, by
    # sendmail with its envelope line.
    Posting("robot", "example.com", ROBOT,
            "Return-Path: <ci@example.com>\n"
            "Received: from ci.example.com (ci.example.com [198.51.100.30])\n"
            "\tby mx.lists.example.org (8.17.1.9/8.17.1.9/Debian-2) with ESMTPS id 50830023;\n"
            "\tWed, 8 Jan 2025 03:00:02 GMT\n",
            envelope="From ci@example.com  Wed Jan  8 03:00:02 2025\n"),
    # Relayed by another list (Mailman 2.1), whose MTA signs its List-Id.
    Posting("relayed", "lists.example.net", RELAYED,
            "Return-Path: <other-bounces@lists.example.net>\n"
            "Delivered-To: members@lists.example.org\n"
            "Received: from mx.lists.example.net (mx.lists.example.net [198.51.100.40])\n"
            "\tby mx.lists.example.org (Postfix) with ESMTPS id 3E4F5A6B7C\n"
            "\tfor <members@lists.example.org>; Thu,  9 Jan 2025 22:20:14 +0000 (UTC)\n",
            author_domain="example.org",
            relay_top="Received: from smtp.example.org (smtp.example.org [198.51.100.9])\n"
                      "\tby mx.lists.example.net (Postfix) with ESMTPS id 2D3E4F5A6B\n"
                      "\tfor <other@lists.example.net>; Thu,  9 Jan 2025 22:20:12 +0000 (UTC)\n",
            relay_bottom=MAILMAN_FIELDS),
    # Forwarded by an alias host that seals an ARC set.
    Posting("arc", "example.com", FORWARDED,
            "Return-Path: <members+SRS=x7Ab=T2=example.com@alumni.example.edu>\n"
            "Received: from mx.alumni.example.edu (mx.alumni.example.edu [198.51.100.60])\n"
            "\tby mx.lists.example.org (Postfix) with ESMTPS id 4F5A6B7C8D\n"
            "\tfor <members@lists.example.org>; Fri, 10 Jan 2025 16:45:03 +0000 (UTC)\n",
            forward_top="Received: from smtp.example.com (smtp.example.com [198.51.100.5])\n"
                        "\tby mx.alumni.example.edu (Postfix) with ESMTPS id 9C8D7E6F5A;\n"
                        "\tFri, 10 Jan 2025 16:45:01 +0000 (UTC)\n"
                        "Authentication-Results: mx.alumni.example.edu;\n"
                        "\tdkim=pass header.d=example.com;\n"
                        "\tspf=pass smtp.mailfrom=example.com\n"),
]


# ---------------------------------------------------------------------------
# The table: each row is the words given to quorvenal and, per column
# and posting, the signatures that break and what broke them, and which
# messages have their From domain's policy looked up. A signature is
# named by its signer (its selector); "author" is the author's signature
# on the relayed posting and "arc" the forwarder's ARC set, one pin for
# every message of that posting. Every signature not named survives.
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Column:
    name: str
    policy: str  # the zone's line for _dmarc.DOMAIN of each From domain ("": none)
    asked: tuple  # the names one lookup asks ({domain}: the From domain, {tld} its last label)
    signatures_win: bool  # once the policy is looked up
    unaligned: bool = False  # the signature under test is of UNALIGNED_DOMAIN


# The DMARC columns: the policy that the From domain of every posting
# (example.com, example.net, example.org) publishes, and what one lookup
# of it asks. Where the rules would break a signature that counts, -k
# asks: an enforcing domain, or one whose server never answers (two tries
# of one server, 2.5 s apart, within the 5 s deadline), and the
# signatures win; a domain that only watches, or one without a record
# (the tree walk goes on to the top-level domain), and the list's rules
# win. In the last column the signature under test is made by a domain
# not aligned with the From domain, as an email service provider signs
# with its own: no verifier counts it for DMARC, so it never stands in
# the way of the rules (the relayed posting's author's signature and the
# forwarder's ARC set still count).
UNALIGNED_DOMAIN = "esp.example"
COLUMNS = [
    Column("reject", 'TXT "v=DMARC1; p=reject; rua=mailto:dmarc@{domain}"',
           ("_dmarc.{domain}",), True),
    Column("quarantine", 'TXT "v=DMARC1; p=quarantine"', ("_dmarc.{domain}",), True),
    Column("none", 'TXT "v=DMARC1; p=none; rua=mailto:dmarc@{domain}"',
           ("_dmarc.{domain}",), False),
    Column("no-record", "", ("_dmarc.{domain}", "_dmarc.{tld}"), False),
    Column("silent", "SILENT", ("_dmarc.{domain}", "_dmarc.{domain}"), True),
    Column("unaligned", 'TXT "v=DMARC1; p=reject"', ("_dmarc.{domain}",), True, unaligned=True),
]
# Without -k nothing is looked up, whatever the policy: such a row runs in
# the first column alone. A row with -k runs in every column but
# "silent", each of whose runs waits out the deadline: there it runs only
# the cells it names.
WITHOUT_K = ("reject",)
WITH_K = ("reject", "quarantine", "none", "no-record", "unaligned")


@dataclass(frozen=True)
class Row:
    words: tuple
    # Column names (space-separated) -> posting -> signature -> what broke it.
    broken: dict = field(default_factory=dict)
    # Column names -> posting -> the signers whose message has its From
    # domain's policy looked up ("*": every signer's); no other run asks.
    asks: dict = field(default_factory=dict)
    silent: tuple = ()  # "posting/signer": the cells also run in the silent column

    @property
    def columns(self):
        return WITH_K if "-k" in self.words else WITHOUT_K


XLOOP = ("-x", LIST)
ADD = ("-A", "List-Id: Members <members.lists.example.org>")
ADD_IF_ABSENT = ("-a", "List-Id: Members <members.lists.example.org>")
REPLACE_REPLY_TO = ("-I", "Reply-To: members@lists.example.org")
REMOVE_UNSUBSCRIBE = ("-I", "List-Unsubscribe:")
# The README's line for a list, word for word.
README = ("-k", "-x", "list@example.org", "-r", "-A", "List-Id: <list.example.org>")

# The columns of a pin, or of the lookups a row makes: where the From
# domain's policy has the signatures win, where it leaves the list's
# rules to win, and every column whose signatures are aligned.
ENFORCED = "reject quarantine silent"
NOT_ENFORCED = "none no-record"
ALIGNED = "reject quarantine none no-record silent"

# Without -k, what quorvenal removes breaks a signature that covers it: a
# Sender always (Gmail, libopendkim, rspamd, Exim and dkimpy sign it when
# it is there), Received, Errors-To and the robot's Precedence for a
# signer of every field, a Reply-To with -r, an X-Loop with -x. What it
# adds breaks only the strict signer. No signature of a posting without
# these fields breaks, the author's and the ARC set included. The reply's
# CR LF form breaks as the reply does.
def with_crlf(pins):
    return {**pins, "reply-crlf": pins["reply"]}


BROKEN = with_crlf({
    "plain": {"libopendkim": "-received", "strict": "+precedence"},
    "reply": {"libopendkim": "-received", "strict": "+precedence"},
    "sender": {"gmail": "-sender", "libopendkim": "-received -sender", "rspamd": "-sender",
               "exim": "-sender", "dkimpy": "-sender", "dkimpy-l": "-sender",
               "strict": "-sender +precedence"},
    "robot": {"libopendkim": "-received -errors-to", "strict": "-errors-to"},
    "relayed": {"gmail": "-sender", "libopendkim": "-received ~precedence -errors-to -sender",
                "rspamd": "-sender", "exim": "-sender", "dkimpy": "-sender",
                "dkimpy-l": "-sender", "strict": "~precedence -errors-to -sender"},
    "arc": {"libopendkim": "-received", "strict": "+precedence"},
})
# The reply's Reply-To, which -r removes.
REPLY_TO_REMOVED = {"gmail": "-reply-to", "yahoo": "-reply-to", "opendkim": "-reply-to",
                    "libopendkim": "-received -reply-to", "rspamd": "-reply-to",
                    "exim": "-reply-to", "dkimpy": "-reply-to", "dkimpy-l": "-reply-to",
                    "strict": "-reply-to +precedence"}
BROKEN_R = {**BROKEN, "reply": REPLY_TO_REMOVED, "reply-crlf": REPLY_TO_REMOVED}
# -x adds an X-Loop, whose absence the strict signer signs, and replaces
# the robot's own, which libopendkim and the strict signer sign.
BROKEN_X = {**{posting: {**pins, "strict": pins["strict"] + " +x-loop"}
               for posting, pins in BROKEN.items()},
            "robot": {"libopendkim": "-received ~x-loop -errors-to",
                      "strict": "~x-loop -errors-to"}}
REPLY_TO_REMOVED_X = {**REPLY_TO_REMOVED, "strict": "-reply-to +precedence +x-loop"}
BROKEN_R_X = {**BROKEN_X, "reply": REPLY_TO_REMOVED_X, "reply-crlf": REPLY_TO_REMOVED_X}

# The list's own headers: -A adds a header, -a adds it when the posting
# has none of that name, -I replaces one ("Name:" alone removes it).
# Without -k, a line whose absence a signature signs breaks it (Exim's,
# the strict signer's), and a line added at the bottom is the one a
# verifier picks where the relayed list signed its own List-Id.
BROKEN_ADD = with_crlf({
    "plain": {"libopendkim": "-received", "exim": "+list-id",
              "strict": "+list-id +precedence"},
    "reply": {"libopendkim": "-received", "exim": "+list-id",
              "strict": "+list-id +precedence"},
    "sender": {"gmail": "-sender", "libopendkim": "-received -sender", "rspamd": "-sender",
               "exim": "-sender +list-id", "dkimpy": "-sender", "dkimpy-l": "-sender",
               "strict": "-sender +list-id +precedence"},
    "robot": {"libopendkim": "-received -errors-to", "exim": "+list-id",
              "strict": "-errors-to +list-id"},
    "relayed": {"gmail": "-sender", "opendkim": "~list-id",
                "libopendkim": "-received ~precedence ~list-id -errors-to -sender",
                "rspamd": "-sender ~list-id", "exim": "-sender ~list-id",
                "dkimpy": "~list-id -sender", "dkimpy-l": "~list-id -sender",
                "strict": "~precedence ~list-id -errors-to -sender +list-id"},
    "arc": {"libopendkim": "-received", "exim": "+list-id", "strict": "+list-id +precedence"},
})
# The relayed posting has a List-Id of its own: -a adds none there.
BROKEN_ADD_IF_ABSENT = {**BROKEN_ADD, "relayed": BROKEN["relayed"]}
BROKEN_REPLACE_REPLY_TO = with_crlf({
    "plain": {"gmail": "+reply-to", "yahoo": "+reply-to", "libopendkim": "-received",
              "rspamd": "+reply-to", "exim": "+reply-to", "strict": "+precedence +reply-to"},
    "reply": {"gmail": "~reply-to", "yahoo": "~reply-to", "opendkim": "~reply-to",
              "libopendkim": "-received ~reply-to", "rspamd": "~reply-to",
              "exim": "~reply-to", "dkimpy": "~reply-to", "dkimpy-l": "~reply-to",
              "strict": "~reply-to +precedence"},
    "sender": {"gmail": "-sender +reply-to", "yahoo": "+reply-to",
               "libopendkim": "-received -sender", "rspamd": "-sender +reply-to",
               "exim": "-sender +reply-to", "dkimpy": "-sender", "dkimpy-l": "-sender",
               "strict": "-sender +precedence +reply-to"},
    "robot": {"gmail": "+reply-to", "yahoo": "+reply-to",
              "libopendkim": "-received -errors-to", "rspamd": "+reply-to",
              "exim": "+reply-to", "strict": "-errors-to +reply-to"},
    "relayed": {"gmail": "-sender +reply-to", "author": "+reply-to", "yahoo": "+reply-to",
                "libopendkim": "-received ~precedence -errors-to -sender",
                "rspamd": "-sender +reply-to", "exim": "-sender +reply-to",
                "dkimpy": "-sender", "dkimpy-l": "-sender",
                "strict": "~precedence -errors-to -sender +reply-to"},
    "arc": {"gmail": "+reply-to", "yahoo": "+reply-to", "libopendkim": "-received",
            "rspamd": "+reply-to", "exim": "+reply-to", "strict": "+precedence +reply-to"},
})
# Only the relayed posting has a List-Unsubscribe.
BROKEN_REMOVE_UNSUBSCRIBE = {**BROKEN, "relayed": {
    "gmail": "-sender", "opendkim": "-list-unsubscribe",
    "libopendkim": "-received ~precedence -list-unsubscribe -errors-to -sender",
    "rspamd": "-sender -list-unsubscribe", "exim": "-sender -list-unsubscribe",
    "dkimpy": "-list-unsubscribe -sender", "dkimpy-l": "-list-unsubscribe -sender",
    "strict": "~precedence -list-unsubscribe -errors-to -sender"}}

ROWS = [
    Row((), {"reject": BROKEN}),
    Row(("-r",), {"reject": BROKEN_R}),
    Row(XLOOP, {"reject": BROKEN_X}),
    Row(("-r", *XLOOP), {"reject": BROKEN_R_X}),
    Row(ADD, {"reject": BROKEN_ADD}),
    Row(ADD_IF_ABSENT, {"reject": BROKEN_ADD_IF_ABSENT}),
    Row(REPLACE_REPLY_TO, {"reject": BROKEN_REPLACE_REPLY_TO}),
    Row(REMOVE_UNSUBSCRIBE, {"reject": BROKEN_REMOVE_UNSUBSCRIBE}),
]

# With -k, a posting's policy is looked up only where the rules would
# break a signature that counts: one signing a field the rules remove
# (Received for libopendkim, Sender, Reply-To with -r, the robot's X-Loop
# with -x, Errors-To), or the absence of a line -A, -a or -I adds (Exim
# and the strict signer sign List-Id's; Gmail, Yahoo, rspamd, Exim and
# the strict signer Reply-To's). Precedence and X-Loop are added without
# weighing: the strict signer, which signs their absence, breaks always.
# Where the policy enforces, or its server never answers, every other
# signature that counts survives; the relayed list's own, of a domain not
# aligned with its poster's, breaks as without -k. Where it does not, the
# rules win: what breaks is what breaks without -k, the list's lines on
# top. A signature not aligned with From never counts: the same again,
# with no lookup, but for the relayed posting's author's signature, which
# is aligned, in the reject zone.
ALL_SURVIVE = {"plain": {}, "reply": {}, "reply-crlf": {}, "sender": {}, "robot": {}, "arc": {}}


def all_but_strict(broke, relayed):
    """Every posting's signatures survive but the strict signer's, which
    broke; the relayed posting's as given."""
    return {**{p: {"strict": broke} for p in ALL_SURVIVE}, "relayed": relayed}


# The lookups: the signers whose message asks, by posting.
ASKS_REMOVED = {"plain": "libopendkim", "reply": "libopendkim", "reply-crlf": "libopendkim",
                "sender": "gmail libopendkim rspamd exim dkimpy dkimpy-l strict",
                "robot": "libopendkim strict", "arc": "libopendkim"}
ASKS_REPLY_TO_REMOVED = {
    **ASKS_REMOVED,
    "reply": "gmail yahoo opendkim libopendkim rspamd exim dkimpy dkimpy-l strict",
    "reply-crlf": "gmail yahoo opendkim libopendkim rspamd exim dkimpy dkimpy-l strict"}
ASKS_LIST_ID_ADDED = {
    "plain": "libopendkim exim strict", "reply": "libopendkim exim strict",
    "reply-crlf": "libopendkim exim strict",
    "sender": "gmail libopendkim rspamd exim dkimpy dkimpy-l strict",
    "robot": "libopendkim exim strict", "arc": "libopendkim exim strict"}
ASKS_REPLY_TO_ADDED = {
    "plain": "gmail yahoo libopendkim rspamd exim strict",
    "reply": "gmail yahoo opendkim libopendkim rspamd exim dkimpy dkimpy-l strict",
    "reply-crlf": "gmail yahoo opendkim libopendkim rspamd exim dkimpy dkimpy-l strict",
    "sender": "gmail yahoo libopendkim rspamd exim dkimpy dkimpy-l strict",
    "robot": "gmail yahoo libopendkim rspamd exim strict",
    # The author signed the absence of Reply-To.
    "relayed": "*",
    "arc": "gmail yahoo libopendkim rspamd exim strict"}

# -A's List-Id on top: the relayed list's own List-Id stays the one its
# signature picks.
ADD_ON_TOP = {**BROKEN_ADD, "relayed": {
    "gmail": "-sender", "libopendkim": "-received ~precedence -errors-to -sender",
    "rspamd": "-sender", "exim": "-sender", "dkimpy": "-sender", "dkimpy-l": "-sender",
    "strict": "~precedence -errors-to -sender +list-id"}}

# Every line at once; and the README's line, whose List-Id, Reply-To and
# X-Loop are those a posting from a domain that does not enforce gets.
ALL_LINES = with_crlf({
    "plain": {"gmail": "+reply-to", "yahoo": "+reply-to", "libopendkim": "-received",
              "rspamd": "+reply-to", "exim": "+reply-to +list-id",
              "strict": "+list-id +precedence +x-loop +reply-to"},
    "reply": {"gmail": "~reply-to", "yahoo": "~reply-to", "opendkim": "~reply-to",
              "libopendkim": "-received ~reply-to", "rspamd": "~reply-to",
              "exim": "~reply-to +list-id", "dkimpy": "~reply-to", "dkimpy-l": "~reply-to",
              "strict": "~reply-to +list-id +precedence +x-loop"},
    "sender": {"gmail": "-sender +reply-to", "yahoo": "+reply-to",
               "libopendkim": "-received -sender", "rspamd": "-sender +reply-to",
               "exim": "-sender +reply-to +list-id", "dkimpy": "-sender",
               "dkimpy-l": "-sender", "strict": "-sender +list-id +precedence +x-loop +reply-to"},
    "robot": {"gmail": "+reply-to", "yahoo": "+reply-to",
              "libopendkim": "-received ~x-loop -errors-to", "rspamd": "+reply-to",
              "exim": "+reply-to +list-id", "strict": "~x-loop -errors-to +list-id +reply-to"},
    "relayed": {"gmail": "-sender +reply-to", "author": "+reply-to", "yahoo": "+reply-to",
                "opendkim": "-list-unsubscribe",
                "libopendkim": "-received ~precedence -list-unsubscribe -errors-to -sender",
                "rspamd": "-sender +reply-to -list-unsubscribe",
                "exim": "-sender -list-unsubscribe +reply-to",
                "dkimpy": "-list-unsubscribe -sender", "dkimpy-l": "-list-unsubscribe -sender",
                "strict": "~precedence -list-unsubscribe -errors-to -sender +list-id +x-loop"
                          " +reply-to"},
    "arc": {"gmail": "+reply-to", "yahoo": "+reply-to", "libopendkim": "-received",
            "rspamd": "+reply-to", "exim": "+reply-to +list-id",
            "strict": "+list-id +precedence +x-loop +reply-to"},
})
# Where the author's signature wins, the relayed posting keeps no Reply-To
# of ours: its list's signatures break as without -I.
ALL_LINES_AUTHOR_WINS = {**ALL_LINES, "relayed": {
    **BROKEN_REMOVE_UNSUBSCRIBE["relayed"],
    "strict": "~precedence -list-unsubscribe -errors-to -sender +list-id +x-loop"}}
README_LINES = with_crlf({
    **BROKEN_R_X,
    "plain": {"libopendkim": "-received", "exim": "+list-id",
              "strict": "+list-id +precedence +x-loop"},
    "reply": {**REPLY_TO_REMOVED, "exim": "-reply-to +list-id",
              "strict": "-reply-to +list-id +precedence +x-loop"},
    "sender": {**BROKEN_R_X["sender"], "exim": "-sender +list-id",
               "strict": "-sender +list-id +precedence +x-loop"},
    "robot": {"libopendkim": "-received ~x-loop -errors-to", "exim": "+list-id",
              "strict": "~x-loop -errors-to +list-id"},
    "relayed": {**BROKEN_R_X["relayed"],
                "strict": "~precedence -errors-to -sender +list-id +x-loop"},
    "arc": {"libopendkim": "-received", "exim": "+list-id",
            "strict": "+list-id +precedence +x-loop"},
})

LIST_HEADER_ROWS = [
    Row(("-k",), {
        ENFORCED: all_but_strict("+precedence", BROKEN["relayed"]),
        f"{NOT_ENFORCED} unaligned": BROKEN,
    }, {ALIGNED: ASKS_REMOVED}),
    Row(("-k", "-r", *XLOOP), {
        ENFORCED: all_but_strict("+precedence +x-loop", BROKEN_R_X["relayed"]),
        f"{NOT_ENFORCED} unaligned": BROKEN_R_X,
    }, {ALIGNED: ASKS_REPLY_TO_REMOVED}),
    Row(("-k", *ADD), {
        ENFORCED: all_but_strict("+precedence", ADD_ON_TOP["relayed"]),
        f"{NOT_ENFORCED} unaligned": ADD_ON_TOP,
    }, {ALIGNED: ASKS_LIST_ID_ADDED}),
    Row(("-k", *ADD_IF_ABSENT), {
        ENFORCED: all_but_strict("+precedence", BROKEN_ADD_IF_ABSENT["relayed"]),
        f"{NOT_ENFORCED} unaligned": BROKEN_ADD_IF_ABSENT,
    }, {ALIGNED: ASKS_LIST_ID_ADDED}),
    Row(("-k", *REPLACE_REPLY_TO), {
        ENFORCED: all_but_strict("+precedence", BROKEN["relayed"]),
        NOT_ENFORCED: BROKEN_REPLACE_REPLY_TO,
        "unaligned": {**BROKEN_REPLACE_REPLY_TO, "relayed": BROKEN["relayed"]},
    }, {ALIGNED: ASKS_REPLY_TO_ADDED, "unaligned": {"relayed": "*"}}),
    Row(("-k", *REMOVE_UNSUBSCRIBE), {
        ENFORCED: all_but_strict("+precedence", BROKEN_REMOVE_UNSUBSCRIBE["relayed"]),
        f"{NOT_ENFORCED} unaligned": BROKEN_REMOVE_UNSUBSCRIBE,
    }, {ALIGNED: ASKS_REMOVED}),
    Row(("-k", "-r", *XLOOP, *ADD, *REPLACE_REPLY_TO, *REMOVE_UNSUBSCRIBE), {
        ENFORCED: all_but_strict("+precedence +x-loop", ALL_LINES_AUTHOR_WINS["relayed"]),
        NOT_ENFORCED: ALL_LINES,
        "unaligned": ALL_LINES_AUTHOR_WINS,
    }, {ALIGNED: ASKS_REPLY_TO_ADDED, "unaligned": {"relayed": "*"}}),
    # The README's line, and the one row run where the From domain's
    # server never answers: Exim's signature of the plain posting stands
    # in the way of its List-Id, the signed Reply-To of the reply in the
    # way of -r; Gmail's of the plain posting covers nothing the line
    # touches, and no lookup is made.
    Row(README, {
        ENFORCED: all_but_strict("+precedence +x-loop", README_LINES["relayed"]),
        f"{NOT_ENFORCED} unaligned": README_LINES,
    }, {ALIGNED: {**ASKS_REPLY_TO_REMOVED, "plain": "libopendkim exim strict",
                  "robot": "libopendkim exim strict", "arc": "libopendkim exim strict"}},
        silent=("plain/gmail", "plain/exim", "reply/gmail")),
]


# ---------------------------------------------------------------------------
# Messages: a header block as a list of fields, each with its continuation
# lines and line ends, as a verifier sees them.
# ---------------------------------------------------------------------------


def lines(text, eol):
    """The text, written with LF, with the posting's line end."""
    return text.encode().replace(b"\n", eol)


def parse(message):
    """(envelope line, fields, body) of a message. The envelope line is
    the "From " line an MTA puts first on the pipe, which the mailer
    drops; each field is (lower-case name, raw bytes)."""
    envelope = b""
    if message.startswith(b"From "):
        end = message.index(b"\n") + 1
        envelope, message = message[:end], message[end:]
    fields = []
    pos = 0
    while pos < len(message):
        end = message.find(b"\n", pos)
        end = len(message) if end < 0 else end + 1
        line = message[pos:end]
        if line in (b"\n", b"\r\n"):
            return envelope, fields, message[end:]
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + line)
        else:
            fields.append((line.split(b":", 1)[0].strip().lower().decode("latin-1"), line))
        pos = end
    raise FrameworkFailure("a message without the end of its header block")


def unparse(envelope, fields, body, eol):
    return envelope + b"".join(raw for _, raw in fields) + eol + body


def add_fields(message, top="", bottom="", eol=b"\n"):
    envelope, fields, body = parse(message)
    new_top = parse(lines(top, eol) + eol)[1] if top else []
    new_bottom = parse(lines(bottom, eol) + eol)[1] if bottom else []
    return unparse(envelope, new_top + fields + new_bottom, body, eol)


def tags(raw):
    return dkim.util.parse_tag_value(raw.split(b":", 1)[1])


def signed_names(raw):
    return [n.strip().lower().decode() for n in re.split(rb":", tags(raw)[b"h"]) if n.strip()]


def picked(fields, names):
    """The instance a verifier takes for each name of h=: the next one
    from the bottom not taken yet, or None (a signed absence)."""
    above = {}
    result = []
    for name in names:
        i = above.get(name, len(fields)) - 1
        while i >= 0 and fields[i][0] != name:
            i -= 1
        above[name] = max(i, 0)
        result.append(fields[i][1] if i >= 0 else None)
    return result


def what_broke(signature, before, after):
    """What changed, of what a signature covers, from message before to
    message after, as "-name", "+name", "~name", "body" (space-separated,
    in the order of its h=; empty when nothing did)."""
    in_envelope, in_fields, in_body = parse(before)
    out_envelope, out_fields, out_body = parse(after)
    name = signature.split(b":", 1)[0].strip().lower().decode()
    if signature not in [raw for _, raw in out_fields]:
        return "-" + name
    # The mailer drops the envelope line only while it is first: moved or
    # changed, it would reach the verifier as the first header line.
    if in_envelope != out_envelope:
        return "envelope"
    names = signed_names(signature)
    changes = []
    for header, old, new in zip(names, picked(in_fields, names), picked(out_fields, names)):
        if old != new:
            change = ("-" if new is None else "+" if old is None else "~") + header
            if change not in changes:
                changes.append(change)
    if in_body != out_body:
        changes.append("body")
    return " ".join(changes)


# ---------------------------------------------------------------------------
# Signing and verifying.
# ---------------------------------------------------------------------------


class Keys:
    """One RSA key pair for the run, published under every (selector,
    domain) a signature uses: to dkimpy through its DNS hook, to
    libopendkim in its key file."""

    def __init__(self, workdir):
        self.private_path = os.path.join(workdir, "private.pem")
        self.file = os.path.join(workdir, "keys")
        run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
             "-out", self.private_path])
        with open(self.private_path, "rb") as f:
            self.private = f.read()
        public = run([OPENSSL, "pkey", "-in", self.private_path, "-pubout", "-outform", "DER"])
        self.record = b"v=DKIM1; k=rsa; p=" + base64.b64encode(public)
        self.names = set()

    def publish(self, selector, domain):
        self.names.add(f"{selector}._domainkey.{domain}")
        with open(self.file, "w") as f:
            for name in sorted(self.names):
                f.write(f"{name} {self.record.decode()}\n")

    def lookup(self, name, timeout=5):
        name = name.decode().rstrip(".")
        return self.record if name in self.names else None


def run(command, input=b""):
    """A tool of the test's own set-up: its output, or a framework failure."""
    result = subprocess.run(command, input=input, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=ENV)
    if result.returncode != 0:
        raise FrameworkFailure(f"{' '.join(command)}: exit {result.returncode}: "
                               f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def sign(message, signer, domain, keys, eol, workdir):
    """The message with the signer's DKIM-Signature on top."""
    keys.publish(signer.name, domain)
    if signer.testmsg:
        # opendkim-testmsg writes its signature with CR LF line ends only
        # with -C (without it, removing the CRs leaves the end of b= twice).
        crlf = message.replace(b"\n", b"\r\n") if eol == b"\n" else message
        signed = run([TESTMSG, "-C", "-d", domain, "-s", signer.name, "-k",
                      keys.private_path, "-t", workdir], crlf)
        return signed.replace(b"\r\n", b"\n") if eol == b"\n" else signed
    d = dkim.DKIM(message, linesep=eol)
    h = None
    if signer.headers:
        h = [n.encode() for n in signer.headers([name for name, _ in parse(message)[1]])]
    return d.sign(signer.name.encode(), domain.encode(), keys.private,
                  canonicalize=tuple(c.encode() for c in signer.canon), include_headers=h,
                  length=signer.length) + message


def arc_seal(message, keys, eol):
    """The message with a forwarder's ARC set on top. dkimpy's arc_sign
    makes a seal that does not verify when it folds with LF: it seals the
    CR LF form, and the set is written with the message's line end, which
    relaxed canonicalisation does not see."""
    keys.publish("arc", ARC_DOMAIN)
    crlf = message.replace(b"\n", b"\r\n") if eol == b"\n" else message
    arc_set = dkim.arc_sign(crlf, b"arc", ARC_DOMAIN.encode(), keys.private,
                            ARC_SRV_ID.encode())
    if len(arc_set) != 3:
        raise FrameworkFailure("arc_sign made no ARC set")
    return b"".join(arc_set).replace(b"\r\n", eol) + message


def build(posting, signer, keys, workdir, domain):
    """The posting signed by the signer as d=domain, as the list gets it."""
    eol = b"\r\n" if posting.crlf else b"\n"
    message = lines(posting.signed, eol)
    if posting.author_domain:
        message = sign(message, AUTHOR, posting.author_domain, keys, eol, workdir)
        message = add_fields(message, posting.relay_top, posting.relay_bottom, eol)
    message = sign(message, signer, domain, keys, eol, workdir)
    if posting.forward_top:
        message = arc_seal(add_fields(message, posting.forward_top, eol=eol), keys, eol)
    return lines(posting.envelope, eol) + add_fields(message, posting.delivery, eol=eol)


def signatures(message):
    """The signatures of a message, (label, raw field): DKIM-Signature
    fields by selector, the ARC set by its ARC-Message-Signature."""
    result = []
    for name, raw in parse(message)[1]:
        if name == "dkim-signature":
            result.append((tags(raw)[b"s"].decode(), raw))
        elif name == "arc-message-signature":
            result.append(("arc", raw))
    return result


def as_delivered(message):
    """What a member's verifier sees: the mailer drops the envelope line."""
    return message[len(parse(message)[0]):]


def dkimpy_verdicts(message, keys):
    message = as_delivered(message)
    verdicts = {}
    dkim_labels = [label for label, _ in signatures(message) if label != "arc"]
    for index, label in enumerate(dkim_labels):
        try:
            verdicts[label] = bool(dkim.DKIM(message).verify(idx=index, dnsfunc=keys.lookup))
        except dkim.DKIMException:
            verdicts[label] = False
    if len(dkim_labels) < len(signatures(message)):
        cv, _, _ = dkim.arc_verify(message, dnsfunc=keys.lookup)
        verdicts["arc"] = cv == dkim.CV_Pass
    return verdicts


def libopendkim_verdicts(message, keys, shim, workdir):
    """libopendkim's verdict on each DKIM-Signature (it knows no ARC)."""
    message = as_delivered(message)
    env = dict(ENV, LD_PRELOAD=shim, QUORVENAL_DKIM_KEYS=keys.file)
    result = subprocess.run([TESTMSG, "-t", workdir], input=message, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    verdicts = {}
    for line in result.stdout.decode().splitlines():
        m = re.fullmatch(r"d=\S+ s=(\S+) (pass|fail) .*", line)
        if not m:
            raise FrameworkFailure(f"opendkim-testmsg (shim): unexpected line {line!r}")
        verdicts[m.group(1)] = m.group(2) == "pass"
    expected = [label for label, _ in signatures(message) if label != "arc"]
    if sorted(verdicts) != sorted(expected):
        raise FrameworkFailure(f"opendkim-testmsg judged {sorted(verdicts)}, not {expected}: "
                               f"{result.stderr.decode(errors='replace').strip()}")
    # Its own verdict, the exit status, is whether one signature passed.
    if (result.returncode == 0) != any(verdicts.values()) or result.returncode not in (0, 70):
        raise FrameworkFailure(f"opendkim-testmsg exit {result.returncode} with {verdicts}")
    return verdicts


# ---------------------------------------------------------------------------
# The DNS. Each column's zone is written for the run; every run of
# quorvenal goes through a runner (this file with --runner) inside
# tests/dns/with_dns, which logs each query the run made.
# ---------------------------------------------------------------------------


def from_domain(posting):
    """The domain of the posting's From address, which DMARC asks about."""
    m = re.search(r"^From:.*@([A-Za-z0-9.-]+)>?\s*$", posting.signed, re.M)
    if not m:
        raise FrameworkFailure(f"{posting.name}: no From address")
    return m.group(1).lower()


def zone_text(column):
    domains = sorted({from_domain(p) for p in POSTINGS})
    return "".join(f"_dmarc.{d} {column.policy.format(domain=d)}\n"
                   for d in domains if column.policy)


def lookup_of(column, domain):
    """The log lines of one lookup of the From domain's policy."""
    return [f"127.0.0.1 TXT {name.format(domain=domain, tld=domain.rsplit('.', 1)[-1])}"
            for name in column.asked]


class Skip(Exception):
    pass


def with_dns_env():
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def start_batch(with_dns, workdir, column, runs, binary, number):
    """Starts a runner under with_dns with the column's zone; runs are
    (words, input path, output path)."""
    base = os.path.join(workdir, f"batch-{number}")
    zone = os.path.join(workdir, f"{column.name}.zone")
    with open(base + ".jobs", "w") as f:
        json.dump({"binary": binary, "runs": runs}, f)
    command = [with_dns, zone, base + ".log", "--", "/usr/bin/python3", "-I",
               os.path.abspath(__file__), "--runner", base + ".jobs", base + ".results"]
    # A session of its own, so that a failure elsewhere can stop it whole.
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=with_dns_env(), start_new_session=True)
    return process, base + ".results"


def stop_batches(batches):
    """Ends the runners still at work, with every process they started."""
    for _, (process, _) in batches:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def finish_batch(process, results):
    out, err = process.communicate()
    err = err.decode(errors="replace")
    if process.returncode == 77:
        raise Skip(err[err.find("SKIP: ") + 6:].strip() if "SKIP: " in err else err.strip())
    if process.returncode != 0:
        raise FrameworkFailure(f"the runner under with_dns exited {process.returncode}: "
                               f"{(out.decode(errors='replace') + err).strip()}")
    with open(results) as f:
        return json.load(f)


def runner(jobs, results):
    """Inside with_dns: each run of quorvenal in turn, with the queries
    logged while it ran. Every query waits for its answer or its timeout
    within the run, so the server has logged it before the run ends."""
    log = os.environ["QUORVENAL_DNS_QUERYLOG"]
    with open(jobs) as f:
        batch = json.load(f)
    out = []
    for words, input_path, output_path in batch["runs"]:
        before = os.path.getsize(log)
        with open(input_path, "rb") as i, open(output_path, "wb") as o:
            result = subprocess.run([batch["binary"], *words], stdin=i, stdout=o,
                                    stderr=subprocess.PIPE, env=ENV)
        with open(log, "rb") as f:
            f.seek(before)
            queries = f.read().decode("ascii").splitlines()
        out.append({"status": result.returncode,
                    "stderr": result.stderr.decode(errors="replace"), "queries": queries})
    with open(results, "w") as f:
        json.dump(out, f)
    return 0


# ---------------------------------------------------------------------------
# The run.
# ---------------------------------------------------------------------------


def check_pins(rows):
    postings = {p.name for p in POSTINGS}
    labels = {s.name for s in SIGNERS} | {"author", "arc"}
    signers = {s.name for s in SIGNERS}
    columns = {c.name for c in COLUMNS}
    for row in rows:
        for key, pins in row.broken.items():
            if not set(key.split()) <= columns:
                raise FrameworkFailure(f"row {row.words}: unknown column {key}")
            for posting, broken in pins.items():
                if posting not in postings or not set(broken) <= labels:
                    raise FrameworkFailure(f"row {row.words}: unknown cell {posting} {broken}")
        for key, asks in row.asks.items():
            if not set(key.split()) <= columns:
                raise FrameworkFailure(f"row {row.words}: unknown column {key}")
            for posting, names in asks.items():
                if posting not in postings or not set(names.split()) <= signers | {"*"}:
                    raise FrameworkFailure(f"row {row.words}: unknown cell {posting} {names}")
        for cell in row.silent:
            posting, _, signer = cell.partition("/")
            if posting not in postings or signer not in signers:
                raise FrameworkFailure(f"row {row.words}: unknown silent cell {cell}")


def check_before(messages, keys, shim, workdir):
    """Every signature verifies before quorvenal, by both verifiers."""
    for posting, signer, message in messages:
        for verifier, verdicts in (("dkimpy", dkimpy_verdicts(message, keys)),
                                   ("libopendkim",
                                    libopendkim_verdicts(message, keys, shim, workdir))):
            if not all(verdicts.values()):
                raise FrameworkFailure(f"{posting.name}/{signer.name} before quorvenal: "
                                       f"{verifier} says {verdicts}")


def pin_for(table, column):
    """The entry of a column in a dict keyed by column names."""
    for key, value in table.items():
        if column.name in key.split():
            return value
    return {}


def list_lines(words):
    """The list's lines a run of these words adds, each with whether it
    is always added: (line, kind), kind "-x", "-A", "-a" or "-I"."""
    lines_ = [(b"Precedence: bulk", "always")]
    i = 0
    while i < len(words):
        if words[i] == "-x":
            lines_.append((b"X-Loop: " + words[i + 1].encode(), "always"))
        if words[i] in ("-A", "-a", "-I") and not words[i + 1].rstrip().endswith(":"):
            lines_.append((words[i + 1].encode(), words[i]))
        i += 2 if words[i] in ("-x", "-A", "-a", "-I") else 1
    return lines_


# The lines -k adds whatever a signature says of their absence.
ALWAYS_ADDED = {"+precedence", "+x-loop"}


def counts(label, raw, domain):
    """Whether a verifier counts the signature: the ARC set (of one
    instance here), or a DKIM signature whose d= is aligned with the From
    domain (the same, or under the same organisational domain: the last
    two labels, for every domain of this table)."""
    if label == "arc":
        return True
    d = tags(raw)[b"d"].decode().lower()
    return d == domain or d.split(".")[-2:] == domain.split(".")[-2:]


def missing_lines(words, message, out, honoured):
    """The list's lines that the output lacks though it must have them:
    Precedence and X-Loop always; -A, -I, and -a where the posting has
    no field of that name, unless the signatures won."""
    _, in_fields, _ = parse(message)
    _, out_fields, _ = parse(out)
    have = {raw.rstrip(b"\r\n") for _, raw in out_fields}
    missing = []
    for line, kind in list_lines(words):
        name = line.split(b":", 1)[0].strip().lower().decode()
        if kind != "always" and honoured:
            continue
        if kind == "-a" and name in [n for n, _ in in_fields]:
            continue
        if line not in have:
            missing.append(line.decode())
    return missing


class Verifier:
    """The verdicts of both verifiers on an output, each output judged
    once: outputs that are the same bytes share them."""

    def __init__(self, keys, shim, workdir):
        self.keys, self.shim, self.workdir = keys, shim, workdir
        self.seen = {}

    def verdicts(self, out):
        if out not in self.seen:
            self.seen[out] = (dkimpy_verdicts(out, self.keys),
                              libopendkim_verdicts(out, self.keys, self.shim, self.workdir))
        return self.seen[out]


@dataclass
class Run:
    row_index: int
    row: object
    column: object
    posting: object
    signer: object
    message: bytes
    input_path: str
    output_path: str


def plan(rows, messages, unaligned_messages):
    """Every run: each row in each of its columns, over each message;
    the silent column only over the row's few silent cells."""
    runs = []
    for row_index, row in enumerate(rows):
        for column in COLUMNS:
            if column.name not in row.columns and not (column.name == "silent" and row.silent):
                continue
            for posting, signer, message, path in (unaligned_messages if column.unaligned
                                                   else messages):
                if column.name == "silent" and f"{posting.name}/{signer.name}" not in row.silent:
                    continue
                out = f"{path}.{len(runs)}.out"
                runs.append(Run(row_index, row, column, posting, signer, message, path, out))
    return runs


def judge(run, result, verifier):
    """The run's cells: (what broke each signature, the differences from
    the pins and between the judges)."""
    title = f"{shlex.join(run.row.words) or '(no options)'} [{run.column.name}]"
    name = f"{run.posting.name}/{run.signer.name}"
    differences = []
    if result["status"] != 0 or result["stderr"]:
        failure = f"{title}: {name}: quorvenal exit {result['status']}: {result['stderr']}"
        return [], [failure], False
    with open(run.output_path, "rb") as f:
        out = f.read()
    asked = result["queries"]
    pinned_asks = pin_for(run.row.asks, run.column).get(run.posting.name, "").split()
    asks = "*" in pinned_asks or run.signer.name in pinned_asks
    expected = lookup_of(run.column, from_domain(run.posting)) if asks else []
    if asked != expected:
        differences.append(f"{title}: {name}: asked {asked}, pinned {expected}")
    honoured = bool(asked) and run.column.signatures_win
    kept = "-k" in run.row.words and (honoured or not asked)
    missing = missing_lines(run.row.words, run.message, out, honoured)
    if missing:
        differences.append(f"{title}: {name}: the list's lines {missing} are missing")
    by_dkimpy, by_libopendkim = verifier.verdicts(out)
    observed = []
    for label, raw in signatures(run.message):
        cell = name + (f" ({label})" if label != run.signer.name else "")
        broke = what_broke(raw, run.message, out)
        verdicts = {by_dkimpy[label], by_libopendkim.get(label, by_dkimpy[label])}
        if verdicts != {not broke}:
            differences.append(f"{title}: {cell}: dkimpy {by_dkimpy[label]}, libopendkim "
                               f"{by_libopendkim.get(label, '-')}, yet what it covers is "
                               f"{broke or 'unchanged'!r}")
        # Where the signatures won, or the rules broke none that counts,
        # one that counts breaks by the lines added without weighing alone.
        if (kept and counts(label, raw, from_domain(run.posting))
                and set(broke.split()) - ALWAYS_ADDED):
            differences.append(f"{title}: {cell} counts, yet {broke!r} broke it")
        pinned = pin_for(run.row.broken, run.column).get(run.posting.name, {}).get(label, "")
        if broke != pinned:
            differences.append(f"{title}: {cell}: {broke or 'survives'!r}, "
                               f"pinned {pinned or 'survives'!r}")
        observed.append((run.posting.name, label, broke))
    return observed, differences, bool(asked)


def report(row, results):
    """The row's figures, a line per column, with what broke."""
    print(f"quorvenal {shlex.join(row.words) or '(no options)'}:")
    for column, (observed, lookups, runs) in results:
        survivors = sum(not broke for _, _, broke in observed)
        print(f"  {column.name:10} {survivors:2} of {len(observed)} signatures survive, "
              f"{lookups:2} of {runs} runs looked the policy up")
        broken = {}
        for posting, label, broke in observed:
            if broke:
                broken.setdefault(posting, {})[label] = broke
        for posting, signatures_ in broken.items():
            print(f"    {posting:11}" + "; ".join(f"{k} {v}" for k, v in signatures_.items()))


def main(binary, shim, with_dns):
    rows = ROWS + LIST_HEADER_ROWS
    check_pins(rows)
    start = time.monotonic()
    differences = []
    with tempfile.TemporaryDirectory() as workdir:
        for column in COLUMNS:
            with open(os.path.join(workdir, f"{column.name}.zone"), "w") as f:
                f.write(zone_text(column))
        # Whether namespaces can be had, before anything is signed.
        finish_batch(*start_batch(with_dns, workdir, COLUMNS[0], [], binary, "probe"))
        keys = Keys(workdir)
        messages, unaligned = [], []
        for p in POSTINGS:
            for s in SIGNERS:
                for group, domain in ((messages, p.domain), (unaligned, UNALIGNED_DOMAIN)):
                    path = os.path.join(workdir, f"{p.name}.{s.name}.{len(group)}"
                                        f"{'.u' if group is unaligned else ''}.eml")
                    message = build(p, s, keys, workdir, domain)
                    with open(path, "wb") as f:
                        f.write(message)
                    group.append((p, s, message, path))
        check_before([m[:3] for m in messages + unaligned], keys, shim, workdir)
        runs = plan(rows, messages, unaligned)
        # The silent column's runs wait out the lookup's deadline: each in
        # a namespace of its own, all at once, beside the others.
        batches = []
        for column in COLUMNS:
            mine = [r for r in runs if r.column is column]
            groups = [[r] for r in mine] if column.name == "silent" else [mine]
            for group in groups:
                if group:
                    jobs = [(r.row.words, r.input_path, r.output_path) for r in group]
                    batches.append((group, start_batch(with_dns, workdir, column, jobs, binary,
                                                       len(batches))))
        verifier = Verifier(keys, shim, workdir)
        by_row = {}
        try:
            for group, started in batches:
                for run, result in zip(group, finish_batch(*started)):
                    observed, run_differences, looked_up = judge(run, result, verifier)
                    differences += run_differences
                    cell = by_row.setdefault((run.row_index, COLUMNS.index(run.column)),
                                             [[], 0, 0])
                    cell[0] += observed
                    cell[1] += looked_up
                    cell[2] += 1
        finally:
            stop_batches(batches)
        for r, row in enumerate(rows):
            report(row, [(column, by_row[r, c]) for c, column in enumerate(COLUMNS)
                         if (r, c) in by_row])
    print(f"{len(messages) + len(unaligned)} messages, {len(rows)} rows, {len(runs)} runs, "
          f"{len(verifier.seen)} outputs verified, {time.monotonic() - start:.1f} s")
    if differences:
        print("FAIL: cells differ from the table:", *differences, sep="\n  ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--runner":
        sys.exit(runner(sys.argv[2], sys.argv[3]))
    if len(sys.argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(99)
    try:
        sys.exit(main(*sys.argv[1:]))
    except Skip as e:
        print(f"SKIP: {e}", file=sys.stderr)
        sys.exit(77)
    except FrameworkFailure as e:
        print(f"ERROR: {e}", file=sys.stderr)
        sys.exit(99)
