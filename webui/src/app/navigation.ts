// The twelve views of the navigation, in their order, and the one way the
// screens move between views and open dialogs: `open(stateId)`.
import { store } from "../bridge/boot";
import type { IconName } from "../ui/Icon";

export interface ViewEntry {
  id: string;
  // The catalogue key of its label under action.nav.
  nav: string;
  icon: IconName;
}

export const VIEWS: ViewEntry[] = [
  { id: "getting-started", nav: "gettingStarted", icon: "sparkle" },
  { id: "discussion", nav: "discussions", icon: "chat" },
  { id: "channels", nav: "channels", icon: "tv" },
  { id: "forums", nav: "forums", icon: "forum" },
  { id: "discover", nav: "discover", icon: "compass" },
  { id: "music", nav: "music", icon: "music" },
  { id: "presentations", nav: "presentations", icon: "presentation" },
  { id: "albums", nav: "albums", icon: "image" },
  { id: "people", nav: "people", icon: "users" },
  { id: "workspaces", nav: "workspaces", icon: "briefcase" },
  { id: "settings", nav: "settings", icon: "settings" },
  { id: "gate", nav: "gate", icon: "shield" },
];

// "view:<name>" switches the view (and closes a dialog); "modal:<Name>"
// opens that dialog over the current view.
export function open(stateId: string): void {
  const [kind, name] = stateId.split(":");
  store.update((s) => {
    if (kind === "view") {
      s.view = name;
      s.modal = undefined;
    } else if (kind === "modal") {
      s.modal = stateId;
    } else if (kind === "aside") {
      s.aside = stateId;
    }
  });
}

// A side panel about one thing (a document hash or a uid, as hex).
export function openAside(stateId: string, subject?: string): void {
  store.update((s) => {
    s.aside = stateId;
    s.subject = subject;
    // Comments opened as such mark none.
    if (stateId === "aside:Comments") s.openComment = undefined;
  });
}

// A dialog about one thing (a document hash or a uid, as hex).
export function openModal(stateId: string, subject?: string): void {
  store.update((s) => {
    s.modal = stateId;
    s.modalSubject = subject;
  });
}

export function closeAside(): void {
  store.update((s) => void (s.aside = undefined));
}

// The discussion the view shows (none of its comments marked).
export function openDiscussion(hash: string): void {
  store.update((s) => {
    s.view = "discussion";
    s.modal = undefined;
    s.openDiscussion = hash;
    s.openComment = undefined;
  });
}

// A comment in its discussion's view, scrolled to and marked.
export function openComment(discussion: string, comment: string, replyTo?: string): void {
  store.update((s) => {
    s.view = "discussion";
    s.modal = undefined;
    s.openDiscussion = discussion;
    s.openComment = { discussion, comment, replyTo, at: Date.now() };
  });
}

// The comments of a document (a video post, a channel) in their panel, one
// of them scrolled to and marked.
export function openDocumentComment(parent: string, discussion: string, comment: string, replyTo?: string): void {
  store.update((s) => {
    s.aside = "aside:Comments";
    s.subject = parent;
    s.openComment = { discussion, comment, replyTo, at: Date.now() };
  });
}

// An album, playlist or presentation in its own view, listed among the
// children of `parent` (a workspace) when given.
export function openCollection(type: string, hash: string, parent?: string): void {
  store.update((s) => void (s.openCollection = { hash, parent }));
  if (type === "album") open("view:albums");
  else if (type === "playlist") open("view:music");
  else open("view:presentations");
}

// The forum the forums view shows (its key as hex). `syncing`: just
// followed, its posts still to come from peers. `post`: one post open.
export function openForum(key: string, syncing = false, post?: string): void {
  store.update((s) => {
    s.view = "forums";
    s.modal = undefined;
    s.openForum = key;
    s.openForumPost = post;
    s.forumSyncing = syncing ? key : s.forumSyncing === key ? s.forumSyncing : undefined;
  });
}

export function closeModal(): void {
  store.update((s) => void (s.modal = undefined));
}
