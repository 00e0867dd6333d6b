"""SMTP server of the e-mail tests: aiosmtpd on 127.0.0.1 and ::1.

smtp_rig.py PORT DIR [--tls CERT KEY] [--auth USER PASS] [--mech PLAIN|LOGIN]
            [--refuse ADDRESS] [--reply TEXT] [--mute]
smtp_rig.py --read FILE

Writes into DIR:
  commands     every SMTP command received, its verb only, one a line
               ("EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"),
               and "AUTH-OK" / "AUTH-BAD" for the verdict on each AUTH
  mail-N.eml   each message accepted, as received after DATA
  rcpt-N       its envelope: "from <address>" and "to <address>" lines
  ready        once the server listens

--tls offers STARTTLS with that certificate; --auth offers AUTH (also over
plain connections) and accepts only that login; --mech offers only that
mechanism; --refuse answers RCPT TO of that address with 550; --reply
answers each message with that text (its status first) instead of 250; --mute
accepts connections and never says a word (a server that never greets).

--read prints a received mail as a mail reader sees it, as one JSON object:
"from", "to", "subject" (decoded), "subject_raw", "date", "date_offset"
(seconds east of Greenwich), "date_epoch", "content_type", "encoding",
"body" (decoded) and "body_raw".
"""
import argparse
import asyncio
import email
import email.policy
import email.utils
import json
import logging
import os
import socket
import ssl
import warnings
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def read(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    date = email.utils.parsedate_to_datetime(msg["Date"]) if msg["Date"] else None
    head, _, body_raw = raw.partition(b"\r\n\r\n")
    raw_subject = email.message_from_bytes(raw, policy=email.policy.compat32)["Subject"]
    print(json.dumps({
        "from": str(msg["From"]),
        "to": str(msg["To"]),
        "subject": str(msg["Subject"]),
        "subject_raw": str(raw_subject),
        "date": str(msg["Date"]),
        "date_offset": int(date.utcoffset().total_seconds()) if date else None,
        "date_epoch": int(date.timestamp()) if date else None,
        "content_type": msg.get_content_type(),
        "encoding": str(msg["Content-Transfer-Encoding"]),
        "body": msg.get_content(),
        "body_raw": body_raw.decode("ascii", "replace"),
    }))


def main():
    warnings.simplefilter("ignore")
    if len(sys.argv) == 3 and sys.argv[1] == "--read":
        return read(sys.argv[2])
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("dir")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--auth", nargs=2)
    ap.add_argument("--mech")
    ap.add_argument("--refuse")
    ap.add_argument("--reply", default="250 Message accepted for delivery")
    ap.add_argument("--mute", action="store_true")
    args = ap.parse_args()
    out = args.dir

    def note(line):
        with open(os.path.join(out, "commands"), "a") as f:
            f.write(line + "\n")

    class Commands(logging.Handler):
        # aiosmtpd logs every command line at INFO as "%r >> %r" (AUTH
        # arguments already masked); only the verb is kept here.
        def emit(self, record):
            if record.msg == "%r >> %r" and record.levelno == logging.INFO:
                line = record.args[1]
                if isinstance(line, bytes):
                    note(line.split(b" ")[0].decode("ascii", "replace").upper())

    log = logging.getLogger("mail.log")
    log.setLevel(logging.INFO)
    log.addHandler(Commands())
    log.propagate = False

    count = [0]

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, options):
            if args.refuse and address == args.refuse:
                return "550 5.1.1 mailbox refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            n = count[0]
            with open(os.path.join(out, "rcpt-%d" % n), "w") as f:
                f.write("from %s\n" % envelope.mail_from)
                for r in envelope.rcpt_tos:
                    f.write("to %s\n" % r)
            tmp = os.path.join(out, ".mail-%d" % n)
            with open(tmp, "wb") as f:
                f.write(envelope.original_content or envelope.content)
            os.rename(tmp, os.path.join(out, "mail-%d.eml" % n))
            return args.reply

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (args.auth is not None and auth_data.login == args.auth[0].encode()
              and auth_data.password == args.auth[1].encode())
        note("AUTH-OK" if ok else "AUTH-BAD")
        return AuthResult(success=ok, handled=False)

    tls = None
    if args.tls:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls[0], args.tls[1])

    exclude = ["PLAIN", "LOGIN"]  # no AUTH offered without --auth
    if args.auth:
        exclude = []
    if args.mech:
        exclude = [m for m in ("PLAIN", "LOGIN") if m != args.mech.upper()]

    def factory():
        if args.mute:
            return asyncio.Protocol()
        return SMTP(Handler(), hostname="rig.localhost", tls_context=tls,
                    authenticator=authenticator if args.auth else None,
                    auth_require_tls=False, auth_required=bool(args.auth), auth_exclude_mechanism=exclude,
                    decode_data=False)

    class Mute(asyncio.Protocol):
        def connection_made(self, transport):
            note("CONNECT")
            self.transport = transport

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    hosts = ["127.0.0.1"]
    if socket.has_ipv6:
        try:
            s = socket.socket(socket.AF_INET6)
            s.bind(("::1", 0))
            s.close()
            hosts.append("::1")
        except OSError:
            pass
    server = loop.run_until_complete(
        loop.create_server(Mute if args.mute else factory, host=hosts, port=args.port,
                           reuse_address=True))
    open(os.path.join(out, "ready"), "w").close()
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
