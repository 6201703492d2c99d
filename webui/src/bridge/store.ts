// The one store the screens read: the connection, the core's state, and
// what the signals keep current. Screens subscribe and re-render on change.
import { hexOf } from "./hash";

export interface Peer {
  luid: string;
  ruid: string;
  rhid: string;
  rsid: string;
}

export interface UploadProgress {
  sent: unknown;
  total: unknown;
  done: unknown;
}

export interface OpenComment {
  discussion: string;
  comment: string;
  replyTo?: string;
  at: number;
}

export interface AppState {
  // Connection: ready only once the signals stream confirmed.
  ready: boolean;
  connecting: boolean;
  // The core: connected until the first status reply says otherwise.
  coreConnected: boolean;
  coreLogin: string;
  coreReason: string | undefined;
  // Bumped (to the time) on "document.changed": open views query again.
  documentsChangedAt: number;
  // Download entries by file hash (hex), as transfer.list and the
  // download.* signals give them.
  downloads: Record<string, Record<string, unknown>>;
  // The downloads the UI asked for, and when each completed (ms).
  requestedDownloads: Set<string>;
  completedDownloads: Record<string, number>;
  // Uploads by file hash (hex), then by peer key.
  uploads: Record<string, Record<string, UploadProgress>>;
  // Online peers by peer key; the users and hosts they make online.
  onlinePeers: Record<string, Peer>;
  onlineUsers: Set<string>;
  onlineHosts: Set<string>;
  stoppedSyncs: unknown[];
  identities: unknown[];
  hostId: string | undefined;
  // This node's own peer address.
  self: { hid: string | undefined; sid: string | undefined } | undefined;
  // The gatekeeper's question waiting for an answer.
  gateAsk: unknown;
  // The discussion to show (from a notification) and the current view.
  openDiscussion: string | undefined;
  view: string;
  // The open dialog, by its state id ("modal:ProfileEdit"), if any.
  modal: string | undefined;
  // The open side panel ("aside:Comments"), if any, and what it is about
  // (a document hash or a uid, as hex).
  aside: string | undefined;
  subject: string | undefined;
  // What the open dialog is about, the same way.
  modalSubject: string | undefined;
  // The identity the screens act as (hex uid), chosen in the top bar.
  identity: string | undefined;
  // The forum the forums view shows (its key as hex), and the one just
  // followed whose posts forum sync has not brought yet.
  openForum: string | undefined;
  forumSyncing: string | undefined;
  // The post open in it (hash as hex), if any.
  openForumPost: string | undefined;
  // A comment to show in its discussion, scrolled to and marked (a search
  // found it): the discussion, the comment, the one it answers when it is
  // a reply, and when it was asked for (the same one may be asked again).
  openComment: OpenComment | undefined;
  // An album, playlist or presentation to open in its view, listed among
  // the children of `parent` (a workspace) when given; the view takes it.
  openCollection: { hash: string; parent?: string } | undefined;
}

export function initialState(): AppState {
  return {
    ready: false,
    connecting: false,
    coreConnected: true,
    coreLogin: "normal",
    coreReason: undefined,
    documentsChangedAt: 0,
    downloads: {},
    requestedDownloads: new Set(),
    completedDownloads: {},
    uploads: {},
    onlinePeers: {},
    onlineUsers: new Set(),
    onlineHosts: new Set(),
    stoppedSyncs: [],
    identities: [],
    hostId: undefined,
    self: undefined,
    gateAsk: undefined,
    openDiscussion: undefined,
    view: "getting-started",
    modal: undefined,
    aside: undefined,
    subject: undefined,
    modalSubject: undefined,
    identity: undefined,
    openForum: undefined,
    forumSyncing: undefined,
    openForumPost: undefined,
    openComment: undefined,
    openCollection: undefined,
  };
}

type Listener = (state: AppState) => void;

export class Store {
  private current: AppState = initialState();
  private readonly listeners = new Set<Listener>();

  get state(): AppState {
    return this.current;
  }

  // Applies a change to a copy and tells the subscribers.
  update(change: (draft: AppState) => void): void {
    const next = { ...this.current };
    change(next);
    this.current = next;
    for (const l of this.listeners) l(next);
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  reset(): void {
    this.update((s) => Object.assign(s, initialState()));
  }
}

// The key of an online peer: luid>ruid@rhid/rsid, each as hex.
export function peerKey(p: Peer): string {
  return `${p.luid}>${p.ruid}@${p.rhid}/${p.rsid}`;
}

// A peer map with all four ids, each as hex; undefined when one is missing.
export function peerOf(v: unknown): Peer | undefined {
  if (!v || typeof v !== "object") return undefined;
  const m = v as Record<string, unknown>;
  const luid = hexOf(m.luid);
  const ruid = hexOf(m.ruid);
  const rhid = hexOf(m.rhid);
  const rsid = hexOf(m.rsid);
  if (!luid || !ruid || !rhid || !rsid) return undefined;
  return { luid, ruid, rhid, rsid };
}

export function withOnline(s: AppState, peers: Record<string, Peer>): void {
  s.onlinePeers = peers;
  s.onlineUsers = new Set(Object.values(peers).map((p) => p.ruid));
  s.onlineHosts = new Set(Object.values(peers).map((p) => p.rhid));
}
