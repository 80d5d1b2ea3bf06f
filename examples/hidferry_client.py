#!/usr/bin/env python3
"""A client of one hidferry relay (protocol: docs/PROTOCOL.md). Standard library only.

Connects to a relay, prints the device information, optionally sends an output report,
sends a feature report and fetches one, then prints input reports as they arrive.

    hidferry_client.py HOST PORT [--output HEX] [--feature HEX] [--get-feature ID:LEN]
                       [--listen SECONDS] [--count N] [--trace]
    hidferry_client.py --browse [--listen SECONDS]     (needs python3-zeroconf)

HEX is a report as hexadecimal bytes, its first byte the report id ("00 07" or "0007").
Each result is one line: "device-info {json}", "output-report sent ..", "feature-report
sent ..", "feature-report refused", "feature-report ID: ..", "input-report ..". With
--trace every packet is also shown raw ("> .." sent, "< .." received).
Exit status: 0 done, 1 connection or protocol failure, 2 bad arguments.
"""

import argparse
import json
import select
import socket
import struct
import sys
import time

CMD_SEND_FEATURE = 0
CMD_REPORT = 1
CMD_GET_FEATURE = 2
CMD_DEVICE_INFO = 3
CMD_DEVICE_INFO_ERROR = 253
CMD_FEATURE_ERROR = 254
MAX_PAYLOAD = 65532


class ProtocolError(Exception):
    pass


def hexbytes(data):
    return " ".join("%02x" % b for b in data)


def parse_hex(text):
    digits = "".join(text.split())
    try:
        data = bytes.fromhex(digits)
    except ValueError:
        raise argparse.ArgumentTypeError("not hexadecimal bytes: %r" % text)
    if not data or len(data) > MAX_PAYLOAD:
        raise argparse.ArgumentTypeError("a report is 1 to %d bytes" % MAX_PAYLOAD)
    return data


