#!/usr/bin/python3
"""Peers that end at any moment, against the proxy driver (single-level mode, loopback only).

Each round is one browser and one origin of its own (a listener on a free loopback port), scripted from a
seed: the browser sends a GET, an upload with a Content-Length or chunked body (often announcing more than it
sends), pipelined requests, or opens a CONNECT tunnel; the origin answers with a Content-Length, chunked or
close-delimited body, early (before the upload's body), before any request, with a broken chunked body,
with bytes after its body, or not at all. Each side ends at a random point of its script by closing,
half-closing (FIN), resetting or ceasing to read. After each batch of rounds the driver must still run and
give every session back; an origin that has stopped reading must see its browser's reset. A failing batch is
printed with the seed of each of its rounds; replay one with --seed S --only R (rounds run one at a time).

  proxy_random_peers.py DRIVER [--seed N] [--rounds N] [--parallel N] [--only R] [--verbose]

Exit status 0 when every round passed, 1 otherwise; the last line is "N passed, N failed".
"""

import argparse
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# How long a round may take at most; a peer that stops reading waits at most this long for its peer's end.
ROUND_TIME = 2.5
# How long an origin that reads nothing may wait, after its browser's reset, to see its own connection end.
RESET_GRACE = 1.5
# How long the driver may take to give every session back after a batch.
IDLE_WAIT = 8.0
STEP_TIMEOUT = 1.0

BROWSER_KINDS = ['get', 'upload-length', 'upload-chunked', 'pipelined', 'connect']
ANSWERS = ['length', 'chunked', 'close-delimited', 'early', 'before-request', 'broken-chunked', 'extra',
           'none']
ENDINGS = ['close', 'fin', 'reset', 'stall']
# Where a side's script may be cut short, in the order of its steps.
BROWSER_CUTS = ['after-head', 'mid-body', 'after-body', 'after-answer-head', 'mid-answer', 'never']
ORIGIN_CUTS = ['after-accept', 'after-head', 'mid-body', 'after-answer-head', 'mid-answer', 'never']


