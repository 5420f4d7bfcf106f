// The About dialog: what the program is, its links, and its version with a
// newer one when the update check found it.
import { translate } from "../i18n";
import { ipc } from "../ipc";
import { ModalDialog } from "./frames";
import { Icon } from "./icons";

export function AboutDialog(props: { newer?: string; onClose: () => void }) {
  return (
    <ModalDialog title={translate("O kelvornie")} onClose={props.onClose} bare className="about">
      <div class="brand lying">
        <Icon name="logo" size={40} />
        <span class="brand-name">kelvorn</span>
      </div>
      <p class="slogan">Your log is yours.</p>
      <p>{translate("Nowoczesny logbook krótkofalarski, który należy do Ciebie.")}</p>
      <dl class="facts">
        <dt>{translate("Na Twoich urządzeniach")}</dt>
        <dd>{translate("Dziennik jest zapisany lokalnie, nie w cudzej chmurze.")}</dd>
        <dt>{translate("Bez konta")}</dt>
        <dd>{translate("Komputery łączą się ze sobą bezpośrednio.")}</dd>
      </dl>
      <p class="row">
        <button type="button" class="link-button" onClick={() => ipc.openLink("open_site")}>
          WWW
        </button>
        <button type="button" class="link-button" onClick={() => ipc.openLink("open_mail")}>
          E-mail
        </button>
      </p>
      <footer class="muted">
        {translate("Wersja")} <span class="mono">{__UI_VERSION__}</span>
        {props.newer && (
          <>
            {" "}
            <button type="button" class="link-button newer-link" onClick={() => ipc.openLink("open_download_page")}>
              <span class="one-line">{translate("· dostępna {0}", { 0: props.newer })}</span>
            </button>
          </>
        )}
        <br />
        {translate("Tworzony przez projekt kelvorn.")} 73!
      </footer>
    </ModalDialog>
  );
}
