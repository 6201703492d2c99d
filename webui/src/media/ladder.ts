// The image viewer's climb up the size ladder: some time after the shown
// size or the zoom changes, the rung the view needs is worked out; a rung
// above the one shown is loaded in the background and swapped in only once
// it has decoded and the same image is still shown. Never down: a rung
// once shown stays until the image changes.
import { rungIndex, viewerRung, type ImageSize } from "../bridge/media";

export const LADDER_DELAY_MS = 150;
export const FIRST_RUNG: ImageSize = "720p";

export interface LadderHooks {
  // Resolves once the image at `url` has decoded; rejects when it cannot.
  decode(url: string): Promise<void>;
  urlOf(size: ImageSize): string;
  // The rung to show now.
  swap(size: ImageSize): void;
  // What a rung waiting to decode is (undefined when none), for the view.
  loading?(size: ImageSize | undefined): void;
  setTimer?(run: () => void, ms: number): unknown;
  clearTimer?(timer: unknown): void;
}

export class Ladder {
  private shownRung: ImageSize = FIRST_RUNG;
  private timer: unknown;
  // Bumped when the image changes: a decode started for another image
  // never swaps.
  private image = 0;

  constructor(private readonly hooks: LadderHooks) {}

  get shown(): ImageSize {
    return this.shownRung;
  }

  // Another image (or the same one fetched anew): back to the first rung.
  reset(): void {
    this.image++;
    this.shownRung = FIRST_RUNG;
    this.stopTimer();
    this.hooks.loading?.(undefined);
  }

  changed(width: number, height: number, pixelRatio: number, zoom: number): void {
    this.stopTimer();
    const set = this.hooks.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.timer = set(() => {
      this.timer = undefined;
      void this.climb(viewerRung(width, height, pixelRatio, zoom));
    }, LADDER_DELAY_MS);
  }

  dispose(): void {
    this.image++;
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer === undefined) return;
    (this.hooks.clearTimer ?? ((t) => clearTimeout(t as ReturnType<typeof setTimeout>)))(this.timer);
    this.timer = undefined;
  }

  private async climb(wanted: ImageSize): Promise<void> {
    if (rungIndex(wanted) <= rungIndex(this.shownRung)) return;
    const image = this.image;
    this.hooks.loading?.(wanted);
    try {
      await this.hooks.decode(this.hooks.urlOf(wanted));
    } catch {
      if (image === this.image) this.hooks.loading?.(undefined);
      return;
    }
    if (image !== this.image || rungIndex(wanted) <= rungIndex(this.shownRung)) return;
    this.shownRung = wanted;
    this.hooks.loading?.(undefined);
    this.hooks.swap(wanted);
  }
}
