// jsdom lacks ResizeObserver, which the web view has and the Radix primitives use to measure.
if (typeof window !== "undefined" && !("ResizeObserver" in window)) {
  class ResizeObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  Object.assign(window, { ResizeObserver });
}
// jsdom does not lay out, so it has no scrollIntoView; the web view has. Tests that check what
// is brought into view replace this with a recorder.
if (typeof Element !== "undefined" && !Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
