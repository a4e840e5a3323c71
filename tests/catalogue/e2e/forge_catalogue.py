#!/usr/bin/env python3
"""Re-signs a catalogue envelope after changing its payload, as someone holding the given
private keys (tolvane-private-key files) could: the tests' attacker and careless maker.

usage: forge_catalogue.py ENVELOPE [--set PATH=JSON]... [--key KEYFILE]... [--keep-signatures]
PATH is a '/'-separated walk into the payload (list indexes as numbers)."""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


def pae(payload_type: bytes, payload: bytes) -> bytes:
    return b"DSSEv1 %d %s %d %s" % (len(payload_type), payload_type, len(payload), payload)


def read_key(path):
    fields = {}
    for line in open(path):
        if ":" in line and not line.startswith("#"):
            name, value = line.split(":", 1)
            fields[name.strip()] = value.strip()
    return fields["p256-private"], fields["p256"]


def main(argv):
    envelope_path = argv[0]
    edits, keys, keep = [], [], False
    i = 1
    while i < len(argv):
        if argv[i] == "--set":
            edits.append(argv[i + 1]); i += 2
        elif argv[i] == "--key":
            keys.append(argv[i + 1]); i += 2
        elif argv[i] == "--keep-signatures":
            keep = True; i += 1
        else:
            raise SystemExit("unknown argument " + argv[i])
    envelope = json.load(open(envelope_path))
    payload = json.loads(base64.b64decode(envelope["payload"]))
    for edit in edits:
        path, value = edit.split("=", 1)
        parts = path.split("/")
        node = payload
        for part in parts[:-1]:
            node = node[int(part)] if isinstance(node, list) else node[part]
        last = parts[-1]
        if isinstance(node, list):
            node[int(last)] = json.loads(value)
        else:
            node[last] = json.loads(value)
    body = json.dumps(payload, indent=2).encode() + b"\n"
    envelope["payload"] = base64.b64encode(body).decode()
    if not keep:
        envelope["signatures"] = []
    for key_path in keys:
        scalar, point = read_key(key_path)
        private = ec.derive_private_key(int(scalar, 16), ec.SECP256R1())
        der = private.sign(pae(envelope["payloadType"].encode(), body), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        key_id = hashlib.sha256(bytes.fromhex(point)).hexdigest()
        envelope["signatures"].append({"keyid": key_id, "sig": base64.b64encode(raw).decode()})
    json.dump(envelope, open(envelope_path, "w"), indent=2)


if __name__ == "__main__":
    main(sys.argv[1:])
