#!/usr/bin/python3
# Runs a command in the network and mount namespace this script was started in (by
# "unshare --user --map-root-user --net --mount"), where the only name server takes every query and never
# answers: the loopback is up, /etc/resolv.conf names 127.0.0.1 with long time-outs, and UDP and TCP port 53
# there are held open by this script. Orderly-end signals are passed on to the command.
#
#   silent_dns.py PROGRAM [ARG]...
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

SIOCSIFFLAGS = 0x8914
IFF_UP, IFF_LOOPBACK, IFF_RUNNING = 0x1, 0x8, 0x40
# Long enough that a wait for the name server is unmistakable: minutes, where a cancel takes moments.
RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING))


def replace_resolv_conf():
    with tempfile.NamedTemporaryFile("w", prefix="silent-resolv-", suffix=".conf", delete=False) as conf:
        conf.write(RESOLV_CONF)
    try:
        subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    finally:
        os.unlink(conf.name)


def silent_name_server():
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(64)
    return [udp, tcp]


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: silent_dns.py PROGRAM [ARG]...\n")
        return 2
    try:
        loopback_up()
        replace_resolv_conf()
        held = silent_name_server()
    except (OSError, subprocess.CalledProcessError) as e:
        sys.stderr.write("silent_dns: no namespace with a name server of its own: %s\n" % e)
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
