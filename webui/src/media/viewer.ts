// What the image viewer shows besides its subject: the neighbours it moves
// through (an album's photos), set by the screen that opens it.
import { hexOf } from "../bridge/hash";
import type { Row } from "./data";

export interface ViewerItem {
  hash: string;
  name: string;
  type: string;
  caption?: string;
}

let items: ViewerItem[] = [];

export function setViewerItems(list: ViewerItem[]): void {
  items = list;
}

export function viewerItems(): ViewerItem[] {
  return items;
}

export function viewerItemOf(file: Row | undefined, caption?: unknown): ViewerItem | undefined {
  const hex = file && typeof file === "object" ? hexOf(file.hash) : undefined;
  if (!hex) return undefined;
  return { hash: hex, name: typeof file!.name === "string" ? file!.name : "", type: typeof file!.type === "string" ? file!.type : "", caption: typeof caption === "string" ? caption : undefined };
}
