#!/usr/bin/python3
"""A scripted SMTP server for what a real server will not say on demand: replies split across writes,
multi-line replies, a 554 greeting, 530 to AUTH, DIGEST-MD5 with and without realm or with a false proof, a
CRAM-MD5 challenge that is not base64, a login step answered with a given reply, a close or a reset before
the greeting, a close in the middle of a reply, silence, replies that never end, a step answered with a given
reply after which the server closes or ignores everything. One connection per scenario; every line received
goes to the transcript file."""

import argparse
import base64
import hashlib
import re
import secrets
import socket
import ssl
import struct
import time


class Conn:
    def __init__(self, sock, transcript):
        self.sock = sock
        self.buffer = b""
        self.transcript = transcript

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        self.transcript.write(line.decode("utf-8", "replace") + "\n")
        self.transcript.flush()
        return line.decode("utf-8", "replace")


def dialogue(conn, ehlo_reply, auth=None, before=None):
    """The rest of a session: EHLO gets ehlo_reply, AUTH goes to auth, a mail is accepted, QUIT ends.
    before, when given, is called with each step (mail, rcpt, data, dot, quit) before its reply."""
    steps = {"MAIL": "mail", "RCPT": "rcpt", "DATA": "data", "QUIT": "quit"}
    while True:
        line = conn.line()
        verb = line.split(" ")[0].upper()
        if before and verb in steps:
            before(steps[verb])
        if verb == "EHLO":
            conn.send(ehlo_reply)
        elif verb == "AUTH" and auth:
            auth(conn, line)
        elif verb in ("MAIL", "RCPT"):
            conn.send("250 2.1.0 ok\r\n")
        elif verb == "DATA":
            conn.send("354 go ahead\r\n")
            while conn.line() != ".":
                pass
            if before:
                before("dot")
            conn.send("250 2.0.0 queued\r\n")
        elif verb == "QUIT":
            conn.send("221 2.0.0 bye\r\n")
            return
        else:
            conn.send("502 5.5.1 not here\r\n")


def step_reply(args, conn):
    """A plain session in which the step args.at (greeting, mail, rcpt, data, dot or quit) gets args.reply
    (nothing when empty); the server then closes its side (args.then "close") or not, and answers nothing
    more. It still reads, so the transcript shows what the client sent after."""
    def answer_and_stop():
        if args.reply:
            conn.send(args.reply.replace("\\r\\n", "\r\n") + "\r\n")
        if args.then == "close":
            conn.sock.shutdown(socket.SHUT_WR)
        while True:
            conn.line()

    if args.at == "greeting":
        answer_and_stop()
    conn.send("220 scripted ready\r\n")

    def stop_at(step):
        if step == args.at:
            answer_and_stop()

    dialogue(conn, "250 scripted\r\n", before=stop_at)


def digest_auth(args, realm):
    def run(conn, line):
        nonce = secrets.token_hex(12)
        challenge = ('realm="%s",' % realm if realm else "") + 'nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess' % nonce
        conn.send("334 " + base64.b64encode(challenge.encode()).decode() + "\r\n")
        reply = base64.b64decode(conn.line()).decode()
        fields = dict((k, v.strip('"')) for k, v in re.findall(r'([a-z-]+)=("[^"]*"|[^,]*)', reply))
        conn.transcript.write("digest-fields " + " ".join(sorted(fields)) + "\n")

        def value(a2_prefix):
            a1 = hashlib.md5(("%s:%s:%s" % (fields["username"], fields.get("realm", ""), args.password)).encode()).digest()
            ha1 = hashlib.md5(a1 + (":%s:%s" % (nonce, fields["cnonce"])).encode()).hexdigest()
            ha2 = hashlib.md5((a2_prefix + fields["digest-uri"]).encode()).hexdigest()
            return hashlib.md5(":".join([ha1, nonce, fields["nc"], fields["cnonce"], fields["qop"], ha2]).encode()).hexdigest()

        if fields.get("nonce") != nonce or fields.get("response") != value("AUTHENTICATE:"):
            conn.send("535 5.7.8 bad digest\r\n")
            return
        rspauth = "0" * 32 if args.scenario == "digest_bad_rspauth" else value(":")
        conn.send("334 " + base64.b64encode(("rspauth=" + rspauth).encode()).decode() + "\r\n")
        answer = conn.line()
        if answer == "":
            conn.send("235 2.7.0 authenticated\r\n")
        elif answer == "*":
            conn.send("501 5.7.0 authentication cancelled\r\n")
        else:
            conn.send("501 5.5.2 expected an empty line\r\n")
    return run


def cram_bad_challenge(conn, line):
    """A challenge that is not base64: a cancel ("*") is the only right answer."""
    conn.send("334 not*base64!\r\n")
    if conn.line() == "*":
        conn.send("501 5.7.0 authentication cancelled\r\n")
    else:
        conn.send("535 5.7.8 answered a challenge that was never sent\r\n")


