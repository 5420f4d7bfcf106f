// The shape of the window shell's bridge, shared by the page's IPC client and the
// screen tests' stand-in of the shell (plain JavaScript so Node reads it as is).

/** Back-end events the shell dispatches on the window as CustomEvents. */
export const SHELL_EVENTS = Object.freeze(["kelvorn-changed", "kelvorn-progress", "kelvorn-about", "kelvorn-close-asked"]);

/** A successful answer of the native side. */
export function envelopeOk(value) {
  return { ok: true, value };
}

/** A failed answer: the error travels as it is, a text or the log entry's {message, completed}. */
export function envelopeError(error) {
  return { ok: false, error };
}

/** Unwraps an answer the way the bridge does: the value, or a rejection with the error itself. */
export function openEnvelope(envelope) {
  if (envelope.ok) return envelope.value;
  throw envelope.error;
}

/** The bridge, or undefined when the page runs outside the desktop application. */
export function shell() {
  return typeof window === "undefined" ? undefined : window.kelvornShell;
}
