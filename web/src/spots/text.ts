// The spot screens' number texts.
import { translate } from "../i18n";

/** MHz with three decimals, from whole hertz without float arithmetic. */
export function mhz(hz: number): string {
  const whole = Math.floor(hz / 1_000_000);
  const khz = Math.floor((hz % 1_000_000) / 1000);
  return `${whole}.${String(khz).padStart(3, "0")}`;
}

/** A duration as the self-spot button shows it: minutes, then hours, then days. */
export function ago(ms: number): string {
  const minutes = Math.max(0, Math.floor(ms / 60_000));
  if (minutes < 60) return translate("{0} min", { 0: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return translate("{0} h", { 0: hours });
  return translate("{0} d", { 0: Math.floor(hours / 24) });
}

/** Hours and minutes of a time in seconds, UTC. */
export function utcTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${String(d.getUTCHours()).padStart(2, "0")}:${String(d.getUTCMinutes()).padStart(2, "0")} UTC`;
}
