// The screens' ways to the core: a query read again whenever its family's
// counter moves, and an action whose failure shows the core's own text.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, msg, showToast } from "../../src/ui/toast";
import { Hash, hexOf } from "../../src/bridge/hash";
import type { Result } from "../../src/bridge/client";
import { dash, quon } from "./client";
import { id, type ContactRequest } from "./data";
import { OUTGOING_OP, sentOf } from "./outgoing";
import { OUTCOME_SIGNALS, type DashState, type Outcome, type Versions } from "./state";

export function useDash(): DashState {
  const [s, set] = useState(dash.state);
  useEffect(() => {
    const off = dash.subscribe(set);
    set(dash.state);
    return off;
  }, []);
  return s;
}

// What `select` reads of the dashboard's state: the component draws again
// only when that changes (compared with `same`), not at every change of
// the state, so that a signal draws only the screens it concerns.
export function useDashValue<T>(select: (s: DashState) => T, same: (a: T, b: T) => boolean = Object.is): T {
  const [value, set] = useState(() => select(dash.state));
  const latest = useRef({ select, same, value });
  latest.current = { select, same, value };
  useEffect(() => {
    const check = (s: DashState) => {
      const l = latest.current;
      const next = l.select(s);
      if (!l.same(l.value, next)) {
        l.value = next;
        set(() => next);
      }
    };
    const off = dash.subscribe(check);
    check(dash.state);
    return off;
  }, []);
  return value;
}

export interface Query<T> {
  data: T | undefined;
  // The number of the read that gave `data` (see DashStore.startRead).
  at: number;
  // The core's error text when the last read failed.
  error: string | undefined;
  reload: () => void;
}

// Reads under way, by operation, arguments and the counters they were
// started for: screens that show the same list at once (the navigation's
// badge, the notices, the People screen) share one read of it, so that a
// signal costs the core one answer per list, not one per screen.
const sharedReads = new Map<string, { at: number; answer: Promise<Result> }>();

function sharedRead(op: string, args: unknown[], stamp: string): { at: number; answer: Promise<Result> } {
  const id = `${op}\u0000${JSON.stringify(args, (_, v) => (v instanceof Uint8Array || v instanceof Hash ? hexOf(v) : v))}\u0000${stamp}`;
  const held = sharedReads.get(id);
  if (held) return held;
  const read = { at: dash.startRead(), answer: quon(op, args) };
  sharedReads.set(id, read);
  void read.answer.finally(() => sharedReads.delete(id));
  return read;
}

// Reads `op` while the link is approved, again when the families' counters
// move or `reload` is called; `read` turns the answer into what the screen
// shows. The last good answer stays shown while a new one is read. Every
// answer is taken as it comes, unless one of a later read came before it:
// a read is not dropped because signals moved the counters meanwhile, or
// while signals keep coming no answer would ever show.
//
// One read of a screen's is out at a time: a move while one is out asks
// for one more read after it, with the counters as they are then. A read
// per move would pile answers up on the core for as long as moves come
// faster than it answers, as they do after a join on a loaded machine.
export function useQuery<T>(op: string, args: unknown[], families: (keyof Versions)[], read: (data: unknown) => T, key = ""): Query<T> {
  const approved = useDashValue((s) => s.link.state === "approved");
  const counters = useDashValue((s) => families.map((f) => s.versions[f]).join(","));
  const [data, setData] = useState<{ value: T; at: number } | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [tick, setTick] = useState(0);
  // Answers show while the screen is, and is still about this operation
  // and key; of those, none older than the one shown.
  const of = `${op}\u0000${key}`;
  const alive = useRef({ live: true });
  useEffect(() => {
    const token = { live: true };
    alive.current = token;
    return () => void (token.live = false);
  }, [of]);
  const shownAt = useRef(0);
  const latest = useRef({ op, args, read, stamp: "", approved });
  latest.current = { op, args, read, stamp: `${counters}\u0000${key}\u0000${tick}`, approved };
  const reads = useRef({ running: false, again: false, mounted: true });
  useEffect(() => {
    reads.current.mounted = true;
    return () => void (reads.current.mounted = false);
  }, []);
  useEffect(() => {
    if (!approved) return;
    const r = reads.current;
    if (r.running) {
      r.again = true;
      return;
    }
    r.running = true;
    void (async () => {
      do {
        r.again = false;
        const asked = latest.current;
        const token = alive.current;
        const { at, answer } = sharedRead(asked.op, asked.args, asked.stamp);
        const [e, d] = await answer;
        if (!r.mounted) break;
        // An answer to a question no longer shown is not shown; the one
        // shown now has asked again meanwhile.
        if (!token.live || shownAt.current > at) continue;
        shownAt.current = at;
        if (e !== undefined) {
          setError(errorText(e));
        } else {
          setError(undefined);
          setData({ value: asked.read(d), at });
        }
      } while (r.again && r.mounted && latest.current.approved);
      r.running = false;
    })();
  }, [approved, counters, tick, of]);
  return { data: data?.value, at: data?.at ?? 0, error, reload: () => setTick((n) => n + 1) };
}

