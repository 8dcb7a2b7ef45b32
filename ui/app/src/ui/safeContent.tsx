import DOMPurify from "dompurify";
import MarkdownIt from "markdown-it";
import { useMemo } from "react";
import { rawUrl } from "../api/fs";
import { openExternal } from "./parts";

// Content written by agents, runs or anyone with the workspace never acts as this page:
// - HTML and Markdown become markup only through DOMPurify: no script, handler, style, frame or
//   form; links only to http(s), mail or a place in the page; images only from the workspace;
// - a workspace page runs only in a frame sandboxed with "allow-scripts" and never
//   "allow-same-origin", so its scripts have an opaque origin: no storage, cookies or API of the
//   app (the page's own policy also forbids every connection);
// - an SVG is only ever an <img>, which runs no script.

// The href a link may keep, or null: http(s), mailto and in-page anchors; never javascript:,
// data:, file: or a path that would navigate this page.
export function safeHref(href: string): string | null {
  const text = href.trim();
  if (/^#[^\s]*$/.test(text)) return text;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" ? url.href : null;
}

// An image in a workspace document: a path relative to the document's folder becomes the
// workspace's own image route; anything with a scheme or leaving the workspace is dropped (no
// request leaves the machine, and a data: URL could carry an SVG document).
export function workspaceImageSource(src: string, folder: string): string | null {
  const text = src.trim();
  if (!text || /^[a-z][a-z0-9+.-]*:/i.test(text) || text.startsWith("//") || text.startsWith("\\")) return null;
  const path = decodeURIComponentSafe(text.split(/[?#]/)[0]!);
  if (path === null) return null;
  const parts = path.startsWith("/") ? [] : folder.split("/").filter(Boolean);
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(part);
  }
  return parts.length ? rawUrl(parts.join("/")) : null;
}

function decodeURIComponentSafe(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

const kForbiddenTags = [
  "style",
  "iframe",
  "frame",
  "object",
  "embed",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "base",
  "link",
  "meta",
  "svg",
  "math",
];

let imageFolder = "";
let hooked = false;

function hook(): void {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    const element = node as Element;
    if (element.tagName === "A") {
      const href = safeHref(element.getAttribute("href") ?? "");
      if (href === null) element.removeAttribute("href");
      else {
        element.setAttribute("href", href);
        if (!href.startsWith("#")) {
          element.setAttribute("target", "_blank");
          element.setAttribute("rel", "noopener noreferrer");
        }
      }
    }
    if (element.tagName === "IMG") {
      const src = workspaceImageSource(element.getAttribute("src") ?? "", imageFolder);
      element.removeAttribute("srcset");
      // An image from elsewhere is its description only.
      if (src === null) element.replaceWith(element.ownerDocument.createTextNode(element.getAttribute("alt") ?? ""));
      else element.setAttribute("src", src);
    }
  });
}

// Chrome reports, though it never runs, every handler and inline style it meets while parsing
// into an inert document under this page's policy. They are renamed first so nothing is
// reported; DOMPurify still decides what stays, whatever this misses.
export function defuse(html: string): string {
  return html.replace(/<[^<>]*>/g, (tag) =>
    tag.replace(/^<(\/?)style\b/i, "<$1x-style").replace(/([\s"'/])(on[a-z]+|style)(\s*=)/gi, "$1data-x-$2$3"),
  );
}

// `html` as inert markup for this page; images resolve against the workspace folder `folder`.
export function sanitizeHtml(html: string, folder = ""): string {
  hook();
  imageFolder = folder;
  try {
    return DOMPurify.sanitize(defuse(html), {
      FORBID_TAGS: kForbiddenTags,
      ADD_FORBID_CONTENTS: ["x-style"],
      // The page's policy refuses inline styles; the attribute would only be reported.
      FORBID_ATTR: ["style", "srcset", "formaction", "xlink:href"],
      ALLOW_DATA_ATTR: false,
    });
  } finally {
    imageFolder = "";
  }
}

// Workspace Markdown: raw HTML passes, but only through `sanitizeHtml` as everything else does.
const markdown = new MarkdownIt({ html: true, linkify: true });
// markdown-it's own check drops javascript: and data: before DOMPurify ever sees them.
markdown.validateLink = (url) => safeHref(url) !== null || workspaceImageSource(url, "x") !== null;

export function renderWorkspaceMarkdown(text: string, folder: string): string {
  return sanitizeHtml(markdown.render(text), folder);
}

export function SafeMarkup({ html, label }: { html: string; label: string }) {
  return (
    <div
      className="markdown max-w-none"
      aria-label={label}
      onClick={(event) => {
        const link = (event.target as HTMLElement).closest("a");
        if (!link) return;
        const href = link.getAttribute("href") ?? "";
        if (href.startsWith("#")) return;
        event.preventDefault();
        openExternal(href);
      }}
      // Sanitised above: inert markup only.
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

export function WorkspaceMarkdown({ text, folder, label }: { text: string; folder: string; label: string }) {
  const html = useMemo(() => renderWorkspaceMarkdown(text, folder), [text, folder]);
  return <SafeMarkup html={html} label={label} />;
}

// A page of the workspace or a run: scripts run, but in an opaque origin.
export function SandboxedFrame({ src, title, className = "" }: { src: string; title: string; className?: string }) {
  return (
    <iframe
      src={src}
      title={title}
      sandbox="allow-scripts"
      referrerPolicy="no-referrer"
      className={`h-full w-full border-0 bg-white ${className}`}
    />
  );
}

// An image file, SVG included: as an <img> no script in it runs.
export function SafeImage({ src, alt, className = "" }: { src: string; alt: string; className?: string }) {
  return <img src={src} alt={alt} className={`max-h-full max-w-full object-contain ${className}`} />;
}
