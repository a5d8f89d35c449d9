// The page's own tooltips for every element with a `title`: the window does not show the web
// view's (see the window host), so the titles that say what a button does or hold the whole of
// a shortened name are drawn here, in the page's style, beside the element under the pointer.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

export const TOOLTIP_DELAY_MS = 500;
const GAP = 6;
const MARGIN = 4;

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a tooltip of `size` goes for an element at `anchor` in a viewport of `view`: centred
 * below it, above when there is no room below, and kept inside the viewport.
 */
export function placeTooltip(
  anchor: Box,
  size: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - size.width / 2;
  const left = Math.max(MARGIN, Math.min(centred, view.width - size.width - MARGIN));
  const below = anchor.top + anchor.height + GAP;
  const top = below + size.height + MARGIN <= view.height ? below : Math.max(MARGIN, anchor.top - GAP - size.height);
  return { left, top };
}

interface Shown {
  text: string;
  anchor: Box;
}

function titled(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  const el = target.closest<HTMLElement>("[title]");
  return el && el.title.trim() ? el : null;
}

export function TitleTooltips() {
  const [shown, setShown] = useState<Shown | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let over: HTMLElement | null = null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const hide = () => {
      clearTimeout(timer);
      over = null;
      setShown(null);
    };
    const onOver = (e: PointerEvent) => {
      const el = titled(e.target);
      if (el === over) return;
      hide();
      if (!el) return;
      over = el;
      timer = setTimeout(() => {
        if (over !== el || !el.isConnected) return;
        const r = el.getBoundingClientRect();
        setShown({ text: el.title, anchor: { left: r.left, top: r.top, width: r.width, height: r.height } });
      }, TOOLTIP_DELAY_MS);
    };
    const onOut = (e: PointerEvent) => {
      if (over && !(e.relatedTarget instanceof Node && over.contains(e.relatedTarget))) hide();
    };
    // Anything that moves or presses ends the tooltip, as a desktop's does.
    const listeners: [EventTarget, string, EventListener, boolean][] = [
      [document, "pointerover", onOver as EventListener, false],
      [document, "pointerout", onOut as EventListener, false],
      [document, "pointerdown", hide, true],
      [document, "keydown", hide, true],
      [document, "scroll", hide, true],
      [window, "blur", hide, false],
    ];
    for (const [target, type, fn, capture] of listeners) target.addEventListener(type, fn, capture);
    return () => {
      clearTimeout(timer);
      for (const [target, type, fn, capture] of listeners) target.removeEventListener(type, fn, capture);
    };
  }, []);

  // Measured once drawn (hidden), then placed.
  useLayoutEffect(() => {
    if (!shown || !box.current) {
      setPlace(null);
      return;
    }
    const { width, height } = box.current.getBoundingClientRect();
    setPlace(placeTooltip(shown.anchor, { width, height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [shown]);

  if (!shown) return null;
  return (
    <div
      ref={box}
      role="tooltip"
      data-testid="page-tooltip"
      className="pointer-events-none fixed z-50 max-w-md animate-enter whitespace-pre-wrap break-words rounded-md bg-primary px-3 py-1.5 text-xs text-primary-foreground"
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {shown.text}
    </div>
  );
}
