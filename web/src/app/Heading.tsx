// The frame's error line with its retry, and its notice line.
import { translate } from "../i18n";

export function Heading(props: { error: string; notice: string; onRetry: () => void; onClearError: () => void; onClearNotice: () => void }) {
  return (
    <>
      {props.error && (
        <div class="alert" role="alert">
          <span class="pre-line">{props.error}</span>
          <button type="button" onClick={props.onRetry}>
            {translate("Sprawdź ponownie")}
          </button>
          <button type="button" class="icon-button" aria-label={translate("Zamknij komunikat o błędzie")} onClick={props.onClearError}>
            ×
          </button>
        </div>
      )}
      {props.notice && (
        <div class="notice" role="status">
          <span>{props.notice}</span>
          <button type="button" class="icon-button" aria-label={translate("Zamknij komunikat")} onClick={props.onClearNotice}>
            ×
          </button>
        </div>
      )}
    </>
  );
}
