// The banner on the Decisions page: the services whose last download or
// comparison still waits for a look, in a fixed order.
import { useEffect, useRef, useState } from "preact/hooks";
import { formatNumber, translate } from "../i18n";
import { ipc } from "../ipc";
import { Sequence } from "../app/shell-state";
import { bannerRows, bannerTime, serviceLabel, type Reviews, type ServiceKey } from "./services";

export function ReviewsBanner(props: { version: number; open: (service: ServiceKey) => void }) {
  const [reviews, setReviews] = useState<Reviews | null>(null);
  const seq = useRef(new Sequence());
  useEffect(() => () => seq.current.advance(), []);
  useEffect(() => {
    const t = seq.current.next();
    ipc
      .sendRequest<Reviews>({ command: "reviews" })
      .then((r) => {
        if (seq.current.isCurrent(t)) setReviews(r);
      })
      .catch(() => undefined);
  }, [props.version]);
  const rows = bannerRows(reviews);
  if (rows.length === 0) return null;
  const heading = translate("Potwierdzenia do sprawdzenia");
  return (
    <section class="reviews-banner" aria-label={heading}>
      <h2>{heading}</h2>
      <ul>
        {rows.map((r) => (
          <li key={r.service}>
            <strong>{serviceLabel(r.service)}</strong> {translate("{0} do sprawdzenia", { 0: formatNumber(r.count) })}{" "}
            <small class="muted">
              {r.service === "qrz" ? translate("z porównania {0}", { 0: bannerTime(r.at) }) : translate("z pobrania {0}", { 0: bannerTime(r.at) })}
            </small>{" "}
            <button type="button" class="link-button" onClick={() => props.open(r.service)}>
              {translate("Otwórz {0} →", { 0: serviceLabel(r.service) })}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
