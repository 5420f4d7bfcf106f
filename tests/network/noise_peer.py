#!/usr/bin/python3
"""An independent Noise peer (dissononce) for the channel's interop tests.

It connects to 127.0.0.1:PORT and runs Noise_XX_25519_ChaChaPoly_BLAKE2s in the
given role with a fixed ephemeral key, frames of a 4-byte big-endian length,
then sends one peer message (length record and chunks of at most 60,000 bytes)
and reads one back. It prints what the test compares, one "name value" line
each: the first message's payload (responder), the handshake hash, the
remote static key, and the message received; "eof" when the other side closes
before the handshake ends, "failed <reason>" when a message does not decrypt.

Two more roles run a pairing by code over the channel with python3-spake2,
hmac and hashlib: "code-joiner" (initiator, SPAKE2 side A) sends
pair_code_request with --device and --code, checks the host's proof, sends its
own and prints "proof ok" (or "proof wrong") and the last message as "got";
"code-host" (responder, side B) answers a pair_code_request with --code,
prints "proof ok" when the joiner's proof checks, then sends --send (a
"paired" text the test signed).
"""
import argparse
import hashlib
import hmac
import json
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


class Eof(Exception):
    pass


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise Eof()
        data += chunk
    return data


def read_frame(conn):
    (length,) = struct.unpack(">I", read_exact(conn, 4))
    return read_exact(conn, length)


def write_frame(conn, body):
    conn.sendall(struct.pack(">I", len(body)) + bytes(body))


def say(name, value):
    print(name, value, flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["initiator", "responder", "code-joiner", "code-host"], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--static", required=True)
    p.add_argument("--ephemeral", required=True)
    p.add_argument("--prologue", default="kelvorn/mesh/15")
    p.add_argument("--payload", default="")
    p.add_argument("--send", default='{"type":"ack","state_hash":"from-python"}')
    p.add_argument("--code", default="")
    p.add_argument("--device", default="{}")
    a = p.parse_args()
    code_roles = {"code-joiner": "initiator", "code-host": "responder"}
    pairing = code_roles.get(a.role)
    if pairing:
        a.role = pairing

    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()),
                           NoGenDH(dh, PrivateKey(bytes.fromhex(a.ephemeral))))
    initiator = a.role == "initiator"
    state.initialize(XXHandshakePattern(), initiator, a.prologue.encode(),
                     s=dh.generate_keypair(PrivateKey(bytes.fromhex(a.static))))

    conn = socket.create_connection(("127.0.0.1", a.port), timeout=20)
    try:
        if initiator:
            out = bytearray()
            state.write_message(bytes.fromhex(a.payload), out)
            write_frame(conn, out)
            state.read_message(read_frame(conn), bytearray())
            out = bytearray()
            ciphers = state.write_message(b"", out)
            write_frame(conn, out)
            send, receive = ciphers
        else:
            payload = bytearray()
            state.read_message(read_frame(conn), payload)
            say("payload", payload.hex())
            out = bytearray()
            state.write_message(b"", out)
            write_frame(conn, out)
            ciphers = state.read_message(read_frame(conn), bytearray())
            receive, send = ciphers
    except Eof:
        say("eof", "-")
        return
    except Exception as e:  # a message that does not decrypt
        say("failed", type(e).__name__)
        return
    binding = state.symmetricstate.get_handshake_hash()
    say("hash", binding.hex())
    say("remote", state.rs.data.hex())

    def send_text(text):
        text = text.encode()
        write_frame(conn, send.encrypt_with_ad(b"", struct.pack(">I", len(text))))
        for at in range(0, len(text), 60000):
            write_frame(conn, send.encrypt_with_ad(b"", text[at:at + 60000]))

    def receive_text():
        (length,) = struct.unpack(">I", receive.decrypt_with_ad(b"", read_frame(conn)))
        got = b""
        while len(got) < length:
            got += receive.decrypt_with_ad(b"", read_frame(conn))
        return got.decode()

    if pairing:
        return pair_by_code(a, pairing == "initiator", binding, send_text, receive_text)
    send_text(a.send)
    say("got", receive_text())


def proof(key, binding, role):
    return hmac.new(key, b"kelvorn-pair-code-v1" + binding + role, hashlib.sha256).digest()


def compact(message):
    return json.dumps(message, separators=(",", ":"), ensure_ascii=False)


def pair_by_code(a, joiner, binding, send_text, receive_text):
    from spake2 import SPAKE2_A, SPAKE2_B

    ids = {"idA": b"kelvorn-joiner-v1", "idB": b"kelvorn-host-v1"}
    code = a.code.encode()
    if joiner:
        side = SPAKE2_A(code, **ids)
        send_text(compact({"type": "pair_code_request", "device": json.loads(a.device),
                           "exchange": list(side.start()), "address": None}))
        answer = json.loads(receive_text())
        if answer.get("type") != "pair_code_exchange":
            say("got", compact(answer))
            return
        key = side.finish(bytes(answer["exchange"]))
        if not hmac.compare_digest(bytes(answer["proof"]), proof(key, binding, b"host")):
            say("proof", "wrong")
            return
        say("proof", "ok")
        send_text(compact({"type": "pair_code_proof", "proof": list(proof(key, binding, b"joiner"))}))
        say("got", receive_text())
        return
    side = SPAKE2_B(code, **ids)
    request = json.loads(receive_text())
    mine = side.start()
    key = side.finish(bytes(request["exchange"]))
    send_text(compact({"type": "pair_code_exchange", "exchange": list(mine),
                       "proof": list(proof(key, binding, b"host"))}))
    answer = json.loads(receive_text())
    ok = answer.get("type") == "pair_code_proof" and hmac.compare_digest(
        bytes(answer["proof"]), proof(key, binding, b"joiner"))
    say("proof", "ok" if ok else "wrong")
    say("device", compact(request["device"]))
    if ok:
        send_text(a.send)


if __name__ == "__main__":
    sys.exit(main())
