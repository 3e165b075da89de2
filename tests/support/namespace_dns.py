#!/usr/bin/python3
# Runs a command in the network and mount namespace this script was started in (by
# "unshare --user --map-root-user --net --mount") with a resolver of the test's own: the loopback is up,
# /etc/resolv.conf names 127.0.0.1, where this script's name server listens, and the hosts file and
# nsswitch.conf are the test's where it gives them. Orderly-end signals are passed on to the command.
#
#   namespace_dns.py PROGRAM [ARG]...
#
# Set by the environment (every one may be absent):
#   ZANDREL_NS_RESOLV_CONF  resolv.conf's text (default: the name server alone, the C library's options)
#   ZANDREL_NS_HOSTS        the hosts file's text
#   ZANDREL_NS_NSSWITCH     nsswitch.conf's text
#   ZANDREL_NS_ZONE         "name=ipv4[,ipv4...];..." the names the server answers (A records; AAAA without
#                           records), every other name with NXDOMAIN; absent, the server never answers
#   ZANDREL_NS_DROP_AAAA    "1": AAAA queries are never answered (as some routers do)
#   ZANDREL_NS_TRUNCATE     a name whose queries (its own and its subdomains') are answered over UDP with the
#                           truncated flag and no records, so that the C library asks again over TCP, where the
#                           server takes the connection and never answers
#   ZANDREL_NS_TCP_HOLD     seconds after which a TCP connection the server took is closed (absent: never)
#   ZANDREL_NS_TCP_ANSWER   seconds after which each query over TCP is answered as over UDP, never truncated
#                           (absent: queries over TCP are never answered)
#   ZANDREL_NS_IPV4         an IPv4 address added to the loopback, so the namespace has IPv4 beyond it
#   ZANDREL_NS_IPV6         an IPv6 address added to the loopback (a desktop's link-local fe80::...), so the
#                           namespace has IPv6 beyond it and the C library asks for AAAA records
#   ZANDREL_NS_QUERY_LOG    a file that gets one line "NAME TYPE" for every query the server takes
#
# Exit code 77 when the namespace cannot be set up; else the command's own (128 + N when signal N ended it).
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SIOCSIFFLAGS = 0x8914
SIOCSIFADDR = 0x8916
IFF_UP, IFF_LOOPBACK, IFF_RUNNING = 0x1, 0x8, 0x40
TYPE_A, TYPE_AAAA = 1, 28
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA"}
NXDOMAIN = 3


def interface_request(name, flags_or_address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if isinstance(flags_or_address, int):
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", name, flags_or_address))
        else:
            sin = struct.pack("HH4s8x", socket.AF_INET, 0, socket.inet_aton(flags_or_address))
            fcntl.ioctl(s, SIOCSIFADDR, struct.pack("16s16s8x", name, sin))


def add_ipv6_address(address):
    # struct in6_ifreq: the address, its prefix length, the interface's index.
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, SIOCSIFADDR, struct.pack("16sIi", socket.inet_pton(socket.AF_INET6, address), 64,
                                                socket.if_nametoindex("lo")))


def set_up_network():
    interface_request(b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING)
    ipv4 = os.environ.get("ZANDREL_NS_IPV4")
    if ipv4:
        interface_request(b"lo:1", ipv4)
    ipv6 = os.environ.get("ZANDREL_NS_IPV6")
    if ipv6:
        add_ipv6_address(ipv6)


def replace_file(path, text):
    with tempfile.NamedTemporaryFile("w", prefix="namespace-dns-", delete=False) as f:
        f.write(text)
    try:
        subprocess.run(["mount", "--bind", f.name, path], check=True)
    finally:
        os.unlink(f.name)


def replace_files():
    replace_file("/etc/resolv.conf", os.environ.get("ZANDREL_NS_RESOLV_CONF", "nameserver 127.0.0.1\n"))
    for variable, path in (("ZANDREL_NS_HOSTS", "/etc/hosts"), ("ZANDREL_NS_NSSWITCH", "/etc/nsswitch.conf")):
        if variable in os.environ:
            replace_file(path, os.environ[variable])


def read_zone():
    text = os.environ.get("ZANDREL_NS_ZONE")
    if text is None:
        return None
    zone = {}
    for entry in filter(None, text.split(";")):
        name, addresses = entry.split("=", 1)
        zone[name.lower().rstrip(".")] = addresses.split(",")
    return zone


