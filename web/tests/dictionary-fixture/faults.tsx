import { pl, plural, translate } from "./i18n";
export function Faults(props: { n: number; name: string }) {
  const a = "x";
  return (
    <div title="Zamknij">
      {translate("Dobrze")}
      {translate("Brak wiersza")}
      {translate("Od {0}", { 0: 1 })}
      {translate("Z {1} do {0}", { 0: 1, 1: 2 })}
      {plural(props.n, "kot", "koty", "kotów")}
      {translate(`x${props.name}`)}
      {translate(props.name + "x")}
      {plural(props.n, a, a, a)}
      {translate(pl("Dobrze"))}
      <span>Zapisz</span>
    </div>
  );
}
