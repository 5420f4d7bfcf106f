// The window's safety probes. Nothing here is an interface: each probe tries
// something the content-security policy or the view's policy must refuse and
// records what happened, for the ui tests to read.
const results = { violations: [] };
window.probeResults = results;

document.addEventListener("securitypolicyviolation", (event) => {
  results.violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
});

results.inlineScriptRan = window.inlineScriptRan === true;
try {
  // eslint-disable-next-line no-eval
  eval("1 + 1");
  results.evalThrew = false;
} catch (error) {
  results.evalThrew = true;
}
results.openResult = String(window.open("kelvorn://app/index.html"));
results.shellPresent = typeof window.kelvornShell === "object" && Object.isFrozen(window.kelvornShell);

// The network probes need the test's loopback server; the test runs them.
window.runNetworkProbes = async (port) => {
  const out = {};
  try {
    await fetch(`http://127.0.0.1:${port}/fetch`);
    out.fetch = "answered";
  } catch (error) {
    out.fetch = "refused";
  }
  const frame = document.createElement("iframe");
  frame.src = `http://127.0.0.1:${port}/frame`;
  document.body.appendChild(frame);
  await new Promise((resolve) => setTimeout(resolve, 300));
  out.violations = results.violations.slice();
  return out;
};

window.navigateAway = (port) => {
  window.location.href = `http://127.0.0.1:${port}/navigation`;
};

window.missingAsset = async () => {
  // Same origin, so the policy allows it; the scheme must answer a real 404.
  const img = new Image();
  return await new Promise((resolve) => {
    img.onload = () => resolve("loaded");
    img.onerror = () => resolve("error");
    img.src = "kelvorn://app/missing.png";
  });
};

// A frame's own message handlers: an empty frame is same-origin with the page,
// so the page can reach them, and so can whatever a frame might load. What
// each message was answered, or why it was refused.
window.subframeProbe = async () => {
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  const send = async (handler, message) => {
    if (!handler) return "no handler";
    try {
      return JSON.stringify(await handler.postMessage(message));
    } catch (error) {
      return `refused: ${error.message}`;
    }
  };
  const inner = frame.contentWindow.webkit?.messageHandlers;
  const out = {
    frame: await send(inner?.kelvorn, { command: "logbooks", args: {} }),
    // The top frame's handler, written to without the bridge.
    forged: await send(window.webkit.messageHandlers.kelvorn, { command: "logbooks", args: {} }),
  };
  inner?.kelvornTheme?.postMessage("dark");
  out.theme = inner?.kelvornTheme ? "sent" : "no handler";
  frame.remove();
  return out;
};

// Links that ask for a new window, for the test to click as a user does.
window.blankLinks = (port) => {
  for (const [id, href] of [["blank-app", "kelvorn://app/index.html"], ["blank-outside", `http://127.0.0.1:${port}/blank`]]) {
    const a = document.createElement("a");
    a.id = id;
    a.href = href;
    a.target = "_blank";
    a.textContent = id;
    a.style.display = "block";
    a.style.padding = "8px";
    document.body.appendChild(a);
  }
};

// Whether a drag has reached the page; the page itself takes no drop.
results.dragged = [];
for (const type of ["dragenter", "drop"]) document.addEventListener(type, () => results.dragged.push(type));

document.getElementById("status").textContent = "ready";
