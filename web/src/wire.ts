// The shape of the window shell's bridge. The IPC client and the screen tests'
// stand-in both import this, so the two cannot drift apart.

/** Back-end events the shell dispatches on the window as CustomEvents. */
export const SHELL_EVENTS = ["kelvorn-changed", "kelvorn-progress", "kelvorn-about"] as const;
export type ShellEventName = (typeof SHELL_EVENTS)[number];

/** What a failed command rejects with: a text, or the log-entry object. */
export type ShellError = string | { message: string; completed: boolean };

/** One answer of the native side: resolved every time, so object errors travel like texts. */
export type Envelope<T = unknown> = { ok: true; value: T } | { ok: false; error: ShellError };

export type ThemeName = "light" | "dark";

export interface KelvornShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: ShellEventName, handler: (detail: unknown) => void): () => void;
  setTheme(theme: ThemeName | null): void;
}

declare global {
  interface Window {
    kelvornShell?: KelvornShell;
  }
}

/** The bridge, or undefined when the page runs outside the desktop application. */
export function shell(): KelvornShell | undefined {
  return typeof window === "undefined" ? undefined : window.kelvornShell;
}

/** Unwraps an envelope the way the bridge does: the value, or a rejection with the error itself. */
export function openEnvelope<T>(env: Envelope<T>): T {
  if (env.ok) return env.value;
  throw env.error;
}
