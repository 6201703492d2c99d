// Recovery words must not reach standard error through the console mirror:
// the frame and reply logs put this text in place of the arguments and
// replies that carry them.
export const REDACTED = "[redacted]";

// Methods whose arguments are recovery words (or hold them).
const SECRET_ARGUMENTS = new Set(["backup.words", "backup.confirm", "backup.restore", "backup.restoreFrom"]);
// Methods whose reply shows recovery words.
const SECRET_REPLIES = new Set(["backup.setup"]);

type Frame = Record<string, unknown>;

export function redactRequest(frame: Frame): Frame {
  if (typeof frame.op === "string" && SECRET_ARGUMENTS.has(frame.op) && "args" in frame) {
    return { ...frame, args: REDACTED };
  }
  return frame;
}

// `op` is the method of the request the frame answers, when known.
export function redactReply(frame: Frame, op: string | undefined): Frame {
  if (op !== undefined && SECRET_REPLIES.has(op) && "data" in frame) return { ...frame, data: REDACTED };
  return frame;
}

export function redactReplyData(op: string, data: unknown): unknown {
  return SECRET_REPLIES.has(op) ? REDACTED : data;
}