def question_of(query):
    pos, labels = 12, []
    while query[pos] != 0:
        length = query[pos]
        labels.append(query[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
    return ".".join(labels).lower(), qtype, pos + 5


def truncated(name, truncate):
    return truncate and (name == truncate or name.endswith("." + truncate))


def reply(query, end, flags, records=b""):
    flags |= 0x8000 | (struct.unpack("!H", query[2:4])[0] & 0x0100) | 0x0080
    header = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], flags, 1, len(records) // 16, 0, 0)
    return header + query[12:end] + records


def answer_for(query, zone, drop_aaaa, truncate):
    """The reply to query, or None for no reply at all."""
    name, qtype, end = question_of(query)
    if truncated(name, truncate):
        return reply(query, end, 0x0200)
    if zone is None or (qtype == TYPE_AAAA and drop_aaaa):
        return None
    records = b""
    if qtype == TYPE_A and name in zone:
        for address in zone[name]:
            records += struct.pack("!HHHIH4s", 0xC00C, TYPE_A, 1, 60, 4, socket.inet_aton(address))
    return reply(query, end, NXDOMAIN if name not in zone else 0, records)


def hold_connections(tcp, hold):
    """Takes every TCP connection and never answers; closes each after hold seconds where hold is given."""
    held = []
    while True:
        try:
            connection, _ = tcp.accept()
        except OSError:
            return
        held.append(connection)
        if hold:
            closer = threading.Timer(hold, connection.close)
            closer.daemon = True
            closer.start()


def receive_exactly(connection, size):
    data = b""
    while len(data) < size:
        part = connection.recv(size - len(data))
        if not part:
            return None
        data += part
    return data


def answer_connection(connection, zone, delay, log_path):
    """Answers each length-prefixed query on connection, delay seconds after it came, until it ends."""
    with connection:
        while True:
            try:
                length = receive_exactly(connection, 2)
                query = length and receive_exactly(connection, struct.unpack("!H", length)[0])
                if not query:
                    return
                log_query(query, log_path)
                answer = answer_for(query, zone, False, None)
                time.sleep(delay)
                if answer is not None:
                    connection.sendall(struct.pack("!H", len(answer)) + answer)
            except (OSError, IndexError, struct.error, ValueError):
                return


def answer_connections(tcp, zone, delay, log_path):
    """Takes every TCP connection and answers its queries, each after delay seconds."""
    while True:
        try:
            connection, _ = tcp.accept()
        except OSError:
            return
        threading.Thread(target=answer_connection, daemon=True,
                         args=(connection, zone, delay, log_path)).start()


def log_query(query, log_path):
    if log_path:
        name, qtype, _ = question_of(query)
        with open(log_path, "a") as log:
            log.write("%s %s\n" % (name, TYPE_NAMES.get(qtype, str(qtype))))


def serve(udp, zone, drop_aaaa, truncate, log_path):
    while True:
        try:
            query, peer = udp.recvfrom(4096)
        except OSError:
            return
        try:
            log_query(query, log_path)
            answer = answer_for(query, zone, drop_aaaa, truncate)
        except (IndexError, struct.error, ValueError):
            continue
        if answer is not None:
            udp.sendto(answer, peer)


def name_server():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    # Unless told to answer over TCP, connections are taken and never answered: only a truncated answer (or
    # resolv.conf's use-vc) sends the C library there.
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(64)
    zone, log_path = read_zone(), os.environ.get("ZANDREL_NS_QUERY_LOG")
    if "ZANDREL_NS_TCP_ANSWER" in os.environ:
        threading.Thread(target=answer_connections, daemon=True, args=(
            tcp, zone, float(os.environ["ZANDREL_NS_TCP_ANSWER"]), log_path)).start()
    else:
        hold = float(os.environ.get("ZANDREL_NS_TCP_HOLD", "0"))
        threading.Thread(target=hold_connections, daemon=True, args=(tcp, hold)).start()
    server = threading.Thread(target=serve, daemon=True, args=(
        udp, zone, os.environ.get("ZANDREL_NS_DROP_AAAA") == "1", os.environ.get("ZANDREL_NS_TRUNCATE"),
        log_path))
    server.start()
    return [udp, tcp]


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: namespace_dns.py PROGRAM [ARG]...\n")
        return 2
    try:
        set_up_network()
        replace_files()
        held = name_server()
    except (OSError, subprocess.CalledProcessError) as e:
        sys.stderr.write("namespace_dns: no namespace with a name server of its own: %s\n" % e)
        return 77
    child = subprocess.Popen(sys.argv[1:])
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, frame: child.send_signal(number))
    code = child.wait()
    for s in held:
        s.close()
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main())
