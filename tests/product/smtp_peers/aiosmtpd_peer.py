#!/usr/bin/python3
"""An aiosmtpd server on loopback for the mailer's tests: plain, STARTTLS or implicit TLS, with AUTH
LOGIN, PLAIN and CRAM-MD5 for one user. Every mail it accepts is stored raw and decoded with Python's
email package into DIR/mail-N.* (fields, body, attachments), so the tests compare what a reader gets."""

import argparse
import email
import email.header
import email.policy
import email.utils
import hashlib
import hmac
import os
import re
import secrets
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.lock = threading.Lock()

    async def auth_CRAM__MD5(self, server, args):
        challenge = "<%s@zandrel.test>" % secrets.token_hex(8)
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        login, digest = answer.rsplit(b" ", 1)
        expected = hmac.new(self.args.password.encode(), challenge.encode(), hashlib.md5).hexdigest().encode()
        ok = login.decode() == self.args.user and hmac.compare_digest(digest, expected)
        if ok:
            record_login(self.args.dir, "CRAM-MD5", login.decode())
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login, b""))

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # The client has checked its attachments' sizes and reads them after DATA: they grow in between.
        if self.args.grow:
            with open(self.args.grow, "ab") as f:
                f.write(b"grown after the size check\n" * self.args.grow_lines)
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.args.dir, "mail-%d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        decode(base, envelope)
        return "250 OK"


def record_login(directory, mechanism, login):
    with open(os.path.join(directory, "logins"), "a", encoding="utf-8") as f:
        f.write("%s\t%s\n" % (mechanism, login))


def authenticator(args):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        if ok:
            record_login(args.dir, mechanism, auth_data.login.decode())
        return AuthResult(success=ok, handled=False)
    return check


def raw_header(raw, name):
    """The field's value as it came, unfolded."""
    value = email.message_from_bytes(raw, policy=email.policy.compat32)[name] or ""
    return re.sub(r"\r?\n(?=[ \t])", "", str(value))


def decoded_text(value):
    return str(email.header.make_header(email.header.decode_header(value)))


def decode(base, envelope):
    raw = envelope.original_content
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    fields = [("mail_from", envelope.mail_from), ("rcpt", ",".join(envelope.rcpt_tos))]
    name, addr = email.utils.parseaddr(str(msg["From"]))
    # The Reply-To text, and the From display name, decoded as RFC 2047 says: the parser of
    # email.policy.default keeps the blanks between encoded words of a display name (CPython gh-128110).
    reply_to_text = decoded_text(raw_header(raw, "Reply-To"))
    from_text = decoded_text(email.utils.parseaddr(raw_header(raw, "From"))[0])
    fields += [("from_name", name), ("from_addr", addr), ("reply_to", str(msg["Reply-To"] or "")),
               ("reply_to_text", reply_to_text), ("from_text", from_text),
               ("to", str(msg["To"])), ("subject", str(msg["Subject"])), ("x_priority", str(msg["X-Priority"])),
               ("date", str(msg["Date"]))]
    try:
        fields.append(("date_zone", "yes" if email.utils.parsedate_to_datetime(msg["Date"]).tzinfo else "no"))
    except (TypeError, ValueError):
        fields.append(("date_zone", "unparsable"))
    fields.append(("content_type", msg.get_content_type()))
    fields.append(("max_line", str(max(len(line) for line in raw.split(b"\r\n")))))
    fields.append(("defects", str(sum(len(p.defects) for p in msg.walk()))))
    body = msg.get_body(preferencelist=("plain",))
    fields.append(("charset", body.get_content_charset() or ""))
    with open(base + ".body", "w", encoding="utf-8", newline="") as f:
        f.write(body.get_content())
    for k, part in enumerate(msg.iter_attachments()):
        fields.append(("attachment", part.get_filename() or ""))
        with open("%s.att-%d" % (base, k), "wb") as f:
            f.write(part.get_payload(decode=True))
    # Written last and renamed into place: its presence means the mail is complete.
    with open(base + ".fields.tmp", "w", encoding="utf-8") as f:
        for key, value in fields:
            f.write("%s\t%s\n" % (key, value))
    os.rename(base + ".fields.tmp", base + ".fields")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1", help="the loopback address to listen on")
    p.add_argument("--dir", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--mechanisms", default="LOGIN,PLAIN,CRAM-MD5")
    p.add_argument("--grow", help="a file to append to on every RCPT TO")
    p.add_argument("--grow-lines", type=int, default=4000)
    args = p.parse_args()

    context = None
    if args.tls != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    offered = set(args.mechanisms.split(",")) if args.mechanisms else set()
    kwargs = dict(hostname=args.host, port=args.port, authenticator=authenticator(args),
                  auth_required=bool(args.user),
                  # Implicit TLS is TLS from the first byte; aiosmtpd only counts STARTTLS as such.
                  auth_require_tls=args.tls == "starttls",
                  auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN", "CRAM-MD5") if m not in offered])
    if args.tls == "implicit":
        kwargs["ssl_context"] = context
    elif args.tls == "starttls":
        kwargs["tls_context"] = context
    controller = Controller(Handler(args), **kwargs)
    controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
