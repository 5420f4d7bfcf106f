// What's new since the version last acknowledged: which releases to show,
// whether the panel opens by itself, and the acknowledgement kept in storage
// once the panel has been shown.
import { useEffect, useState } from "preact/hooks";
import { currentLanguage } from "../i18n";
import type { Snapshot } from "../types";
import { has } from "../capabilities";
import { RELEASES, SEEN_KEY, UI_VERSION, releasesToShow, type Release } from "./releases";

export function useReleaseNotes(snapshot: Snapshot | null, collection: string | null) {
  const [notes, setNotes] = useState<Release[] | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);

  // What's new since the version last acknowledged: once per page life.
  useEffect(() => {
    if (!snapshot || !collection || notes !== null) return;
    if (!has("release_notes")) {
      setNotes([]);
      return;
    }
    let seen: string | null;
    try {
      seen = localStorage.getItem(SEEN_KEY);
    } catch {
      setNotes([]);
      return;
    }
    const english = currentLanguage() === "en";
    const { show, storeSeen } = releasesToShow(RELEASES, UI_VERSION, seen || null, (snapshot.counts?.active ?? 0) > 0, english);
    if (storeSeen) {
      try {
        localStorage.setItem(SEEN_KEY, UI_VERSION);
      } catch {
        // Unwritable: the notes come back after the next reload.
      }
    }
    setNotes(show);
    const op = snapshot.operating;
    const working = Boolean(op?.contest_id) || Boolean(op?.references?.some((r) => r.side === "local"));
    if (show.length && !working) setNotesOpen(true);
  }, [snapshot]);
  // Once shown the notes count as seen: a later start does not show them again, closed or not.
  useEffect(() => {
    if (!notesOpen) return;
    try {
      localStorage.setItem(SEEN_KEY, UI_VERSION);
    } catch {
      // Unwritable: shown again after a reload.
    }
  }, [notesOpen]);
  const dismissNotes = () => {
    setNotesOpen(false);
    setNotes([]);
    try {
      localStorage.setItem(SEEN_KEY, UI_VERSION);
    } catch {
      // Unwritable: shown again after a reload.
    }
  };

  return { notes, notesOpen, setNotesOpen, dismissNotes };
}
