import type { FileWindow } from "./fs";

// A text file read window by window. The server decodes each window on its own, so a character
// cut by a window's end shows there as U+FFFD: the next window starts at that character instead,
// and the text joins whole. A window whose decoded text does not account for its bytes holds
// bytes that are not UTF-8: such a file is shown, never saved (a save would write the
// replacement characters). A file holding U+FFFD itself reads the same way and is not saved.

export interface TextWindows {
  text: string;
  // Where the next window starts: bytes read and joined so far.
  next: number;
  size: number;
  revision: string;
  eof: boolean;
  // Every byte so far was UTF-8.
  utf8: boolean;
}

const kReplacement = "\uFFFD";

export function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

// Joins `window` onto what was read (null for the first). A window of another revision means
// the file changed between reads: the caller starts again from the returned first window.
export function joinWindow(sofar: TextWindows | null, window: FileWindow): TextWindows | "changed" {
  if (sofar && window.revision !== sofar.revision) return "changed";
  let content = window.content;
  let bytes = utf8Length(content);
  let utf8 = sofar?.utf8 ?? true;
  if (!window.eof && content.endsWith(kReplacement)) {
    // A character cut at the end: up to three of its bytes, decoded as one replacement.
    const kept = content.slice(0, -1);
    const keptBytes = utf8Length(kept);
    if (window.length - keptBytes >= 1 && window.length - keptBytes <= 3) {
      content = kept;
      bytes = keptBytes;
    }
  }
  if (bytes > window.length || bytes < window.length - 3 || (window.eof && bytes !== window.length)) {
    // Not explained by a cut character: bytes that are not UTF-8. Go on past them by their count.
    utf8 = false;
    bytes = window.length;
  }
  // A replacement left inside may stand for up to three bytes that were not UTF-8: the file
  // cannot be told from one holding U+FFFD itself, and is not saved either way.
  if (content.includes(kReplacement)) utf8 = false;
  const next = window.offset + bytes;
  return {
    text: (sofar?.text ?? "") + content,
    next,
    size: window.size,
    revision: window.revision,
    eof: window.eof && next >= window.size,
    utf8,
  };
}
