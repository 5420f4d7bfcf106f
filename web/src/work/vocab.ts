import { ipc } from "../ipc";
import { EMPTY_VOCABULARY, type Vocabulary } from "../bands";
import { useEffect, useState } from "preact/hooks";

let shared: Promise<Vocabulary> | null = null;

/** The band and mode vocabulary, asked for once per page life; callers share the one request. */
export function vocabulary(): Promise<Vocabulary> {
  if (!shared) {
    shared = ipc.sendRequest<Vocabulary>({ command: "vocabulary" }).catch((e) => {
      shared = null;
      throw e;
    });
  }
  return shared;
}

export function useVocabulary(): Vocabulary {
  const [v, setV] = useState<Vocabulary>(EMPTY_VOCABULARY);
  useEffect(() => {
    let alive = true;
    vocabulary()
      .then((x) => alive && setV(x))
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  return v;
}
