// A presentation's slide as the screens draw it: each slide's element is
// an image (a stored file) or text (markdown); anything else shows as an
// empty slide.
import { hexOf } from "../bridge/hash";
import { imageUrl, type ImageSize } from "../bridge/media";
import { Markdown } from "../ui/Markdown";
import { Icon } from "../ui/Icon";
import { text, type Row } from "./data";

export function slideElement(slide: Row): Row {
  return slide.element && typeof slide.element === "object" ? (slide.element as Row) : {};
}

export function newSlide(element: Row, index: number): Row {
  const id = `slide-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  return { id, position: { x: index * 1000, y: 0 }, element };
}

export function SlideFace({ slide, size, completedAt }: { slide: Row; size: ImageSize; completedAt?: number }) {
  const el = slideElement(slide);
  const file = el.file as Row | undefined;
  const hash = hexOf(file?.hash);
  if (el.type === "image" && hash) return <img class="slide-img" src={imageUrl(hash, size, completedAt)} alt={text(file?.name)} />;
  if (el.type === "text") return <Markdown text={text(el.text)} />;
  return (
    <span class="slide-blank" aria-hidden="true">
      <Icon name="presentation" size="lg" />
    </span>
  );
}
