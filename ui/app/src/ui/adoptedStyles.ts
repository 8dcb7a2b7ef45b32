// The page's policy admits styles from its own origin only, so a <style> element written by a
// library (xterm.js writes its theme and cell sizes that way) would be refused. Its text goes
// into a constructed style sheet instead, which carries the same rules without inline markup.

const sheets = new WeakMap<HTMLStyleElement, CSSStyleSheet>();

function adopt(element: HTMLStyleElement, text: string): void {
  let sheet = sheets.get(element);
  if (!sheet) {
    sheet = new CSSStyleSheet();
    sheets.set(element, sheet);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  sheet.replaceSync(text);
}

function drop(element: HTMLStyleElement): void {
  const sheet = sheets.get(element);
  if (!sheet) return;
  sheets.delete(element);
  document.adoptedStyleSheets = document.adoptedStyleSheets.filter((s) => s !== sheet);
}

// From now on document.createElement("style") gives an inert <template> whose text feeds a
// constructed sheet: even an empty <style> element would be refused (and reported) by the policy.
// The sheet goes when the element is removed.
export function installAdoptedStyles(): void {
  const original = document.createElement;
  document.createElement = function (this: Document, tag: string, options?: ElementCreationOptions) {
    if (tag.toLowerCase() !== "style") return original.call(this, tag, options);
    const stand = original.call(this, "template", options) as unknown as HTMLStyleElement;
    captureStyle(stand);
    return stand;
  } as typeof document.createElement;
}

function captureStyle(element: HTMLStyleElement): void {
  Object.defineProperty(element, "textContent", {
    configurable: true,
    get: () => "",
    set: (text: string | null) => adopt(element, text ?? ""),
  });
  Object.defineProperty(element, "innerText", {
    configurable: true,
    get: () => "",
    set: (text: string) => adopt(element, text),
  });
  const remove = element.remove.bind(element);
  element.remove = () => {
    drop(element);
    remove();
  };
}
