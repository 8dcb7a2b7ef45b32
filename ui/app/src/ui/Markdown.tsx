import MarkdownIt from "markdown-it";
import { useMemo } from "react";
import { openExternal } from "./parts";

// Assistant Markdown with raw HTML off: tags in the text stay text. Links go only to http(s),
// open on a click in a new tab without an opener; images are not rendered at all (an image
// reaches the page only from the artifact route).
const markdown = new MarkdownIt({ html: false, linkify: true, breaks: false });
markdown.disable(["image"]);
markdown.validateLink = (url) => /^https?:\/\//i.test(url.trim());
const defaultLinkOpen =
  markdown.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
markdown.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx]!.attrSet("target", "_blank");
  tokens[idx]!.attrSet("rel", "noopener noreferrer");
  return defaultLinkOpen(tokens, idx, options, env, self);
};

export function renderMarkdown(text: string): string {
  return markdown.render(text);
}

export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div
      className="markdown"
      onClick={(event) => {
        const link = (event.target as HTMLElement).closest("a");
        if (!link) return;
        event.preventDefault();
        openExternal(link.getAttribute("href") ?? "");
      }}
      // markdown-it escapes every tag in the text (html: false); only its own markup remains.
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}
