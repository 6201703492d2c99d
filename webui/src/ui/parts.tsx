// Small presentational pieces: empty states, skeletons, progress, avatars
// and the field frame. None of them acts; actions stay native elements with
// their own test ids where a screen uses them.
import type { ComponentChildren } from "preact";
import { Icon, type IconName } from "./Icon";

export function EmptyState({ icon, title, text, children, testId }: { icon: IconName; title: string; text?: string; children?: ComponentChildren; testId?: string }) {
  return (
    <div class="empty" data-testid={testId}>
      <div class="empty-icon">
        <Icon name={icon} size="lg" />
      </div>
      <div class="empty-title">{title}</div>
      {text && <p class="empty-text">{text}</p>}
      {children}
    </div>
  );
}

// Placeholder rows while a list loads: an avatar disc and two lines each.
export function SkeletonList({ rows = 3 }: { rows?: number }) {
  return (
    <div class="list" aria-busy="true" data-testid="skeleton">
      {Array.from({ length: rows }, (_, i) => (
        <div class="list-item">
          <span class="skeleton skeleton-circle" style={{ width: "36px", height: "36px" }} />
          <div class="list-item-main" style={{ gap: "8px" }}>
            <span class="skeleton" style={{ width: `${55 - i * 8}%` }} />
            <span class="skeleton" style={{ width: `${30 + i * 6}%`, height: "10px" }} />
          </div>
        </div>
      ))}
    </div>
  );
}

// `value` in 0..1; without it the bar runs for work of unknown length.
export function ProgressBar({ value, label }: { value?: number; label: string }) {
  const known = typeof value === "number" && Number.isFinite(value);
  return (
    <div class={`progress${known ? "" : " indeterminate"}`} role="progressbar" aria-label={label}
      aria-valuemin={0} aria-valuemax={100} aria-valuenow={known ? Math.round(value! * 100) : undefined}>
      <div class="progress-bar" style={known ? { width: `${Math.max(0, Math.min(1, value!)) * 100}%` } : undefined} />
    </div>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span class="spinner" role={label ? "status" : undefined} aria-label={label} />;
}

// Initials of a display name (peer-written text, shown as text only).
// The first letter or digit of the first two words that have one.
export function initials(name: string | undefined): string {
  const letters: string[] = [];
  for (const word of (name ?? "").split(/\s+/)) {
    const first = word.match(/[\p{L}\p{N}]/u)?.[0];
    if (first) letters.push(first.toUpperCase());
    if (letters.length === 2) break;
  }
  return letters.join("") || "?";
}

export function Avatar({ name, src, size }: { name?: string; src?: string; size?: "lg" | "xl" }) {
  return (
    <span class={`avatar${size ? ` avatar-${size}` : ""}`} aria-hidden="true">
      {src ? <img src={src} alt="" /> : initials(name)}
    </span>
  );
}

// A label, the control given as children, and a hint or an error below.
export function Field({ id, label, required, hint, error, children }: { id: string; label: string; required?: boolean; hint?: string; error?: string; children: ComponentChildren }) {
  return (
    <div class={`field${error ? " invalid" : ""}`}>
      <label class="field-label" for={id}>
        {label}
        {required && <span class="required" aria-hidden="true">*</span>}
      </label>
      {children}
      {error ? (
        <div class="field-error" id={`${id}-error`} role="alert">
          {error}
        </div>
      ) : hint ? (
        <div class="field-hint" id={`${id}-hint`}>
          {hint}
        </div>
      ) : null}
    </div>
  );
}
