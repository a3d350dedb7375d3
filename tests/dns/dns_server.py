#!/usr/bin/python3
"""The tests' own DNS server: the zone of a file, over UDP, each query
logged before it is answered. tests/dns/with_dns starts it in private
namespaces and documents the zone's format; this file only serves it.

Usage: dns_server.py --log QUERYLOG --ready FIFO ZONEFILE

It answers at 127.0.0.1 and ::1 (where the namespace has IPv6) and listens
silently at 127.0.0.2, 127.0.0.3 and 127.0.0.4: their queries are logged,
never answered. Once every socket is bound it writes "ready" (with
" ipv6" when ::1 answers too) and a newline to FIFO.
"""

import argparse
import heapq
import selectors
import shlex
import socket
import struct
import sys
import time

TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "MX": 15, "TXT": 16, "AAAA": 28, "OPT": 41}
TYPE_NAMES = {number: name for name, number in TYPES.items()}
BEHAVIOURS = {"SERVFAIL", "REFUSED", "SILENT", "MALFORMED", "TRUNCATED", "NORECURSION",
              "WRONG-ID", "WRONG-QUESTION", "DELAY"}
ANSWERING = [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]
SILENT = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def wire_name(name):
    out = b""
    for label in name.split(".") if name else []:
        raw = label.encode("ascii")
        if not 0 < len(raw) < 64:
            raise ValueError(f"bad label in {name!r}")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def txt_rdata(strings):
    out = b""
    for s in strings:
        raw = s.encode("utf-8")
        # A string longer than a character-string goes in several.
        chunks = [raw[i:i + 255] for i in range(0, len(raw), 255)] or [b""]
        for chunk in chunks:
            out += bytes([len(chunk)]) + chunk
    return out


def rdata_of(rtype, data, where):
    if rtype == "TXT":
        return txt_rdata(data)
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, data[0])
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, data[0])
    if rtype == "CNAME" or rtype == "NS":
        return wire_name(data[0].lower().rstrip("."))
    if rtype == "MX":
        return struct.pack("!H", int(data[0])) + wire_name(data[1].lower().rstrip("."))
    raise ValueError(f"{where}: no type {rtype}")


class Zone:
    def __init__(self, path):
        self.records = {}     # name: [(type number, rdata)]
        self.behaviours = {}  # name: [(behaviour, TXT rdata of a forged answer)]
        self.delays = {}      # name: seconds before its answer leaves
        self.names = set()    # every owner and every name above one
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                where = f"{path}:{number}"
                words = shlex.split(line, comments=False, posix=True)
                if len(words) < 2:
                    raise ValueError(f"{where}: a name and a type are needed")
                name = words[0].lower().rstrip(".")
                kind = words[1].upper()
                if kind == "DELAY":
                    self.delays[name] = int(words[2]) / 1000
                elif kind in BEHAVIOURS:
                    self.behaviours.setdefault(name, []).append((kind, txt_rdata(words[2:])))
                else:
                    self.records.setdefault(name, []).append(
                        (TYPES[kind], rdata_of(kind, words[2:], where)))
                labels = name.split(".")
                for i in range(len(labels)):
                    self.names.add(".".join(labels[i:]))
        self.names.add("")

    def resolve(self, qname, qtype):
        """The answer records and the rcode, CNAMEs followed in the zone."""
        answers, name = [], qname
        for _ in range(16):
            records = self.records.get(name, [])
            cnames = [data for rtype, data in records if rtype == TYPES["CNAME"]]
            if cnames and qtype != TYPES["CNAME"]:
                answers.append((name, TYPES["CNAME"], cnames[0]))
                name = read_name(cnames[0], 0)[0]
                continue
            answers += [(name, rtype, data) for rtype, data in records if rtype == qtype]
            return answers, 0 if name in self.names else 3
        return answers, 2


def read_name(packet, at):
    labels = []
    while True:
        length = packet[at]
        if length == 0:
            return ".".join(labels), at + 1
        if length & 0xC0:
            raise ValueError("compressed name in a query")
        labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length