def parse_get_feature(text):
    try:
        rid, length = text.split(":")
        rid, length = int(rid, 0), int(length, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("expected ID:LENGTH, e.g. 5:17")
    if not 0 <= rid <= 255 or not 1 <= length <= MAX_PAYLOAD:
        raise argparse.ArgumentTypeError("report id 0-255, length 1-%d" % MAX_PAYLOAD)
    return rid, length


# --- BSON (bsonspec.org), the subset the relay sends -------------------------------------

def bson_decode(doc):
    """Decodes one whole document; raises ProtocolError on anything malformed."""
    value, end = _bson_document(doc, 0)
    if end != len(doc):
        raise ProtocolError("BSON: %d bytes after the document" % (len(doc) - end))
    return value


def _bson_document(buf, pos, as_list=False):
    if pos + 5 > len(buf):
        raise ProtocolError("BSON: truncated document")
    (size,) = struct.unpack_from("<i", buf, pos)
    end = pos + size
    if size < 5 or end > len(buf) or buf[end - 1] != 0:
        raise ProtocolError("BSON: bad document size %d" % size)
    out = {}
    pos += 4
    while pos < end - 1:
        kind = buf[pos]
        nul = buf.index(b"\0", pos + 1, end)
        key = buf[pos + 1:nul].decode("utf-8")
        pos = nul + 1
        if kind == 0x02:  # string
            (n,) = struct.unpack_from("<i", buf, pos)
            if n < 1 or pos + 4 + n > end or buf[pos + 3 + n] != 0:
                raise ProtocolError("BSON: bad string %r" % key)
            out[key] = buf[pos + 4:pos + 3 + n].decode("utf-8")
            pos += 4 + n
        elif kind == 0x10:  # int32
            (out[key],) = struct.unpack_from("<i", buf, pos)
            pos += 4
        elif kind == 0x12:  # int64
            (out[key],) = struct.unpack_from("<q", buf, pos)
            pos += 8
        elif kind == 0x01:  # double
            (out[key],) = struct.unpack_from("<d", buf, pos)
            pos += 8
        elif kind == 0x08:  # boolean
            out[key] = buf[pos] != 0
            pos += 1
        elif kind == 0x0A:  # null
            out[key] = None
        elif kind in (0x03, 0x04):  # document, array
            out[key], pos = _bson_document(buf, pos, as_list=kind == 0x04)
        else:
            raise ProtocolError("BSON: element type 0x%02x of %r not handled" % (kind, key))
        if pos > end - 1:
            raise ProtocolError("BSON: element %r runs past the document" % key)
    if as_list:
        return [out[k] for k in sorted(out, key=int)], end
    return out, end


# --- the relay connection ------------------------------------------------------------------

class Relay:
    def __init__(self, host, port, trace=False, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Notice a relay that went away without a word (the relay probes us the same way).
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self.sock.settimeout(None)
        self.buf = bytearray()
        self.trace = trace

    def close(self):
        self.sock.close()

    def send(self, command, payload):
        if len(payload) > MAX_PAYLOAD:
            raise ValueError("payload too long")
        packet = struct.pack("<BH", command, len(payload)) + bytes(payload)
        if self.trace:
            print(">", hexbytes(packet), flush=True)
        self.sock.sendall(packet)

    def receive(self, deadline):
        """The next packet as (command, payload), or None when the deadline passes."""
        while True:
            if len(self.buf) >= 3:
                command, length = struct.unpack_from("<BH", self.buf, 0)
                if len(self.buf) >= 3 + length:
                    packet = bytes(self.buf[:3 + length])
                    del self.buf[:3 + length]
                    if self.trace:
                        print("<", hexbytes(packet), flush=True)
                    return command, packet[3:]
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ProtocolError("the relay closed the connection")
            self.buf += chunk

    def answer(self, wanted, deadline):
        """Packets until one whose command is in `wanted`; input reports on the way are
        printed, since answers and input reports share one stream."""
        while True:
            got = self.receive(deadline)
            if got is None:
                raise ProtocolError("no answer within the time")
            command, payload = got
            if command in wanted:
                return command, payload
            if command == CMD_REPORT:
                print_input(payload)
            else:
                raise ProtocolError("unexpected packet %d (%d bytes)" % (command, len(payload)))


def print_input(payload):
    print("input-report", hexbytes(payload), flush=True)


def run(args):
    relay = Relay(args.host, args.port, trace=args.trace)
    print("connected to %s:%d" % (args.host, args.port), flush=True)
    wait = lambda: time.monotonic() + args.timeout
    try:
        relay.send(CMD_DEVICE_INFO, b"\0")
        command, payload = relay.answer({CMD_DEVICE_INFO, CMD_DEVICE_INFO_ERROR}, wait())
        if command == CMD_DEVICE_INFO_ERROR:
            print("device-info unavailable", flush=True)
        else:
            print("device-info", json.dumps(bson_decode(payload)), flush=True)

        if args.output is not None:
            relay.send(CMD_REPORT, args.output)  # never answered
            print("output-report sent", hexbytes(args.output), flush=True)

        if args.feature is not None:
            # A refusal is the only answer; the next request's answer comes after it, so
            # it tells a taken report from a refused one.
            relay.send(CMD_SEND_FEATURE, args.feature)
            if args.get_feature is None:
                relay.send(CMD_DEVICE_INFO, b"\0")
                command, _ = relay.answer({CMD_FEATURE_ERROR, CMD_DEVICE_INFO, CMD_DEVICE_INFO_ERROR}, wait())
                refused = command == CMD_FEATURE_ERROR
                if refused:  # the device-info answer still follows
                    relay.answer({CMD_DEVICE_INFO, CMD_DEVICE_INFO_ERROR}, wait())
                print("feature-report refused" if refused else
                      "feature-report sent " + hexbytes(args.feature), flush=True)

        if args.get_feature is not None:
            rid, length = args.get_feature
            relay.send(CMD_GET_FEATURE, bytes([rid]) + bytes(length - 1))
            command, payload = relay.answer({CMD_GET_FEATURE, CMD_FEATURE_ERROR}, wait())
            if args.feature is not None:
                if command == CMD_FEATURE_ERROR:
                    print("feature-report refused", flush=True)
                    command, payload = relay.answer({CMD_GET_FEATURE, CMD_FEATURE_ERROR}, wait())
                else:
                    print("feature-report sent", hexbytes(args.feature), flush=True)
            if command == CMD_FEATURE_ERROR:
                print("feature-report %d refused" % rid, flush=True)
            else:
                print("feature-report %d:" % rid, hexbytes(payload), flush=True)

        # Input reports until the time is up or enough have come.
        seen = 0
        end = time.monotonic() + args.listen
        while args.count == 0 or seen < args.count:
            got = relay.receive(end)
            if got is None:
                break
            command, payload = got
            if command != CMD_REPORT:
                raise ProtocolError("unexpected packet %d (%d bytes)" % (command, len(payload)))
            print_input(payload)
            seen += 1
    finally:
        relay.close()


def browse(seconds):
    try:
        from zeroconf import ServiceBrowser, Zeroconf
    except ImportError:
        print("browsing needs python3-zeroconf", file=sys.stderr)
        return 1

    class Listener:
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name)
            if info is None:
                return
            txt = {k.decode(): (v or b"").decode() for k, v in info.properties.items()}
            print("relay", json.dumps({"instance": name, "host": info.server, "port": info.port,
                                       "addresses": info.parsed_addresses(), "txt": txt}), flush=True)

        def remove_service(self, zc, type_, name):
            print("gone", name, flush=True)

        def update_service(self, zc, type_, name):
            pass

    zc = Zeroconf()
    try:
        ServiceBrowser(zc, "_pnud._tcp.local.", Listener())
        time.sleep(seconds)
    finally:
        zc.close()
    return 0


def main(argv):
    p = argparse.ArgumentParser(description="Talk to one hidferry relay.")
    p.add_argument("host", nargs="?")
    p.add_argument("port", nargs="?", type=int)
    p.add_argument("--output", type=parse_hex, help="send this output report")
    p.add_argument("--feature", type=parse_hex, help="send this feature report")
    p.add_argument("--get-feature", type=parse_get_feature, metavar="ID:LEN",
                   help="fetch feature report ID, LEN bytes long")
    p.add_argument("--listen", type=float, default=5.0, help="seconds to print input reports (5)")
    p.add_argument("--count", type=int, default=0, help="stop after this many input reports")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for an answer (5)")
    p.add_argument("--trace", action="store_true", help="show every packet")
    p.add_argument("--browse", action="store_true", help="list announced relays (python3-zeroconf)")
    args = p.parse_args(argv)
    if args.browse:
        return browse(args.listen)
    if args.host is None or args.port is None:
        p.error("HOST and PORT are required")
    try:
        run(args)
    except (OSError, ProtocolError) as e:
        print("error:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
