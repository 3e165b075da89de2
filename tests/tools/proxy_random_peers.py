#!/usr/bin/python3
"""Peers that end at any moment, against the proxy driver (loopback only, single-level or multi-level).

Each round is one browser and origins of its own (listeners on free loopback ports), scripted from the seed
and the round's number, in one of these shapes:
  random        the browser sends a GET, an upload with a Content-Length or chunked body (often announcing
                more than it sends), pipelined requests, or opens a CONNECT tunnel; the origin answers with a
                Content-Length, chunked or close-delimited body, early, before any request, with a broken
                chunked body, with bytes after its body, or not at all; each side ends at a random point by
                closing, half-closing (FIN), resetting or ceasing to read;
  stray         an origin follows a complete answer (a 204 or 304, a Content-Length or chunked body) with
                bytes more, while the browser has pipelined requests for a second host queued behind it;
  same-host-stray  a GET and one or two GETs or empty POSTs for one origin in one write; each of its
                connections answers the first request it gets and, in the same write, sends bytes that cannot
                begin an answer (a last chunk, a word, binary bytes, empty lines and a word), then reads on,
                closes or resets; the browser keeps its connection open and must never be left in silence;
  broken-body   a chunked upload whose origin answers early, in pieces; the browser then sends a malformed
                chunk-size line;
  small-buffer  a browser with a 4 KB receive buffer that reads nothing; the origin sends about 300 KB and
                resets, the browser resets too (either first);
  burst         GET, HEAD and POST (with its body) for two hosts in one write; the first origin answers the
                first request with Connection: close and closes with the rest unread (its kernel resets).
What a round checks: every answer the browser is owed reaches it whole or its connection ends visibly (a
truncated answer ends in a reset, a never-begun one is the proxy's 502), the proxy's own bytes never appear
inside an origin's answer, an answer an origin sent whole reaches the browser whole, and nothing is sent to a
host whose answer cannot reach the browser. After each batch of rounds run at once the driver must still run
and come back to its session counts and its open descriptors (/proc/PID/fd, the splice pool's idle pipes
aside) of before the batch; a descriptor kept is named with the round whose port it holds. In multi-level
mode (--mode multi) the browser talks to a multi-level driver in front of a single-level one, and both are
checked. A failure prints its seed, round, shape, what was expected and what was seen, and how to replay it:
--seed S --only R (the round runs alone).

  proxy_random_peers.py DRIVER [--seed N] [--rounds N] [--concurrency N] [--mode single|multi]
                        [--shapes random,stray,...] [--only R] [--no-replay] [--verbose]

Exit status 0 when every round passed, 1 otherwise; the last line is "N passed, N failed".
"""

import argparse
import fcntl
import os
import random
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# How long a random round may take at most; a peer that stops reading waits at most this long for its peer.
ROUND_TIME = 2.5
# How long an origin that reads nothing may wait, after its browser's reset, to see its own connection end.
RESET_GRACE = 1.5
# How long the drivers may take to give every session and descriptor back after a batch.
IDLE_WAIT = 10.0
STEP_TIMEOUT = 1.0
# How long a connect to the proxy may take (many browsers connect at once).
CONNECT_WAIT = 10.0
# How long a browser of the checked shapes waits for what it is owed before it counts the connection stalled.
OWED_WAIT = 10.0
# The splice pool keeps at most this many idle pipes for later splices (two descriptors each).
POOL_IDLE_PIPES = 8
SIOCOUTQ = 0x5411

SHAPES = ['random', 'stray', 'same-host-stray', 'broken-body', 'small-buffer', 'burst']

# The random shape's scripts.
BROWSER_KINDS = ['get', 'upload-length', 'upload-chunked', 'pipelined', 'connect']
ANSWERS = ['length', 'chunked', 'close-delimited', 'early', 'before-request', 'broken-chunked', 'extra',
           'none']
ENDINGS = ['close', 'fin', 'reset', 'stall']
# Where a side's script may be cut short, in the order of its steps.
BROWSER_CUTS = ['after-head', 'mid-body', 'after-body', 'after-answer-head', 'mid-answer', 'never']
ORIGIN_CUTS = ['after-accept', 'after-head', 'mid-body', 'after-answer-head', 'mid-answer', 'never']


class Ports:
    """Which round each loopback port of the tool belongs to, so that a descriptor the driver keeps names its
    round."""

    lock = threading.Lock()
    owners = {}

    @classmethod
    def note(cls, port, plan, role):
        with cls.lock:
            cls.owners[port] = 'round %d (%s), its %s' % (plan['round'], plan['shape'], role)

    @classmethod
    def owner(cls, port):
        with cls.lock:
            return cls.owners.get(port)


def random_plan(seed, number):
    """A random round's script, decided by the seed and the round's number alone."""
    rng = random.Random('%d-%d' % (seed, number))
    return {
        'round': number,
        'shape': 'random',
        'browser': rng.choice(BROWSER_KINDS),
        'sent': rng.choice([0, 10, 1000, 70000, 600000]),
        'announced_more': rng.random() < 0.5,
        'answer': rng.choice(ANSWERS),
        'answer_size': rng.choice([0, 5, 3000, 200000]),
        'browser_cut': rng.choice(BROWSER_CUTS),
        'browser_end': rng.choice(ENDINGS),
        'origin_cut': rng.choice(ORIGIN_CUTS),
        'origin_end': rng.choice(ENDINGS),
        'pieces': rng.randint(1, 4),
        # A browser that reads the answer's head after its first piece and then sends the rest (as upload
        # tools that do not watch for an early answer do), and the pauses of each side before its next step.
        'answer_first': rng.random() < 0.4,
        'browser_pause': rng.choice([0, 0, 0.01, 0.05]),
        'origin_pause': rng.choice([0, 0, 0.02, 0.1]),
        'data_seed': rng.getrandbits(32),
    }


def describe_random(plan):
    return ('browser %(browser)s sending %(sent)d%(more)s in %(pieces)d%(first)s, pausing %(browser_pause)s s, '
            'ends by %(browser_end)s %(browser_cut)s; origin answers %(answer)s (%(answer_size)d), pausing '
            '%(origin_pause)s s, ends by %(origin_end)s %(origin_cut)s'
            % dict(plan, more=' of more' if plan['announced_more'] else '',
                   first=', the answer read after the first' if plan['answer_first'] else ''))


class Ended(Exception):
    """The script is cut here: the side ends as its plan says."""


class Side:
    """One end of a round's connection: its socket, its script's cut point and how it ends."""

    def __init__(self, sock, cut, how, deadline):
        self.sock = sock
        self.cut = cut
        self.how = how
        self.deadline = deadline
        self.buffer = b''
        self.ended_at = None
        self.peer_end_seen_at = None
        self.stalled = False
        self.pause = 0
        sock.settimeout(STEP_TIMEOUT)

    def at(self, point):
        if point == self.cut:
            raise Ended()
        if self.pause:
            time.sleep(self.pause)

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, marker, limit=1 << 20):
        while marker not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError('end of stream')
            self.buffer += chunk
            if len(self.buffer) > limit:
                raise ConnectionError('too long')
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError('end of stream')
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_on(self, until):
        """Reads until the peer's end or until the time given."""
        while time.monotonic() < until:
            try:
                self.sock.settimeout(max(0.01, min(STEP_TIMEOUT, until - time.monotonic())))
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                continue

    def end(self):
        """Ends as planned; a side that stops reading watches for its peer's end without taking a byte."""
        if self.pause:
            time.sleep(self.pause)
        self.ended_at = time.monotonic()
        if self.how in ('reset', 'stall'):
            Seen.sample()
        try:
            if self.how == 'reset':
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            elif self.how == 'fin':
                self.sock.shutdown(socket.SHUT_WR)
                self.read_on(self.deadline)
            elif self.how == 'stall':
                self.stalled = True
                self._watch()
        except OSError:
            pass
        self.sock.close()

    def _watch(self):
        while time.monotonic() < self.deadline:
            # The first byte of struct tcp_info: TCP_CLOSE (7) after a reset, TCP_CLOSE_WAIT (8) after a FIN.
            state = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
            if state in (7, 8):
                self.peer_end_seen_at = time.monotonic()
                return
            time.sleep(0.01)


