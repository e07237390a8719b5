#!/usr/bin/env python3
"""A small chat-completions endpoint for the ai module's tests.

The tests copy this file to $HOME/Orvi-AI-Endpoint/server.py, so that
rirerede's own start path starts it. It listens on 127.0.0.1:8080 and is
steered through the directory named by ORVI_AI_TEST_DIR (inherited from the
test through rirerede):

  started          one line per start: pid, a tab, the script path (argv[0])
  reply            the bytes to answer every request with (status 200,
                   Content-Type application/json); when the file is missing,
                   the connection is closed without any answer
  request-NNNN.json one record per request: method, path, headers (in order)
                   and the body as hexadecimal, so every byte is kept

The port is opened before anything else is imported, so that the server is
reachable well within the second rirerede waits after starting it, even on
a busy machine; connections that arrive meanwhile wait in the backlog.
"""
import os
import socket
import sys

CONTROL_DIR = os.environ.get("ORVI_AI_TEST_DIR", "")


def control_path(name):
    return os.path.join(CONTROL_DIR, name)


def write_atomically(path, data):
    partial = path + ".part"
    with open(partial, "wb") as f:
        f.write(data)
    os.replace(partial, path)


def serve(listener):
    import http.server
    import json

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        counter = 0

        def log_message(self, format, *args):
            pass

        def record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            Handler.counter += 1
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_hex": body.hex(),
            }
            name = control_path("request-%04d.json" % Handler.counter)
            write_atomically(name, json.dumps(entry).encode())

        def answer(self):
            self.close_connection = True
            try:
                with open(control_path("reply"), "rb") as f:
                    reply = f.read()
            except FileNotFoundError:
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)

        def do_POST(self):
            self.record()
            self.answer()

        do_GET = do_POST
        do_PUT = do_POST

    server = http.server.HTTPServer(("127.0.0.1", 8080), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = listener
    server.serve_forever()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8080))
    listener.listen(64)
    if CONTROL_DIR:
        with open(control_path("started"), "a") as f:
            f.write("%d\t%s\n" % (os.getpid(), sys.argv[0]))
    serve(listener)


if __name__ == "__main__":
    main()
