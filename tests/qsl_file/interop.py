"""An independent check of QSL confirmation files, for the interop suite.

  interop.py probe
  interop.py check FILE DIGEST...

`check` reads the file as JSON, verifies with PyNaCl every claim's signature
(by its device) and every grant's (by the issuer identity), checks that one
sender issued them all, recomputes each claim digest (SHA-256 of the signed
claim's canonical JSON) and compares them, in file order, with the digests the
preview gave. It prints "ok" and the number of claims. Canonical JSON is
Python's sorted compact dump, which equals the program's for the ASCII texts
and whole numbers used here.
"""
import hashlib
import json
import sys

import nacl.exceptions
import nacl.signing


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def verify(tag, body, signer, signature):
    key = nacl.signing.VerifyKey(bytes.fromhex(signer))
    key.verify(tag.encode() + b"\0" + canonical(body), bytes.fromhex(signature))


def check(path, digests):
    with open(path, "rb") as f:
        data = json.loads(f.read())
    if list(data) != ["format", "claims"] or data["format"] != "kelvorn.qsl-file/1":
        raise SystemExit("not a confirmation file")
    claims = data["claims"]
    if len(claims) != len(digests):
        raise SystemExit(f"{len(claims)} claims, {len(digests)} digests")
    sender = claims[0]["claim"]["body"]["issuer_identity"]
    for envelope, digest in zip(claims, digests):
        claim, grant = envelope["claim"], envelope["grant"]
        body = claim["body"]
        if body["issuer_identity"] != sender:
            raise SystemExit("two senders")
        try:
            verify("kelvorn/qso-claim/1", body, claim["signer"], claim["signature"])
            verify("kelvorn/grant/1", grant["body"], body["issuer_identity"], grant["signature"])
        except nacl.exceptions.BadSignatureError:
            raise SystemExit("bad signature")
        if grant["signer"] != sender or grant["body"]["device"]["signing_key"] != claim["signer"]:
            raise SystemExit("the claim is not signed by a granted device")
        if hashlib.sha256(canonical(claim)).hexdigest() != digest:
            raise SystemExit("digest differs")
    print(f"ok {len(claims)}")


if __name__ == "__main__":
    if sys.argv[1] == "probe":
        print("ok")
    else:
        check(sys.argv[2], sys.argv[3:])
