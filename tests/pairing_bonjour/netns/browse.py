#!/usr/bin/python3
"""Browses for one pairing service with python3-zeroconf and writes, one JSON
line each to --out as it goes: the service as resolved (SRV target, port, the
raw TXT bytes in hex, the addresses), then "removed" once it is withdrawn.
Exits 1 when the service does not show, or does not go, within the time."""
import argparse
import json
import sys
import threading

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--type", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--removal", action="store_true")
    p.add_argument("--seconds", type=float, default=20)
    a = p.parse_args()

    added, removed = threading.Event(), threading.Event()

    def on_change(zeroconf, service_type, name, state_change):
        if name != a.name:
            return
        if state_change is ServiceStateChange.Added:
            added.set()
        elif state_change is ServiceStateChange.Removed:
            removed.set()

    zc = Zeroconf()
    out = open(a.out, "w")

    def say(value):
        out.write(json.dumps(value) + "\n")
        out.flush()

    try:
        ServiceBrowser(zc, a.type, handlers=[on_change])
        if not added.wait(a.seconds):
            say({"error": "not seen"})
            return 1
        info = zc.get_service_info(a.type, a.name, timeout=int(a.seconds * 1000))
        if info is None:
            say({"error": "not resolved"})
            return 1
        say({"server": info.server, "port": info.port, "text": info.text.hex(),
             "addresses": sorted(info.parsed_addresses())})
        if a.removal:
            if not removed.wait(a.seconds):
                say({"error": "not removed"})
                return 1
            say("removed")
        return 0
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
