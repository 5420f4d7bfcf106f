"""An independent implementation of the recovery kit, for the cross-check suite.

  cross_check.py probe
  cross_check.py open KIT PASSPHRASE        prints the authority secret
  cross_check.py seal KIT PASSPHRASE SECRET COLLECTION

`open` takes the key from libsodium's own Argon2id (PyNaCl), which the program
does not use; `seal` uses the reference library through argon2-cffi but with
parameters the program never writes (4 lanes, a 64-byte salt, 32 MiB, 2 passes),
and writes the file re-indented, its keys reordered and the collection braced
in capitals. The cipher is PyCryptodome's ChaCha20-Poly1305, which becomes
XChaCha20 with a 24-byte nonce.
"""
import base64
import hashlib
import json
import os
import sys
import uuid

import argon2.low_level
import nacl.bindings
import nacl.pwhash
from Cryptodome.Cipher import ChaCha20_Poly1305

HEADER = ("format", "collection", "authority", "fingerprint", "created_at", "kdf", "nonce")


def canonical(header):
    return json.dumps(header, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def open_kit(path, passphrase):
    with open(path, "rb") as f:
        kit = json.loads(f.read())
    kdf = kit["kdf"]
    assert kdf["algorithm"] == "argon2id" and kdf["parallelism"] == 1, kdf
    salt = base64.b64decode(kdf["salt"], validate=True)
    key = nacl.pwhash.argon2id.kdf(32, passphrase, salt, opslimit=kdf["iterations"],
                                   memlimit=kdf["memory_kib"] * 1024)
    header = {k: kit[k] for k in HEADER}
    sealed = base64.b64decode(kit["sealed"], validate=True)
    cipher = ChaCha20_Poly1305.new(key=key, nonce=base64.b64decode(kit["nonce"], validate=True))
    cipher.update(canonical(header))
    plain = cipher.decrypt_and_verify(sealed[:-16], sealed[-16:])
    assert len(plain) == 87 and len(sealed) == 103 and len(kit["sealed"]) == 140, (len(plain), len(sealed))
    secret = json.loads(plain)["authority_secret"]
    public, _ = nacl.bindings.crypto_sign_seed_keypair(bytes.fromhex(secret))
    assert public.hex() == kit["authority"], "authority does not match the secret"
    return secret


def seal_kit(path, passphrase, secret, collection):
    salt = os.urandom(64)
    nonce = os.urandom(24)
    public, _ = nacl.bindings.crypto_sign_seed_keypair(bytes.fromhex(secret))
    header = {
        "format": "kelvorn.recovery-kit/1",
        "collection": str(uuid.UUID(collection)),
        "authority": public.hex(),
        "fingerprint": hashlib.sha256(public).hexdigest()[:24],
        "created_at": "2024-02-29T23:59:59Z",
        "kdf": {"algorithm": "argon2id", "salt": base64.b64encode(salt).decode(),
                "memory_kib": 32768, "iterations": 2, "parallelism": 4},
        "nonce": base64.b64encode(nonce).decode(),
    }
    key = argon2.low_level.hash_secret_raw(passphrase, salt, time_cost=2, memory_cost=32768,
                                           parallelism=4, hash_len=32, type=argon2.low_level.Type.ID,
                                           version=19)
    cipher = ChaCha20_Poly1305.new(key=key, nonce=nonce)
    cipher.update(canonical(header))
    plain = json.dumps({"authority_secret": secret}, separators=(",", ":")).encode()
    body, tag = cipher.encrypt_and_digest(plain)
    kit = dict(header)
    kit["sealed"] = base64.b64encode(body + tag).decode()
    kit["collection"] = "{" + kit["collection"].upper() + "}"
    kit["kdf"] = dict(reversed(list(kit["kdf"].items())))
    kit = dict(reversed(list(kit.items())))
    with open(path, "w") as f:
        f.write(json.dumps(kit, indent=4) + "\n")


def main():
    mode = sys.argv[1]
    if mode == "probe":
        print("ok")
    elif mode == "open":
        print(open_kit(sys.argv[2], os.fsencode(sys.argv[3])))
    elif mode == "seal":
        seal_kit(sys.argv[2], os.fsencode(sys.argv[3]), sys.argv[4], sys.argv[5])
        print("sealed")


main()
