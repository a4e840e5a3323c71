#!/usr/bin/env python3
"""An HTTPS server that does what a catalogue's mirror must not, for the client's refusals:
  /plain/NAME           the file NAME of the folder, as a good server would
  /endless/NAME         catalogue.json as endless data (everything else as /plain/)
  /endless-package/NAME a package (NAME.bin) as its own bytes and then endless data
  /slow/NAME            catalogue.json one byte, then nothing for a minute
  /redirect-host/NAME   a redirect to the same file on another host name (localhost)
  /redirect-http/NAME   a redirect to plain http on the same host
usage: misbehaving_server.py FOLDER CERT KEY PORTFILE   (writes the port it listens on;
       CERT and KEY "-": plain http, for clients that take it from this computer)"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        mode, name = (parts[0], parts[1]) if len(parts) == 2 else ("", "")
        port = self.server.server_address[1]
        if mode == "redirect-host":
            return self.redirect("https://localhost:%d/plain/%s" % (port, name))
        if mode == "redirect-http":
            return self.redirect("http://127.0.0.1:%d/plain/%s" % (port, name))
        if mode == "endless" and name == "catalogue.json":
            self.send_response(200)
            self.end_headers()
            chunk = b"{" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if mode == "slow" and name == "catalogue.json":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                self.wfile.write(b"{")
                self.wfile.flush()
                time.sleep(60)
            except OSError:
                pass
            return
        path = os.path.join(self.server.folder, name)
        if mode == "endless-package" and name.endswith(".bin") and ".." not in name and os.path.isfile(path):
            self.send_response(200)
            self.end_headers()
            try:
                self.wfile.write(open(path, "rb").read())
                while True:
                    self.wfile.write(b"\0" * 65536)
            except OSError:
                return
        if mode not in ("plain", "endless", "endless-package", "slow") or ".." in name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main(folder, cert, key, port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.folder = folder
    if cert != "-":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main(*sys.argv[1:5])
