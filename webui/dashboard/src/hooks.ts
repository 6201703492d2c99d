// The screens' ways to the core: a query read again whenever its family's
// counter moves, and an action whose failure shows the core's own text.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, msg, showToast } from "../../src/ui/toast";
import { dash, quon } from "./client";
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

export interface Query<T> {
  data: T | undefined;
  // The core's error text when the last read failed.
  error: string | undefined;
  reload: () => void;
}

// Reads `op` while the link is approved, again when the families' counters
// move or `reload` is called; `read` turns the answer into what the screen
// shows. The last good answer stays shown while a new one is read.
//
// One read is out at a time, and each answer is shown: a move while one is
// out asks for one more read after it. Dropping the answer of a read that a
// move overtook would show nothing at all for as long as moves come faster
// than the core answers, as they do after a join on a loaded machine.
export function useQuery<T>(op: string, args: unknown[], families: (keyof Versions)[], read: (data: unknown) => T, key = ""): Query<T> {
  const s = useDash();
  const [data, setData] = useState<T | undefined>();
  const [error, setError] = useState<string | undefined>();
  const [tick, setTick] = useState(0);
  const approved = s.link.state === "approved";
  const counters = families.map((f) => s.versions[f]).join(",");
  const latest = useRef({ op, args, read, key, approved });
  latest.current = { op, args, read, key, approved };
  const reads = useRef({ running: false, again: false, live: true });
  useEffect(() => {
    reads.current.live = true;
    return () => void (reads.current.live = false);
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
        const [e, d] = await quon(asked.op, asked.args);
        if (!r.live) break;
        // An answer for another question than the one shown now is not
        // shown; the one shown now is asked next.
        if (asked.op !== latest.current.op || asked.key !== latest.current.key) {
          r.again = true;
          continue;
        }
        if (e !== undefined) {
          setError(errorText(e));
        } else {
          setError(undefined);
          setData(asked.read(d));
        }
      } while (r.again && r.live && latest.current.approved);
      r.running = false;
    })();
  }, [approved, counters, tick, op, key]);
  return { data, error, reload: () => setTick((n) => n + 1) };
}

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
