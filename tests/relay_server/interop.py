#!/usr/bin/python3
# An independent side of kelvorn-relay/1 on python3-websockets and
# python3-nacl, for the relay suites:
#   client PORT TRANSPORT_SECRET_HEX TARGET_ID_HEX
#       registers at our relay, opens a link to one of our nodes, sends
#       "hello from python" and prints what comes back;
#   server
#       a minimal relay that prints its port, checks our node's upgrade,
#       framing and registration proof, answers READY and prints "verified".
import asyncio
import hashlib
import os
import struct
import sys

import nacl.signing
import websockets

PROTOCOL = "kelvorn-relay.1"
ALPN = b"kelvorn/mesh/1"


def endpoint_key(transport_hex):
    seed = hashlib.sha256(b"kelvorn/relay-endpoint/1\0" + bytes.fromhex(transport_hex)).digest()
    return nacl.signing.SigningKey(seed)


async def client(port, transport_hex, target_hex):
    url = "http://127.0.0.1:%d/" % port
    async with websockets.connect("ws://127.0.0.1:%d/" % port, subprotocols=[PROTOCOL]) as ws:
        challenge = await ws.recv()
        assert challenge[0] == 1 and challenge[1] == 1 and len(challenge) == 34
        key = endpoint_key(transport_hex)
        signature = key.sign(b"kelvorn/relay-hello/1\0" + challenge[2:] + url.encode()).signature
        await ws.send(bytes([2]) + bytes(key.verify_key) + signature)
        assert (await ws.recv())[0] == 3, "no READY"
        await ws.send(bytes([5]) + struct.pack(">I", 1) + bytes.fromhex(target_hex) + ALPN)
        accepted = await ws.recv()
        assert accepted[0] == 8, "no ACCEPTED: %r" % accepted
        await ws.send(bytes([9]) + struct.pack(">I", 1) + b"hello from python")
        while True:
            m = await ws.recv()
            if m[0] == 9:
                print(m[5:].decode())
                return


async def server():
    done = asyncio.get_running_loop().create_future()

    async def handle(ws):
        assert ws.subprotocol == PROTOCOL, ws.subprotocol
        port = ws.local_address[1]
        nonce = os.urandom(32)
        await ws.send(bytes([1, 1]) + nonce)
        hello = await ws.recv()
        assert hello[0] == 2 and len(hello) == 97
        url = "http://127.0.0.1:%d/" % port
        nacl.signing.VerifyKey(hello[1:33]).verify(b"kelvorn/relay-hello/1\0" + nonce + url.encode(), hello[33:])
        await ws.send(bytes([3]))
        print("verified", flush=True)
        try:
            async for _ in ws:
                pass
        finally:
            if not done.done():
                done.set_result(None)

    async with websockets.serve(handle, "127.0.0.1", 0, subprotocols=[PROTOCOL]) as s:
        print(s.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 60)


if __name__ == "__main__":
    if sys.argv[1] == "client":
        asyncio.run(client(int(sys.argv[2]), sys.argv[3], sys.argv[4]))
    else:
        asyncio.run(server())
