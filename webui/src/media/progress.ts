// Where this device stopped in a video or a track. The node runs requests
// side by side, so a place saved on pause and the one saved a moment later
// on close could be written in either order, and the earlier place kept for
// good. Saves therefore go one at a time, each once the one before has
// answered, and a read waits for the saves sent before it.
import { rpc } from "../app/rpc";
import type { Result } from "../bridge/client";

let saving: Promise<unknown> = Promise.resolve();

export function saveProgress(hash: string, at: number, opts: { duration?: number }): void {
  saving = saving.then(async () => {
    const [e] = await rpc("video.progress.set", [hash, at, opts]);
    if (e !== undefined) console.error("video.progress.set failed:", e);
  });
}

export function readProgress(hash: string): Promise<Result> {
  return saving.then(() => rpc("video.progress.get", [hash]));
}
