#!/usr/bin/python3
"""A real SMTP server on a loopback port for the shutdown agent's tests (aiosmtpd).

Writes its port to --port-file once it listens. Every mail it accepts becomes
DIR/mail-N.txt: "TLS yes" or "TLS no", "MAIL FROM:<addr>", one "RCPT TO:<addr>"
line per recipient, an empty line and the data exactly as received (dot-stuffing
undone). DIR/events gets one line per login ("AUTH user password").
Runs until SIGTERM.
"""
import argparse
import asyncio
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, directory, refuse_rcpt):
        self.directory = directory
        self.refuse_rcpt = refuse_rcpt
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse_rcpt or "*" in self.refuse_rcpt:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        tls = server.transport.get_extra_info("ssl_object") is not None
        lines = ["TLS %s" % ("yes" if tls else "no"), "MAIL FROM:<%s>" % envelope.mail_from]
        lines += ["RCPT TO:<%s>" % r for r in envelope.rcpt_tos]
        text = "\n".join(lines) + "\n\n"
        path = os.path.join(self.directory, "mail-%d.txt" % self.count)
        with open(path + ".tmp", "wb") as out:
            out.write(text.encode() + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def event(directory, text):
    with open(os.path.join(directory, "events"), "a") as out:
        out.write(text + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--auth", help="USER:PASSWORD that AUTH must give; AUTH then required")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--refuse-rcpt", action="append", default=[],
                        help="address refused with 550 ('*' refuses every one)")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user = auth_data.login.decode()
        password = auth_data.password.decode()
        event(args.dir, "AUTH %s %s" % (user, password))
        # handled=False: aiosmtpd itself answers, 235 or 535.
        return AuthResult(success=args.auth == "%s:%s" % (user, password), handled=False)

    handler = Handler(args.dir, args.refuse_rcpt)

    def factory():
        return SMTP(handler, hostname="korvalent-test", tls_context=context,
                       require_starttls=False, authenticator=authenticator,
                       auth_required=bool(args.auth), auth_require_tls=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as out:
        out.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
