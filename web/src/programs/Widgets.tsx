// The small pieces the Programs page's parts share: the kind names, a
// program's icon, the progress bar and the unit a score is counted in.
import { pl, translate } from "../i18n";
import { Icon } from "../app/icons";
import type { Kind } from "./library";
import type { Program } from "./page";

export const KIND_LABELS: Record<Kind, string> = { award: pl("Dyplomy"), activation: pl("Aktywacje"), contest: pl("Zawody") };

export function ProgramIcon(props: { rules: Program["rules"] }) {
  const icon = props.rules.presentation?.icon;
  return (
    <span class="program-icon">
      <Icon name={icon === "globe" ? "globe" : icon === "map" ? "map" : "award"} />
    </span>
  );
}

export function Bar(props: { value: number; max: number; label?: string }) {
  const max = Math.max(1, props.max);
  return <progress class="bar" value={Math.min(Math.max(props.value, 0), max)} max={max} aria-label={props.label} />;
}

export function unitOf(rules: Program["rules"]): string {
  return rules.presentation?.unit || translate("punktów");
}
