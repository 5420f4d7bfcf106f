import { useEffect, useRef, useState, type JSX } from "preact/compat";
import { applyTheme, currentLanguage, pl, setLanguage, storedTheme, translate, type Theme } from "../i18n";
import flagPl from "flag-icons/flags/4x3/pl.svg";
import flagGb from "flag-icons/flags/4x3/gb.svg";
import type { ShellApi } from "../shell-api";
import { isApple } from "./shell-state";
import { moveInOrder, orderPresets, saveOrder, storedOrder } from "../work/presets";
import { RECOVERY_PENDING_NOTE, RecoveryKitSettings } from "./RecoveryKitSettings";
import { BackupSettings } from "./Backup";
import { UpdateSettings } from "./Updates";
import { MapSettings } from "../map/MapSettings";
import { LookupSettings } from "./LookupSettings";
import { RadioSettings } from "../station/RadioSettings";
import { RotorSettings } from "../station/RotorSettings";
import { WsjtxSettings } from "../station/WsjtxSettings";
import { ServiceAccountSettings } from "../confirm/ServiceAccountSettings";
import { QRZ_SITE_LABEL, type Service } from "../confirm/accounts";
import { NetworkSettings } from "../devices/NetworkSettings";
import { CAPABILITIES, shown, type Capabilities, type Capability } from "../capabilities";

/** One settings section; later subsystems add theirs to this registry, named by their capability. */
export interface SettingsSection {
  id: string;
  title: string;
  needs?: Capability;
  condition: (ctx: SectionContext) => boolean;
  body: (ctx: SectionContext) => JSX.Element;
}
export interface SettingsGroup {
  title: string;
  condition?: (ctx: SectionContext) => boolean;
  sections: SettingsSection[];
}
export interface SectionContext {
  api: ShellApi;
  revoked: boolean;
  openAbout: () => void;
}

const loggable = (c: SectionContext) => Boolean(c.api.snapshot.collection) && !c.revoked;
const twoWay = (c: SectionContext) => !c.api.snapshot.listener;

function accounts(service: Service, c: SectionContext) {
  return (
    <ServiceAccountSettings
      service={service}
      stationCall={c.api.snapshot.operating?.station_callsign ?? ""}
      busy={c.api.busy || c.revoked}
      quiet={c.api.quiet}
    />
  );
}

