export declare const SHELL_EVENTS: readonly ["kelvorn-changed", "kelvorn-progress", "kelvorn-about", "kelvorn-close-asked"];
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

export declare function envelopeOk<T>(value: T): Envelope<T>;
export declare function envelopeError(error: ShellError): Envelope<never>;
export declare function openEnvelope<T>(envelope: Envelope<T>): T;
export declare function shell(): KelvornShell | undefined;
