import { useEffect, useState } from "preact/hooks";
import { isDark } from "../i18n";

/** Whether the page is dark now; re-renders on a theme change and on a change of the system's scheme. */
export function useIsDark(): boolean {
  const [dark, setDark] = useState(isDark);
  useEffect(() => {
    const update = () => setDark(isDark());
    window.addEventListener("kelvorn-theme", update);
    const media = typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
    media?.addEventListener("change", update);
    return () => {
      window.removeEventListener("kelvorn-theme", update);
      media?.removeEventListener("change", update);
    };
  }, []);
  return dark;
}
