#!/usr/bin/python3
"""A small HTTP/1.1 origin for tests: answers what nginx cannot be made to say (chunked bodies, redirect
chains, cut bodies, a server that never answers, the request head echoed back), over plain TCP or TLS.

Listens on 127.0.0.1 (and ::1 with --ipv6) on one port from the system, prints "listening <port>" once it
accepts connections, and serves every connection on a thread of its own, one request each, then closes.

Routes (GET):
  /text/<name>             200, "hello, zandrel\\n" with Content-Length
  /chunked/<name>          200, the same kind of text in chunked coding, several chunks
  /lines/<n>/<name>        200, "line 000000\n" ... for n lines, chunked in chunks of 1, 10, 100, 1000, 4000
                           and 13 bytes, each with a chunk extension
  /nocontent/<name>        204 without a length field
  /empty/<name>            200, Content-Length: 0
  /status/<code>/<name>    <code>, a short error page
  /silent/<name>           reads the request and never answers
  /cut/<name>              200, Content-Length 100000, only half of it, then the connection ends
  /held/<anything>         200, Content-Length 300 MiB, only the head and 64 KiB of the body, then nothing
                           until the client closes
  /bytes/<n>/<name>        200, n bytes of "x"
  /redirect/<n>/<name>     n > 0: 302 to the relative "../<n-1>/<name>"; n = 0: 200, "final <name>\\n"
  /goto?<url>              302 to <url> (percent-decoded to bytes: a Location may hold raw UTF-8)
  /head/<name>             200, the request head as received
  /interim/<codes>/<name>  an interim answer for each of the comma-separated codes (e.g. 100,103), then the
                           /text answer, each in a write of its own a little after the one before
  /interim-joined/<codes>/<name>  the same in one write
  /moved/<code>/<name>     <code> with the Location "/text/<name>"
  /close/<name>            reads the request and closes without an answer
  /badchunk/<name>         200, chunked, with a chunk size that is not hexadecimal
  /bighead/<name>          200 with a head of over 8 KiB
  /untilclose/<name>       200 without a length: the body ends where the connection ends (over TLS
                           without a close_notify alert)
  /path/<anything>         200, the request target exactly as received (path and query), and a line end
  /loop/<name>             302 to the request target exactly as received: a redirection that never ends
  /coded/<codings>/<name>  200 with "Transfer-Encoding: " and the comma-separated (percent-encoded) codings,
                           the text coded by each in turn (gzip, deflate, chunked; any other is left as
                           is); without a final chunked the body ends where the connection ends
  /trailer/<shape>/<end>/<name>  200, the text in chunked coding with a tail of the given shape: value-<n> (a
                           trailer field whose value has n bytes), name-<n> (one whose name has n bytes),
                           many-<n> (small trailer fields, about n bytes in all), open-<n> (the same, and
                           the trailer never ends), extension-<n> (a chunk-size line with an extension of n
                           bytes, no trailer); then the connection ends as end says: close (FIN), reset
                           (RST), stay (open until the client closes)
  /bound/<shape>-<n>/<delivery>/<name>  200, the text, with one piece of its framing exactly n bytes long:
                           head (the head, its empty line included, made of short field lines), sizeline
                           (the second chunk's size line, its size padded with zeros), extline (the same
                           line by its extension), lastline (the last chunk's line by its extension), trailer
                           (the trailer's field lines, short ones); delivered as delivery says: whole (one
                           write) or trickle (writes of 8000 bytes, the last 32 bytes one at a time, each
                           write 10 ms after the one before)
"""

import argparse
import gzip
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

TEXT = b"hello, zandrel\n"
CHUNKS = [b"chunk one\n", b"the second, longer chunk\n", b"3\n"]
LINE_CHUNK_SIZES = [1, 10, 100, 1000, 4000, 13]


def respond(conn, status, body=b"", headers=()):
    reason = {200: "OK", 302: "Found", 404: "Not Found", 500: "Internal Server Error"}.get(status, "Status")
    head = ["HTTP/1.1 %d %s" % (status, reason), "Connection: close"]
    head += ["%s: %s" % h for h in headers]
    if not any(h[0].lower() == "transfer-encoding" for h in headers):
        head.append("Content-Length: %d" % len(body))
    conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)


