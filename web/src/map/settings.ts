// The detailed-map switch, kept in the page's web storage: "off" switches it off;
// anything else, nothing, or storage that cannot be read means on.
const KEY = "kelvorn.map.online";

export function detailedMapOn(): boolean {
  try {
    return window.localStorage.getItem(KEY) !== "off";
  } catch {
    return true;
  }
}

export function setDetailedMap(on: boolean): void {
  try {
    if (on) window.localStorage.removeItem(KEY);
    else window.localStorage.setItem(KEY, "off");
  } catch {
    /* a display preference */
  }
}
