#!/usr/bin/env python3
"""TLS in front of the Windows test programs' local HTTP servers.

The Windows build's tests run under Wine, where the client side of every HTTPS exchange is
the program's own libcurl with Schannel. The servers those tests start (tests/api/test_server.h)
speak plain HTTP on loopback; this program, running natively, puts real TLS with a test CA in
front of each of them, so the client still goes through a real handshake and certificate check.

Each test server keeps one control connection open and sends lines:
  "ca"          answered with the CA's PEM length on a line, then the PEM text
  "look-alike-ca"
                answered in the same way with a look-alike of the CA (the same name and serial
                number, another key: tests/api/make-look-alike-ca.sh)
  "open PORT"   answered with a new TLS port on 127.0.0.1 whose connections lead to PORT
  "close"       closes that TLS port, then answers "closed"
Closing the control connection closes the server's TLS ports too.

Every TLS connection gets its own plain connection. Bytes are passed on as they come; the end
of the server's side becomes a TCP half-close towards the client (no TLS close_notify, as the
native test server does), and the connection ends once both sides are done.

Usage: tls_front.py PORT_FILE   (listens on 127.0.0.1, writes its control port to PORT_FILE)
"""

import os
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 65536
LOOK_ALIKE_LOCK = threading.Lock()


def make_context(folder):
    subprocess.run(["bash", os.path.join(ROOT, "tools", "dev-service", "make-certs.sh"), folder],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The server sends its CA along, as the native test server does (tests/api/test_server.h).
    chain = os.path.join(folder, "chain.pem")
    with open(chain, "wb") as out:
        for name in ("server.pem", "ca.pem"):
            with open(os.path.join(folder, name), "rb") as part:
                out.write(part.read())
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(chain, os.path.join(folder, "server.key"))
    return context, read(os.path.join(folder, "ca.pem"))


def read(path):
    with open(path, "rb") as source:
        return source.read()


def make_look_alike(folder):
    path = os.path.join(folder, "look-alike-ca.pem")
    if not os.path.exists(path):
        subprocess.run(["bash", os.path.join(ROOT, "tests", "api", "make-look-alike-ca.sh"),
                        os.path.join(folder, "ca.pem"), path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return read(path)


def send_all(sock, data):
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


def carry(client, plain_port, context):
    """One TLS connection: handshake, then bytes both ways until both sides have ended."""
    try:
        plain = socket.create_connection(("127.0.0.1", plain_port))
    except OSError:
        client.close()
        return
    plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    handshaken = client_done = server_done = False

    def flush():
        data = outgoing.read()
        return not data or send_all(client, data)

    try:
        while not (client_done and server_done):
            watched = [s for s, done in ((client, client_done), (plain, server_done)) if not done]
            readable, _, _ = select.select(watched, [], [])
            if client in readable:
                data = client.recv(CHUNK)
                if data:
                    incoming.write(data)
                else:
                    incoming.write_eof()
                if not handshaken:
                    try:
                        tls.do_handshake()
                        handshaken = True
                    except ssl.SSLWantReadError:
                        pass
                if handshaken and not server_done:
                    while True:
                        try:
                            piece = tls.read(CHUNK)
                        except ssl.SSLWantReadError:
                            break
                        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                            piece = b""
                        if not piece:
                            plain.shutdown(socket.SHUT_WR)
                            break
                        if not send_all(plain, piece):
                            server_done = True
                            break
                if not flush():
                    break
                if not data:
                    client_done = True
                    if not handshaken:
                        break
            if plain in readable and not server_done:
                data = plain.recv(CHUNK)
                if data:
                    tls.write(data)
                    if not flush():
                        break
                else:
                    server_done = True
                    try:
                        client.shutdown(socket.SHUT_WR)
                    except OSError:
                        break
    except (OSError, ssl.SSLError):
        pass
    finally:
        client.close()
        plain.close()


class Port:
    """One TLS port leading to one test server."""

    def __init__(self, plain_port, context):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, args=(plain_port, context), daemon=True).start()

    def accept(self, plain_port, context):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=carry, args=(client, plain_port, context), daemon=True).start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def control(conn, context, ca_pem, folder):
    ports = []
    reader = conn.makefile("rb")
    try:
        for raw in reader:
            words = raw.decode("ascii", "replace").split()
            if words == ["ca"]:
                conn.sendall(b"%d\n" % len(ca_pem) + ca_pem)
            elif words == ["look-alike-ca"]:
                with LOOK_ALIKE_LOCK:
                    look_alike = make_look_alike(folder)
                conn.sendall(b"%d\n" % len(look_alike) + look_alike)
            elif len(words) == 2 and words[0] == "open" and words[1].isdigit():
                port = Port(int(words[1]), context)
                ports.append(port)
                conn.sendall(b"%d\n" % port.port)
            elif words == ["close"]:
                while ports:
                    ports.pop().close()
                conn.sendall(b"closed\n")
            else:
                break
    except OSError:
        pass
    finally:
        for port in ports:
            port.close()
        conn.close()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory(prefix="qb-tls-front-") as folder:
        context, ca_pem = make_context(folder)
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(64)
        temporary = sys.argv[1] + ".tmp"
        with open(temporary, "w", encoding="ascii") as out:
            out.write("%d\n" % server.getsockname()[1])
        os.replace(temporary, sys.argv[1])
        while True:
            conn, _ = server.accept()
            threading.Thread(target=control, args=(conn, context, ca_pem, folder), daemon=True).start()


if __name__ == "__main__":
    main()
