// The application UI's connection: the connect sequence, the signals
// subscription with its reactions, and the start-up queries that fill the
// store.
import { hexOf } from "./hash";
import { fromWire } from "./transforms";
import type { NativeShim } from "./native";
import { RpcService, type ServiceLog } from "./service";
import { backendLanguageTag, uiLocale, type SettingsStore } from "./settings";
import { peerKey, peerOf, withOnline, type Peer, type Store } from "./store";

export interface SignalLogEntry {
  timestamp: number;
  message: string;
}

// The page globals kept for debugging: the service, the signal log and the
// subscription's status.
export interface PageGlobals {
  rpc?: RpcService;
  receivedSignals?: SignalLogEntry[];
  signalSubscriptionStatus?: string;
}

export interface ConnectionDeps {
  shim: NativeShim;
  store: Store;
  log?: ServiceLog;
  settings?: SettingsStore;
  globals?: PageGlobals;
  // Internal UI events ("progress", "files-done").
  events?: EventTarget;
  // Brings the window to the front.
  focusWindow?: () => void;
  now?: () => number;
}

export class Connection {
  service: RpcService | null = null;
  private readonly log: ServiceLog;
  private readonly globals: PageGlobals;
  private readonly events: EventTarget;
  private readonly now: () => number;
  // Download signals applied so far.
  private downloadSignals = 0;

  constructor(private readonly deps: ConnectionDeps) {
    this.log = deps.log ?? console;
    this.globals = deps.globals ?? (globalThis as PageGlobals);
    this.events = deps.events ?? new EventTarget();
    this.now = deps.now ?? Date.now;
  }

  get store(): Store {
    return this.deps.store;
  }

  // Once per page; a call while connecting or ready does nothing.
  async connect(): Promise<void> {
    const { store } = this.deps;
    if (store.state.connecting || store.state.ready) return;
    store.update((s) => {
      s.connecting = true;
    });
    this.service?.destroy();
    try {
      const service = new RpcService(this.deps.shim, { log: this.log, settings: this.deps.settings });
      this.service = service;
      this.globals.rpc = service;
      await service.connect();
      this.sendLocale(uiLocale(this.deps.settings));
      this.subscribeSignals();
      this.refreshStatus();
      this.refreshIdentities();
      this.refreshHost();
      this.refreshStoppedSyncs();
      this.refreshTransfers();
    } catch (e) {
      this.log.error("Failed to connect:", e);
      store.update((s) => {
        s.ready = false;
        s.connecting = false;
      });
    }
  }

  // Also sent again whenever the user changes the language.
  sendLocale(locale: string): void {
    void this.call("locale.set", [backendLanguageTag(locale)]).then(([error]) => {
      if (error !== undefined) this.log.error("locale.set failed:", error);
    });
  }

  // Each start-up query swallows its own failure.
  private async call(op: string, args: unknown[] = []): Promise<[unknown, unknown]> {
    if (!this.service) return [new Error("not connected"), undefined];
    try {
      return await this.service.requestAsync(op, args);
    } catch (e) {
      return [e, undefined];
    }
  }

  refreshStatus(): Promise<void> {
    return this.call("core.status").then(([error, data]) => {
      const m = (data && typeof data === "object" ? data : {}) as Record<string, unknown>;
      const connected = error === undefined && m.connected === true;
      // An app waiting for approval, or refused, has no signals yet: its
      // banner says so, and the log need not.
      const waits = error === undefined && typeof m.login === "string" && m.login !== "normal";
      if (!connected && !waits && this.store.state.coreConnected) {
        this.log.warn("The core is not connected:", error ?? "the backend's link to it is down");
      }
      this.store.update((s) => {
        s.coreConnected = connected;
        if (error === undefined) {
          s.coreLogin = typeof m.login === "string" ? m.login : "normal";
          s.coreReason = typeof m.reason === "string" ? m.reason : undefined;
        }
      });
    });
  }

  refreshIdentities(): Promise<void> {
    return this.call("identity.list").then(([error, data]) => {
      if (error === undefined && Array.isArray(data)) this.store.update((s) => void (s.identities = data));
    });
  }

  // host.get, then peers.online, then peer.self.
  refreshHost(): Promise<void> {
    return this.call("host.get").then(([error, data]) => {
      if (error === undefined) {
        const m = (data && typeof data === "object" ? data : {}) as Record<string, unknown>;
        const id = hexOf(m.hid);
        this.store.update((s) => void (s.hostId = id));
      }
      return this.refreshPeers();
    });
  }

  refreshPeers(): Promise<void> {
    return this.call("peers.online").then(([error, data]) => {
      if (error === undefined && Array.isArray(data)) {
        const peers: Record<string, Peer> = {};
        for (const item of data) {
          const p = peerOf(item);
          if (p) peers[peerKey(p)] = p;
        }
        this.store.update((s) => withOnline(s, peers));
      }
      return this.refreshSelf();
    });
  }

  refreshSelf(): Promise<void> {
    return this.call("peer.self").then(([error, data]) => {
      if (error !== undefined || !data || typeof data !== "object") return;
      const m = data as Record<string, unknown>;
      this.store.update((s) => void (s.self = { hid: hexOf(m.hid), sid: hexOf(m.sid) }));
    });
  }

  refreshStoppedSyncs(): Promise<void> {
    return this.call("sync.stopped").then(([error, data]) => {
      if (error === undefined && Array.isArray(data)) this.store.update((s) => void (s.stoppedSyncs = data));
    });
  }

