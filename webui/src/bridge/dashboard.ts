// The dashboard's client: the same service, with the platform's operations
// reached through the one method "quon" [operation, args], which only the
// dashboard window's server answers; a failure is logged as "Error:".
import { invoke, windowLabel } from "./native";
import type { Result } from "./client";

export const DASHBOARD_LABEL = "dashboard";
export const DASHBOARD_PATH = "/dashboard/";
export const CLOSE_AFTER_DECISION_MS = 1200;

export type RequestAsync = (op: string, args: unknown[]) => Promise<Result>;

export async function quon(request: RequestAsync, operation: string, args: unknown = []): Promise<Result> {
  const result = await request("quon", [operation, args]);
  if (result[0] !== undefined) console.error("Error:", result[0]);
  return result;
}

// Closes the dashboard's window, only when the page runs in one labelled
// "dashboard"; anywhere else nothing happens.
export function closeDashboard(label: string | undefined = windowLabel()): boolean {
  if (label !== DASHBOARD_LABEL) return false;
  void invoke("dashboard_close").catch(() => {});
  return true;
}

// After a decision completes, the window closes 1.2 s later, unless
// something else still waits for the person by then (asked at that time:
// a request may have come in meanwhile).
export function closeAfterDecision(stillWaiting: () => Promise<boolean>, label?: string): void {
  setTimeout(() => {
    void stillWaiting().then(
      (waiting) => void (waiting || closeDashboard(label)),
      () => {},
    );
  }, CLOSE_AFTER_DECISION_MS);
}

// Opens the dashboard's window, or raises it when it is open. Called from
// a click: the program opens a new window only for a person's gesture.
export function openDashboard(): void {
  window.open(DASHBOARD_PATH, DASHBOARD_LABEL);
}