def login_reply(args):
    """The step that carries the password (LOGIN's second answer, AUTH PLAIN, the CRAM-MD5 response) gets
    args.reply, in which {sent} stands for the line the client sent, {decoded} for its base64 decoding and
    {user} for LOGIN's first answer."""
    def run(conn, line):
        sent = line.split(" ", 2)[2] if args.mechanism == "PLAIN" else None
        user = ""
        if args.mechanism == "LOGIN":
            conn.send("334 VXNlcm5hbWU6\r\n")
            user = conn.line()
            conn.send("334 UGFzc3dvcmQ6\r\n")
        elif args.mechanism == "CRAM-MD5":
            conn.send("334 " + base64.b64encode(b"<1896.697170952@zandrel.test>").decode() + "\r\n")
        if sent is None:
            sent = conn.line()
        decoded = base64.b64decode(sent).replace(b"\0", b" ").decode()
        reply = args.reply.replace("\\r\\n", "\r\n")
        for name, value in (("{sent}", sent), ("{decoded}", decoded), ("{user}", user)):
            reply = reply.replace(name, value)
        conn.send(reply + "\r\n")
    return run


def scenario(args, conn):
    name = args.scenario
    if name == "silent":
        while True:
            conn.line()
    if name == "greeting554":
        conn.send("554 5.3.2 too busy\r\n")
        while True:
            conn.line()
    if name == "close_at_once":
        return
    if name == "reset_at_once":
        # No lingering: the close sends a reset.
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return
    if name == "close_mid_reply":
        conn.send("220-first line of a greeting\r\n")
        return
    # Replies that never end: until the client gives up and closes.
    if name == "endless_continuation":
        while True:
            conn.send("220-and one more line of greeting\r\n" * 64)
    if name == "no_line_end":
        conn.send("220 ")
        while True:
            conn.send("x" * 1024)
    if name == "endless_ehlo":
        conn.send("220 scripted ready\r\n")
        conn.line()
        while True:
            conn.send("250-PIPELINING\r\n" * 64)
    if name == "step_reply":
        return step_reply(args, conn)
    conn.send("220 scripted ready\r\n")
    if name == "split":
        conn.line()
        conn.send("250-scripted\r\n250-SIZE 10240000\r\n25")
        time.sleep(0.3)
        conn.send("0 8BITMIME\r\n")
        return dialogue(conn, "250 scripted\r\n")
    if name == "plaintext_auth":
        return dialogue(conn, "250-scripted\r\n250 AUTH LOGIN PLAIN\r\n",
                        lambda c, l: c.send("235 2.7.0 should never be asked\r\n"))
    if name == "auth530":
        return dialogue(conn, "250-scripted\r\n250 AUTH LOGIN\r\n",
                        lambda c, l: c.send("530 5.7.0 authentication not allowed\r\n"))
    if name == "no_mechanism":
        return dialogue(conn, "250-scripted\r\n250 AUTH XOAUTH2 GSSAPI\r\n")
    if name == "cram_bad_challenge":
        return dialogue(conn, "250-scripted\r\n250 AUTH CRAM-MD5\r\n", cram_bad_challenge)
    if name == "login_reply":
        return dialogue(conn, "250-scripted\r\n250 AUTH " + args.mechanism + "\r\n", login_reply(args))
    if name == "digest":
        return dialogue(conn, "250-scripted\r\n250 AUTH DIGEST-MD5\r\n", digest_auth(args, "zandrel.test"))
    if name in ("digest_norealm", "digest_bad_rspauth"):
        return dialogue(conn, "250-scripted\r\n250 AUTH DIGEST-MD5\r\n", digest_auth(args, ""))
    raise SystemExit("unknown scenario " + name)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--transcript", required=True)
    p.add_argument("--password", default="")
    p.add_argument("--at", choices=["greeting", "mail", "rcpt", "data", "dot", "quit"])
    p.add_argument("--reply", default="", help="a literal \\r\\n in it breaks the reply's lines; for "
                   "login_reply, {sent}, {decoded} and {user} stand for what the client sent")
    p.add_argument("--then", choices=["close", "ignore"], default="ignore")
    p.add_argument("--mechanism", choices=["LOGIN", "PLAIN", "CRAM-MD5"], default="LOGIN")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    with open(args.transcript, "a", encoding="utf-8") as transcript:
        if context:
            def record_server_name(sock, name, ctx):
                # The server name the client asked for (None for an address); None lets the handshake go on.
                transcript.write("sni %s\n" % name)
                transcript.flush()
            context.sni_callback = record_server_name
        while True:
            sock, _ = listener.accept()
            transcript.write("-- connection\n")
            transcript.flush()
            try:
                if context:
                    sock = context.wrap_socket(sock, server_side=True)
                scenario(args, Conn(sock, transcript))
            except (EOFError, OSError, ssl.SSLError):
                pass
            finally:
                transcript.write("-- closed\n")
                transcript.flush()
                sock.close()


if __name__ == "__main__":
    main()