def plan_of(seed, number):
    """The round's script, decided by the seed and the round's number alone."""
    rng = random.Random('%d-%d' % (seed, number))
    return {
        'round': number,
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


def describe(plan):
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


class Driver:
    """The proxy driver as a child: its port, its session counts (SIGUSR1) and its error output."""

    def __init__(self, program):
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
        with open(self.err_path, 'wb') as err:
            self.process = subprocess.Popen([os.path.abspath(program), '--mode', 'single', '--local', '127.0.0.1:0'],
                                            stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                                            env=env, cwd=self.dir.name)
        threading.Thread(target=self._read, daemon=True).start()
        line = self._wait_line('listening ', 0, 60)
        if line is None:
            raise RuntimeError('the driver did not start: ' + self.error_output())
        self.port = int(line.rsplit(':', 1)[1])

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

    def wait_settled(self, level, wait):
        """Waits until the counts are at most level (browser, outgoing); the last counts read."""
        end = time.monotonic() + wait
        while True:
            c = self.counts()
            if c is None or (c[0] <= level[0] and c[1] <= level[1]) or time.monotonic() >= end:
                return c
            time.sleep(0.05)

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


def run_round(plan, proxy_port, findings):
    deadline = time.monotonic() + ROUND_TIME
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    authority = '127.0.0.1:%d' % listener.getsockname()[1]
    origin_sides = []
    origins = threading.Thread(target=origin_thread, args=(listener, plan, deadline, origin_sides), daemon=True)
    origins.start()
    browser = None
    try:
        sock = socket.create_connection(('127.0.0.1', proxy_port), timeout=STEP_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        browser = Side(sock, plan['browser_cut'], plan['browser_end'], deadline)
        browser.pause = plan['browser_pause']
        run_browser(browser, plan, authority)
    except OSError as e:
        findings.append('round %d: the browser could not connect (%s)' % (plan['round'], e))
    origins.join()
    # A browser's reset abandons its exchange: an origin that has stopped reading must see its end soon.
    if browser is not None and browser.how == 'reset' and browser.ended_at is not None:
        for side in origin_sides:
            if not side.stalled:
                continue
            due = max(browser.ended_at, side.ended_at) + RESET_GRACE
            if due < side.deadline and (side.peer_end_seen_at is None or side.peer_end_seen_at > due):
                findings.append('round %d: the origin, reading nothing, did not see the browser\'s reset within '
                                '%.1f s' % (plan['round'], RESET_GRACE))


def run_batch(driver, plans, level):
    """Runs plans at once; what went wrong, and the session counts the next batch starts from."""
    findings = []
    threads = [threading.Thread(target=run_round, args=(p, driver.port, findings)) for p in plans]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = driver.wait_settled(level, IDLE_WAIT) if driver.alive() else None
    if not driver.alive():
        findings.append('the driver ended (status %s):\n%s' % (driver.process.returncode, driver.crash_report()))
    elif counts is None or counts[0] > level[0] or counts[1] > level[1]:
        findings.append('%s s after the rounds the driver still holds sessions: browser=%s outgoing=%s (%d and %d '
                        'before)' % (IDLE_WAIT, counts and counts[0], counts and counts[1], level[0], level[1]))
        level = counts or level
    return findings, level


def replay_alone(program, seed, plans):
    """Runs each round of a failing batch alone, on a driver of its own when the last one ended; the rounds
    that fail alone."""
    guilty = []
    driver = None
    level = (1, 0)
    for plan in plans:
        if driver is None or not driver.alive():
            if driver is not None:
                driver.stop()
            driver = Driver(program)
            level = (1, 0)
        findings, level = run_batch(driver, [plan], level)
        if findings:
            guilty.append((plan, findings))
    if driver is not None:
        driver.stop()
    return guilty


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('driver', help='the zandrel_proxy_driver program')
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--rounds', type=int, default=300)
    parser.add_argument('--parallel', type=int, default=16, help='rounds at once (1: each round alone)')
    parser.add_argument('--only', type=int, help='run this round alone')
    parser.add_argument('--no-replay', action='store_true', help='do not replay a failing batch round by round')
    parser.add_argument('--verbose', action='store_true')
    args = parser.parse_args()
    numbers = [args.only] if args.only is not None else list(range(args.rounds))
    parallel = 1 if args.only is not None else max(1, args.parallel)

    driver = Driver(args.driver)
    level = (1, 0)
    passed = failed = 0
    for start in range(0, len(numbers), parallel):
        if not driver.alive():
            driver.stop()
            driver = Driver(args.driver)
            level = (1, 0)
        batch = [plan_of(args.seed, n) for n in numbers[start:start + parallel]]
        if args.verbose:
            for p in batch:
                print('round %d: %s' % (p['round'], describe(p)))
        findings, level = run_batch(driver, batch, level)
        if not findings:
            passed += len(batch)
            continue
        failed += len(batch)
        if len(batch) == 1:
            print('FAILED: round %d (seed %d):' % (batch[0]['round'], args.seed))
        else:
            print('FAILED: rounds %d..%d (seed %d) at once:' % (batch[0]['round'], batch[-1]['round'], args.seed))
        for f in findings:
            print('  ' + f)
        if len(batch) > 1 and not args.no_replay:
            guilty = replay_alone(args.driver, args.seed, batch)
            print('  alone, %d of these rounds fail%s' % (len(guilty), ':' if guilty else
                                                           ' (only together: replay the batch)'))
            for plan, alone in guilty:
                print('  round %d: %s' % (plan['round'], describe(plan)))
                for f in alone:
                    print('    ' + f.replace('\n', '\n    '))
                print('    replay: --seed %d --only %d' % (args.seed, plan['round']))
        else:
            for p in batch:
                print('  round %d: %s; replay: --seed %d --only %d' % (p['round'], describe(p), args.seed,
                                                                        p['round']))
        sys.stdout.flush()
    was_alive = driver.alive()
    status = driver.stop()
    if was_alive and status != 0:
        print('the driver ended with status %s after SIGTERM:\n%s' % (status, driver.error_output()))
        failed += 1
    elif was_alive and 'Sanitizer' in driver.error_output(1 << 22):
        print('the driver reported a sanitizer finding:\n%s' % driver.error_output())
        failed += 1
    print('%d passed, %d failed' % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