// Whether an answer read as number `at` may predate the decision `key`
// made on this page (see DashStore.deciding): its item is then shown as
// decided, whatever the answer says of it.
export function predates(decided: DashState["decided"], at: number, key: string): boolean {
  const mark = decided[key];
  return mark !== undefined && at <= mark;
}

// The keys of decisions, one per kind of item and outcome.
export const decisionKey = {
  app: (appId: string) => `app:${appId}`,
  accept: (luid: string, ruid: string) => `accept:${luid}:${ruid}`,
  decline: (luid: string, ruid: string) => `decline:${luid}:${ruid}`,
  grant: (qsid: string) => `grant:${qsid}`,
  admin: (requestId: number) => `admin:${requestId}`,
};

// A question of the core's (an app's request) still to be
// answered: not answered here, nor being answered.
export const unanswered = (decided: DashState["decided"], key: string) => decided[key] === undefined;

// Runs one operation; a refusal shows a toast titled with what failed and
// the core's text, and gives undefined.
export async function act(op: string, args: unknown[], failKey: string): Promise<{ data: unknown } | undefined> {
  const [error, data] = await quon(op, args);
  if (error === undefined) return { data };
  showToast({ kind: "error", title: msg(failKey), text: errorText(error) });
  return undefined;
}

// The same, giving the core's text to show beside the control instead.
export async function attempt(op: string, args: unknown[]): Promise<{ data: unknown } | { error: string }> {
  const [error, data] = await quon(op, args);
  return error === undefined ? { data } : { error: errorText(error) };
}

// Accepts or declines a contact or join request; true when the core took
// the answer. With `atOnce` the request shows decided as the person answers
// (gone, or declined), and as it was again if the core refuses.
export async function answerRequest(r: ContactRequest, accept: boolean, atOnce: boolean): Promise<boolean> {
  const settle = atOnce ? dash.deciding((accept ? decisionKey.accept : decisionKey.decline)(r.luid, r.ruid)) : undefined;
  const ok = await act(accept ? "identity.contact.request.accept" : "identity.contact.request.decline", [id(r.luid), id(r.ruid)], accept ? "dashboard.requests.acceptFailed" : "dashboard.requests.declineFailed");
  settle?.(!!ok);
  return !!ok;
}

export function done(key: string, args?: Record<string, string | number>): void {
  showToast({ kind: "success", text: msg(key, args) });
}

// Runs `on` for each outcome of this device's requests that the core
// announces while the component is shown.
export function useOutcome(on: (o: Outcome) => void): void {
  const latest = useRef(on);
  latest.current = on;
  useEffect(() => {
    const handlers = OUTCOME_SIGNALS.map((n) => [n, () => latest.current(n)] as const);
    for (const [n, h] of handlers) dash.outcomes.addEventListener(n, h);
    return () => {
      for (const [n, h] of handlers) dash.outcomes.removeEventListener(n, h);
    };
  }, []);
}

// The requests this device sent, as the core lists them.
export const useSent = () => useQuery(OUTGOING_OP, [], ["requests", "identities"], sentOf);