def pattern(size, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)


def answer_bytes(plan, head_request):
    size = plan['answer_size']
    body = pattern(size, plan['data_seed'] + 1)[:size]
    kind = plan['answer']
    if kind == 'chunked':
        chunks = b''.join(b'%x\r\n%s\r\n' % (len(body[i:i + 1000]), body[i:i + 1000])
                          for i in range(0, size, 1000))
        return b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n' + (b'' if head_request else chunks +
                                                                           b'0\r\nX-Trailer: t\r\n\r\n')
    if kind == 'close-delimited':
        return b'HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n' + (b'' if head_request else body)
    if kind == 'early':
        return b'HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
    if kind == 'before-request':
        return b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'
    if kind == 'broken-chunked':
        return b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz-not-a-size\r\n' + body
    extra = b'EXTRA BYTES AFTER THE BODY' if kind == 'extra' else b''
    return b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % size + (b'' if head_request else body) + extra


def request_length(head):
    """The body length a request head announces; None for a chunked body."""
    for line in head.split(b'\r\n')[1:]:
        name, _, value = line.partition(b':')
        name = name.strip().lower()
        if name == b'transfer-encoding' and b'chunked' in value.lower():
            return None
        if name == b'content-length':
            return int(value)
    return 0


def run_origin(side, plan, first):
    """The origin's script on one connection; later connections of the round answer plainly."""
    answer = plan['answer'] if first else 'length'
    tunnel = plan['browser'] == 'connect'
    try:
        side.at('after-accept')
        if answer == 'before-request':
            side.send(answer_bytes(plan, False))
        while True:
            head = side.read_until(b'\r\n\r\n')
            side.at('after-head')
            head_request = head.startswith(b'HEAD ')
            length = 0 if tunnel else request_length(head)
            early = answer in ('early', 'before-request')
            if early and answer == 'early':
                side.send(answer_bytes(plan, head_request))
            if not early and length:
                side.read_exact(length // 2)
                side.at('mid-body')
                side.read_exact(length - length // 2)
            elif length is None and not early:
                side.read_until(b'0\r\n\r\n', limit=1 << 24)
            if answer == 'none':
                raise Ended()
            if not early:
                data = answer_bytes(dict(plan, answer=answer), head_request)
                cut = data.find(b'\r\n\r\n') + 4
                side.send(data[:cut])
                side.at('after-answer-head')
                side.send(data[cut:cut + (len(data) - cut) // 2])
                side.at('mid-answer')
                side.send(data[cut + (len(data) - cut) // 2:])
            if answer in ('close-delimited', 'early') or tunnel:
                raise Ended()
    except (Ended, OSError, ConnectionError, ValueError):
        pass
    side.end()


def origin_thread(listener, plan, deadline, sides):
    first = True
    threads = []
    while time.monotonic() < deadline:
        try:
            listener.settimeout(max(0.01, min(0.05, deadline - time.monotonic())))
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        side = Side(conn, plan['origin_cut'] if first else 'never', plan['origin_end'] if first else 'close',
                    deadline)
        side.pause = plan['origin_pause'] if first else 0
        sides.append(side)
        t = threading.Thread(target=run_origin, args=(side, plan, first), daemon=True)
        t.start()
        threads.append(t)
        first = False
    for t in threads:
        t.join()
    listener.close()


def browser_requests(plan, authority):
    sent = plan['sent']
    body = pattern(sent, plan['data_seed'])[:sent]
    announced = sent * 10 + 1000 if plan['announced_more'] else sent
    kind = plan['browser']
    target = 'http://%s/r%d' % (authority, plan['round'])
    host = 'Host: %s\r\n' % authority
    if kind == 'get':
        return ('GET %s HTTP/1.1\r\n%s\r\n' % (target, host)).encode(), []
    if kind == 'upload-length':
        head = 'POST %s HTTP/1.1\r\n%sContent-Length: %d\r\n\r\n' % (target, host, announced)
        return head.encode(), split(body, plan['pieces'])
    if kind == 'upload-chunked':
        head = 'POST %s HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n\r\n' % (target, host)
        pieces = [b'%x\r\n%s\r\n' % (len(p), p) for p in split(body, plan['pieces']) if p]
        if not plan['announced_more']:
            pieces.append(b'0\r\n\r\n')
        return head.encode(), pieces
    if kind == 'pipelined':
        small = body[:1000]
        heads = ('GET %s/a HTTP/1.1\r\n%s\r\n' % (target, host) + 'HEAD %s/b HTTP/1.1\r\n%s\r\n' % (target, host) +
                 'PUT %s/c HTTP/1.1\r\n%sContent-Length: %d\r\n\r\n' % (target, host, len(small)))
        return heads.encode() + small, []
    return ('CONNECT %s HTTP/1.1\r\n%s\r\n' % (authority, host)).encode(), split(b'tunnel\r\n\r\n' + body, 2)


def split(data, n):
    step = max(1, len(data) // n)
    return [data[i:i + step] for i in range(0, len(data), step)] if data else []


def run_browser(side, plan, authority):
    try:
        head, pieces = browser_requests(plan, authority)
        side.send(head)
        if plan['browser'] == 'connect':
            side.read_until(b'\r\n\r\n')
        side.at('after-head')
        answered = False
        for i, piece in enumerate(pieces):
            if i == len(pieces) // 2:
                side.at('mid-body')
            side.send(piece)
            if i == 0 and plan['answer_first']:
                side.read_until(b'\r\n\r\n')
                answered = True
        side.at('after-body')
        if not answered:
            side.read_until(b'\r\n\r\n')
        side.at('after-answer-head')
        if not side.buffer:
            side.sock.recv(65536)
        side.at('mid-answer')
        side.read_on(min(side.deadline, time.monotonic() + 0.2))
    except (Ended, OSError, ConnectionError):
        pass
    side.end()


def run_random(plan, proxy_port):
    """Runs a random round; what went wrong."""
    findings = []
    deadline = time.monotonic() + ROUND_TIME
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    Ports.note(listener.getsockname()[1], plan, 'origin')
    authority = '127.0.0.1:%d' % listener.getsockname()[1]
    origin_sides = []
    origins = threading.Thread(target=origin_thread, args=(listener, plan, deadline, origin_sides), daemon=True)
    origins.start()
    browser = None
    try:
        sock = socket.create_connection(('127.0.0.1', proxy_port), timeout=CONNECT_WAIT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Ports.note(sock.getsockname()[1], plan, 'browser')
        browser = Side(sock, plan['browser_cut'], plan['browser_end'], deadline)
        browser.pause = plan['browser_pause']
        run_browser(browser, plan, authority)
    except OSError as e:
        findings.append('the browser could not connect (%s)' % e)
    origins.join()
    # A browser's reset abandons its exchange: an origin that has stopped reading must see its end soon.
    if browser is not None and browser.how == 'reset' and browser.ended_at is not None:
        for side in origin_sides:
            if not side.stalled:
                continue
            due = max(browser.ended_at, side.ended_at) + RESET_GRACE
            if due < side.deadline and (side.peer_end_seen_at is None or side.peer_end_seen_at > due):
                findings.append('the origin, reading nothing, did not see the browser\'s reset within %.1f s'
                                % RESET_GRACE)
    return findings


# ---- The checked shapes: peers that read exactly, answers known in advance, and what the browser must see ----


class Wire:
    """One connection read exactly: a head or a line is taken through MSG_PEEK, so that what a peer has not
    asked for stays in its kernel (and a close with it unread resets)."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        sock.setblocking(True)

    def _wait_readable(self):
        left = self.deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            raise TimeoutError('nothing to read in time')

    def take_until(self, marker, limit=65536):
        seen = -1
        while True:
            self._wait_readable()
            data = self.sock.recv(limit, socket.MSG_PEEK)
            if not data:
                raise EOFError('end of stream')
            found = data.find(marker)
            if found >= 0:
                return self.take_exact(found + len(marker))
            if len(data) >= limit:
                raise ValueError('line too long')
            if len(data) == seen:
                time.sleep(0.002)
            seen = len(data)

    def take_exact(self, n):
        got = b''
        while len(got) < n:
            self._wait_readable()
            chunk = self.sock.recv(n - len(got))
            if not chunk:
                raise EOFError('end of stream')
            got += chunk
        return got

    def take_to_end(self):
        while True:
            self._wait_readable()
            if not self.sock.recv(65536):
                return

    def drained(self, wait=2.0):
        """Waits until the peer's kernel has acknowledged every byte sent; False when it has not in time."""
        end = time.monotonic() + wait
        while True:
            if struct.unpack('i', fcntl.ioctl(self.sock.fileno(), SIOCOUTQ, b'\0' * 4))[0] == 0:
                return True
            if time.monotonic() >= end:
                return False
            time.sleep(0.002)

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        self.sock.close()

    def end_as(self, after):
        """After an answer: resets, reads on to the proxy's end ('open'), or leaves the close to its caller."""
        if after == 'reset':
            self.reset()
        elif after == 'open':
            self.take_to_end()


class Request:
    """A request head as an origin read it: method, path (origin-form) and the framing of its body."""

    def __init__(self, head):
        lines = head.split(b'\r\n')
        self.method, target = lines[0].split(b' ')[:2]
        self.method = self.method.decode()
        target = target.decode()
        if '://' in target:
            target = '/' + target.split('://', 1)[1].partition('/')[2]
        self.path = target
        self.length, self.chunked = 0, False
        for line in lines[1:]:
            name, _, value = line.partition(b':')
            name = name.strip().lower()
            if name == b'content-length':
                self.length = int(value)
            elif name == b'transfer-encoding' and b'chunked' in value.lower():
                self.chunked = True

    def read_body(self, wire):
        if not self.chunked:
            wire.take_exact(self.length)
            return
        while True:
            size = int(wire.take_until(b'\r\n')[:-2].split(b';')[0], 16)
            if size == 0:
                while wire.take_until(b'\r\n') != b'\r\n':
                    pass
                return
            wire.take_exact(size + 2)


class Origin:
    """A listener of the round's own and what its connections did: the requests whose heads were read and the
    answers sent whole (acknowledged by the proxy's kernel), by path. serve(origin, wire, index) runs each
    connection."""

    def __init__(self, plan, role, serve, deadline, rcvbuf=None):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Set on the listener, so that each connection's window is small from its first byte.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.authority = '127.0.0.1:%d' % self.port
        Ports.note(self.port, plan, role + ' origin')
        self.serve = serve
        self.deadline = deadline
        self.lock = threading.Lock()
        self.seen = []
        self.whole = set()
        self.events = {}
        self.threads = []
        self.stop = threading.Event()
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        index = 0
        while not self.stop.is_set() and time.monotonic() < self.deadline:
            if not select.select([self.listener], [], [], 0.05)[0]:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                break
            t = threading.Thread(target=self._run, args=(conn, index), daemon=True)
            t.start()
            self.threads.append(t)
            index += 1

    def _run(self, conn, index):
        wire = Wire(conn, self.deadline)
        try:
            self.serve(self, wire, index)
        except (OSError, EOFError, ValueError, TimeoutError):
            pass
        try:
            conn.close()
        except OSError:
            pass

    def read_request(self, wire):
        request = Request(wire.take_until(b'\r\n\r\n'))
        with self.lock:
            self.seen.append(request.path)
        return request

    def send_whole(self, wire, path, data, pieces=1, pause=0.0, wait=2.0):
        """Sends an answer, in pieces with pauses between them; noted whole once the proxy's kernel has it
        (waiting at most wait seconds for that)."""
        step = max(1, -(-len(data) // pieces))
        for i in range(0, len(data), step):
            if i:
                time.sleep(pause)
            wire.sock.sendall(data[i:i + step])
        if wire.drained(wait):
            with self.lock:
                self.whole.add(path)

    def finish(self):
        """Stops accepting and waits for its connections (each bounded by the round's deadline)."""
        self.stop.set()
        self.acceptor.join()
        for t in self.threads:
            t.join()
        self.listener.close()


def filler(tag, size):
    tag = tag.encode()
    return (tag * (size // len(tag) + 1))[:size]


def answer_to(method, path, size):
    """An origin's ordinary answer: known to the browser in advance, its path in a field and in the body."""
    head = b'HTTP/1.1 200 OK\r\nX-Origin-Path: %s\r\nContent-Length: %d\r\n\r\n' % (path.encode(), size)
    return head if method == 'HEAD' else head + filler(path + ' ', size)


def request_bytes(method, authority, path, body=b''):
    head = '%s http://%s%s HTTP/1.1\r\nHost: %s\r\n' % (method, authority, path, authority)
    if method == 'POST' or method == 'PUT':
        head += 'Content-Length: %d\r\n' % len(body)
    return head.encode() + b'\r\n' + body


def serve_plainly(origin, wire, index, sizes):
    """Answers every request on the connection after reading its body, until the proxy closes."""
    while True:
        request = origin.read_request(wire)
        request.read_body(wire)
        origin.send_whole(wire, request.path, answer_to(request.method, request.path, sizes.get(request.path, 0)))


# What the proxy itself answers: a status line, Content-Type: text/plain (which no origin here sends),
# Content-Length, Connection: close and a one-line body.
OWN_ANSWER = re.compile(rb'HTTP/1\.1 (\d{3}) [^\r\n]*\r\nContent-Type: text/plain\r\nContent-Length: (\d+)\r\n'
                        rb'Connection: close\r\n\r\n')


def own_answer_length(data):
    """The length of the proxy's own answer at the start of data (whole or not), or 0."""
    m = OWN_ANSWER.match(data)
    return m.end() + int(m.group(2)) if m else 0


def snippet(data, n=60):
    return repr(data[:n]) + ('...' if len(data) > n else '')


class Browser:
    """The browser of a checked round: a socket to the proxy (its receive buffer set before the connect when
    asked), what it received and how its stream ended: eof, reset, open (nothing more within the wait) or
    enough (it had what it waited for)."""

    def __init__(self, plan, proxy_port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(CONNECT_WAIT)
        self.sock.connect(('127.0.0.1', proxy_port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Ports.note(self.sock.getsockname()[1], plan, 'browser')
        self.received = b''
        self.end = None

    def read(self, enough, wait=OWED_WAIT):
        """Reads until enough(received) holds, the stream ends, or nothing comes for wait seconds."""
        last = time.monotonic()
        while not enough(self.received):
            left = last + wait - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                self.end = 'open'
                return
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                self.end = 'reset'
                return
            if not chunk:
                self.end = 'eof'
                return
            self.received += chunk
            last = time.monotonic()
        self.end = 'enough'

    def close(self, how='close'):
        try:
            if how == 'reset':
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
            self.sock.close()
        except OSError:
            pass


ENDS = {'eof': 'a clean end (FIN)', 'reset': 'a reset', 'open': 'the connection open with nothing more for %d s'
        % OWED_WAIT, 'enough': 'no end yet'}


def judge(browser, owed, origins, required=()):
    """What is wrong with what the browser received, given the requests it is owed answers to, in order, as
    (label, path, answer bytes). An answer may be whole, cut short by a reset, or replaced, where it would
    begin, by the proxy's own answer ending the connection; one an origin sent whole (or one in required)
    must arrive whole; one whose request an origin read must not end in silence."""
    whole = set().union(*(o.whole for o in origins))
    seen = set().union(*(o.seen for o in origins))
    data, pos = browser.received, 0
    for label, path, expected in owed:
        if data[pos:pos + len(expected)] == expected:
            pos += len(expected)
            continue
        rest = data[pos:]
        must = path in whole or path in required
        why = 'sent whole by its origin' if path in whole else 'owed'
        own = own_answer_length(rest)
        if own:
            if must:
                return ['expected the answer to %s (%d bytes, %s); saw the proxy\'s own %s instead'
                        % (label, len(expected), why, snippet(rest, 40))]
            if len(rest) > own:
                return ['after the proxy\'s own answer in place of the answer to %s, %d bytes more: %s'
                        % (label, len(rest) - own, snippet(rest[own:]))]
            return []
        if not rest:
            if must:
                return ['expected the answer to %s (%d bytes, %s); saw none of it, then %s'
                        % (label, len(expected), why, ENDS[browser.end])]
            if path in seen and browser.end != 'reset':
                return ['the origin read %s and never answered; expected the proxy\'s 502, saw %s'
                        % (label, ENDS[browser.end])]
            return []
        if expected.startswith(rest):
            if must:
                return ['expected the answer to %s whole (%d bytes, %s); saw %d bytes of it, then %s'
                        % (label, len(expected), why, len(rest), ENDS[browser.end])]
            if browser.end != 'reset':
                return ['the answer to %s was cut short at byte %d of %d, then %s; expected a reset'
                        % (label, len(rest), len(expected), ENDS[browser.end])]
            return []
        common = next(i for i in range(min(len(rest), len(expected)) + 1)
                      if i == len(rest) or i == len(expected) or rest[i] != expected[i])
        return ['at byte %d of the answer to %s (%d bytes), expected %s; saw %s'
                % (common, label, len(expected), snippet(expected[common:], 30), snippet(rest[common:]))]
    if pos < len(data):
        return ['after every answer owed, %d bytes more: %s' % (len(data) - pos, snippet(data[pos:]))]
    return []


def finish_all(origins):
    for o in origins:
        o.finish()


# -- stray: bytes after a complete answer, with requests for a second host queued behind it --

STRAY_ANSWERS = ['204', '304', 'length', 'chunked']
# What an origin does with its connection once its answer and the bytes after it are out.
AFTER_ANSWER = {'open': 'reads on', 'close': 'closes', 'reset': 'resets'}
STRAYS = [b'x', b'\r\n', b'garbage \x00\xff after the answer\r\n', b'HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake']


def stray_plan(rng, plan):
    plan.update(answer=rng.choice(STRAY_ANSWERS), stray=rng.choice(STRAYS), stray_apart=rng.random() < 0.5,
                after=rng.choice(list(AFTER_ANSWER)), put_size=rng.choice([0, 10, 3000]),
                sizes=[rng.choice([0, 7, 2000, 70000]) for _ in range(3)])


def describe_stray(plan):
    return ('origin A answers a %(answer)s with %(stray)r %(apart)s, then %(then)s; GET and PUT (%(put_size)d) '
            'for origin B queued behind; answer sizes %(sizes)s'
            % dict(plan, apart='apart' if plan['stray_apart'] else 'in the same write',
                   then=AFTER_ANSWER[plan['after']]))


def stray_answer(plan, path):
    kind, size = plan['answer'], plan['sizes'][0]
    field = b'X-Origin-Path: %s\r\n' % path.encode()
    if kind == '204':
        return b'HTTP/1.1 204 No Content\r\n' + field + b'\r\n'
    if kind == '304':
        return b'HTTP/1.1 304 Not Modified\r\n' + field + b'Content-Length: %d\r\n\r\n' % size
    if kind == 'chunked':
        body = filler(path + ' ', size)
        chunks = b''.join(b'%x\r\n%s\r\n' % (len(body[i:i + 1000]), body[i:i + 1000]) for i in range(0, size, 1000))
        return b'HTTP/1.1 200 OK\r\n' + field + b'Transfer-Encoding: chunked\r\n\r\n' + chunks + b'0\r\n\r\n'
    return answer_to('GET', path, size)


def run_stray(plan, proxy_port):
    deadline = time.monotonic() + OWED_WAIT * 2
    base = '/r%d/' % plan['round']
    paths = [base + 'a', base + 'b', base + 'c']

    def serve_a(origin, wire, index):
        request = origin.read_request(wire)
        data = stray_answer(plan, request.path)
        if plan['stray_apart']:
            origin.send_whole(wire, request.path, data)
            time.sleep(0.02)
            wire.sock.sendall(plan['stray'])
        else:
            origin.send_whole(wire, request.path, data + plan['stray'])
        wire.end_as(plan['after'])

    sizes = {paths[1]: plan['sizes'][1], paths[2]: plan['sizes'][2]}
    a = Origin(plan, 'first', serve_a, deadline)
    b = Origin(plan, 'second', lambda o, w, i: serve_plainly(o, w, i, sizes), deadline)
    owed = [('GET %s on A' % paths[0], paths[0], stray_answer(plan, paths[0])),
            ('GET %s on B' % paths[1], paths[1], answer_to('GET', paths[1], sizes[paths[1]])),
            ('PUT %s on B' % paths[2], paths[2], answer_to('PUT', paths[2], sizes[paths[2]]))]
    burst = (request_bytes('GET', a.authority, paths[0]) + request_bytes('GET', b.authority, paths[1]) +
             request_bytes('PUT', b.authority, paths[2], filler('put ', plan['put_size'])))
    return exchange(plan, proxy_port, [a, b], [(burst, 0)], owed, required={p for _, p, _ in owed})


def exchange(plan, proxy_port, origins, writes, owed, required=(), no_silence=False):
    """The browser sends its writes (bytes, pause before) and reads what it is owed; the round's findings.
    no_silence: a connection left open without everything owed is a finding too."""
    total = sum(len(e) for _, _, e in owed)
    try:
        browser = Browser(plan, proxy_port)
    except OSError as e:
        finish_all(origins)
        return ['the browser could not connect (%s)' % e]
    try:
        for data, pause in writes:
            time.sleep(pause)
            browser.sock.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        pass  # the proxy may end the connection early: what it sent before its end counts
    browser.read(lambda d: len(d) >= total)
    browser.close()
    finish_all(origins)
    findings = judge(browser, owed, origins, required)
    if not findings and no_silence and browser.end == 'open':
        findings = ['after %d bytes, %s; expected every answer owed, the proxy\'s 502 or an end'
                    % (len(browser.received), ENDS['open'])]
    return findings


# -- same-host-stray: bytes after a complete answer, with requests for the same host pipelined behind it --

JUNK = [b'0\r\n\r\n', b'junk\r\n', b'\x00\x9c\x01', b'\r\n\r\nXYZ']


def same_host_stray_plan(rng, plan):
    plan.update(junk=rng.choice(JUNK), requests=rng.choice([2, 2, 3]), behind=rng.choice(['GET', 'POST']),
                read_behind=rng.random() < 0.5,
                after=rng.choice(list(AFTER_ANSWER)), sizes=[rng.choice([0, 7, 2000, 70000]) for _ in range(3)])


def describe_same_host_stray(plan):
    return ('a GET and %(more)d %(behind)s for origin A in one write; each connection of A answers its first '
            'request with %(junk)r in the same write (%(read)s), then %(then)s; answer sizes %(sizes)s'
            % dict(plan, more=plan['requests'] - 1,
                   read='the first having read every head' if plan['read_behind'] else 'heads behind unread',
                   then=AFTER_ANSWER[plan['after']]))


def run_same_host_stray(plan, proxy_port):
    deadline = time.monotonic() + OWED_WAIT * 2
    base = '/r%d/' % plan['round']
    paths = [base + name for name in 'abc'[:plan['requests']]]
    sizes = dict(zip(paths, plan['sizes']))

    def serve(origin, wire, index):
        request = origin.read_request(wire)
        if plan['read_behind'] and index == 0:
            # The heads behind it are read too: the origin has them, so each is owed an answer or a 502.
            for _ in paths[1:]:
                origin.read_request(wire)
        origin.send_whole(wire, request.path,
                          answer_to(request.method, request.path, sizes[request.path]) + plan['junk'])
        wire.end_as(plan['after'])

    a = Origin(plan, 'first', serve, deadline)
    methods = ['GET'] + [plan['behind']] * (len(paths) - 1)
    owed = [('%s %s on A' % (m, path), path, answer_to(m, path, sizes[path])) for m, path in zip(methods, paths)]
    burst = b''.join(request_bytes(m, a.authority, path) for m, path in zip(methods, paths))
    return exchange(plan, proxy_port, [a], [(burst, 0)], owed, required={paths[0]}, no_silence=True)


# -- broken-body: a malformed chunk-size line after an early answer --

BAD_LINES = [b'zz\r\n', b'-5\r\n', b'1ffffffffffffffffffff\r\n', b'5 5\r\n', b'\r\n', b'0x10\r\n']


def broken_body_plan(rng, plan):
    plan.update(bad_line=rng.choice(BAD_LINES), wait=rng.choice(['nothing', 'head', 'part']),
                size=rng.choice([10042, 10042, 200000]), pieces=rng.randint(2, 4),
                pause=rng.choice([0.02, 0.1, 0.3]), origin_then=rng.choice(['read', 'close']))


def describe_broken_body(plan):
    return ('chunked POST, the origin answers early %(size)d bytes in %(pieces)d pieces %(pause)s s apart, then '
            '%(origin_then)ss; the browser waits for %(wait)s of the answer, then sends %(bad_line)r' % plan)


def run_broken_body(plan, proxy_port):
    deadline = time.monotonic() + OWED_WAIT * 2
    path = '/r%d/upload' % plan['round']
    answer = answer_to('POST', path, plan['size'])

    def serve(origin, wire, index):
        origin.read_request(wire)
        origin.send_whole(wire, path, answer, plan['pieces'], plan['pause'])
        if plan['origin_then'] == 'read':
            wire.take_to_end()

    origin = Origin(plan, 'upload', serve, deadline)
    head = ('POST http://%s%s HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n'
            % (origin.authority, path, origin.authority)).encode()
    first = filler('chunk ', 256)
    waits = {'nothing': lambda d: True, 'head': lambda d: b'\r\n\r\n' in d,
             'part': lambda d: len(d) >= answer.index(b'\r\n\r\n') + 4 + 5000}
    try:
        browser = Browser(plan, proxy_port)
    except OSError as e:
        origin.finish()
        return ['the browser could not connect (%s)' % e]
    try:
        browser.sock.sendall(head + b'100\r\n' + first + b'\r\n')
        browser.read(waits[plan['wait']])
        if browser.end == 'enough':
            browser.sock.sendall(plan['bad_line'] + b'more body that never comes as a chunk\r\n')
            browser.read(lambda d: False)
    except (ConnectionResetError, BrokenPipeError):
        # The proxy may end the connection while the broken line is on its way: what comes before its end counts.
        browser.read(lambda d: False, wait=1.0)
    browser.close()
    origin.finish()
    owed = [('POST %s' % path, path, answer)]
    # Once the browser has bytes of the answer it is under way: the origin's whole answer must follow.
    required = {path} if plan['wait'] != 'nothing' and path in origin.whole else set()
    findings = judge(browser, owed, [origin], required)
    if not findings and browser.end == 'open':
        findings = ['after the broken body the connection stayed open for %d s; expected its end' % OWED_WAIT]
    return findings


# -- small-buffer: a browser that reads nothing through a 4 KB buffer; resets at both ends --


def small_buffer_plan(rng, plan):
    plan.update(size=rng.choice([300000, 300000, 1000000]), framing=rng.choice(['length', 'close', 'chunked']),
                first=rng.choice(['origin', 'browser']), delay=rng.choice([0, 0.05, 0.3]),
                browser_reads=rng.choice([0, 0, 1000]))


def describe_small_buffer(plan):
    return ('browser with a 4 KB receive buffer reads %(browser_reads)d bytes; the origin sends up to %(size)d '
            'bytes (%(framing)s) and resets; the %(first)s resets first, the other %(delay)s s later' % plan)


def run_small_buffer(plan, proxy_port):
    deadline = time.monotonic() + OWED_WAIT
    path = '/r%d/download' % plan['round']
    origin_reset = threading.Event()
    browser_reset = threading.Event()
    heads = {'length': b'Content-Length: %d\r\n' % (plan['size'] * 2), 'close': b'Connection: close\r\n',
             'chunked': b'Transfer-Encoding: chunked\r\n'}

    def serve(origin, wire, index):
        origin.read_request(wire)
        wire.sock.sendall(b'HTTP/1.1 200 OK\r\n' + heads[plan['framing']] + b'\r\n')
        body = filler(path + ' ', plan['size'])
        if plan['framing'] == 'chunked':
            body = b'%x\r\n' % len(body) + body
        send_for(wire.sock, body, 0.5)
        if plan['first'] == 'browser':
            browser_reset.wait(2)
            time.sleep(plan['delay'])
        wire.reset()
        origin_reset.set()

    origin = Origin(plan, 'download', serve, deadline)
    try:
        browser = Browser(plan, proxy_port, rcvbuf=4096)
        browser.sock.sendall(request_bytes('GET', origin.authority, path))
        if plan['browser_reads']:
            browser.read(lambda d: len(d) >= plan['browser_reads'])
        if plan['first'] == 'origin':
            origin_reset.wait(3)
            time.sleep(plan['delay'])
        else:
            time.sleep(0.2)
        Seen.sample()
        browser.close('reset')
        browser_reset.set()
    except OSError as e:
        browser_reset.set()
        origin.finish()
        return ['the browser could not send its request (%s)' % e]
    origin.finish()
    return []


def send_for(sock, data, seconds):
    """Sends as much of data as the peer takes within seconds."""
    end = time.monotonic() + seconds
    sent = 0
    while sent < len(data) and time.monotonic() < end:
        if select.select([], [sock], [], max(0, end - time.monotonic()))[1]:
            try:
                sent += sock.send(data[sent:sent + 65536], socket.MSG_DONTWAIT)
            except BlockingIOError:
                pass
    return sent


# -- burst: GET, HEAD and POST for two hosts in one write; the first answer closes with the rest unread --


def burst_plan(rng, plan):
    requests = [('GET', 'A', 0)]
    for _ in range(rng.randint(2, 4)):
        method = rng.choice(['GET', 'HEAD', 'POST'])
        requests.append((method, rng.choice(['A', 'A', 'B']),
                         rng.choice([0, 246, 5000, 1000000]) if method == 'POST' else 0))
    # A closing origin closes once the proxy's kernel has its answer, or at once (its answer and its reset
    # then meet the proxy's send of what it has not read); a small window keeps the proxy sending.
    plan.update(requests=requests, closers=rng.choice([['A'], ['A'], ['A', 'B']]),
                sizes=[rng.choice([0, 2, 300, 40000]) for _ in requests],
                body_later=rng.choice([None, None, 0.002, 0.05]), close_at_once=rng.random() < 0.5,
                window=rng.choice([None, 8192]))


def describe_burst(plan):
    return ('%s in one write%s; the first connection to %s answers its first request with Connection: close and '
            'closes %swith the rest unread; answer sizes %s%s'
            % (', '.join('%s %s%s' % (m, h, ' (%d)' % n if m == 'POST' else '') for m, h, n in plan['requests']),
               ' (the first body %s s later)' % plan['body_later'] if plan.get('body_later') else '',
               ' and '.join(plan['closers']), 'at once ' if plan.get('close_at_once') else '', plan['sizes'],
               '; origins\' receive buffers %d bytes' % plan['window'] if plan.get('window') else ''))


def run_burst(plan, proxy_port):
    deadline = time.monotonic() + OWED_WAIT * 2
    paths = ['/r%d/%d' % (plan['round'], i) for i in range(len(plan['requests']))]
    sizes = dict(zip(paths, plan['sizes']))

    def closing_answer(method, path):
        size = sizes[path]
        head = (b'HTTP/1.1 200 OK\r\nX-Origin-Path: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n'
                % (path.encode(), size))
        return head if method == 'HEAD' else head + filler(path + ' ', size)

    def serve(host):
        def run(origin, wire, index):
            if index == 0 and host in plan['closers']:
                request = origin.read_request(wire)
                origin.send_whole(wire, request.path, closing_answer(request.method, request.path),
                                  wait=0 if plan.get('close_at_once') else 2.0)
                return
            serve_plainly(origin, wire, index, sizes)
        return run

    origins = {h: Origin(plan, h, serve(h), deadline, plan.get('window')) for h in ('A', 'B')}
    first_closes = {h: True for h in plan['closers']}
    owed, burst, split = [], b'', None
    for (method, host, length), path in zip(plan['requests'], paths):
        burst += request_bytes(method, origins[host].authority, path, filler('post ', length))
        if length and split is None and plan.get('body_later'):
            split = len(burst) - length
        # Only the first request a closing origin gets on its first connection is answered with the close.
        if first_closes.pop(host, False):
            expected = closing_answer(method, path)
        else:
            expected = answer_to(method, path, sizes[path])
        owed.append(('%s %s on %s' % (method, path, host), path, expected))
    writes = [(burst, 0)] if split is None else [(burst[:split], 0), (burst[split:], plan['body_later'])]
    return exchange(plan, proxy_port, list(origins.values()), writes, owed)


CHECKED = {
    'stray': (stray_plan, describe_stray, run_stray),
    'same-host-stray': (same_host_stray_plan, describe_same_host_stray, run_same_host_stray),
    'broken-body': (broken_body_plan, describe_broken_body, run_broken_body),
    'small-buffer': (small_buffer_plan, describe_small_buffer, run_small_buffer),
    'burst': (burst_plan, describe_burst, run_burst),
}


def plan_of(seed, number, shapes):
    """The round's shape and script, decided by the seed, the round's number and the shapes asked for."""
    shape = random.Random('%d-%d-shape' % (seed, number)).choice(shapes)
    if shape == 'random':
        return random_plan(seed, number)
    plan = {'round': number, 'shape': shape}
    CHECKED[shape][0](random.Random('%d-%d-%s' % (seed, number, shape)), plan)
    return plan


def describe(plan):
    return describe_random(plan) if plan['shape'] == 'random' else CHECKED[plan['shape']][1](plan)


def run_round(plan, proxy_port):
    """Runs one round; what went wrong (an exception in the tool itself is a finding too)."""
    try:
        if plan['shape'] == 'random':
            return run_random(plan, proxy_port)
        return CHECKED[plan['shape']][2](plan, proxy_port)
    except Exception as e:  # the tool's own fault must not hide the batch's other rounds
        return ['the round itself failed: %s: %s' % (type(e).__name__, e)]


# ---- The drivers, their counts and descriptors ----

TCP_STATES = {1: 'ESTABLISHED', 2: 'SYN_SENT', 3: 'SYN_RECV', 4: 'FIN_WAIT1', 5: 'FIN_WAIT2', 6: 'TIME_WAIT',
              7: 'CLOSE', 8: 'CLOSE_WAIT', 9: 'LAST_ACK', 10: 'LISTEN', 11: 'CLOSING'}


class Driver:
    """The proxy driver as a child: its port, its session counts (SIGUSR1), its open descriptors and its error
    output, and the counts and descriptors it must come back to after a batch."""

    def __init__(self, program, mode, remote=None):
        self.name = '%s-level driver' % mode
        self.dir = tempfile.TemporaryDirectory(prefix='zandrel-random-peers-')
        env = dict(os.environ)
        for name in ('state', 'config', 'run'):
            os.mkdir(os.path.join(self.dir.name, name), 0o700)
        env.update(XDG_STATE_HOME=os.path.join(self.dir.name, 'state'),
                   XDG_CONFIG_HOME=os.path.join(self.dir.name, 'config'),
                   XDG_RUNTIME_DIR=os.path.join(self.dir.name, 'run'))
        self.err_path = os.path.join(self.dir.name, 'stderr')
        self.lines = []
        self.cond = threading.Condition()
        args = [os.path.abspath(program), '--mode', mode, '--local', '127.0.0.1:0']
        if remote:
            args += ['--remote', '127.0.0.1:%d' % remote]
        with open(self.err_path, 'wb') as err:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                                            env=env, cwd=self.dir.name)
        threading.Thread(target=self._read, daemon=True).start()
        line = self._wait_line('listening ', 0, 60)
        if line is None:
            raise RuntimeError('the driver did not start: ' + self.error_output())
        self.port = int(line.rsplit(':', 1)[1])
        # Pipes before any splice (its own output among them): the pool may keep a few idle ones beyond.
        self.pipes_at_start = self.descriptors()[1]
        self.level = (1, 0)
        self.others = None
        self.known = set()

    def _read(self):
        for raw in self.process.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors='replace').strip())
                self.cond.notify_all()

    def _wait_line(self, prefix, after, wait):
        end = time.monotonic() + wait
        with self.cond:
            while True:
                found = [l for l in self.lines[after:] if l.startswith(prefix)]
                if found:
                    return found[-1]
                left = end - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.1))

    def alive(self):
        return self.process.poll() is None

    def counts(self):
        """(browser sessions, outgoing sessions), or None when the driver does not answer."""
        if not self.alive():
            return None
        with self.cond:
            before = len(self.lines)
        self.process.send_signal(signal.SIGUSR1)
        line = self._wait_line('connections ', before, 20)
        m = re.match(r'connections browser=(\d+) outgoing=(\d+)', line or '')
        return (int(m.group(1)), int(m.group(2))) if m else None

    def targets(self):
        """What each open descriptor is (its /proc/PID/fd link); empty when they cannot be read."""
        base = '/proc/%d/fd' % self.process.pid
        found = []
        try:
            names = os.listdir(base)
        except OSError:
            return found
        for name in names:
            try:
                found.append(os.readlink(os.path.join(base, name)))
            except OSError:
                pass
        return found

    def descriptors(self):
        """(descriptors besides pipe ends, pipe ends, the others' links)."""
        targets = self.targets()
        others = [t for t in targets if not t.startswith('pipe:')]
        return len(others), len(targets) - len(others), others

    def take_baseline(self):
        self.level = self.counts() or (1, 0)
        self.others, _, links = self.descriptors()
        self.known = set(links)

    def settled(self):
        """Whether the driver is back to its sessions and descriptors; (settled, counts, descriptors)."""
        c = self.counts()
        d = self.descriptors()
        ok = (c is not None and c[0] <= self.level[0] and c[1] <= self.level[1] and d[0] <= self.others and
              d[1] <= self.pipes_at_start + 2 * POOL_IDLE_PIPES)
        return ok, c, d

    def kept(self, links):
        """The descriptors not held at the baseline, each with its connection and the round owning its port."""
        sockets = tcp_sockets(self.process.pid)
        lines, rounds = [], set()
        for link in sorted(set(links) - self.known):
            m = re.match(r'socket:\[(\d+)\]', link)
            entry = sockets.get(m.group(1)) if m else None
            if entry is None and m:
                entry = Seen.closed(m.group(1))
            if entry is None:
                lines.append(link + (' (not in the TCP table: never connected, or closed before its ports were '
                                     'seen)' if m else ''))
                continue
            local, remote, state = entry
            owner = Ports.owner(remote[1]) or Ports.owner(local[1])
            if owner:
                rounds.add(int(owner.split()[1]))
            lines.append('socket %s:%d -> %s:%d %s%s' % (local + remote + (state,) + (
                ' (%s)' % owner if owner else '',)))
        return lines, rounds

    def error_output(self, tail=6000):
        with open(self.err_path, 'rb') as f:
            return f.read().decode(errors='replace')[-tail:]

    def crash_report(self, size=3000):
        """The start of a sanitizer's report in the error output (where the fault is), else its tail."""
        text = self.error_output(1 << 22)
        starts = [i for i in (text.find('runtime error'), text.find('ERROR: AddressSanitizer')) if i >= 0]
        if not starts:
            return text[-size:]
        start = text.rfind('\n', 0, min(starts)) + 1
        return text[start:start + size]

    def stop(self):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Seen:
    """The TCP table's sockets by inode as sampled while a batch runs (the tool and the drivers share one
    network namespace): a socket that a reset has closed is no longer in the table, but its ports were. A
    browser about to reset samples it too, since a busy batch may leave the periodic sampler behind."""

    lock = threading.Lock()
    table = {}

    @classmethod
    def sample(cls):
        found = tcp_sockets('self')
        with cls.lock:
            cls.table.update(found)

    @classmethod
    def closed(cls, inode):
        with cls.lock:
            entry = cls.table.get(inode)
        return entry[:2] + ('closed',) if entry else None

    @classmethod
    def forget(cls):
        with cls.lock:
            cls.table.clear()


def tcp_sockets(pid):
    """The process's network namespace's TCP sockets by inode: (local, remote, state), addresses as (ip, port)."""
    found = {}
    for table in ('tcp', 'tcp6'):
        try:
            with open('/proc/%s/net/%s' % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            found[fields[9]] = (address(fields[1]), address(fields[2]), TCP_STATES.get(int(fields[3], 16), '?'))
    return found


def address(text):
    ip, port = text.split(':')
    if len(ip) == 8:
        ip = socket.inet_ntop(socket.AF_INET, struct.pack('<I', int(ip, 16)))
    else:
        ip = socket.inet_ntop(socket.AF_INET6, b''.join(struct.pack('<I', int(ip[i:i + 8], 16))
                                                         for i in range(0, 32, 8)))
    return ip, int(port, 16)


class Proxy:
    """What the browsers talk to: one single-level driver, or (multi) a multi-level driver in front of one."""

    def __init__(self, program, mode, concurrency):
        inner = Driver(program, 'single')
        self.drivers = [Driver(program, 'multi', inner.port), inner] if mode == 'multi' else [inner]
        self.port = self.drivers[0].port
        self._warm_up(concurrency)
        for d in self.drivers:
            d.take_baseline()

    def _warm_up(self, concurrency):
        """Plain exchanges, many at once, before the baseline: the I/O threads open their polling descriptors
        at their first connections and keep them."""
        plans = [{'round': -1 - i, 'shape': 'warm-up', 'requests': [('GET', 'A', 0), ('GET', 'A', 0)],
                  'closers': [], 'sizes': [100000, 10]} for i in range(min(64, max(8, concurrency)))]
        threads = [threading.Thread(target=run_burst, args=(p, self.port)) for p in plans]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        end = time.monotonic() + IDLE_WAIT
        for d in self.drivers:
            while d.alive() and (d.counts() or (9, 9)) > (1, 0) and time.monotonic() < end:
                time.sleep(0.05)

    def alive(self):
        return all(d.alive() for d in self.drivers)

    @staticmethod
    def sample_while(running):
        """Notes the TCP table's sockets every 50 ms while running is set."""
        while running.is_set():
            Seen.sample()
            time.sleep(0.05)

    def settle(self):
        """Waits until every driver is back to its baseline; what is still held (and re-bases on it), with the
        rounds whose ports the kept descriptors hold."""
        findings, rounds = [], set()
        end = time.monotonic() + IDLE_WAIT
        for d in self.drivers:
            while True:
                ok, c, (others, pipes, links) = d.settled()
                if ok or not d.alive() or time.monotonic() >= end:
                    break
                time.sleep(0.05)
            if not d.alive():
                findings.append('the %s ended (status %s):\n%s' % (d.name, d.process.returncode, d.crash_report()))
                continue
            if ok:
                continue
            kept, owners = d.kept(links)
            rounds |= owners
            findings.append('%.0f s after the batch the %s holds browser=%s outgoing=%s sessions (%d and %d before), '
                            '%d descriptors besides pipe ends (%d before), %d pipe ends (%d at start, at most %d '
                            'more idle)%s' % (IDLE_WAIT, d.name, c and c[0], c and c[1], d.level[0], d.level[1],
                                              others, d.others, pipes, d.pipes_at_start, 2 * POOL_IDLE_PIPES,
                                              ''.join('\n    ' + k for k in kept[:12])))
            d.level = c or d.level
            d.others = max(d.others, others)
            d.known |= set(links)
        Seen.forget()
        return findings, rounds

    def stop(self):
        """Stops the drivers (front first); findings about how they ended."""
        findings = []
        for d in self.drivers:
            was_alive = d.alive()
            status = d.stop()
            if was_alive and status != 0:
                findings.append('the %s ended with status %s after SIGTERM:\n%s' % (d.name, status, d.error_output()))
            elif was_alive and 'Sanitizer' in d.error_output(1 << 22):
                findings.append('the %s reported a sanitizer finding:\n%s' % (d.name, d.error_output()))
        return findings


# ---- Batches and the command line ----


def run_batch(proxy, plans):
    """Runs plans at once; each round's findings by number, and what the drivers still hold after them (with
    the rounds that hold it)."""
    results = {}
    threads = [threading.Thread(target=lambda p=p: results.__setitem__(p['round'], run_round(p, proxy.port)))
               for p in plans]
    running = threading.Event()
    running.set()
    sampler = threading.Thread(target=Proxy.sample_while, args=(running,))
    sampler.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    running.clear()
    sampler.join()
    return results, proxy.settle()


class Run:
    """The rounds asked for, the proxy they run against and what they found, by shape."""

    def __init__(self, args):
        self.args = args
        self.shapes = args.shapes.split(',')
        self.proxy = None
        self.failed_rounds = {}
        self.unowned = 0
        self.ran = {}

    def replay_hint(self, number):
        extra = ''
        if self.args.mode != 'single':
            extra += ' --mode %s' % self.args.mode
        if self.args.shapes != ','.join(SHAPES):
            extra += ' --shapes %s' % self.args.shapes
        return 'replay: %s %s --seed %d --only %d%s' % (os.path.basename(sys.argv[0]), self.args.driver,
                                                         self.args.seed, number, extra)

    def fresh_proxy(self):
        if self.proxy is not None:
            self.proxy.stop()
        self.proxy = Proxy(self.args.driver, self.args.mode, self.concurrency())

    def concurrency(self):
        return 1 if self.args.only is not None else max(1, self.args.concurrency)

    def batch(self, plans):
        if self.proxy is None or not self.proxy.alive():
            self.fresh_proxy()
        for p in plans:
            self.ran[p['shape']] = self.ran.get(p['shape'], 0) + 1
            if self.args.verbose:
                print('round %d (%s): %s' % (p['round'], p['shape'], describe(p)))
        results, (held, holders) = run_batch(self.proxy, plans)
        by_number = {p['round']: p for p in plans}
        for number in sorted(results):
            if results[number]:
                self.report_round(by_number[number], results[number])
        if held:
            self.report_held(plans, held, holders)
        sys.stdout.flush()

    def report_round(self, plan, findings):
        self.failed_rounds.setdefault(plan['shape'], set()).add(plan['round'])
        print('FAILED: seed %d round %d (%s): %s' % (self.args.seed, plan['round'], plan['shape'],
                                                     findings[0].replace('\n', '\n    ')))
        for f in findings[1:]:
            print('  also: ' + f)
        print('  round %d: %s' % (plan['round'], describe(plan)))
        print('  ' + self.replay_hint(plan['round']))

    def report_held(self, plans, held, holders):
        first, last = plans[0]['round'], plans[-1]['round']
        which = 'round %d' % first if first == last else 'rounds %d..%d at once' % (first, last)
        print('FAILED: seed %d %s (%s): %s' % (self.args.seed, which, self.args.mode + '-level', '\n  '.join(held)))
        by_number = {p['round']: p for p in plans}
        for number in sorted(holders & set(by_number)):
            plan = by_number[number]
            failed = self.failed_rounds.setdefault(plan['shape'], set())
            if number in failed:
                print('  round %d (%s) holds a descriptor (the round is shown above)' % (number, plan['shape']))
                continue
            failed.add(number)
            print('  round %d (%s) holds a descriptor: %s' % (number, plan['shape'], describe(plan)))
            print('    ' + self.replay_hint(number))
        if not holders & set(by_number):
            self.unowned += 1
            if len(plans) > 1 and not self.args.no_replay:
                self.replay(plans)

    def replay(self, plans):
        """Runs the rounds of a batch again on drivers of their own: the rounds of each shape at once, then the
        rounds of the shapes that kept something one at a time (for a while): which of them fail."""
        print('  replaying them by shape, then one at a time:')
        self.replay_end = time.monotonic() + 180
        by_shape = {}
        for p in plans:
            by_shape.setdefault(p['shape'], []).append(p)
        for shape, group in sorted(by_shape.items()):
            found = self.replay_batch(group)
            print('  %s, %d rounds at once: %s' % (shape, len(group), found[0].split('\n')[0] if found else 'passed'))
            if found and len(group) > 1:
                for plan in group:
                    if time.monotonic() > self.replay_end:
                        print('  (replay stopped at round %d: out of time)' % plan['round'])
                        return
                    alone = self.replay_batch([plan])
                    if alone:
                        print('    alone, round %d fails: %s' % (plan['round'], alone[0].replace('\n', '\n      ')))
                        print('      ' + self.replay_hint(plan['round']))

    def replay_batch(self, plans):
        proxy = Proxy(self.args.driver, self.args.mode, len(plans))
        try:
            results, (held, _) = run_batch(proxy, plans)
        finally:
            ended = proxy.stop()
        return [f for p in plans for f in results[p['round']]] + held + ended

    def summary(self):
        failed = sum(len(r) for r in self.failed_rounds.values())
        for shape in SHAPES:
            if shape in self.ran:
                rounds = sorted(self.failed_rounds.get(shape, ()))
                print('%-12s %4d rounds, %3d failed%s' % (shape, self.ran[shape], len(rounds), (
                    ': ' + ' '.join(map(str, rounds[:30])) + (' ...' if len(rounds) > 30 else '')) if rounds else ''))
        return failed + self.unowned


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('driver', help='the zandrel_proxy_driver program')
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--rounds', type=int, default=300)
    parser.add_argument('--concurrency', '--parallel', type=int, default=16,
                        help='rounds at once, each with its own browser and origins (1: each round alone)')
    parser.add_argument('--mode', choices=['single', 'multi'], default='single',
                        help='multi: the browsers talk to a multi-level driver in front of a single-level one')
    parser.add_argument('--shapes', default=','.join(SHAPES), help='the shapes rounds are drawn from, by comma')
    parser.add_argument('--only', type=int, help='run this round alone')
    parser.add_argument('--no-replay', action='store_true',
                        help='do not replay a batch whose kept sessions no round owns, round by round')
    parser.add_argument('--verbose', action='store_true')
    args = parser.parse_args()
    unknown = set(args.shapes.split(',')) - set(SHAPES)
    if unknown:
        parser.error('unknown shapes: %s (known: %s)' % (', '.join(sorted(unknown)), ', '.join(SHAPES)))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    threading.stack_size(512 * 1024)

    run = Run(args)
    numbers = [args.only] if args.only is not None else list(range(args.rounds))
    step = run.concurrency()
    for start in range(0, len(numbers), step):
        run.batch([plan_of(args.seed, n, run.shapes) for n in numbers[start:start + step]])
    ended = run.proxy.stop() if run.proxy else []
    for f in ended:
        print(f)
    failed = run.summary() + len(ended)
    total = len(numbers)
    print('%d passed, %d failed' % (total - min(total, sum(len(r) for r in run.failed_rounds.values())), failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
