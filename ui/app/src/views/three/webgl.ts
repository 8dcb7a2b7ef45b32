// Whether this browser can draw WebGL 2 at all, asked without three.js, which would report a
// failed context as a console error before throwing.
export function canDrawWebGL(): boolean {
  try {
    const canvas = document.createElement("canvas");
    return canvas.getContext("webgl2") !== null;
  } catch {
    return false;
  }
}