export const SETTINGS_GROUPS: SettingsGroup[] = [
  {
    title: pl("Potwierdzenia"),
    condition: (c) => Boolean(c.api.snapshot.collection),
    sections: [
      // A listener's logbook sends nothing: only eQSL, which also fetches.
      { id: "settings-qrz-logbook", title: QRZ_SITE_LABEL, needs: "reviews_and_confirmations", condition: twoWay, body: (c) => accounts("qrz", c) },
      { id: "settings-eqsl", title: "eQSL", needs: "reviews_and_confirmations", condition: () => true, body: (c) => accounts("eqsl", c) },
      { id: "settings-lotw", title: "LoTW", needs: "reviews_and_confirmations", condition: twoWay, body: (c) => accounts("lotw", c) },
    ],
  },
  {
    title: pl("Sieć i urządzenia"),
    sections: [
      {
        id: "settings-network",
        title: pl("Sieć i synchronizacja"),
        needs: "devices_and_sync",
        condition: (c) => Boolean(c.api.snapshot.collection) && !c.revoked,
        body: (c) => <NetworkSettings api={c.api} />,
      },
      {
        id: "settings-recovery",
        title: pl("Pakiet odzyskiwania dziennika"),
        needs: "recovery",
        condition: (c) => Boolean(c.api.snapshot.collection) && !c.revoked,
        body: (c) =>
          c.api.snapshot.can_invite ? <RecoveryKitSettings busy={c.api.busy} /> : <p class="muted">{translate(RECOVERY_PENDING_NOTE)}</p>,
      },
    ],
  },
  {
    title: pl("Radio i programy"),
    sections: [
      { id: "settings-rig", title: "Radio · CAT", needs: "station_hardware", condition: loggable, body: (c) => <RadioSettings api={c.api} /> },
      { id: "settings-rotor", title: pl("Rotor anteny"), needs: "station_hardware", condition: loggable, body: (c) => <RotorSettings api={c.api} /> },
      { id: "settings-wsjtx", title: "WSJT-X · JTDX · MSHV", needs: "station_hardware", condition: loggable, body: (c) => <WsjtxSettings api={c.api} /> },
    ],
  },
  {
    title: pl("Katalogi znaków"),
    condition: (c) => Boolean(c.api.snapshot.collection),
    sections: [
      {
        id: "settings-lookup",
        title: pl("QRZ i HamQTH"),
        needs: "lookup",
        condition: () => true,
        body: (c) => <LookupSettings api={c.api} />,
      },
    ],
  },
  {
    title: pl("Profile pracy"),
    condition: (c) => Boolean(c.api.snapshot.collection),
    sections: [{ id: "settings-profiles", title: pl("Kolejność i edycja"), condition: () => true, body: (c) => <ProfileOrder api={c.api} /> }],
  },
  {
    title: pl("Aplikacja"),
    sections: [
      { id: "settings-appearance", title: pl("Wygląd"), condition: () => true, body: () => <AppearanceSettings /> },
      { id: "settings-map", title: pl("Mapa"), needs: "maps", condition: () => true, body: () => <MapSettings /> },
      { id: "settings-updates", title: pl("Nowe wersje"), needs: "updates", condition: () => true, body: () => <UpdateSettings /> },
      {
        id: "settings-backup",
        title: pl("Kopia zapasowa"),
        needs: "backups",
        condition: (c) => Boolean(c.api.snapshot.collection),
        body: (c) => <BackupSettings busy={c.api.busy} run={c.api.quiet} active={c.api.snapshot.collection?.collection ?? ""} />,
      },
      {
        id: "settings-data",
        title: pl("Dane aplikacji"),
        condition: () => true,
        body: (c) => (
          <>
            <p class="mono path">{c.api.snapshot.data_path ?? ""}</p>
            <p class="muted">
              {translate(
                "Hasła i klucze API są w systemowym magazynie kluczy — nigdy w bazie dziennika ani w synchronizacji — i dotyczą tylko tego urządzenia. Log nie jest szyfrowany przez aplikację.",
              )}
            </p>
          </>
        ),
      },
      {
        id: "settings-about",
        title: pl("O kelvornie"),
        condition: () => !isApple(),
        body: (c) => (
          <button type="button" onClick={c.openAbout}>
            {translate("O kelvornie")}
          </button>
        ),
      },
    ],
  },
];

/** The groups and sections shown: each one's capability on and its condition met; empty groups are left out. */
export function shownGroups(ctx: SectionContext, caps: Capabilities = CAPABILITIES): SettingsGroup[] {
  return SETTINGS_GROUPS.filter((g) => !g.condition || g.condition(ctx))
    .map((g) => ({ ...g, sections: g.sections.filter((s) => shown(s, caps) && s.condition(ctx)) }))
    .filter((g) => g.sections.length > 0);
}

