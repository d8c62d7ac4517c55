// jsdom has no 2D canvas: one whose drawing calls do nothing, for tests that only need the page
// to draw without failing.
export function blankCanvas(window) {
  window.HTMLCanvasElement.prototype.getContext = () => ({
    fillRect() {},
    clearRect() {},
    createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
    putImageData() {},
  });
}
