// The one-host network namespace as the window runs need it: a broadcast to
// 255.255.255.255 reaches a socket on 0.0.0.0:7356 of the same namespace and
// comes from 10.79.0.1. With "lo-only" as the argument it checks the other
// side: with loopback alone the same send fails with ENETUNREACH.
import { createSocket } from "node:dgram";

const PORT = 7356;
const loOnly = process.argv[2] === "lo-only";

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

const sender = createSocket("udp4");
await new Promise((resolve) => sender.bind(0, resolve));
sender.setBroadcast(true);

if (loOnly) {
  sender.send("probe", PORT, "255.255.255.255", (e) => {
    if (!e) fail("a broadcast went out with loopback alone");
    if (e.code !== "ENETUNREACH") fail(`expected ENETUNREACH, got ${e.code}`);
    console.log("ok: loopback alone: ENETUNREACH");
    process.exit(0);
  });
} else {
  const receiver = createSocket("udp4");
  const got = new Promise((resolve) => receiver.on("message", (m, from) => resolve({ text: String(m), from })));
  await new Promise((resolve) => receiver.bind(PORT, "0.0.0.0", resolve));
  const timer = setTimeout(() => fail("no broadcast arrived within 5 s"), 5000);
  sender.send("probe", PORT, "255.255.255.255", (e) => e && fail(`the broadcast was not sent: ${e.code}`));
  const { text, from } = await got;
  clearTimeout(timer);
  if (text !== "probe") fail(`unexpected datagram ${text}`);
  if (from.address !== "10.79.0.1") fail(`the broadcast came from ${from.address}, not 10.79.0.1`);
  console.log(`ok: a broadcast to 255.255.255.255 reached 0.0.0.0:${PORT} from ${from.address}`);
  process.exit(0);
}
