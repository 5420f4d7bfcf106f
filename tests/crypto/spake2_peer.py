#!/usr/bin/python3
"""An independent SPAKE2 side (python3-spake2) for the exchange's oracle tests.

It plays side A or B with the given code and identities. With --entropy HEX the
side's random bytes are that byte repeated (the golden rows); without it they
are random. It prints "message HEX", then finishes with the other side's message
given as --other HEX and prints "key HEX", or "failed NAME" when finishing
is refused.
"""
import argparse
import sys

from spake2 import SPAKE2_A, SPAKE2_B


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--side", choices=["A", "B"], required=True)
    p.add_argument("--code", required=True)
    p.add_argument("--id-a", default="kelvorn-joiner-v1")
    p.add_argument("--id-b", default="kelvorn-host-v1")
    p.add_argument("--entropy")
    p.add_argument("--other", required=True)
    a = p.parse_args()
    kwargs = {"idA": a.id_a.encode(), "idB": a.id_b.encode()}
    if a.entropy:
        fill = bytes.fromhex(a.entropy)
        kwargs["entropy_f"] = lambda n: fill * n
    side = (SPAKE2_A if a.side == "A" else SPAKE2_B)(a.code.encode(), **kwargs)
    print("message", side.start().hex(), flush=True)
    other = bytes.fromhex(a.other)
    try:
        print("key", side.finish(other).hex(), flush=True)
    except Exception as e:
        print("failed", type(e).__name__, flush=True)


if __name__ == "__main__":
    sys.exit(main())
