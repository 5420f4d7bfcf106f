"""An independent check of a contact claim, for the cross-check suite.

  cross_check.py probe
  cross_check.py check DATABASE CLAIM_TEXT_FILE

`check` takes the station's own claim from the "claims" table and the contact
from its raw "views" row, computes the commitment again with hashlib, verifies
the claim's and the grant's Ed25519 signatures of the pasted claim text with
PyNaCl and prints the claim digest. Canonical JSON is Python's sorted compact
dump, which equals the program's for the texts used here (ASCII keys, whole
numbers).
"""
import hashlib
import json
import sqlite3
import sys

import nacl.exceptions
import nacl.signing


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def verify(tag, body, signer, signature):
    key = nacl.signing.VerifyKey(bytes.fromhex(signer))
    key.verify(tag.encode() + b"\0" + canonical(body), bytes.fromhex(signature))


def check(database, claim_text):
    with open(claim_text, "rb") as f:
        envelope = json.loads(f.read())
    claim = envelope["claim"]
    grant = envelope["grant"]
    body = claim["body"]
    verify("kelvorn/qso-claim/1", body, claim["signer"], claim["signature"])
    verify("kelvorn/grant/1", grant["body"], body["issuer_identity"], grant["signature"])
    if grant["signer"] != body["issuer_identity"]:
        raise SystemExit("the grant's signer is not the issuer identity")
    if grant["body"]["device"]["signing_key"] != claim["signer"]:
        raise SystemExit("the claim's signer is not the granted device")

    db = sqlite3.connect(database)
    local = None
    for (text,) in db.execute("SELECT json FROM claims"):
        row = json.loads(text)
        if row["envelope"]["claim"]["body"]["claim_id"] == body["claim_id"]:
            local = row
    if local is None:
        raise SystemExit("no such claim in the claims table")
    (view_text,) = db.execute("SELECT json FROM views WHERE id=?", (local["qso_id"],)).fetchone()
    view = json.loads(view_text)
    qso = view["variants"][0]["change"]["qso"]
    commitment = hashlib.sha256(b"kelvorn/qso-commitment/1\0" + local["salt"].encode() + b"\0" +
                                local["qso_id"].encode() + b"\0" + canonical(qso)).hexdigest()
    if commitment != body["source_qso_commitment"]:
        raise SystemExit("commitment differs: " + commitment)
    print(hashlib.sha256(canonical(claim)).hexdigest())


def main():
    if sys.argv[1] == "probe":
        print("ok")
    elif sys.argv[1] == "check":
        try:
            check(sys.argv[2], sys.argv[3])
        except nacl.exceptions.BadSignatureError as e:
            raise SystemExit("bad signature: %s" % e)
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main()