def record(name, rtype, rdata, ttl=60):
    return wire_name(name) + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def message(qid, flags, question, answers, additional=b"", counts=None):
    an, ar = counts if counts else (len(answers), 1 if additional else 0)
    head = struct.pack("!HHHHHH", qid, flags, 1, an, 0, ar)
    return head + question + b"".join(answers) + additional


def replies(zone, packet):
    """The datagrams that answer one query, in the order they are sent."""
    qid, qflags, qdcount, _, _, arcount = struct.unpack("!HHHHHH", packet[:12])
    qname, at = read_name(packet, 12)
    qname = qname.lower()
    qtype, qclass = struct.unpack("!HH", packet[at:at + 4])
    question = packet[12:at + 4]
    # An OPT record where the query had one: a payload of 1232 bytes.
    opt = b"\0" + struct.pack("!HHIH", TYPES["OPT"], 1232, 0, 0) if arcount else b""
    # QR, RD as asked, AA and RA.
    flags = 0x8000 | (qflags & 0x0100) | 0x0400 | 0x0080
    out = []
    for behaviour, forged in zone.behaviours.get(qname, []):
        if behaviour == "SILENT":
            return []
        if behaviour in ("SERVFAIL", "REFUSED"):
            return [message(qid, flags | (2 if behaviour == "SERVFAIL" else 5), question, [], opt)]
        if behaviour == "TRUNCATED":
            return [message(qid, flags | 0x0200, question, [], opt)]
        if behaviour == "NORECURSION":
            return [message(qid, flags & ~0x0480, question, [], opt)]
        if behaviour == "MALFORMED":
            # One answer announced, half of it sent.
            whole = record(qname, qtype, b"\x05bogus")
            return [message(qid, flags, question, [whole[:len(whole) // 2]], b"", (1, 0))]
        if behaviour == "WRONG-ID":
            out.append(message(qid ^ 0x5A5A, flags, question,
                               [record(qname, TYPES["TXT"], forged)], opt))
        if behaviour == "WRONG-QUESTION":
            other = "forged." + qname
            out.append(message(qid, flags, wire_name(other) + question[-4:],
                               [record(other, TYPES["TXT"], forged)], opt))
    answers, rcode = zone.resolve(qname, qtype)
    out.append(message(qid, flags | rcode, question,
                       [record(name, rtype, data) for name, rtype, data in answers], opt))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("zone")
    args = parser.parse_args()
    zone = Zone(args.zone)
    log = open(args.log, "a", encoding="ascii", errors="replace")
    selector = selectors.DefaultSelector()
    pending = []  # (when, order, socket, datagram, peer): answers held back by DELAY
    ipv6 = False
    for address, family in ANSWERING + [(a, socket.AF_INET) for a in SILENT]:
        sock = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            sock.bind((address, 53))
        except OSError as e:
            if family == socket.AF_INET6:
                print(f"dns_server.py: no IPv6 here ({e}): ::1 does not answer", file=sys.stderr)
                sock.close()
                continue
            raise
        ipv6 = ipv6 or family == socket.AF_INET6
        selector.register(sock, selectors.EVENT_READ, (address, address in SILENT))
    with open(args.ready, "w", encoding="ascii") as ready:
        ready.write("ready ipv6\n" if ipv6 else "ready\n")
    order = 0
    while True:
        timeout = max(0, pending[0][0] - time.monotonic()) if pending else None
        for key, _ in selector.select(timeout):
            address, silent = key.data
            packet, peer = key.fileobj.recvfrom(65535)
            try:
                qname, at = read_name(packet, 12)
                qtype = struct.unpack("!H", packet[at:at + 2])[0]
                log.write(f"{address} {TYPE_NAMES.get(qtype, f'TYPE{qtype}')} {qname.lower()}\n")
            except (ValueError, IndexError, struct.error):
                log.write(f"{address} unreadable query\n")
                log.flush()
                continue
            log.flush()
            if not silent:
                when = time.monotonic() + zone.delays.get(qname.lower(), 0)
                for datagram in replies(zone, packet):
                    order += 1
                    heapq.heappush(pending, (when, order, key.fileobj, datagram, peer))
        while pending and pending[0][0] <= time.monotonic():
            _, _, sock, datagram, peer = heapq.heappop(pending)
            sock.sendto(datagram, peer)


if __name__ == "__main__":
    main()
