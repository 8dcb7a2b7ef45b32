import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import { useEffect, useRef, useState } from "react";
import { TerminalStream } from "../live/terminalStream";
import { openExternal } from "../ui/parts";

const kDark = {
  background: "#09090b",
  foreground: "#e4e4e7",
  cursor: "#e4e4e7",
  selectionBackground: "#3f3f46",
};
const kLight = {
  background: "#ffffff",
  foreground: "#18181b",
  cursor: "#18181b",
  selectionBackground: "#bfdbfe",
  black: "#18181b",
  white: "#71717a",
  brightWhite: "#52525b",
  yellow: "#854d0e",
  brightYellow: "#a16207",
};

const prefersDark = () => window.matchMedia("(prefers-color-scheme: dark)").matches;

interface Size {
  rows: number;
  cols: number;
}

// Cells are drawn on a canvas: the DOM renderer colours 24-bit cells with style attributes, which
// the page's policy refuses. Without WebGL (or when its context is lost) the DOM renderer stays,
// with the 16 colours and the 256 of the palette.
function drawOnCanvas(terminal: Terminal): void {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    terminal.loadAddon(webgl);
  } catch {
    // No WebGL here: the DOM renderer goes on.
  }
}

// One terminal on its stream. F6 moves focus out of the terminal (every other key goes to it).
export function TerminalView({
  id,
  observe,
  onLeave,
  label,
}: {
  id: string;
  observe: boolean;
  onLeave: () => void;
  label: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  // The terminal's size when another viewer set it to one this view does not have.
  const [foreignSize, setForeignSize] = useState<Size | null>(null);
  const leave = useRef(onLeave);
  leave.current = onLeave;

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const terminal = new Terminal({
      fontFamily: 'ui-monospace, "SFMono-Regular", "DejaVu Sans Mono", Menlo, Consolas, monospace',
      fontSize: 13,
      cursorBlink: !observe,
      disableStdin: observe,
      scrollback: 5000,
      theme: prefersDark() ? kDark : kLight,
      // The canvas holds no text: screen readers (and a search of the page) read this tree.
      screenReaderMode: true,
      linkHandler: { activate: (_event, text) => openExternal(text), allowNonHttpProtocols: false },
    });
    const fit = new FitAddon();
    terminal.loadAddon(fit);
    terminal.loadAddon(new WebLinksAddon((_event, uri) => openExternal(uri)));
    terminal.attachCustomKeyEventHandler((event) => {
      if (event.key === "F6" && event.type === "keydown") {
        event.preventDefault();
        leave.current();
        return false;
      }
      return true;
    });
    terminal.open(element);
    drawOnCanvas(terminal);
    terminal.textarea?.setAttribute("aria-label", `${label} terminal input`);
    try {
      fit.fit();
    } catch {
      // Not laid out yet: the observer below fits it once it is.
    }

    let terminalSize: Size | null = null;
    const compareSizes = () => {
      const other = terminalSize && (terminalSize.rows !== terminal.rows || terminalSize.cols !== terminal.cols);
      setForeignSize(other ? terminalSize : null);
    };
    const stream = new TerminalStream({
      id,
      observe,
      size: () => ({ rows: terminal.rows, cols: terminal.cols }),
      sink: {
        write: (data, written) => terminal.write(data, written),
        reset: () => terminal.reset(),
        error: (_code, message) => setProblem(message),
        resized: (rows, cols) => {
          terminalSize = { rows, cols };
          compareSizes();
        },
      },
      onConnected: (open) => {
        setConnected(open);
        if (open) setProblem(null);
      },
    });
    const input = terminal.onData((data) => stream.input(data));
    const binary = terminal.onBinary((data) => stream.input(Uint8Array.from(data, (c) => c.charCodeAt(0))));
    const showSize = () => {
      element.dataset.rows = String(terminal.rows);
      element.dataset.cols = String(terminal.cols);
    };
    showSize();
    const resized = terminal.onResize(({ rows, cols }) => {
      stream.resize(rows, cols);
      showSize();
      // A typing view takes the size it asks for; a watching one only shows what it is.
      if (observe) compareSizes();
      else setForeignSize(null);
    });
    const observer = new ResizeObserver(() => {
      if (element.clientWidth > 0 && element.clientHeight > 0) fit.fit();
    });
    observer.observe(element);
    const scheme = window.matchMedia("(prefers-color-scheme: dark)");
    const recolour = () => {
      terminal.options.theme = scheme.matches ? kDark : kLight;
    };
    scheme.addEventListener("change", recolour);
    element.dataset.ready = "true";
    return () => {
      scheme.removeEventListener("change", recolour);
      observer.disconnect();
      input.dispose();
      binary.dispose();
      resized.dispose();
      stream.close();
      terminal.dispose();
    };
  }, [id, observe, label]);

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      {problem && (
        <p
          role="alert"
          className="border-b border-red-200 bg-red-50 px-3 py-1 text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200"
        >
          {problem}
        </p>
      )}
      <div
        ref={host}
        data-terminal={id}
        data-connected={connected ? "true" : "false"}
        className="min-h-0 flex-1 bg-white p-1 dark:bg-zinc-950"
      />
      {/* One line whatever it says: a notice that changed the terminal's height would resize it. */}
      <div className="flex whitespace-nowrap border-t border-zinc-200 px-3 py-0.5 text-xs text-zinc-600 dark:border-zinc-800 dark:text-zinc-400">
        <span
          role="status"
          data-size-notice
          className="mr-3 min-w-0 truncate font-medium text-amber-800 empty:mr-0 dark:text-amber-300"
        >
          {foreignSize ? `Another viewer set the size to ${foreignSize.cols} × ${foreignSize.rows}.` : ""}
        </span>
        <span className="min-w-0 truncate">
          {observe ? "Watching only: typing is off. " : ""}Press F6 to leave the terminal.
        </span>
      </div>
    </div>
  );
}