def interim_answers(codes):
    """The interim answers for the comma-separated codes; 103 carries the hints it exists for."""
    answers = []
    for code in codes.split(","):
        fields = "Link: </style.css>; rel=preload; as=style\r\n" if code == "103" else ""
        answers.append(("HTTP/1.1 %s Interim\r\n%s\r\n" % (code, fields)).encode("latin-1"))
    return answers


def final_text_answer():
    return b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(TEXT), TEXT)


def lines_chunked(n):
    body = b"".join(b"line %06d\n" % i for i in range(n))
    chunks = []
    i = k = 0
    while i < len(body):
        part = body[i : i + LINE_CHUNK_SIZES[k % len(LINE_CHUNK_SIZES)]]
        i += len(part)
        k += 1
        chunks.append(b"%x;ext=1\r\n%s\r\n" % (len(part), part))
    return b"".join(chunks) + b"0\r\n\r\n"


def coded(codings):
    """The text with each transfer coding applied in turn, and the Transfer-Encoding value."""
    body = TEXT
    for coding in codings:
        if coding == "gzip":
            body = gzip.compress(body)
        elif coding == "deflate":
            body = zlib.compress(body)
        elif coding == "chunked":
            body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    return body, ", ".join(codings)


def trailer_answer(shape):
    """A chunked answer of the text whose tail (trailer or chunk-size line) has the given shape."""
    kind, n = shape.split("-")
    n = int(n)
    extension = b""
    trailer = b""
    end = b"\r\n"
    if kind == "value":
        trailer = b"X-Trail: " + b"v" * n + b"\r\n"
    elif kind == "name":
        trailer = b"X" * n + b": v\r\n"
    elif kind in ("many", "open"):
        trailer = b"".join(b"X-T%06d: v\r\n" % i for i in range(n // 14 + 1))
        if kind == "open":
            end = b""
    elif kind == "extension":
        extension = b";e=" + b"x" * n
    head = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
    return head + b"%x%s\r\n%s\r\n0\r\n%s%s" % (len(TEXT), extension, TEXT, trailer, end)


def field_lines(total):
    """Field lines of at most 100 bytes each, exactly total bytes in all (total is 0 or at least 13)."""
    lines = []
    while total > 0:
        size = min(100, total)
        if 0 < total - size < 13:
            size = total - 13
        name = b"X-F%05d: " % len(lines)
        lines.append(name + b"v" * (size - len(name) - 2) + b"\r\n")
        total -= size
    return b"".join(lines)


def bound_answer(shape):
    """The text with the framing piece that shape names exactly n bytes long."""
    kind, n = shape.split("-")
    n = int(n)
    if kind == "head":
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n" % len(TEXT)
        return head + field_lines(n - len(head) - 2) + b"\r\n" + TEXT
    second_line = b"%x\r\n" % len(TEXT[7:])
    last_line = b"0\r\n"
    trailer = b""
    if kind == "sizeline":
        second_line = b"0" * (n - len(second_line)) + second_line
    elif kind == "extline":
        second_line = b"%x;e=%s\r\n" % (len(TEXT[7:]), b"x" * (n - 6))
    elif kind == "lastline":
        last_line = b"0;e=%s\r\n" % (b"x" * (n - 6))
    elif kind == "trailer":
        trailer = field_lines(n)
    head = b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
    chunks = b"%x\r\n%s\r\n%s%s\r\n" % (7, TEXT[:7], second_line, TEXT[7:])
    return head + chunks + last_line + trailer + b"\r\n"


def deliver(conn, answer, delivery):
    """Sends answer in one write, or trickles it (see /bound)."""
    if delivery == "whole":
        conn.sendall(answer)
        return
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    bulk, tail = answer[:-32], answer[-32:]
    pieces = [bulk[i:i + 8000] for i in range(0, len(bulk), 8000)] + [tail[i:i + 1] for i in range(len(tail))]
    for piece in pieces:
        time.sleep(0.01)
        conn.sendall(piece)


def end_connection(conn, end):
    """Ends an answer's connection: "close" leaves it to the caller's close, "reset" makes that close
    abortive, "stay" waits for the client to close first."""
    if end == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif end == "stay":
        while conn.recv(4096):
            pass


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        part = conn.recv(4096)
        if not part:
            return None
        data += part
    return data[: data.index(b"\r\n\r\n") + 4]


def serve(conn, path, head):
    parts = path.split("?", 1)[0].split("/")
    kind = parts[1] if len(parts) > 1 else ""
    if kind == "text":
        respond(conn, 200, TEXT)
    elif kind == "chunked":
        body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in CHUNKS) + b"0\r\n\r\n"
        respond(conn, 200, body, [("Transfer-Encoding", "chunked")])
    elif kind == "lines":
        respond(conn, 200, lines_chunked(int(parts[2])), [("Transfer-Encoding", "chunked")])
    elif kind == "empty":
        respond(conn, 200)
    elif kind == "nocontent":
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    elif kind == "status":
        code = int(parts[2])
        respond(conn, code, b"error page %d\n" % code)
    elif kind == "silent":
        while conn.recv(4096):
            pass
    elif kind == "cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" + b"x" * 50000)
    elif kind == "held":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % (300 << 20)
                     + b"x" * 65536)
        conn.settimeout(300)
        while conn.recv(65536):
            pass
    elif kind == "bytes":
        respond(conn, 200, b"x" * int(parts[2]))
    elif kind == "redirect":
        n = int(parts[2])
        if n > 0:
            respond(conn, 302, b"moved\n", [("Location", "../%d/%s" % (n - 1, parts[3]))])
        else:
            respond(conn, 200, b"final " + parts[3].encode() + b"\n")
    elif kind == "goto":
        location = urllib.parse.unquote(path.split("?", 1)[1], encoding="latin-1")
        respond(conn, 302, b"moved\n", [("Location", location)])
    elif kind == "head":
        respond(conn, 200, head)
    elif kind == "interim":
        for answer in interim_answers(parts[2]) + [final_text_answer()]:
            conn.sendall(answer)
            time.sleep(0.05)
    elif kind == "interim-joined":
        conn.sendall(b"".join(interim_answers(parts[2])) + final_text_answer())
    elif kind == "moved":
        respond(conn, int(parts[2]), b"moved\n", [("Location", "/text/" + parts[3])])
    elif kind == "close":
        pass
    elif kind == "badchunk":
        respond(conn, 200, b"zz\r\nabc\r\n0\r\n\r\n", [("Transfer-Encoding", "chunked")])
    elif kind == "bighead":
        respond(conn, 200, TEXT, [("X-Fill", "f" * 9000)])
    elif kind == "path":
        respond(conn, 200, path.encode("latin-1") + b"\n")
    elif kind == "loop":
        respond(conn, 302, b"again\n", [("Location", path)])
    elif kind == "coded":
        codings = urllib.parse.unquote(parts[2]).split(",")
        body, value = coded(codings)
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: %s\r\n\r\n%s" % (value.encode(), body))
    elif kind == "trailer":
        conn.sendall(trailer_answer(parts[2]))
        end_connection(conn, parts[3])
    elif kind == "bound":
        deliver(conn, bound_answer(parts[2]), parts[3])
    elif kind == "untilclose":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + TEXT)
    else:
        respond(conn, 404, b"no such route\n")


def handle(conn, tls_context):
    try:
        if tls_context is not None:
            conn = tls_context.wrap_socket(conn, server_side=True)
        head = read_head(conn)
        if head is None:
            return
        path = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        serve(conn, path, head)
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def accept_loop(listener, tls_context):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, tls_context), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ipv6", action="store_true")
    args = parser.parse_args()

    tls_context = None
    if args.cert:
        tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls_context.load_cert_chain(args.cert, args.key)

    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v4.bind(("127.0.0.1", 0))
    v4.listen(128)
    listeners = [v4]
    port = v4.getsockname()[1]
    if args.ipv6:
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::1", port))
        v6.listen(128)
        listeners.append(v6)
    for listener in listeners:
        threading.Thread(target=accept_loop, args=(listener, tls_context), daemon=True).start()
    print("listening %d" % port, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