export function SettingsPage(props: { api: ShellApi; revoked: boolean; openAbout: () => void }) {
  const ctx: SectionContext = { api: props.api, revoked: props.revoked, openAbout: props.openAbout };
  const groups = shownGroups(ctx);
  const [current, setCurrent] = useState(groups[0]?.sections[0]?.id ?? "");
  const ids = groups.flatMap((g) => g.sections.map((s) => s.id));
  const clicked = useRef(false);
  const idsKey = ids.join(",");

  // The index follows the scrolling: the section being read is the last one whose
  // heading has passed a line near the top of the view (a long section above it
  // may still fill the top of the view, yet it is not the one being read), and at
  // the end of the page the last one on screen.
  useEffect(() => {
    const root = document.getElementById("workspace");
    if (!root) return;
    const recompute = () => {
      const box = root.getBoundingClientRect();
      const tops = ids.map((id) => [id, document.getElementById(id)?.getBoundingClientRect()] as const);
      const atEnd = root.scrollTop + root.clientHeight >= root.scrollHeight - 2;
      if (atEnd) {
        const onScreen = tops.filter(([, r]) => r !== undefined && r.bottom > box.top && r.top < box.bottom);
        if (onScreen.length) return setCurrent(onScreen[onScreen.length - 1][0]);
      }
      const line = box.top + Math.min(120, box.height * 0.25);
      const passed = tops.filter(([, r]) => r !== undefined && r.top <= line);
      setCurrent(passed.length ? passed[passed.length - 1][0] : ids[0] ?? "");
    };
    let frame: number | undefined;
    let quiet: number | undefined;
    const onScroll = () => {
      if (!clicked.current && frame === undefined)
        frame = window.requestAnimationFrame(() => {
          frame = undefined;
          if (!clicked.current) recompute();
        });
      // A click scrolls smoothly to its section: the index keeps the clicked one until the scrolling stops.
      window.clearTimeout(quiet);
      quiet = window.setTimeout(() => {
        clicked.current = false;
        recompute();
      }, 160);
    };
    root.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      root.removeEventListener("scroll", onScroll);
      if (frame !== undefined) window.cancelAnimationFrame(frame);
      window.clearTimeout(quiet);
    };
  }, [idsKey]);

  return (
    <div class="settings">
      <nav class="settings-index" aria-label={translate("Spis ustawień")}>
        {groups.map((g) => (
          <div key={g.title}>
            <h3>{translate(g.title)}</h3>
            {g.sections.map((s) => (
              <a
                key={s.id}
                href={`#${s.id}`}
                class={current === s.id ? "current" : ""}
                aria-current={current === s.id ? "true" : undefined}
                onClick={(e) => {
                  e.preventDefault();
                  clicked.current = true;
                  setCurrent(s.id);
                  document.getElementById(s.id)?.scrollIntoView({ behavior: "smooth", block: "start" });
                }}
              >
                {translate(s.title)}
              </a>
            ))}
          </div>
        ))}
      </nav>
      <div class="settings-sections">
        {groups.map((g) => (
          <div class="settings-group" key={g.title}>
            <h2>{translate(g.title)}</h2>
            {g.sections.map((s) => (
              <section class="panel" id={s.id} key={s.id} aria-labelledby={`${s.id}-heading`}>
                <h3 id={`${s.id}-heading`}>{translate(s.title)}</h3>
                {s.body(ctx)}
              </section>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

function AppearanceSettings() {
  const [theme, setTheme] = useState<Theme>(storedTheme());
  const choose = (t: Theme) => {
    setTheme(t);
    applyTheme(t);
  };
  const themes: Array<[Theme, string]> = [
    ["system", pl("Systemowy")],
    ["light", pl("Jasny")],
    ["dark", pl("Ciemny")],
  ];
  const lang = currentLanguage();
  return (
    <div class="appearance">
      <h4>{translate("Motyw")}</h4>
      <div class="segmented" role="radiogroup" aria-label={translate("Motyw")}>
        {themes.map(([t, label]) => (
          <button key={t} type="button" role="radio" aria-checked={theme === t} class={theme === t ? "on" : ""} onClick={() => choose(t)}>
            {translate(label)}
          </button>
        ))}
      </div>
      <h4>{translate("Język")}</h4>
      <div class="segmented" role="radiogroup" aria-label={translate("Język interfejsu")}>
        <button type="button" role="radio" aria-checked={lang === "pl"} class={lang === "pl" ? "on" : ""} onClick={() => lang !== "pl" && setLanguage("pl", "settings")}>
          <img class="flag" src={flagPl} alt="" /> Polski
        </button>
        <button type="button" role="radio" aria-checked={lang === "en"} class={lang === "en" ? "on" : ""} onClick={() => lang !== "en" && setLanguage("en", "settings")}>
          <img class="flag" src={flagGb} alt="" /> English
        </button>
      </div>
    </div>
  );
}

function ProfileOrder(props: { api: ShellApi }) {
  const [order, setOrder] = useState(storedOrder());
  useEffect(() => {
    const on = () => setOrder(storedOrder());
    window.addEventListener("kelvorn-preset-order", on);
    return () => window.removeEventListener("kelvorn-preset-order", on);
  }, []);
  const presets = orderPresets(props.api.snapshot.presets ?? [], order);
  const move = (id: string, d: -1 | 1) => saveOrder(moveInOrder(presets, id, d));
  return (
    <>
      <ul class="profile-order">
        {presets.map((p, i) => (
          <li key={p.id}>
            <span class="grow">{p.name}</span>
            <span class="mono muted">{p.operating.station_callsign}</span>
            <button type="button" class="small" disabled={i === 0} aria-label={translate("Wyżej")} onClick={() => move(p.id, -1)}>
              ↑
            </button>
            <button type="button" class="small" disabled={i === presets.length - 1} aria-label={translate("Niżej")} onClick={() => move(p.id, 1)}>
              ↓
            </button>
            <button type="button" class="small" onClick={() => window.dispatchEvent(new CustomEvent("kelvorn-edit-profile", { detail: p.id }))}>
              {translate("Edytuj")}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => window.dispatchEvent(new CustomEvent("kelvorn-edit-profile", { detail: null }))}>
        {translate("+ Dodaj profil")}
      </button>
    </>
  );
}
