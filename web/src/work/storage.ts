// The entry form's own keeping in the page's local storage: the draft and the
// contact whose save is not yet confirmed.
export function storage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
// After a reload WebKit still delivers the old document's late answers, and its
// script then reaches the storage the new page reads: an answer that lands
// after its page went away must not clear or overwrite what the new page keeps.
let unloaded = false;
if (typeof window !== "undefined") window.addEventListener("pagehide", () => (unloaded = true));

export function store(key: string, value: string | null): boolean {
  if (unloaded) return true;
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