  // A list the backend took before a download signal the page has already
  // applied can arrive after it, and would put back the state that signal
  // ended (a completed download shown as still under way, for good): a list
  // that crossed a download signal is asked for again.
  refreshTransfers(): Promise<void> {
    const seen = this.downloadSignals;
    return this.call("transfer.list").then(([error, data]) => {
      if (error !== undefined || !data || typeof data !== "object") return;
      if (this.downloadSignals !== seen) return this.refreshTransfers();
      const downloads: Record<string, Record<string, unknown>> = {};
      const entries = data instanceof Map ? Array.from(data) : Object.entries(data);
      for (const [k, v] of entries) {
        const key = hexOf(k);
        if (key) downloads[key] = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
      }
      this.store.update((s) => void (s.downloads = downloads));
    });
  }

  // A download the UI asks for; its images are fetched anew when it completes.
  requestDownload(hash: unknown): Promise<[unknown, unknown]> {
    const key = hexOf(hash);
    if (key) this.store.update((s) => void (s.requestedDownloads = new Set(s.requestedDownloads).add(key)));
    return this.call("transfer.add", [hash]);
  }

  private subscribeSignals(): void {
    this.globals.receivedSignals = [];
    this.globals.signalSubscriptionStatus = "connecting";
    this.service!.request("signals", [], (error, data) => {
      if (error !== undefined) {
        const msg = error && typeof error === "object" && "msg" in error ? (error as { msg: unknown }).msg : error;
        this.globals.signalSubscriptionStatus = `error: ${msg}`;
        this.log.error("Signal subscription error:", error);
        return;
      }
      if (!Array.isArray(data)) return;
      if (data.length === 1 && data[0] === "ok") {
        this.globals.signalSubscriptionStatus = "connected";
        this.store.update((s) => {
          s.ready = true;
          s.connecting = false;
        });
        return;
      }
      const [name, payload] = data as [unknown, unknown];
      if (typeof name !== "string") return;
      this.globals.receivedSignals?.push({
        timestamp: this.now(),
        message: `Signal: ${name} with ${payload === undefined ? "no data" : "data"}`,
      });
      this.react(name, fromWire(payload));
    });
  }

  // The reactions to the signals the UI acts on; other names only reach
  // the log above.
  react(name: string, data: unknown): void {
    const m = (data && typeof data === "object" ? data : undefined) as Record<string, unknown> | undefined;
    switch (name) {
      case "document.changed":
        this.store.update((s) => void (s.documentsChangedAt = this.now()));
        return;
      case "upload.progress": {
        const peer = peerOf(m);
        if (!peer || typeof m?.hash !== "string") return;
        const hash = m.hash.toLowerCase();
        this.store.update((s) => {
          s.uploads = { ...s.uploads, [hash]: { ...s.uploads[hash], [peerKey(peer)]: { sent: m.sent, total: m.total, done: m.done } } };
        });
        return;
      }
      case "download.start":
      case "download.progress":
      case "download.complete":
      case "download.nopeer":
      case "download.failed": {
        const hash = hexOf(m?.hash);
        if (!m || !hash) return;
        this.downloadSignals++;
        this.store.update((s) => {
          s.downloads = { ...s.downloads, [hash]: { ...s.downloads[hash], ...m } };
          if (name === "download.complete" && s.requestedDownloads.has(hash)) {
            s.completedDownloads = { ...s.completedDownloads, [hash]: this.now() };
          }
        });
        return;
      }
      case "identity":
        void this.refreshIdentities();
        return;
      case "sync.stopped":
        if (Array.isArray(data)) this.store.update((s) => void (s.stoppedSyncs = data));
        return;
      case "backup.progress":
        this.events.dispatchEvent(new CustomEvent("progress", { detail: data }));
        return;
      case "core.error":
        // Shown by the frame as a toast. ("sync.error" is not: the list of
        // "sync.stopped" is shown once, as a banner.)
        this.events.dispatchEvent(new CustomEvent(name, { detail: data }));
        return;
      case "backup.restore.files":
        this.events.dispatchEvent(new CustomEvent("files-done", { detail: data }));
        return;
      case "gate.ask":
        if (data !== undefined && data !== null) this.store.update((s) => void (s.gateAsk = data));
        return;
      case "notification.open": {
        const hash = hexOf(m?.hash);
        if (!hash) return;
        this.store.update((s) => {
          s.openDiscussion = hash;
          s.view = "discussion";
        });
        return;
      }
      case "admin.response":
        if (m?.success === true) this.deps.focusWindow?.();
        return;
      case "peer.online":
      case "peer.offline": {
        const peer = peerOf(m);
        if (!peer) return;
        this.store.update((s) => {
          const peers = { ...s.onlinePeers };
          if (name === "peer.online") peers[peerKey(peer)] = peer;
          else delete peers[peerKey(peer)];
          withOnline(s, peers);
        });
        return;
      }
      case "core.login":
        void this.refreshStatus();
        return;
      case "core.connected":
        void this.refreshStatus().then(() => {
          if (!this.store.state.coreConnected) return;
          void this.refreshIdentities();
          void this.refreshPeers();
          void this.refreshTransfers();
        });
        return;
    }
  }

  get eventTarget(): EventTarget {
    return this.events;
  }
}
