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

document.getElementById("status").textContent = "ready";
