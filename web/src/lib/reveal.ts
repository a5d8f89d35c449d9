import { useEffect, useRef } from "react";

/**
 * A ref for a run's progress card: when `running` turns on, the card is scrolled into view, so
 * a run started with its card below the fold shows its progress. A screen opened while its run
 * is already going keeps its top in view.
 */
export function useRevealOnStart<T extends HTMLElement = HTMLDivElement>(running: boolean) {
  const ref = useRef<T>(null);
  const before = useRef(running);
  useEffect(() => {
    if (running && !before.current) ref.current?.scrollIntoView({ block: "nearest" });
    before.current = running;
  }, [running]);
  return ref;
}
