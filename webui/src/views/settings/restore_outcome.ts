// A restore's reply and its files phase read into what the settings screen
// shows: the counts, the reasons, and whether it came back whole, in part,
// or failed. A failure is what this device could not keep (a full disk, a
// backup key not saved), never only a count in a normal reply.

type Row = Record<string, unknown>;

const num = (v: unknown) => (typeof v === "number" ? v : 0);
const text = (v: unknown) => (typeof v === "string" ? v : undefined);

export interface RestoreOutcome {
  kind: "whole" | "partial" | "failed";
  total: number;
  back: number;
  // Changes read from the backup that the store could not write, and why.
  notStored: number;
  failure: string;
  // Changes a write rule refused (the reply's `rejected` counts both).
  rejected: number;
  unknownSigners: boolean;
  keyFailure: string | undefined;
  // The files phase: undefined while it runs.
  filesRunning: boolean;
  filesError: string | undefined;
  filesFailed: number;
  filesFailure: string | undefined;
  filesRestored: number;
}

export function restoreOutcome(restored: Row, files: Row | undefined): RestoreOutcome {
  const total = num(restored.documents);
  const back = num(restored.accepted) + num(restored.duplicate);
  const notStored = num(restored.failed);
  const rejected = Math.max(0, num(restored.rejected) - notStored);
  const keyFailure = text(restored.keyFailure);
  const filesError = text(files?.error);
  const filesFailed = num(files?.failed);
  const filesFailure = text(files?.failure);
  const failed = notStored > 0 || keyFailure !== undefined || filesFailure !== undefined;
  const whole = !failed && back >= total && rejected === 0 && filesError === undefined && filesFailed === 0;
  return {
    kind: failed ? "failed" : whole ? "whole" : "partial",
    total,
    back,
    notStored,
    failure: text(restored.failure) ?? "",
    rejected,
    unknownSigners: Array.isArray(restored.unknownSigners) && restored.unknownSigners.length > 0,
    keyFailure,
    filesRunning: files === undefined,
    filesError,
    filesFailed,
    filesFailure,
    filesRestored: num(files?.restored ?? files?.files),
  };
}
