// Markdown written by peers, shown inside the page that holds the commands.
// It is parsed with raw HTML turned into plain text, then passed through a
// sanitiser with a fixed allow-list: no scripts, no handlers, no styles, no
// frames. Links keep only web and mail addresses and open outside the app
// (the window hands new windows to the system browser); images load only
// from the media scheme, "/image/" paths rewritten to it.
import DOMPurify from "dompurify";
import { memo } from "preact/compat";
import { Marked } from "marked";
import { MEDIA_BASE, rewriteImagePath } from "../bridge/media";

const parser = new Marked({ gfm: true, breaks: true, async: false });
// Raw HTML in the source stays text.
parser.use({
  renderer: {
    html(token) {
      return escapeHtml(token.text);
    },
  },
});

function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

const ALLOWED_TAGS = ["p", "br", "strong", "em", "del", "code", "pre", "blockquote", "ul", "ol", "li", "a", "img", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td"];
const ALLOWED_ATTR = ["href", "src", "alt", "title"];
const SAFE_LINK = /^(https?:|mailto:)/i;

let purifier: ReturnType<typeof DOMPurify> | undefined;

function sanitiser(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook("afterSanitizeAttributes", (node) => {
    const el = node as Element;
    if (el.tagName === "A") {
      const href = el.getAttribute("href") ?? "";
      if (SAFE_LINK.test(href)) {
        el.setAttribute("target", "_blank");
        el.setAttribute("rel", "noopener noreferrer");
      } else {
        el.removeAttribute("href");
      }
    } else if (el.tagName === "IMG") {
      const src = rewriteImagePath(el.getAttribute("src") ?? "");
      if (src.startsWith(`${MEDIA_BASE}image/`)) {
        el.setAttribute("src", src);
        el.setAttribute("loading", "lazy");
      } else {
        el.removeAttribute("src");
      }
    }
  });
  purifier = p;
  return p;
}

// Parsing and sanitising cost far more than drawing: each text is done once
// and kept, the oldest let go past a bound.
const rendered = new Map<string, string>();
const KEPT = 5000;

export function renderMarkdown(source: string): string {
  const kept = rendered.get(source);
  if (kept !== undefined) return kept;
  const html = sanitiser().sanitize(parser.parse(source) as string, { ALLOWED_TAGS, ALLOWED_ATTR: [...ALLOWED_ATTR, "target", "rel", "loading"], ALLOW_DATA_ATTR: false, ALLOWED_URI_REGEXP: /^(https?:|mailto:|ostrel:|\/image\/)/i }) as string;
  if (rendered.size >= KEPT) rendered.delete(rendered.keys().next().value!);
  rendered.set(source, html);
  return html;
}

function MarkdownView({ text, testId }: { text: string; testId?: string }) {
  return <div class="markdown" data-testid={testId} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}

export const Markdown = memo(MarkdownView);
